/*
 * Checks the event-log print-out from its layout to the finished PDF. A layout, built in or read
 * from a template, is combined with generated rows into a prepared report, whose pages list placed
 * bands that point back into the layout by index and into the data by row. Texts are expanded from
 * that report on demand, and the same report is drawn as a picture or exported. The same column
 * checks serve both sources of the layout, since a template that is refused must leave the
 * built-in one in force. The last tests put pipes, folders, devices and oversized files at the
 * paths to be read or written.
 */
#include "report/eventlogreport.h"
#include "report/fr3template.h"
#include "report/reportrender.h"

#include "pipewatchdog.h"
#include "workfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

using namespace zelto;

namespace {

// Values stand in the order eventLogDataSet expects. The sequence number starts at 1 while placed
// bands count rows from 0, so row 4 prints "5". The seconds wrap at 60 to keep the time valid: the
// 60th row has 08:30:00.
ReportDataSet rows(int count)
{
    QList<QVariantList> values;
    for (int i = 1; i <= count; ++i)
        values.append(QVariantList{QStringLiteral("07"), i, QStringLiteral("00042"), QDate(2021, 7, 17),
                                   QTime(8, 30, i % 60), QStringLiteral("10.0.0.7"), QStringLiteral("502"), QString(),
                                   QStringLiteral("PORTARIA"), QStringLiteral("Entrada"),
                                   QStringLiteral("PORTARIA: E01: SENSOR %1 - ON").arg(i)});
    return eventLogDataSet(values);
}

// The reference points into the layout, which must outlive it. EXPECT is used because gtest's
// ASSERT macros work only in functions that return void.
const ReportBand &band(const ReportLayout &layout, ReportBand::Kind kind)
{
    const int index = layout.bandIndex(kind);
    EXPECT_GE(index, 0);
    return layout.bands.at(index);
}

// Keeps the band's order and leaves out frames, so position i is the i-th text. The pointers lead
// into the band's own objects and are valid only as long as its layout is.
QList<const ReportObject *> texts(const ReportBand &band)
{
    QList<const ReportObject *> out;
    for (const ReportObject &o : band.objects)
        if (o.kind == ReportObject::Kind::Text)
            out.append(&o);
    return out;
}

// Opening for writing empties an existing file, so a test can use one name for several contents.
// The file is closed on return, so the caller finds it complete.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return path;
}

// The seven columns the print-out has, in millimetres.
struct ColumnCase {
    const char *header;
    const char *field;
    double left, headerWidth, dataWidth;
};
// Header and data share the left edge but not always the width. The Status data is 67 wide, from
// 42 to 109, and so runs under more than its 25 mm header, ending 1 mm before Data at 110.
const ColumnCase kColumns[] = {
    {"Indice", "Sequencial", 1, 15, 15}, {"Evento", "Evento", 17, 24, 24}, {"Status", "Status", 42, 25, 67},
    {"Data", "data", 110, 21, 21},       {"Hora", "hora", 132, 19, 19},    {"IP", "IP", 152, 17, 22},
    {"Porta", "Porta", 175, 10, 13},
};

// A failed ASSERT leaves only this helper, not the test that called it. The two size checks must
// come before the loop, which indexes both lists.
void expectEventLogColumns(const ReportLayout &layout)
{
    const auto headers = texts(band(layout, ReportBand::Kind::ColumnHeader));
    const auto data = texts(band(layout, ReportBand::Kind::MasterData));
    ASSERT_EQ(headers.size(), 7);
    ASSERT_EQ(data.size(), 7);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(kColumns[i].header);
        EXPECT_EQ(headers[i]->text, QString::fromUtf8(kColumns[i].header));
        // The tolerance of 0.01 mm absorbs the rounding of lengths that a template gives in
        // pixels.
        EXPECT_NEAR(headers[i]->rect.left(), kColumns[i].left, 0.01);
        EXPECT_NEAR(headers[i]->rect.width(), kColumns[i].headerWidth, 0.01);
        EXPECT_NEAR(headers[i]->rect.top(), 1, 0.01);
        EXPECT_NEAR(headers[i]->rect.height(), 5, 0.01);
        // The first column, for example, must read [DtMov1."Sequencial"]. The comparison is exact,
        // letter case included, although expansion ignores case.
        EXPECT_EQ(data[i]->text, QStringLiteral("[DtMov1.\"%1\"]").arg(QLatin1String(kColumns[i].field)));
        EXPECT_NEAR(data[i]->rect.left(), kColumns[i].left, 0.01);
        EXPECT_NEAR(data[i]->rect.width(), kColumns[i].dataWidth, 0.01);
        EXPECT_NEAR(data[i]->rect.top(), 0, 0.01);
        EXPECT_NEAR(headers[i]->font.pointSize, 8, 0.01);
        EXPECT_NEAR(data[i]->font.pointSize, 8, 0.01);
    }
}

// Lengths are in millimetres on A4 paper. The 10 mm margins leave 190 mm of width, which the
// column header's frame spans in full.
void expectEventLogPage(const ReportLayout &layout)
{
    EXPECT_NEAR(layout.paper.width(), 210, 0.01);
    EXPECT_NEAR(layout.paper.height(), 297, 0.01);
    EXPECT_EQ(layout.margins, QMarginsF(10, 10, 10, 10));
    EXPECT_NEAR(band(layout, ReportBand::Kind::ReportTitle).height, 6, 0.01);
    EXPECT_NEAR(band(layout, ReportBand::Kind::ColumnHeader).height, 7, 0.01);
    EXPECT_NEAR(band(layout, ReportBand::Kind::MasterData).height, 6, 0.01);
    const ReportBand &footer = band(layout, ReportBand::Kind::PageFooter);
    EXPECT_NEAR(footer.height, 6, 0.01);
    const auto footerTexts = texts(footer);
    ASSERT_EQ(footerTexts.size(), 2);
    EXPECT_EQ(footerTexts[0]->text, QStringLiteral("[Date]"));
    EXPECT_EQ(footerTexts[0]->dateFormat, QStringLiteral("MM.dd.yyyy"));
    EXPECT_NEAR(footerTexts[0]->rect.left(), 2, 0.01);
    EXPECT_NEAR(footerTexts[0]->rect.width(), 25, 0.01);
    // The page number ends at 170 + 20 = 190 mm, the right margin, and is aligned to that edge.
    EXPECT_EQ(footerTexts[1]->text, QStringLiteral("[Page#]"));
    EXPECT_NEAR(footerTexts[1]->rect.left(), 170, 0.01);
    EXPECT_NEAR(footerTexts[1]->rect.width(), 20, 0.01);
    EXPECT_TRUE(footerTexts[1]->alignment & Qt::AlignRight);
    // The column header's frame: 190 x 6 mm at the band's corner.
    const ReportBand &header = band(layout, ReportBand::Kind::ColumnHeader);
    // Finds the first rectangle in the band. The check for the end of the list must come before
    // the iterator is used.
    const auto frame = std::find_if(header.objects.begin(), header.objects.end(),
                                    [](const ReportObject &o) { return o.kind == ReportObject::Kind::Rectangle; });
    ASSERT_NE(frame, header.objects.end());
    EXPECT_NEAR(frame->rect.left(), 0, 0.01);
    EXPECT_NEAR(frame->rect.top(), 0, 0.01);
    EXPECT_NEAR(frame->rect.width(), 190, 0.01);
    EXPECT_NEAR(frame->rect.height(), 6, 0.01);
}

} // namespace

TEST(EventLogReport, BuiltInLayoutPutsTheSevenColumnsWhereTheyBelong)
{
    const ReportLayout layout = builtInEventLogLayout();
    expectEventLogPage(layout);
    expectEventLogColumns(layout);
}

TEST(EventLogReport, ShippedTemplateDescribesTheBuiltInLayout)
{
    QString error;
    // A layout comes back only if the template could be read; otherwise the error text explains
    // the failure. The ASSERT protects the dereferences that follow.
    const auto layout = readFr3Template(test::WorkFolder::resource(QStringLiteral("Relatorio/RL_mov1.fr3")), &error);
    ASSERT_TRUE(layout) << error.toStdString();
    expectEventLogPage(*layout);
    expectEventLogColumns(*layout);
    EXPECT_EQ(band(*layout, ReportBand::Kind::MasterData).dataSetName, QStringLiteral("DtMov1"));

    // Its lengths are pixel values: they must still give the same pages.
    const QDateTime when = QDateTime::currentDateTime();
    // The first page has no slack: 23 mm plus 43 rows of 6 mm is exactly 281 mm. A row height
    // converted slightly too large could push the last row to the next page, and 1000 rows give
    // such errors many pages to show up in. Both reports take the same time, so only the layouts
    // differ.
    const PreparedReport fromFile = prepareReport(*layout, rows(1000), when);
    const PreparedReport builtIn = prepareReport(builtInEventLogLayout(), rows(1000), when);
    ASSERT_EQ(fromFile.pageCount(), builtIn.pageCount());
    for (int p = 0; p < builtIn.pageCount(); ++p) {
        ASSERT_EQ(fromFile.pages[p].bands.size(), builtIn.pages[p].bands.size()) << p;
        for (int b = 0; b < builtIn.pages[p].bands.size(); ++b) {
            EXPECT_EQ(fromFile.pages[p].bands[b].row, builtIn.pages[p].bands[b].row);
            EXPECT_NEAR(fromFile.pages[p].bands[b].top, builtIn.pages[p].bands[b].top, 0.01);
        }
    }
}

TEST(EventLogReport, PaginationFillsPagesUpToTheFooter)
{
    // First page: 10 mm margin + 6 mm title + 7 mm column header, rows of
    // 6 mm down to 281 mm (footer at the bottom margin): 43 rows. Later
    // pages have no title: 44 rows.
    struct Case {
        int rows;
        int pages;
        int onFirstPage;
        int onLastPage;
    };
    // The counts sit on both sides of each page break: 87 = 43 + 44 fills two pages and row 88
    // opens a third. With 1000 rows, 957 remain after the first page; 21 full pages take 924 and
    // the last holds 33, which makes 23 pages. No rows still give one page.
    const Case cases[] = {
        {0, 1, 0, 0},
        {1, 1, 1, 1},
        {43, 1, 43, 43},
        {44, 2, 43, 1},
        {87, 2, 43, 44},
        {88, 3, 43, 1},
        {1000, 23, 43, 957 - 21 * 44},
    };
    const QDateTime when(QDate(2021, 7, 17), QTime(10, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows);
        const PreparedReport report = prepareReport(builtInEventLogLayout(), rows(c.rows), when);
        ASSERT_EQ(report.pageCount(), c.pages);
        auto dataRows = [&](int page) {
            int n = 0;
            // Only data bands carry a row of 0 or more; the others have a negative one. The
            // comparison adds 1 or 0.
            for (const PlacedBand &b : report.pages.at(page).bands)
                n += b.row >= 0;
            return n;
        };
        EXPECT_EQ(dataRows(0), c.onFirstPage);
        EXPECT_EQ(dataRows(c.pages - 1), c.onLastPage);

        // A placed band names its kind only by its index in the layout, so the indexes are looked
        // up once and compared below.
        const int title = report.layout.bandIndex(ReportBand::Kind::ReportTitle);
        const int header = report.layout.bandIndex(ReportBand::Kind::ColumnHeader);
        const int footer = report.layout.bandIndex(ReportBand::Kind::PageFooter);
        int next = 0; // rows come in order, none twice, none lost
        for (int p = 0; p < report.pageCount(); ++p) {
            const PreparedPage &page = report.pages.at(p);
            int titles = 0, headers = 0, footers = 0;
            for (const PlacedBand &b : page.bands) {
                titles += b.band == title;
                if (b.band == header) {
                    ++headers;
                    // The title's 6 mm push the header down from the 10 mm margin to 16 mm, on the
                    // first page only.
                    EXPECT_NEAR(b.top, p == 0 ? 16 : 10, 1e-6);
                }
                if (b.band == footer) {
                    ++footers;
                    EXPECT_NEAR(b.top, 281, 1e-6);
                }
                if (b.row >= 0) {
                    // The counter runs on across pages, so a row repeated or skipped at a page
                    // break fails here. The macro evaluates its argument once, so the increment is
                    // sound.
                    EXPECT_EQ(b.row, next++);
                    // The bottom of a 6 mm row may touch the footer at 281 mm but not pass it. The
                    // small allowance is for sums that land exactly on the edge.
                    EXPECT_LE(b.top + 6, 281 + 1e-6);
                }
            }
            EXPECT_EQ(titles, p == 0 ? 1 : 0);
            EXPECT_EQ(headers, 1);
            EXPECT_EQ(footers, 1);
        }
        // Catches rows missing at the end, which the check of their order cannot notice.
        EXPECT_EQ(next, c.rows);
    }
}

TEST(EventLogReport, FieldsAreFilledFromTheRowsAndThePrintDate)
{
    // The ninth of July tells month and day apart: the footer prints the month first, giving
    // 07.09.2021.
    const QDateTime when(QDate(2021, 7, 9), QTime(10, 0));
    const PreparedReport report = prepareReport(builtInEventLogLayout(), rows(50), when);
    // The objects are taken from the report's own layout, which lives as long as the test.
    // Pointers into a temporary layout would dangle.
    const auto data = texts(band(report.layout, ReportBand::Kind::MasterData));
    const auto footer = texts(band(report.layout, ReportBand::Kind::PageFooter));
    const auto title = texts(band(report.layout, ReportBand::Kind::ReportTitle));

    // The last two arguments are the row, counted from 0, and the page, counted from 1. Row 4 is
    // therefore the fifth event, with 5 in its seconds as well.
    EXPECT_EQ(expandReportText(report, *data[0], 4, 1), QStringLiteral("5"));
    EXPECT_EQ(expandReportText(report, *data[2], 4, 1), QStringLiteral("PORTARIA: E01: SENSOR 5 - ON"));
    EXPECT_EQ(expandReportText(report, *data[3], 4, 1), QStringLiteral("17/07/2021"));
    EXPECT_EQ(expandReportText(report, *data[4], 4, 1), QStringLiteral("08:30:05"));
    // Footer texts belong to no row, hence -1.
    EXPECT_EQ(expandReportText(report, *footer[0], -1, 1), QStringLiteral("07.09.2021"));
    EXPECT_EQ(expandReportText(report, *footer[1], -1, 2), QStringLiteral("2"));
    EXPECT_EQ(expandReportText(report, *title[0], 0, 1),
              QStringLiteral("Relatório de eventos do dispositivo Zelto PORTARIA"));

    // Field names ignore letter case; what is not a known field stays as written.
    ReportObject o;
    struct Case {
        const char *text;
        const char *expected;
    };
    // The 50 rows fill two pages, 43 and 7, so the total is 2. An unknown data set, an unknown
    // field, a function call and an unclosed bracket must all come out exactly as they went in.
    const Case cases[] = {
        {"[dtmov1.\"STATUS\"]", "PORTARIA: E01: SENSOR 1 - ON"},
        {"[Page#] de [TotalPages#]", "1 de 2"},
        {"[Outro.\"Status\"]", "[Outro.\"Status\"]"},
        {"[DtMov1.\"Senha\"]", "[DtMov1.\"Senha\"]"},
        {"[ShellExec('rm -rf /')]", "[ShellExec('rm -rf /')]"},
        {"sem fim [Date", "sem fim [Date"},
    };
    for (const Case &c : cases) {
        o.text = QString::fromUtf8(c.text);
        EXPECT_EQ(expandReportText(report, o, 0, 1), QString::fromUtf8(c.expected)) << c.text;
    }
}

TEST(EventLogReport, DelphiDateFormatsBecomeQtFormats)
{
    // In Delphi, mm means the month unless it follows an hour, where it means minutes; nn is
    // always minutes. Qt tells them apart by case, M for months and m for minutes, and quotes
    // literals with single quotes instead of double.
    const std::pair<const char *, const char *> cases[] = {
        {"mm.dd.yyyy", "MM.dd.yyyy"},
        {"dd/mm/yyyy", "dd/MM/yyyy"},
        {"hh:nn:ss", "hh:mm:ss"},
        {"hh:mm", "hh:mm"},
        {"d/m/yy", "d/M/yy"},
        {"dd \"de\" mmmm", "dd 'de' MMMM"},
        // A letter Delphi does not know is kept as a literal and leaves an
        // hour's minutes as they are; an unclosed quote runs to the end.
        {"hhxmm", "hh'x'mm"},
        {"dd 'de", "dd 'de'"},
        {"yyyy mmm", "yyyy MMM"},
    };
    for (const auto &[delphi, qt] : cases)
        EXPECT_EQ(qtDateFormatFromDelphi(QString::fromUtf8(delphi)), QString::fromUtf8(qt)) << delphi;
}

TEST(EventLogReport, TemplateScriptsAreNeverRun)
{
    // A template whose script would replace the title and whose objects name
    // event handlers. Only the declarative part is used: the script element
    // (and the memo inside it) is skipped, handler names are ignored, and an
    // expression that calls a function is printed as written.
    const QByteArray fr3 = R"(<?xml version="1.0" encoding="utf-8"?>
<TfrxReport ScriptLanguage="PascalScript" ScriptText.Text="procedure Memo1OnBeforePrint(Sender: TfrxComponent);&#13;&#10;begin&#13;&#10;  Memo1.Text := 'ALTERADO';&#13;&#10;  Exec('rm -rf /');&#13;&#10;end;&#13;&#10;begin&#13;&#10;end.">
  <TfrxScript><TfrxMemoView Name="Injected" Left="0" Top="0" Width="100" Height="20" Text="INJETADO"/></TfrxScript>
  <TfrxReportPage Name="Page1" PaperWidth="210" PaperHeight="297" LeftMargin="10" RightMargin="10" TopMargin="10" BottomMargin="10" OnBeforePrint="Page1OnBeforePrint">
    <TfrxReportTitle Name="ReportTitle1" Height="22.67717" Top="10" OnAfterPrint="Run">
      <TfrxMemoView Name="Memo1" Left="0" Top="0" Width="400" Height="18.89764" OnBeforePrint="Memo1OnBeforePrint" Text="Título [DtMov1.&#34;Apelido&#34;] [Exec('x')]"/>
      <TfrxScriptMemo Text="Memo1.Text := 'X'"/>
    </TfrxReportTitle>
    <TfrxMasterData Name="MasterData1" Height="22.67717" Top="60" DataSetName="DtMov1" OnBeforePrint="MasterData1OnBeforePrint">
      <TfrxMemoView Name="Memo2" Left="0" Top="0" Width="200" Height="18.89764" Text="[DtMov1.&#34;Status&#34;]"/>
    </TfrxMasterData>
  </TfrxReportPage>
</TfrxReport>
)";
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("RL_mov1.fr3"), fr3);
    const PreparedReport report = prepareEventLogReport(rows(3), QDateTime::currentDateTime(), path);
    // Checked first, because with the built-in layout in its place the checks below would say
    // nothing about the template.
    ASSERT_TRUE(report.fromTemplate);
    // Title and data only: the template has no column header or footer, and none is added from the
    // built-in layout.
    ASSERT_EQ(report.layout.bands.size(), 2);
    const ReportBand &title = report.layout.bands.at(0);
    // One object, so neither the memo inside the script element nor the element of an unknown type
    // beside Memo1 has become part of the title.
    ASSERT_EQ(title.objects.size(), 1);
    EXPECT_EQ(title.objects[0].name, QStringLiteral("Memo1"));
    // The known field is filled in while the call next to it is printed as text, both within one
    // memo.
    EXPECT_EQ(expandReportText(report, title.objects[0], 0, 1), QStringLiteral("Título PORTARIA [Exec('x')]"));
    EXPECT_EQ(report.pageCount(), 1);
    int dataRows = 0;
    for (const PlacedBand &b : report.pages[0].bands)
        if (b.row >= 0) {
            EXPECT_EQ(expandReportText(report, report.layout.bands[b.band].objects[0], b.row, 1),
                      QStringLiteral("PORTARIA: E01: SENSOR %1 - ON").arg(b.row + 1));
            ++dataRows;
        }
    // Makes sure the loop above has compared something; without data bands it would pass without a
    // single check.
    EXPECT_EQ(dataRows, 3);
}

TEST(EventLogReport, UnusableTemplatesFallBackToTheBuiltInLayout)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QByteArray content; // empty: no file at all
    };
    // Empty content stands for a file that is never written, so the "empty" case holds a single
    // space instead. The later cases are well-formed XML whose structure or sizes make them
    // unusable: margins of 15 + 15 mm, for instance, leave nothing of 20 mm paper.
    const Case cases[] = {
        {"missing", {}},
        {"empty", QByteArray(" ")},
        {"not xml", QByteArray("PK\x03\x04 binary")},
        {"broken xml", QByteArray("<TfrxReport><TfrxReportPage PaperWidth=\"210\">")},
        {"other root", QByteArray("<Vek><Parametro/></Vek>")},
        {"no page", QByteArray("<TfrxReport><TfrxDataPage/></TfrxReport>")},
        {"no bands", QByteArray("<TfrxReport><TfrxReportPage PaperWidth=\"210\" PaperHeight=\"297\"/></TfrxReport>")},
        {"band taller than the page", QByteArray("<TfrxReport><TfrxReportPage PaperWidth=\"210\" PaperHeight=\"297\">"
                                                 "<TfrxMasterData Height=\"5000\"/></TfrxReportPage></TfrxReport>")},
        {"paper of a kilometre", QByteArray("<TfrxReport><TfrxReportPage PaperWidth=\"1000000\" PaperHeight=\"297\">"
                                            "<TfrxMasterData Height=\"20\"/></TfrxReportPage></TfrxReport>")},
        {"margins wider than the paper",
         QByteArray(
             "<TfrxReport><TfrxReportPage PaperWidth=\"20\" PaperHeight=\"297\" LeftMargin=\"15\" RightMargin=\"15\">"
             "<TfrxMasterData Height=\"20\"/></TfrxReportPage></TfrxReport>")},
    };
    const QDateTime when(QDate(2021, 7, 17), QTime(10, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.content.isEmpty() ? dir.filePath(QStringLiteral("nada.fr3"))
                                                 : writeFile(dir, QStringLiteral("t.fr3"), c.content);
        const PreparedReport report = prepareEventLogReport(rows(100), when, path);
        EXPECT_FALSE(report.fromTemplate);
        expectEventLogColumns(report.layout);
        // 100 rows in the built-in layout take 43 + 44 + 13, three pages.
        EXPECT_EQ(report.pageCount(), 3);
    }
}

namespace {

// The shipped template, lengthened by a comment after its root to exactly
// `size` bytes.
QByteArray shippedTemplateOfSize(qint64 size)
{
    QFile file(test::WorkFolder::resource(QStringLiteral("Relatorio/RL_mov1.fr3")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray shipped = file.readAll();
    // The 7 bytes are the comment's own marks, four to open and three to close. The requested size
    // must be at least that much above the shipped file's. XML allows a comment after the root,
    // and a run of x holds no double hyphen, which would be an error inside one.
    return shipped + "<!--" + QByteArray(size - shipped.size() - 7, 'x') + "-->";
}

// Bytes this process has read so far through the system, from any file;
// nullopt where the system does not count them.
std::optional<qint64> bytesReadByThisProcess()
{
    // Linux counts under "rchar" what read calls returned, even when it came from the cache and
    // not from the disk. The count covers the whole process, so only the difference between two
    // calls says anything.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return std::nullopt;
}

} // namespace

// Whatever stands at the template's path, the print-out is prepared without
// waiting on it and without reading more of it than a template may hold: a
// pipe without a writer there, or a template beyond the bound, leaves the
// built-in layout, as a template that cannot be read does.
TEST(EventLogReport, TheTemplateIsReadOnlyAsARegularFileWithinItsBound)
{
    QTemporaryDir dir;
    const QDateTime when(QDate(2021, 7, 17), QTime(10, 0));
    {
        SCOPED_TRACE("a pipe without a writer");
        const QString fifo = dir.filePath(QStringLiteral("pipe.fr3"));
        // A plain open of such a pipe for reading waits until some writer opens it, so a reader
        // that does not look at the kind of file first would hang here.
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        PreparedReport report;
        // The report is declared outside the lambda so that its result can be examined after the
        // watched call.
        EXPECT_FALSE(test::hadToUnblock(fifo, [&] { report = prepareEventLogReport(rows(100), when, fifo); }));
        EXPECT_FALSE(report.fromTemplate);
        expectEventLogColumns(report.layout);
        EXPECT_EQ(report.pageCount(), 3);
    }
    const struct {
        const char *name;
        qint64 size;
        // The shipped template has the same columns as the built-in layout, so the column check
        // passes either way and only this flag shows which of the two was used.
        bool fromTemplate;
    } sizes[] = {
        {"exactly at the bound", Fr3TemplateMaxBytes, true},
        {"one byte over the bound", Fr3TemplateMaxBytes + 1, false},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.name);
        const QString path = writeFile(dir, QStringLiteral("long.fr3"), shippedTemplateOfSize(c.size));
        const PreparedReport report = prepareEventLogReport(rows(100), when, path);
        EXPECT_EQ(report.fromTemplate, c.fromTemplate);
        expectEventLogColumns(report.layout);
    }
    {
        SCOPED_TRACE("far over the bound");
        const QString path = dir.filePath(QStringLiteral("huge.fr3"));
        {
            // The inner block closes the file before the template is read.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_TRUE(file.resize(qint64{200} * 1024 * 1024)); // sparse: no disk taken
        }
        // Taken after the file has been made, so that only the preparation is measured. This block
        // stands last because skipping leaves the whole test, and the checks above do not need the
        // counter.
        const std::optional<qint64> before = bytesReadByThisProcess();
        if (!before)
            GTEST_SKIP() << "the system does not count the bytes a process reads";
        EXPECT_FALSE(prepareEventLogReport(rows(100), when, path).fromTemplate);
        // Fewer bytes than the bound in total, so the 200 MiB file cannot have been read up to the
        // bound and only then refused.
        EXPECT_LT(*bytesReadByThisProcess() - *before, Fr3TemplateMaxBytes);
    }
}

TEST(EventLogReport, PagesRenderToPictureAndPdf)
{
    const PreparedReport report = prepareReport(builtInEventLogLayout(), rows(60), QDateTime::currentDateTime());
    // At 96 dpi, 210 mm is 793.7 pixels and 297 mm is 1122.5, rounded to 794 and 1123.
    const QImage page = renderReportPage(report, 0, 96);
    ASSERT_EQ(page.size(), QSize(794, 1123)); // A4 at 96 dpi
    // The column header frame's top edge runs along y = 16 mm from x = 10 mm
    // to 200 mm: dark pixels there, white paper above the title.
    const int frameY = int(16 * 96 / 25.4);
    int dark = 0;
    for (int x = 40; x < 750; ++x)
        for (int y = frameY - 1; y <= frameY + 1; ++y)
            dark += qGray(page.pixel(x, y)) < 128;
    // The loop covers 710 columns, all within the frame's 38 to 755 pixels, so even a line one
    // pixel thick gives more than 700 dark ones.
    EXPECT_GT(dark, 700);
    // Row 5 is about 1.3 mm down, well inside the 10 mm top margin.
    for (int x = 0; x < page.width(); ++x)
        EXPECT_EQ(qGray(page.pixel(x, 5)), 255);
    page.save(QDir::temp().filePath(QStringLiteral("report-page.png")));

    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("relatorio.pdf"));
    ASSERT_TRUE(exportReportPdf(report, pdf));
    QFile f(pdf);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.read(5).startsWith("%PDF"));
    // The folder does not exist, and the export must report failure.
    EXPECT_FALSE(exportReportPdf(report, dir.filePath(QStringLiteral("nao/existe/x.pdf"))));
}

// The PDF is written only to a regular file, created or written anew (a link
// to one written through); what else stands at the name is left as it is
// and never waited on, a pipe without a reader included.
TEST(EventLogReport, PdfIsWrittenOnlyToARegularFile)
{
    const PreparedReport report = prepareReport(builtInEventLogLayout(), rows(3), QDateTime::currentDateTime());
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.pdf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // Starts as true, so the check below passes only if the export ran and returned false.
    bool written = true;
    // Opening a pipe for writing waits for a reader in the same way, so the export runs under the
    // watch of the helper.
    EXPECT_FALSE(test::hadToDrain(fifo, [&] { written = exportReportPdf(report, fifo); }));
    EXPECT_FALSE(written);
    // The pipe must not have been replaced by a regular file of the same name.
    EXPECT_EQ(QFileInfo(fifo).isFile(), false);

    const QString folder = dir.filePath(QStringLiteral("pasta.pdf"));
    ASSERT_TRUE(QDir().mkdir(folder));
    EXPECT_FALSE(exportReportPdf(report, folder));
    const QString device = dir.filePath(QStringLiteral("nulo.pdf"));
    // Through the link the target is a device that accepts every write and keeps nothing, so
    // success there would report a PDF that does not exist.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), device));
    EXPECT_FALSE(exportReportPdf(report, device));

    // An older, longer file is replaced whole, through the link that leads to it.
    const QString old = writeFile(dir, QStringLiteral("antigo.pdf"), QByteArray(1 << 20, 'x'));
    const QString link = dir.filePath(QStringLiteral("link.pdf"));
    ASSERT_TRUE(QFile::link(old, link));
    ASSERT_TRUE(exportReportPdf(report, link));
    QFile f(old);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Read from the old file's own path, not through the link, to show that the target itself was
    // rewritten.
    const QByteArray pdf = f.readAll();
    EXPECT_TRUE(pdf.startsWith("%PDF"));
    // The old content was 1 MiB of x, far longer than this PDF. Had it been overwritten without
    // being cut, the x's would still follow the end marker.
    EXPECT_TRUE(pdf.trimmed().endsWith("%%EOF"));
    EXPECT_FALSE(pdf.contains("xxxx"));
    // Replacing the file by renaming another over the link's name would have turned the link into
    // a plain file.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}
