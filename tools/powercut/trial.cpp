#include "trial.h"

#include "cutmodel.h"
#include "spills.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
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
    // The verdict of `files`: the previous point's for the same folder,
    // else judge(files).
    template <typename Judge>
    Verdict verdictOf(Files files, const Judge &judge)
    {
        const auto same = std::find_if(m_before.begin(), m_before.end(),
                                       [&files](const auto &j) { return j.first == files; });
        const Verdict verdict = same != m_before.end() ? same->second : judge(files);
        m_now.emplace_back(std::move(files), verdict);
        return verdict;
    }

private:
    std::vector<std::pair<Files, Verdict>> m_now, m_before;
    std::size_t m_marks = 0;
};

} // namespace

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
    TrialReport report;
    report.spilledTransactions = spilledTransactions(log, databaseName);
    const CutModel model(before, std::move(log));
    report.records = int(model.size());
    report.syncs = int(model.syncBoundaries().size());
    const std::vector<std::string> allMarks = model.marksBefore(model.size());
    report.spilledPages = markedNumber(allMarks, "spilled pages");
    report.letGo = markedNumber(allMarks, "let go");
    const GoneRows runGone = goneRowsOf(allMarks);
    std::mt19937 random(settings.seed);
    const std::vector<std::size_t> cuts = cutPoints(model, random, settings.randomCuts);

    const std::string rebuilt = QDir(settings.folder).absoluteFilePath(QStringLiteral("cut/Dados")).toStdString();
    const std::string rebuiltDatabase = rebuilt + "/" + databaseName;
    JudgedFolders judged;
    for (const std::size_t cut : cuts) {
        ++report.cutPoints;
        const std::vector<std::string> marks = model.marksBefore(cut);
        judged.nextCut(marks.size());
        bool losing = false;
        for (Outcome &outcome : model.outcomes(cut, random, settings.randomDraws, settings.disk)) {
            ++report.outcomes;
            const Verdict verdict = judged.verdictOf(std::move(outcome.files), [&](const Files &files) {
                writeFolder(rebuilt, files);
                return judge(readStoredRows(rebuiltDatabase), final, marks, runGone);
            });
            if (verdict.ok())
                continue;
            if (countFault(report, verdict, cut, outcome))
                losing = true;
            if (settings.untilFirstFault)
                break;
        }
        if (losing)
            ++report.cutPointsLosing;
        if (settings.untilFirstFault && !report.faults.empty())
            break;
    }
    return report;
}

} // namespace zelto::powercut
