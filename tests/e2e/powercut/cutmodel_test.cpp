#include "cutmodel.h"
#include "iolog.h"
#include "spills.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

using namespace zelto::powercut;
using zelto::iolog::Kind;

namespace {

// A log written by hand: descriptor 3 is "db" (there before the log), 4 is
// "j" (made by the log), 5 the folder itself.
struct Log {
    std::vector<Record> records;
    Log &add(Kind kind, int fd, std::int64_t a = 0, std::int64_t b = 0, std::string name = {}, std::string data = {})
    {
        Record r;
        r.kind = std::uint32_t(kind);
        r.fd = fd;
        r.a = a;
        r.b = b;
        r.name = std::move(name);
        r.data = std::move(data);
        records.push_back(std::move(r));
        return *this;
    }
    Log &openDb() { return add(Kind::Open, 3, 0, 0, "db"); }
    Log &makeJ() { return add(Kind::Open, 4, 1, 0, "j"); }
    Log &openFolder() { return add(Kind::Open, 5, 0, 0, ""); }
    Log &write(int fd, std::int64_t at, const std::string &data)
    {
        return add(Kind::Write, fd, at, std::int64_t(data.size()), {}, data);
    }
    Log &sync(int fd) { return add(Kind::Sync, fd, 1); }
    Log &rename(std::string from, std::string to)
    {
        add(Kind::Rename, -1, 0, 0, std::move(from));
        records.back().to = std::move(to);
        return *this;
    }
};

// Every content of `name` the outcomes of a cut after the whole log show
// ("-" for no such file).
std::set<std::string> contentsOf(const Log &log, const std::string &name, Disk disk = Disk::Ext4Ordered,
                                 const std::string &db = "AAAA")
{
    const CutModel model(Files{{"db", db}}, log.records);
    std::mt19937 random(7);
    std::set<std::string> seen;
    for (const Outcome &outcome : model.outcomes(model.size(), random, 16, disk)) {
        const auto f = outcome.files.find(name);
        seen.insert(f == outcome.files.end() ? "-" : f->second);
    }
    return seen;
}

// A log made by `make`, and every content of `file` a cut after it may leave.
struct LogCase {
    const char *name;
    std::function<void(Log &)> make;
    const char *file;
    std::set<std::string> possible;
};

// Checks each case on `disk`, "db" holding `db` before the log.
void expectContents(std::span<const LogCase> cases, Disk disk, const std::string &db)
{
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        c.make(log);
        EXPECT_EQ(contentsOf(log, c.file, disk, db), c.possible);
    }
}

} // namespace

// What a cut may leave of each kind of change, as ext4 with data=ordered
// keeps them: synced changes stay, unsynced ones may or may not.
TEST(CutModel, KeepsWhatWasSyncedAndMayLoseWhatWasNot)
{
    const LogCase cases[] = {
        {"an overwrite not synced", [](Log &l) { l.openDb().write(3, 1, "BB"); }, "db", {"AAAA", "ABBA"}},
        {"an overwrite synced", [](Log &l) { l.openDb().write(3, 1, "BB").sync(3); }, "db", {"ABBA"}},
        {"an extension not synced: its data comes with its size",
         [](Log &l) { l.openDb().write(3, 4, "CC"); },
         "db",
         {"AAAA", "AAAACC"}},
        {"a file made and synced", [](Log &l) { l.makeJ().write(4, 0, "J").sync(4); }, "j", {"J"}},
        {"a file made, not synced", [](Log &l) { l.makeJ().write(4, 0, "J"); }, "j", {"-", "", "J"}},
        {"a removal not synced comes back",
         [](Log &l) { l.makeJ().write(4, 0, "J").sync(4).add(Kind::Close, 4).add(Kind::Unlink, -1, 0, 0, "j"); },
         "j",
         {"-", "J"}},
        {"a removal followed by a sync of the folder",
         [](Log &l) {
             l.makeJ()
                 .write(4, 0, "J")
                 .sync(4)
                 .add(Kind::Close, 4)
                 .add(Kind::Unlink, -1, 0, 0, "j")
                 .openFolder()
                 .sync(5);
         },
         "j",
         {"-"}},
        {"a removal followed by a sync that commits the names (a file made since)",
         [](Log &l) {
             l.makeJ().write(4, 0, "J").sync(4).add(Kind::Close, 4).add(Kind::Unlink, -1, 0, 0, "j");
             l.openDb().write(3, 4, "D").sync(3);
         },
         "j",
         {"-"}},
        {"a removal followed by a sync of an overwrite only",
         [](Log &l) {
             l.makeJ().write(4, 0, "J").sync(4).add(Kind::Close, 4).add(Kind::Unlink, -1, 0, 0, "j");
             l.openDb().write(3, 0, "D").sync(3);
         },
         "j",
         {"-", "J"}},
        {"a cut to nothing not synced",
         [](Log &l) { l.makeJ().write(4, 0, "JJ").sync(4).add(Kind::Truncate, 4, 0); },
         "j",
         {"JJ", ""}},
        {"a cut to nothing synced",
         [](Log &l) { l.makeJ().write(4, 0, "JJ").sync(4).add(Kind::Truncate, 4, 0).sync(4); },
         "j",
         {""}},
        {"a rename not synced", [](Log &l) { l.makeJ().write(4, 0, "J").sync(4).rename("j", "k"); }, "k", {"-", "J"}},
    };
    expectContents(cases, Disk::Ext4Ordered, "AAAA");
}

// A cut is at a sync's end or anywhere; the marks are those made before it.
TEST(CutModel, CutsAfterEachSyncAndMarksBeforeTheCut)
{
    Log log;
    log.openDb().write(3, 0, "B").sync(3).add(Kind::Mark, -1, 0, 0, "rows 1").write(3, 0, "C").sync(3);
    const CutModel model(Files{{"db", "AAAA"}}, log.records);
    EXPECT_EQ(model.syncBoundaries(), (std::vector<std::size_t>{3, 6}));
    EXPECT_TRUE(model.marksBefore(3).empty());
    EXPECT_EQ(model.marksBefore(4), std::vector<std::string>{"rows 1"});
}

// Every point between a write and the sync of its file is a cut point, and
// a cut just before a sync loses each of that file's unsynced writes alone,
// on either disk, without a draw (a lost write under kept ones is how a
// journal's page record is torn from its page number).
TEST(CutModel, CutsBetweenEachWriteAndItsSyncAndLosesEachWriteAlone)
{
    Log log;
    log.openDb().write(3, 0, "B").write(3, 1, "C").sync(3).add(Kind::Mark, -1, 0, 0, "rows 1").write(3, 0, "D").sync(3);
    const CutModel model(Files{{"db", "AAAA"}}, log.records);
    EXPECT_EQ(model.unsyncedWritePoints(), (std::vector<std::size_t>{2, 3, 6}));
    for (const Disk disk : {Disk::Ext4Ordered, Disk::Unordered}) {
        std::mt19937 random(7);
        std::set<std::string> seen;
        for (const Outcome &outcome : model.outcomes(3, random, 0, disk))
            seen.insert(outcome.files.at("db"));
        EXPECT_TRUE(seen.count("BAAA") && seen.count("ACAA")) << (disk == Disk::Ext4Ordered ? "ext4" : "weak");
    }
}

// A commit in DELETE mode ends by removing its journal, which is no write:
// the cut points between a change of a name and the next sync (the
// folder's, here the one a journal made ahead for the next commit brings)
// are cut points too, and at each the journal removed may come back whole,
// to be played back over the returned commit.
TEST(CutModel, CutsBetweenAJournalsRemovalAndTheFoldersSync)
{
    Log log;
    log.openDb().makeJ().write(4, 0, "JOURNAL").sync(4).openFolder().sync(5).write(3, 0, "B").sync(3);
    const std::size_t removed = log.records.size() + 1; // just after the removal
    log.add(Kind::Unlink, -1, 0, 0, "j").add(Kind::Mark, -1, 0, 0, "rows 1");
    log.add(Kind::Open, 6, 1, 0, "j").sync(5); // the next commit's journal made ahead, the folder synced
    const CutModel model(Files{{"db", "AAAA"}}, log.records);
    const std::vector<std::size_t> points = model.unsyncedNamePoints();
    for (std::size_t cut = removed; cut < log.records.size(); ++cut)
        EXPECT_NE(std::find(points.begin(), points.end(), cut), points.end()) << cut;
    std::mt19937 random(7);
    bool journalBack = false;
    for (const Outcome &outcome : model.outcomes(removed + 1, random, 0, Disk::Ext4Ordered))
        journalBack = journalBack || (outcome.files.count("j") && outcome.files.at("j") == "JOURNAL");
    EXPECT_TRUE(journalBack);
    EXPECT_EQ(model.marksBefore(removed + 1), std::vector<std::string>{"rows 1"});
}

// A file brought in from outside the folder holds bytes the log never saw.
TEST(CutModel, RefusesALogWithAFileFromOutside)
{
    Log log;
    log.add(Kind::Appeared, -1, 0, 0, "x");
    EXPECT_THROW(CutModel(Files{}, log.records), LogError);
}

// The weaker disk keeps no order among unsynced changes and tears writes
// sector by sector: what ext4 keeps together may come apart.
TEST(CutModel, TheWeakerDiskKeepsNoOrderAndTearsSectors)
{
    const std::string old(1024, 'A');
    const std::string next = std::string(512, 'B') + std::string(512, 'C');
    const LogCase cases[] = {
        {"an overwrite of two sectors, not synced: either, both or none",
         [&](Log &l) { l.openDb().write(3, 0, next); },
         "db",
         {old, next, std::string(512, 'B') + std::string(512, 'A'), std::string(512, 'A') + std::string(512, 'C')}},
        {"an overwrite synced", [&](Log &l) { l.openDb().write(3, 0, next).sync(3); }, "db", {next}},
        {"an extension not synced: its size may come without its data",
         [](Log &l) { l.openDb().write(3, 1024, "CC"); },
         "db",
         {old, old + "CC", old + std::string(2, '\0')}},
        {"a file made and synced, the folder not: its name may be lost",
         [](Log &l) { l.makeJ().write(4, 0, "J").sync(4); },
         "j",
         {"-", "J"}},
        {"a file made and synced, then the folder",
         [](Log &l) { l.makeJ().write(4, 0, "J").sync(4).openFolder().sync(5); },
         "j",
         {"J"}},
    };
    expectContents(cases, Disk::Unordered, old);
}

// Two outcomes are one only when their folders hold the same bytes: a hash
// that takes every folder for the same keeps them apart all the same.
TEST(CutModel, AnOutcomeIsDroppedOnlyForTheSameFolder)
{
    DistinctOutcomes outcomes([](const Files &) { return std::size_t(42); });
    EXPECT_TRUE(outcomes.offer("a", Files{{"db", "A"}}));
    EXPECT_TRUE(outcomes.offer("b", Files{{"db", "B"}}));
    EXPECT_TRUE(outcomes.offer("a and j", Files{{"db", "A"}, {"j", ""}}));
    EXPECT_FALSE(outcomes.offer("a again", Files{{"db", "A"}}));
    EXPECT_EQ(outcomes.take().size(), 3u);
}

// A transaction spills when it writes the file and then its journal again
// before the file's sync; the commit's own writes (the journal, then the
// file, its sync, the journal's header zeroed) are no spill.
TEST(Spills, ATransactionThatWritesTheFileBeforeItsJournalsEndSpilled)
{
    const auto journalThenFile = [](Log &l) { l.write(4, 512, "P").sync(4).write(3, 0, "B"); };
    const auto commitEnd = [](Log &l) { l.sync(3).write(4, 0, "0000"); };
    struct Case {
        const char *name;
        std::function<void(Log &)> make;
        int spilled;
    };
    const Case cases[] = {
        {"a commit",
         [&](Log &l) {
             journalThenFile(l);
             commitEnd(l);
         },
         0},
        {"a spill, then the commit",
         [&](Log &l) {
             journalThenFile(l);
             l.write(4, 1024, "Q").sync(4).write(3, 4, "C");
             commitEnd(l);
         },
         1},
        {"two spills in one transaction",
         [&](Log &l) {
             journalThenFile(l);
             l.write(4, 1024, "Q").write(3, 4, "C").write(4, 2048, "R");
             commitEnd(l);
         },
         1},
        {"two transactions that spilled",
         [&](Log &l) {
             for (int t = 0; t < 2; ++t) {
                 journalThenFile(l);
                 l.write(4, 1024, "Q");
                 commitEnd(l);
             }
         },
         2},
        {"another file written between",
         [&](Log &l) {
             journalThenFile(l);
             l.add(Kind::Open, 6, 1, 0, "other").write(6, 0, "X");
             commitEnd(l);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        log.add(Kind::Open, 3, 0, 0, "db").add(Kind::Open, 4, 0, 0, "db-journal");
        c.make(log);
        EXPECT_EQ(spilledTransactions(log.records, "db"), c.spilled);
    }
}
