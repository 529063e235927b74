/*
 * Carries the workload's settings between command lines and WorkloadOptions in both directions.
 * addWorkloadOptions registers the options, readWorkloadOptions turns the parsed text into the
 * struct, and workloadArguments turns the struct back into arguments that the same parser accepts.
 * The three share one set of option names, so a new setting needs a line in each of them.
 * Registration has to come first, then the parse, then the reading.
 */
#include "workloadoptions.h"

#include "commandline.h"

namespace zelto::powercut {

namespace {

// Names without their dashes, as QCommandLineParser takes them; workloadArguments puts the "--" in
// front.
const QString kCommits = QStringLiteral("commits");
const QString kRows = QStringLiteral("rows");
const QString kRefusedEvery = QStringLiteral("refused-every");
const QString kWriterCacheKb = QStringLiteral("writer-cache-kb");
const QString kWriterSynchronous = QStringLiteral("writer-synchronous");
const QString kRegistrySynchronous = QStringLiteral("registry-synchronous");
const QString kJournalMode = QStringLiteral("journal-mode");

} // namespace

void addWorkloadOptions(QCommandLineParser &parser, const WorkloadOptions &defaults)
{
    parser.addOption({kCommits, QStringLiteral("Commits do gravador de eventos."), QStringLiteral("N"),
                      QString::number(defaults.commits)});
    parser.addOption(
        {kRows, QStringLiteral("Linhas de eventos por commit."), QStringLiteral("R"), QString::number(defaults.rows)});
    parser.addOption(
        {kRefusedEvery,
         QStringLiteral("Uma em cada N linhas da tabela que recusa é recusada por RAISE(ROLLBACK) (0: nenhuma)."),
         QStringLiteral("N"), QString::number(defaults.refusedEvery)});
    parser.addOption({kWriterCacheKb,
                      QStringLiteral("O cache de páginas do gravador em KiB; menor que as páginas de um lote, "
                                     "elas transbordam no arquivo antes do commit (0: o do programa)."),
                      QStringLiteral("KB"), QString::number(defaults.writerCacheKb)});
    // The three MODE options get no default value, so one left out reads as an empty string, which
    // leaves the connection's setting alone.
    parser.addOption(
        {kWriterSynchronous, QStringLiteral("O synchronous do gravador, para comparar."), QStringLiteral("MODE")});
    parser.addOption({kRegistrySynchronous, QStringLiteral("O synchronous do salvamento do cadastro, para comparar."),
                      QStringLiteral("MODE")});
    parser.addOption(
        {kJournalMode, QStringLiteral("O journal_mode de todas as conexões, para comparar."), QStringLiteral("MODE")});
}

WorkloadOptions readWorkloadOptions(const QCommandLineParser &parser)
{
    using toolargs::Sign;
    // The struct's own initial values don't survive: each field is overwritten below, and an
    // option not given yields the default registered with the parser.
    WorkloadOptions options;
    options.commits = toolargs::integer(parser, kCommits, Sign::Positive);
    options.rows = toolargs::integer(parser, kRows, Sign::Positive);
    // Zero is accepted here and for the cache because it switches the feature off.
    options.refusedEvery = toolargs::integer(parser, kRefusedEvery, Sign::NotNegative);
    options.writerCacheKb = toolargs::integer(parser, kWriterCacheKb, Sign::NotNegative);
    options.writerSynchronous = parser.value(kWriterSynchronous);
    options.registrySynchronous = parser.value(kRegistrySynchronous);
    options.journalMode = parser.value(kJournalMode);
    return options;
}

QStringList workloadArguments(const WorkloadOptions &options)
{
    // The numbers are passed even when they equal the defaults, so the result doesn't depend on
    // the defaults the receiving parser registered. A default WorkloadOptions gives --commits 8
    // --rows 40 --refused-every 3 --writer-cache-kb 0.
    QStringList arguments{QStringLiteral("--") + kCommits,       QString::number(options.commits),
                          QStringLiteral("--") + kRows,          QString::number(options.rows),
                          QStringLiteral("--") + kRefusedEvery,  QString::number(options.refusedEvery),
                          QStringLiteral("--") + kWriterCacheKb, QString::number(options.writerCacheKb)};
    // The pairs hold references into `options` and the name constants, so they must not outlive
    // this call.
    const std::pair<const QString &, const QString &> modes[] = {{kWriterSynchronous, options.writerSynchronous},
                                                                 {kRegistrySynchronous, options.registrySynchronous},
                                                                 {kJournalMode, options.journalMode}};
    for (const auto &[name, value] : modes)
        if (!value.isEmpty())
            arguments << QStringLiteral("--") + name << value;
    return arguments;
}

} // namespace zelto::powercut
