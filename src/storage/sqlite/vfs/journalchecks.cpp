#include "storage/sqlite/vfs/journalchecks.h"

#include "storage/sqlite/format/journalformat.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>

namespace zelto::journalprobe {

namespace {

using journaltrace::Call;
using journaltrace::File;
using journaltrace::JournalStart;
using journaltrace::Step;
using Difference = std::optional<std::string>;

bool beginsWithMark(const JournalStart &start)
{
    return std::equal(journallayout::kMark.begin(), journallayout::kMark.end(), start.begin());
}

bool allZero(const JournalStart &start)
{
    return std::all_of(start.begin(), start.end(), [](unsigned char b) { return b == 0; });
}

bool is(const Step &step, File file, Call call)
{
    return step.file == file && step.call == call;
}

// The lock the database file held as each step was asked for.
std::vector<int> lockHeldAt(const std::vector<Step> &steps)
{
    std::vector<int> held;
    held.reserve(steps.size());
    int level = SQLITE_LOCK_NONE;
    for (const Step &step : steps) {
        held.push_back(level);
        if (is(step, File::Database, Call::Lock) || is(step, File::Database, Call::Unlock))
            level = step.amount;
    }
    return held;
}

// Follows one transaction's journal as the layer reckons it: where its
// writes end, and where its current header begins (at the start, then at
// each header a spill of the page cache begins). A write just after a sync
// of the journal that is neither at the current header (its count filled
// in) nor at the start (the commit's zeroing) begins a new header.
struct JournalFollowed {
    std::int64_t end = 0;
    std::int64_t header = 0;
    bool justSynced = false;

    bool beginsHeader(const Step &write) const
    {
        return justSynced && end > 0 && write.offset != header && write.offset != 0;
    }
    void follow(const Step &step)
    {
        if (step.file != File::Journal || step.call == Call::Read)
            return;
        if (step.call == Call::Write) {
            if (beginsHeader(step))
                header = step.offset;
            end = std::max(end, step.offset + step.amount);
        }
        justSynced = step.call == Call::Sync;
    }
};

// The layer finds a file's journal by its name (its early sync, the
// journal kept, the journal made ahead of the lock).
Difference journalNamed(const Record &record)
{
    const std::string expected = record.database + "-journal";
    if (record.journals.empty()
        || !std::all_of(record.journals.begin(), record.journals.end(),
                        [&](const std::string &name) { return name == expected; }))
        return "o diário não tem o nome que o programa procura ao lado do arquivo";
    return std::nullopt;
}

// The layer, and the opening, read a journal's header at its start: the
// mark of a journal to play back, or the zeroes of an emptied one.
Difference headerAtTheStart(const Record &record)
{
    for (const Span &t : record.transactions) {
        const auto from = record.steps.begin() + std::ptrdiff_t(t.begin);
        const auto to = record.steps.begin() + std::ptrdiff_t(t.end);
        const auto first = std::find_if(from, to, [](const Step &s) { return is(s, File::Journal, Call::Write); });
        if (first == to || first->offset != 0)
            return "o cabeçalho do diário não fica no início do arquivo";
    }
    return std::nullopt;
}

// Whenever the file is written, the journal that puts its pages back opens
// with the mark (a journal beside a file cut short is one to play back;
// one with the mark is never removed as an emptied one); and the file is
// written under the EXCLUSIVE lock only (the layer looks at the file
// before the first write of each).
Difference markWhileWritten(const Record &record)
{
    const std::vector<int> held = lockHeldAt(record.steps);
    for (const Span &t : record.transactions)
        for (std::size_t i = t.begin; i < t.end; ++i) {
            const Step &step = record.steps[i];
            if (!is(step, File::Database, Call::Write))
                continue;
            if (held[i] != SQLITE_LOCK_EXCLUSIVE)
                return "o SQLite grava o arquivo sem o bloqueio exclusivo";
            if (!step.journalOnDisk || !beginsWithMark(*step.journalOnDisk))
                return "o diário não começa pela marca de um diário a desfazer enquanto o arquivo é gravado";
        }
    return std::nullopt;
}

// SQLite looks for a stale header (reads a header's mark) where the layer
// zeroes one before its sync, and begins each header where the layer
// reckons the next one.
Difference nextHeaders(const Record &record)
{
    for (const Span &t : record.transactions) {
        JournalFollowed journal;
        for (std::size_t i = t.begin; i < t.end; ++i) {
            const Step &step = record.steps[i];
            const bool look = is(step, File::Journal, Call::Read) && step.amount == int(journallayout::kMark.size());
            const bool begins = is(step, File::Journal, Call::Write) && journal.beginsHeader(step);
            if ((look || begins) && step.offset != journallayout::nextHeaderAt(journal.end, record.headerSize))
                return "o cabeçalho seguinte do diário fica em outro lugar";
            journal.follow(step);
        }
    }
    return std::nullopt;
}

// Once the lock that keeps readers out is asked for (from RESERVED),
// nothing is written to the journal before SQLite syncs it, with flags the
// layer's own sync covers: the layer syncs the journal just before that
// lock, and SQLite's sync then finds nothing to sync.
Difference nothingAfterTheLock(const Record &record)
{
    const std::vector<int> held = lockHeldAt(record.steps);
    for (const Span &t : record.transactions) {
        bool asked = false;
        for (std::size_t i = t.begin; i < t.end; ++i) {
            const Step &step = record.steps[i];
            if (is(step, File::Database, Call::Lock) && held[i] == SQLITE_LOCK_RESERVED
                && step.amount >= SQLITE_LOCK_PENDING)
                asked = true;
            if (!asked || step.file != File::Journal)
                continue;
            if (step.call == Call::Write || step.call == Call::Truncate)
                return "o SQLite grava o diário depois de pedir o bloqueio que deixa os leitores de fora";
            if (step.call == Call::Sync && (step.amount & 0x0f) != SQLITE_SYNC_NORMAL)
                return "o SQLite sincroniza o diário de outro modo";
            asked = asked && step.call != Call::Sync;
        }
    }
    return std::nullopt;
}

// One step of a commit as the layer takes it, and whether it may repeat.
struct Expected {
    File file;
    Call call;
    bool repeats = false;
    std::function<bool(const Step &, const JournalFollowed &)> fits = nullptr;
};

// Whether `written` (a COMMIT's writes, syncs and truncations) are a
// commit's four syncs in the layer's order: the journal's pages, its
// header's count (written at the current header, opening with the mark),
// the file's pages, the journal's header zeroed.
bool commitFits(const std::vector<const Step *> &written, const JournalFollowed &journal)
{
    const std::vector<Expected> order = {
        {File::Journal, Call::Sync},
        {File::Journal, Call::Write, false,
         [](const Step &s, const JournalFollowed &j) { return s.offset == j.header && beginsWithMark(s.head); }},
        {File::Journal, Call::Sync},
        {File::Database, Call::Write, true},
        {File::Database, Call::Sync},
        {File::Journal, Call::Write, false,
         [](const Step &s, const JournalFollowed &) {
             return s.offset == 0 && s.amount >= int(journallayout::kEmptiedBytes) && allZero(s.head);
         }},
        {File::Journal, Call::Sync},
    };
    std::size_t at = 0;
    for (const Expected &expected : order) {
        const auto fits = [&](const Step *step) {
            return is(*step, expected.file, expected.call) && (!expected.fits || expected.fits(*step, journal));
        };
        if (at == written.size() || !fits(written[at]))
            return false;
        for (++at; expected.repeats && at < written.size() && fits(written[at]);)
            ++at;
    }
    return at == written.size();
}

Difference commitOrder(const Record &record)
{
    for (const Span &t : record.transactions) {
        JournalFollowed journal;
        for (std::size_t i = t.begin; i < t.commit; ++i)
            journal.follow(record.steps[i]);
        std::vector<const Step *> written;
        for (std::size_t i = t.commit; i < t.end; ++i)
            if (record.steps[i].call != Call::Read && record.steps[i].call != Call::Lock
                && record.steps[i].call != Call::Unlock)
                written.push_back(&record.steps[i]);
        if (!commitFits(written, journal))
            return "as gravações e as sincronizações do fim de uma transação vêm em outra ordem";
    }
    return std::nullopt;
}

// A commit in PERSIST mode leaves the journal beside the file, its header
// zeroed: kept for the next commit, and played back by no opening.
Difference emptiedAfterCommit(const Record &record)
{
    for (const std::optional<JournalStart> &start : record.afterCommit)
        if (!start || !allZero(*start))
            return "o fim de uma transação não deixa o diário ao lado do arquivo com o cabeçalho zerado";
    return std::nullopt;
}

} // namespace

std::optional<std::string> firstDifference(const Record &record)
{
    for (const auto check : {&journalNamed, &headerAtTheStart, &markWhileWritten, &nextHeaders, &nothingAfterTheLock,
                             &commitOrder, &emptiedAfterCommit})
        if (Difference found = check(record))
            return found;
    return std::nullopt;
}

} // namespace zelto::journalprobe
