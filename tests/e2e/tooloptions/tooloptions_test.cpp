// The tools' command lines, each read by tools/toolargs/commandline.h's rule:
// a value refused is one line on standard error naming the option, the
// value and what it should be, with status 2; a mistake in the line's form
// says which in its first line, with status 2; --help writes the help to
// standard output, with status 0.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <map>

namespace {

// Milliseconds. Bounds the wait in run(), so a tool that accepts a bad option and starts its real
// work fails its case after 30 s instead of hanging the suite.
constexpr int Timeout = 30'000;

// Maps the name used in a case to the executable's path. The build has to define each ZELTO_TOOL_
// macro as a string literal, with an underscore where the tool's name has a hyphen, since a macro
// name cannot hold one.
QString toolPath(const QString &tool)
{
    static const std::map<QString, QString> paths = {
        {QStringLiteral("viewercycle"), QStringLiteral(ZELTO_TOOL_viewercycle)},
        {QStringLiteral("uiping"), QStringLiteral(ZELTO_TOOL_uiping)},
        {QStringLiteral("linklag"), QStringLiteral(ZELTO_TOOL_linklag)},
        {QStringLiteral("soak"), QStringLiteral(ZELTO_TOOL_soak)},
        {QStringLiteral("bench_ui_stall"), QStringLiteral(ZELTO_TOOL_bench_ui_stall)},
        {QStringLiteral("powercut"), QStringLiteral(ZELTO_TOOL_powercut)},
        {QStringLiteral("powercut-workload"), QStringLiteral(ZELTO_TOOL_powercut_workload)},
        {QStringLiteral("zelto-sim"), QStringLiteral(ZELTO_TOOL_zelto_sim)},
    };
    // at() throws std::out_of_range for a name not in the map, so a misspelled tool in a case
    // stops the test instead of starting an empty path.
    return paths.at(tool);
}

struct Ran {
    // Stays -1 when the tool could not start, ran past Timeout or crashed. The tests expect only 0
    // or 2, so each of these fails the status check.
    int status = -1;
    QByteArray output;
    QByteArray error;
};

// The tool run with `arguments`, on the offscreen platform, in a runtime
// folder of its own (so that Qt has nothing to say of a missing one).
Ran run(const QString &tool, const QStringList &arguments)
{
    // Declared before the process, so destroyed after it: the folder is still there for as long as
    // the QProcess exists.
    QTemporaryDir runtime;
    // Qt also warns about a runtime folder whose permissions are not 0700. That warning would land
    // on standard error, which the tests compare exactly or expect empty.
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // setProcessEnvironment() replaces the whole environment, so the two settings are added to a
    // copy of the test's own; the tool keeps the rest, such as PATH.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(environment);
    // The arguments go as a list with no shell between, so each reaches the tool exactly as the
    // case spells it.
    process.start(toolPath(tool), arguments);
    Ran result;
    // False for a tool that never started as well as for one still running. Either way the result
    // goes back with status -1 and no output.
    if (!process.waitForFinished(Timeout)) {
        process.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while its
        // child still runs.
        process.waitForFinished();
        return result;
    }
    // An exit code means something only after a normal exit; after a crash the status is left at
    // -1.
    if (process.exitStatus() == QProcess::NormalExit)
        result.status = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.error = process.readAllStandardError();
    return result;
}

struct Case {
    QString tool;
    QStringList arguments;
    // The expected text, used differently by each test: all of standard error without its final
    // newline, its first line only, or a fragment of standard output. Bytes are compared
    // undecoded, so accented letters must come out in the encoding of these literals.
    QByteArray line;
};

TEST(ToolOptions, RefusedValueIsOneLineNamingOptionAndValue)
{
    // Many values sit just outside a limit, as 21 devices where 1 to 20 are allowed. Some limits
    // come from another option: with --devices 4, a --flood of 5 is refused and the message gives
    // 4 as the top. The first case has no --at, yet the bad --cycles is what must be reported; a
    // good --cycles without --at is a mistake of form, tested below.
    const QList<Case> cases = {
        {"viewercycle", {"--cycles", "abc"}, "--cycles: valor inválido 'abc' (esperado um número inteiro positivo)"},
        {"viewercycle",
         {"--at", "1,2", "--cycles", "0"},
         "--cycles: valor inválido '0' (esperado um número inteiro positivo)"},
        {"viewercycle",
         {"--at", "1", "--cycles", "2"},
         "--at: valor inválido '1' (esperado X,Y, dois números inteiros não negativos)"},
        {"viewercycle",
         {"--at", "1,2", "--close", "sideways"},
         "--close: valor inválido 'sideways' (esperado auto, net ou direct)"},
        {"viewercycle",
         {"--at", "1,2", "--close-wait", "0"},
         "--close-wait: valor inválido '0' (esperado um número positivo)"},
        {"uiping", {"--interval", "0.1"}, "--interval: valor inválido '0.1' (esperado um número a partir de 0.5)"},
        {"uiping", {"--click", "3"}, "--click: valor inválido '3' (esperado X,Y, dois números inteiros)"},
        {"linklag", {"--rate", "10"}, "--rate: valor inválido '10' (esperado 0 ou um número inteiro a partir de 25)"},
        {"linklag", {"--seconds", "1e3"}, "--seconds: valor inválido '1e3' (esperado um número inteiro positivo)"},
        {"soak", {"--devices", "21"}, "--devices: valor inválido '21' (esperado um número inteiro de 1 a 20)"},
        {"soak",
         {"--devices", "4", "--flood", "5"},
         "--flood: valor inválido '5' (esperado um número inteiro de 0 a 4, os dispositivos)"},
        {"soak", {"--minutes", "-1"}, "--minutes: valor inválido '-1' (esperado um número positivo)"},
        {"soak", {"--slow-sync", "0"}, "--slow-sync: valor inválido '0' (esperado um número inteiro positivo)"},
        {"soak",
         {"--other-writer", "-5"},
         "--other-writer: valor inválido '-5' (esperado um número inteiro não negativo)"},
        {"soak",
         {"--other-writer", "0", "--other-for", "0"},
         "--other-for: valor inválido '0' (esperado um número inteiro positivo)"},
        {"soak", {"--busy", "many"}, "--busy: valor inválido 'many' (esperado um número inteiro não negativo)"},
        {"soak",
         {"--other-reads", "-1"},
         "--other-reads: valor inválido '-1' (esperado um número inteiro não negativo)"},
        {"soak", {"--long-read", "0"}, "--long-read: valor inválido '0' (esperado um número inteiro positivo)"},
        {"soak",
         {"--long-read", "10", "--long-read-every", "5"},
         "--long-read-every: valor inválido '5' (esperado um número inteiro maior que --long-read (10))"},
        {"bench_ui_stall",
         {"--load", "heavy"},
         "--load: valor inválido 'heavy' (esperado plain, expansion ou maximum)"},
        {"powercut", {"--random-cuts", "abc"}, "--random-cuts: valor inválido 'abc' (esperado um número inteiro)"},
        {"powercut", {"--commits", "0"}, "--commits: valor inválido '0' (esperado um número inteiro positivo)"},
        {"powercut", {"--seed", "-1"}, "--seed: valor inválido '-1' (esperado um número inteiro não negativo)"},
        {"powercut", {"--disk", "floppy"}, "--disk: valor inválido 'floppy' (esperado ext4 ou weak)"},
        {"powercut-workload",
         {"--refused-every", "-1", "."},
         "--refused-every: valor inválido '-1' (esperado um número inteiro não negativo)"},
    };
    for (const Case &c : cases) {
        // Adds the command line to any failure in this pass of the loop. The checks are EXPECT,
        // not ASSERT, so one failing case does not hide those after it.
        SCOPED_TRACE((c.tool + u' ' + c.arguments.join(u' ')).toStdString());
        const Ran result = run(c.tool, c.arguments);
        EXPECT_EQ(result.status, 2);
        // Equality over the whole stream: usage lines after the refusal, or a stray Qt warning,
        // fail the case.
        EXPECT_EQ(result.error, c.line + '\n');
        EXPECT_TRUE(result.output.isEmpty()) << result.output.toStdString();
    }
}

// A mistake of form: its line first, then the tool's usage lines where it
// has them.
TEST(ToolOptions, MistakeOfFormSaysWhichFirst)
{
    // The bench_ui_stall case names '6' and not '5': one positional argument is taken and the
    // second is the mistake. Where two options exclude each other, the line names --other-reads,
    // though --other-writer came first.
    const QList<Case> cases = {
        {"viewercycle", {"--at", "1,2", "--bogus"}, "--bogus: opção desconhecida"},
        {"viewercycle", {"--at", "1,2", "--cycles"}, "--cycles: falta o valor"},
        {"viewercycle", {"--cycles", "3"}, "falta --at X,Y"},
        {"soak", {"--expansion=yes"}, "--expansion: não leva valor"},
        {"soak", {"--lock-for", "5"}, "--lock-for: só com --lock"},
        {"soak", {"--other-for", "5"}, "--other-for: só com --other-writer ou --other-reads"},
        {"soak", {"--other-writer", "0", "--other-reads", "0"}, "--other-reads: não com --other-writer"},
        {"soak", {"--audit=yes"}, "--audit: não leva valor"},
        {"linklag", {"stray"}, "argumento inesperado 'stray'"},
        {"bench_ui_stall", {"5", "6"}, "argumento inesperado '6'"},
        {"powercut", {"stray"}, "argumento inesperado 'stray'"},
        {"powercut", {"-x"}, "-x: opção desconhecida"},
        {"powercut-workload", {}, "falta a PASTA de trabalho"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.tool + u' ' + c.arguments.join(u' ')).toStdString());
        const Ran result = run(c.tool, c.arguments);
        EXPECT_EQ(result.status, 2);
        // Cut at the first newline because usage lines may follow; the full text is printed on
        // failure.
        EXPECT_EQ(result.error.left(result.error.indexOf('\n')), c.line) << result.error.toStdString();
    }
}

// --help: the help on standard output (the usage lines, or
// QCommandLineParser's list of options), status 0, nothing run.
TEST(ToolOptions, HelpEndsWithStatusZero)
{
    // The soak case puts --help after a valid option, so help must win wherever it stands. The
    // fragments in angle brackets check that an option is listed together with the name of its
    // value.
    const QList<Case> cases = {
        {"viewercycle", {"--help"}, "usage: viewercycle --at X,Y"},
        {"uiping", {"-h"}, "usage: uiping"},
        {"linklag", {"--help"}, "Uso: linklag"},
        {"soak", {"--devices", "3", "--help"}, "usage: soak"},
        {"bench_ui_stall", {"--help"}, "usage: bench_ui_stall"},
        {"powercut", {"--help"}, "--random-cuts <M>"},
        {"powercut", {"--help-all"}, "--random-cuts <M>"},
        {"powercut-workload", {"--help"}, "--refused-every <N>"},
        {"zelto-sim", {"--help"}, "--device <settings>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.tool + u' ' + c.arguments.join(u' ')).toStdString());
        const Ran result = run(c.tool, c.arguments);
        EXPECT_EQ(result.status, 0);
        // The fragment may stand anywhere in the help, so the text around it can change without
        // breaking the case.
        EXPECT_TRUE(result.output.contains(c.line)) << result.output.toStdString();
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    }
}

} // namespace
