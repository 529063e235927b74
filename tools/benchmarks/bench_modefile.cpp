// Reading the mode file "Dados/config.xml" at start, on files another program
// may leave there, each generated once into a temporary folder.
//   read/<file> - ModeFile::readOrCreate, as the start reads it
//   switch/<file> - ModeFile::write of the other mode, as the mode switch
//                 stores it, on a fresh copy of the file each time
//   dom/<file>  - the whole file parsed into a QDomDocument and the mode taken
//                 from it, as the start read it before (for comparison; not run
//                 on the files that take it minutes or gigabytes)
// Files:
//   created        - the file the program creates (128 bytes)
//   elements_max   - the mode, then 8,000 small elements, 64 bytes short of
//                    the size bound (64 KB; room for the declaration a copy
//                    adds): about the largest file read as the mode file
//   elements_16MB  - the mode, then 2,000,000 small elements
//   comment_210MB  - the mode, then one comment of 210 MB
//   entity_V_R     - the mode made of R references to an entity of V
//                    characters (64_21000: within the size bound and the
//                    entity bound, beyond the bound on what is read;
//                    60000_1500: beyond the entity bound)
//   nested_N       - N elements nested before the mode (9,000: 63 KB, within
//                    the size bound, beyond the depth bound; 20,000: 140 KB;
//                    100,000: 700 KB)
// Counters (kB, from /proc/self/status): peak_kB, the highest resident memory
// while reading above what was resident before (VmHWM, reset before each
// benchmark); kept_kB, what stays resident after it.
#include "benchsupport.h"
#include "procfs.h"
#include "storage/settings/modefile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

using zelto::ModeFile;

const QByteArray kMode = "<Vek><Parametro><Expansao>S</Expansao></Parametro>";

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

// Writes `head`, `count` times `unit`, then `tail` to the file `name` of the
// temporary folder, once; returns its path.
QString generated(const QString &name, const QByteArray &head, const QByteArray &unit, qint64 count,
                  const QByteArray &tail)
{
    const QString path = folder().filePath(name);
    if (QFile::exists(path))
        return path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return path;
    file.write(head);
    const qint64 perChunk = qMax<qint64>(1, (1 << 20) / unit.size());
    for (qint64 done = 0; done < count; done += perChunk)
        file.write(unit.repeated(qsizetype(qMin(perChunk, count - done))));
    file.write(tail);
    return path;
}

QString fileFor(const std::string &name)
{
    if (name == "created")
        return generated(QStringLiteral("created.xml"), ModeFile::createdContent("S"), QByteArray(" "), 0, "");
    if (name == "elements_max")
        return generated(QStringLiteral("elements_max.xml"), kMode, "<a>1</a>",
                         (ModeFile::kMaxBytes - 64 - kMode.size() - 6) / 8, "</Vek>");
    if (name == "elements_16MB")
        return generated(QStringLiteral("elements_16MB.xml"), kMode, "<a>1</a>", 2'000'000, "</Vek>");
    if (name == "comment_210MB")
        return generated(QStringLiteral("comment_210MB.xml"), kMode + "</Vek><!--", "x", 210LL << 20, "-->");
    if (name.rfind("entity_", 0) == 0) {
        const size_t cut = name.find('_', 7);
        const int value = std::stoi(name.substr(7, cut - 7));
        const qint64 references = std::stoll(name.substr(cut + 1));
        return generated(QString::fromStdString(name + ".xml"),
                         "<!DOCTYPE Vek [<!ENTITY e \"" + QByteArray(value, 'S') + "\">]><Vek><Parametro><Expansao>",
                         "&e;", references, "</Expansao></Parametro></Vek>");
    }
    if (name.rfind("nested_", 0) == 0) {
        const qint64 n = std::stoll(name.substr(7));
        return generated(QString::fromStdString(name + ".xml"), "<Vek>" + QByteArray("<a>").repeated(qsizetype(n)),
                         "</a>", n, "<Parametro><Expansao>S</Expansao></Parametro></Vek>");
    }
    return {};
}

long statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Resets the peak resident memory the kernel keeps for this process.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QString readAsTheStartDoes(const QString &path)
{
    try {
        return ModeFile::readOrCreate(path);
    } catch (const zelto::ModeFileError &error) {
        return error.message();
    }
}

QString readIntoADocument(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QDomDocument doc;
    if (!doc.setContent(file.readAll()))
        return QStringLiteral("inválido");
    return doc.documentElement().firstChildElement("Parametro").firstChildElement("Expansao").text();
}

template <QString (*Read)(const QString &)>
void BM_Read(benchmark::State &state, const std::string &name)
{
    const QString path = fileFor(name);
    const long before = zelto::test::residentKb(getpid());
    resetPeak();
    QString mode;
    for (auto _ : state)
        benchmark::DoNotOptimize(mode = Read(path));
    state.counters["peak_kB"] = double(statusKb("VmHWM:") - before);
    state.counters["kept_kB"] = double(zelto::test::residentKb(getpid()) - before);
    state.SetLabel(mode.left(40).toStdString());
}

void BM_Switch(benchmark::State &state, const std::string &name)
{
    const QString path = fileFor(name);
    const QString copy = path + QStringLiteral(".copy");
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(copy);
        QFile::copy(path, copy);
        state.ResumeTiming();
        ModeFile::write(copy, QStringLiteral("N"));
    }
    state.SetLabel(readAsTheStartDoes(copy).toStdString());
}

void registerAll()
{
    const std::vector<std::string> all{"created",         "elements_max",      "elements_16MB", "comment_210MB",
                                       "entity_64_21000", "entity_60000_1500", "nested_9000",   "nested_20000",
                                       "nested_50000",    "nested_100000"};
    for (const std::string &name : all)
        benchmark::RegisterBenchmark(("read/" + name).c_str(), BM_Read<readAsTheStartDoes>, name)
            ->Unit(benchmark::kMicrosecond);
    for (const char *name : {"created", "elements_max"})
        benchmark::RegisterBenchmark((std::string("switch/") + name).c_str(), BM_Switch, std::string(name))
            ->Unit(benchmark::kMicrosecond);
    // The slow and large ones once: the figures before, not a target.
    for (const char *name :
         {"created", "elements_max", "entity_64_21000", "entity_60000_1500", "nested_9000", "nested_20000"})
        benchmark::RegisterBenchmark((std::string("dom/") + name).c_str(), BM_Read<readIntoADocument>,
                                     std::string(name))
            ->Unit(benchmark::kMicrosecond);
    for (const char *name : {"elements_16MB"})
        benchmark::RegisterBenchmark((std::string("dom/") + name).c_str(), BM_Read<readIntoADocument>,
                                     std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
}

} // namespace

int main(int argc, char **argv)
{
    return zelto::bench::runWithQt(argc, argv, registerAll);
}
