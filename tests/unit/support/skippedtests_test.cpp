// scripts/skipped-tests: the end of a test run, which says which tests were
// skipped and why, read from ctest's JUnit file.
#include <QProcess>
#include <QTemporaryFile>
#include <gtest/gtest.h>

namespace {

// A JUnit file as ctest writes it, its test cases between the suite's tags.
QByteArray junit(const QByteArray &cases)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite "
           "name=\"(empty)\"\n\ttests=\"3\"\n\tskipped=\"2\"\n\t>\n"
           + cases + "</testsuite>\n";
}

struct Summary {
    int status = -1;
    QString out;
};

Summary summarise(const QByteArray &file)
{
    QTemporaryFile results;
    if (!results.open())
        return {};
    results.write(file);
    results.flush();
    QProcess script;
    script.start(QStringLiteral(ZELTO_SKIPPED_TESTS_SCRIPT), {results.fileName()});
    if (!script.waitForFinished(-1))
        return {};
    return {script.exitCode(), QString::fromUtf8(script.readAllStandardOutput())};
}

const QByteArray kPassed =
    "\t<testcase name=\"platform_test.Timer.Fires\" classname=\"x\" time=\"0.1\" status=\"run\">\n"
    "\t\t<system-out>[ RUN      ] Timer.Fires\n[       OK ] Timer.Fires (3 ms)\n</system-out>\n"
    "\t</testcase>\n";
// A failed test whose output happens to hold a line ending in ": Skipped".
const QByteArray kFailed = "\t<testcase name=\"unit_storage.A.Fails\" classname=\"x\" time=\"0.1\" status=\"fail\">\n"
                           "\t\t<failure message=\"Failed\"/>\n"
                           "\t\t<system-out>[ RUN      ] A.Fails\nrow 3: Skipped\nx.cpp:9: Failure\n"
                           "[  FAILED  ] A.Fails (1 ms)\n</system-out>\n\t</testcase>\n";
const QByteArray kSkippedTwoLines =
    "\t<testcase name=\"unit_storage.EventReader.Unwritable\" classname=\"x\" time=\"0.1\" status=\"notrun\">\n"
    "\t\t<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n"
    "\t\t<system-out>[ RUN      ] EventReader.Unwritable\n"
    "/src/tests/unit/storage/eventreader_test.cpp:217: Skipped\n"
    "the file cannot be made &quot;unwritable&quot; &amp; kept\nhere\n\n"
    "Google Test trace:\n/src/tests/unit/storage/eventreader_test.cpp:210: a &lt;full&gt; disk\n"
    "[  SKIPPED ] EventReader.Unwritable (2 ms)\n</system-out>\n\t</testcase>\n";
const QByteArray kSkippedSilently =
    "\t<testcase name=\"ui_registry_tests.R.Quiet\" classname=\"x\" time=\"0.1\" status=\"notrun\">\n"
    "\t\t<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n"
    "\t\t<system-out>[ RUN      ] R.Quiet\nr.cpp:5: Skipped\n\n[  SKIPPED ] R.Quiet (0 ms)\n</system-out>\n"
    "\t</testcase>\n";

TEST(SkippedTests, ListsEachSkippedTestWithItsReason)
{
    const struct {
        const char *what;
        QByteArray cases;
        QString expected;
    } cases[] = {
        {"nothing skipped", kPassed + kFailed, QStringLiteral("Testes pulados: 0.\n")},
        {"skips among passes and failures", kPassed + kSkippedTwoLines + kFailed + kSkippedSilently,
         QStringLiteral("Testes pulados: 2:\n"
                        "  unit_storage.EventReader.Unwritable: the file cannot be made \"unwritable\" & kept here "
                        "[a <full> disk]\n"
                        "  ui_registry_tests.R.Quiet: (sem motivo dito)\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Summary run = summarise(junit(c.cases));
        EXPECT_EQ(run.status, 0) << "a skip is no failure";
        EXPECT_EQ(run.out.toStdString(), c.expected.toStdString());
    }
}

TEST(SkippedTests, AMissingFileIsAUsageError)
{
    QProcess script;
    script.start(QStringLiteral(ZELTO_SKIPPED_TESTS_SCRIPT), {QStringLiteral("/nonexistent/test-results.xml")});
    ASSERT_TRUE(script.waitForFinished(-1));
    EXPECT_EQ(script.exitCode(), 2);
    EXPECT_TRUE(script.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(script.readAllStandardError().startsWith("uso: scripts/skipped-tests"));
}

} // namespace
