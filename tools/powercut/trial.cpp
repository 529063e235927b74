#include "trial.h"

#include "cutmodel.h"
#include "spills.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelto::powercut {

namespace {

constexpr std::size_t kFaultsKept = 10;

// Runs powercut-workload on the settings' folder under the recorder, which
// logs the writes to the folder `dados` into `logFile`; throws when it fails.
void recordWorkload(const TrialSettings &settings, const QString &dados, const QString &logFile)
{
    QProcess workload;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), settings.recorder);
    environment.insert(QStringLiteral("ZELTO_IO_RECORD_DIR"), dados);
    environment.insert(QStringLiteral("ZELTO_IO_RECORD_LOG"), logFile);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Under AddressSanitizer its runtime would have to come before the
    // preloaded library.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? QString() : QStringLiteral(":"))
                                                           + QStringLiteral("verify_asan_link_order=0"));
    workload.setProcessEnvironment(environment);
    workload.setProcessChannelMode(QProcess::ForwardedChannels);
    workload.start(settings.workload, QStringList{settings.folder} + settings.workloadArguments);
    if (!workload.waitForFinished(10 * 60 * 1000) || workload.exitStatus() != QProcess::NormalExit
        || workload.exitCode() != 0)
        throw std::runtime_error("powercut-workload failed: " + workload.errorString().toStdString());
}

// The cut points, in order and each once: just after every sync, every
// point between a write and its sync, every point between a change of a
// name (a journal's removal or rename) and the next sync (the folder's),
// and `randomCuts` drawn with `random`.
std::vector<std::size_t> cutPoints(const CutModel &model, std::mt19937 &random, int randomCuts)
{
    std::vector<std::size_t> cuts = model.syncBoundaries();
    const std::vector<std::size_t> unsynced = model.unsyncedWritePoints();
    cuts.insert(cuts.end(), unsynced.begin(), unsynced.end());
    const std::vector<std::size_t> names = model.unsyncedNamePoints();
    cuts.insert(cuts.end(), names.begin(), names.end());
    std::uniform_int_distribution<std::size_t> anyPoint(0, model.size());
    for (int i = 0; i < randomCuts; ++i)
        cuts.push_back(anyPoint(random));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

// Counts a faulty outcome's verdict into the report (the first few faults
// in words); true when it lost a committed row or save.
bool countFault(TrialReport &report, const Verdict &verdict, std::size_t cut, const Outcome &outcome)
{
    bool losing = false;
    if (verdict.corrupt)
        ++report.corrupt;
    if (verdict.lostRows + verdict.lostDevices > 0) {
        ++report.losing;
        losing = true;
        if (verdict.lostRows > 0)
            report.lostRows.push_back(verdict.lostRows);
    }
    if (verdict.duplicateRows + verdict.renumbered + verdict.gaps > 0)
        ++report.otherFaults;
    if (report.faults.size() < kFaultsKept)
        report.faults.push_back("cut after record " + std::to_string(cut) + " (" + outcome.how
                                + "): " + verdict.detail);
    return losing;
}

// The number the last of `marks` that begins with `words` (and a space)
// gives; -1 when none does.
int markedNumber(const std::vector<std::string> &marks, const std::string &words)
{
    const std::string prefix = words + " ";
    for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark)
        if (mark->rfind(prefix, 0) == 0)
            return std::stoi(mark->substr(prefix.size()));
    return -1;
}

// The verdicts of the folders judged at the previous cut point: a cut a
// record later, with the same marks before it, mostly leaves the same
// folders, whose verdict is taken again rather than rebuilt and read.
class JudgedFolders
{
public:
    // A new cut point, with `marks` before it: the previous point's folders
    // stand only with the same marks.
    void nextCut(std::size_t marks)
    {
        m_before.swap(m_now);
        m_now.clear();
        if (marks != m_marks)
            m_before.clear();
        m_marks = marks;
    }
    // The verdict of `files`, whose hash is `hash` (Outcome::hash): the
    // previous point's for the same folder, else judge(files).
    template <typename Judge>
    Verdict verdictOf(std::size_t hash, Files files, const Judge &judge)
    {
        const auto same = std::find_if(m_before.begin(), m_before.end(),
                                       [&](const Judged &j) { return j.hash == hash && j.files == files; });
        const Verdict verdict = same != m_before.end() ? same->verdict : judge(files);
        m_now.push_back({hash, std::move(files), verdict});
        return verdict;
    }

private:
    struct Judged {
        std::size_t hash;
        Files files;
        Verdict verdict;
    };
    std::vector<Judged> m_now, m_before;
    std::size_t m_marks = 0;
};

// What the judging of the cut points needs, read once, shared read-only
// by the workers.
struct Judging {
    const TrialSettings &settings;
    const CutModel &model;
    const std::vector<std::size_t> &cuts;
    const StoredRows &final;
    const GoneRows &runGone;
    std::string databaseName;
    // Set by the worker that finds the first faulty outcome of a trial that
    // stops there; the others stop at their next cut point.
    std::atomic<bool> &faultFound;
};

// The cut points cuts[from, to) judged in turn, each folder rebuilt in
// `rebuilt`: the counts and faults of a report. The outcomes of a cut are
// drawn with a generator of its own, seeded by the settings' seed and the
// cut, so that the draws do not depend on which cuts were judged before it.
TrialReport judgeCuts(const Judging &j, std::size_t from, std::size_t to, const std::string &rebuilt)
{
    TrialReport report;
    const std::string rebuiltDatabase = rebuilt + "/" + j.databaseName;
    JudgedFolders judged;
    for (std::size_t c = from; c < to && !(j.settings.untilFirstFault && j.faultFound); ++c) {
        const std::size_t cut = j.cuts[c];
        ++report.cutPoints;
        const std::vector<std::string> marks = j.model.marksBefore(cut);
        judged.nextCut(marks.size());
        std::seed_seq seeds{j.settings.seed, unsigned(cut), unsigned(cut >> 32)};
        std::mt19937 random(seeds);
        bool losing = false;
        for (Outcome &outcome : j.model.outcomes(cut, random, j.settings.randomDraws, j.settings.disk)) {
            ++report.outcomes;
            const Verdict verdict = judged.verdictOf(outcome.hash, std::move(outcome.files), [&](const Files &files) {
                writeFolder(rebuilt, files);
                return judge(readStoredRows(rebuiltDatabase), j.final, marks, j.runGone);
            });
            if (verdict.ok())
                continue;
            if (countFault(report, verdict, cut, outcome))
                losing = true;
            if (j.settings.untilFirstFault) {
                j.faultFound = true;
                break;
            }
        }
        if (losing)
            ++report.cutPointsLosing;
    }
    return report;
}

// Adds the judged counts and faults of `part`, the next block of cuts in
// order, to `report`.
void addJudged(TrialReport &report, const TrialReport &part)
{
    report.cutPoints += part.cutPoints;
    report.outcomes += part.outcomes;
    report.corrupt += part.corrupt;
    report.losing += part.losing;
    report.otherFaults += part.otherFaults;
    report.cutPointsLosing += part.cutPointsLosing;
    report.lostRows.insert(report.lostRows.end(), part.lostRows.begin(), part.lostRows.end());
    for (const std::string &fault : part.faults)
        if (report.faults.size() < kFaultsKept)
            report.faults.push_back(fault);
}

// The cut points judged in blocks of consecutive cuts, which `workers`
// threads take in turn (each rebuilding its folders in a folder of its
// own under `folder`); the blocks' reports added in the order of the cuts,
// so that the report is the same whatever the number of workers (but for
// a trial that stops at its first fault: it holds the faults found by then).
TrialReport judgeAllCuts(const Judging &j, const QString &folder, unsigned workers)
{
    const std::size_t blocks = std::min(j.cuts.size(), std::size_t{8} * workers);
    if (blocks <= 1)
        workers = 1;
    std::vector<TrialReport> reports(blocks);
    std::atomic<std::size_t> nextBlock{0};
    std::vector<std::exception_ptr> failures(workers);
    auto work = [&](unsigned w) {
        const std::string rebuilt = QDir(folder).absoluteFilePath(QStringLiteral("cut%1/Dados").arg(w)).toStdString();
        try {
            for (std::size_t b = nextBlock++; b < blocks; b = nextBlock++)
                reports[b] = judgeCuts(j, j.cuts.size() * b / blocks, j.cuts.size() * (b + 1) / blocks, rebuilt);
        } catch (...) {
            failures[w] = std::current_exception();
            nextBlock = blocks; // the others stop after their block
        }
    };
    if (workers == 1) {
        work(0);
    } else {
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w)
            threads.emplace_back(work, w);
        for (std::thread &thread : threads)
            thread.join();
    }
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    TrialReport report;
    for (const TrialReport &part : reports)
        addJudged(report, part);
    return report;
}

} // namespace

int defaultWorkers()
{
    // Under a sanitizer each large block freed goes back to the system, and
    // each such return interrupts every processor that runs a thread of the
    // process: there more threads cost far more processor time than they
    // save in waiting, and two are enough to check how the workers share.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr unsigned kMost = 2;
#else
    constexpr unsigned kMost = 4;
#endif
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, kMost));
}

TrialReport runTrial(const TrialSettings &settings)
{
    const QString dados = QDir(settings.folder).absoluteFilePath(QStringLiteral("Dados"));
    const QString logFile = QDir(settings.folder).absoluteFilePath(QStringLiteral("io.log"));
    const Files before = readFolder(dados.toStdString());
    recordWorkload(settings, dados, logFile);

    const std::string databaseName = "VEK_equi.db";
    const StoredRows final = readStoredRows((dados + QStringLiteral("/VEK_equi.db")).toStdString());
    if (!final.intact())
        throw std::runtime_error("the run's own database is damaged: " + final.integrity);

    std::vector<Record> log = readLog(logFile.toStdString());
    const int spilled = spilledTransactions(log, databaseName);
    const CutModel model(before, std::move(log));
    const std::vector<std::string> allMarks = model.marksBefore(model.size());
    const GoneRows runGone = goneRowsOf(allMarks);
    std::mt19937 random(settings.seed);
    const std::vector<std::size_t> cuts = cutPoints(model, random, settings.randomCuts);

    std::atomic<bool> faultFound{false};
    const Judging judging{settings, model, cuts, final, runGone, databaseName, faultFound};
    TrialReport report = judgeAllCuts(judging, settings.folder, unsigned(std::max(1, settings.workers)));
    report.records = int(model.size());
    report.syncs = int(model.syncBoundaries().size());
    report.spilledTransactions = spilled;
    report.spilledPages = markedNumber(allMarks, "spilled pages");
    report.letGo = markedNumber(allMarks, "let go");
    return report;
}

} // namespace zelto::powercut
