// The report template "Relatorio/RL_mov1.fr3" as any file may hold it: the
// read gives a layout or a reason, never runs anything, and stays bounded.
// A layout it gives can be printed: a usable page, every font, frame and
// line within what a printer takes, and laid out over rows, every row once
// per data band in order, each data band that follows another on its page
// above the page footer, and no page without a band of the body.

#include "fuzzcheck.h"
#include "report/fr3template.h"
#include "report/reportlayout.h"

#include <cmath>

using namespace zelto;

namespace {

void withinBounds(const ReportLayout &layout)
{
    ZELTO_FUZZ_CHECK(layout.isUsable() && !layout.bands.isEmpty());
    for (const ReportBand &band : layout.bands) {
        ZELTO_FUZZ_CHECK(std::isfinite(band.height) && band.height >= 0);
        for (const ReportObject &o : band.objects) {
            ZELTO_FUZZ_CHECK(o.font.pointSize > 0 && o.font.pointSize < 500);
            ZELTO_FUZZ_CHECK(o.lineWidth >= 0.05 && o.lineWidth <= 5.0);
            ZELTO_FUZZ_CHECK(o.frame >= 0 && o.frame <= 15);
            ZELTO_FUZZ_CHECK(o.kind == ReportObject::Kind::Line || (o.rect.width() >= 0 && o.rect.height() >= 0));
        }
    }
}

bool isBody(ReportBand::Kind kind)
{
    using Kind = ReportBand::Kind;
    return kind == Kind::Header || kind == Kind::MasterData || kind == Kind::Footer || kind == Kind::ReportSummary;
}

void laidOutWhole(const ReportLayout &layout, int rowCount)
{
    ReportDataSet data;
    data.name = QStringLiteral("DtMov1");
    data.fields = QStringList{QStringLiteral("Sequencial")};
    for (int r = 0; r < rowCount; ++r)
        data.rows.append(QVariantList{r + 1});
    const PreparedReport report = prepareReport(layout, data, QDateTime(QDate(2026, 12, 19), QTime(10, 0)));
    ZELTO_FUZZ_CHECK(report.pageCount() >= 1);

    int listing = 0; // master bands that list this data set
    for (const ReportBand &band : layout.bands)
        listing += band.kind == ReportBand::Kind::MasterData
                   && (band.dataSetName.isEmpty() || band.dataSetName.compare(data.name, Qt::CaseInsensitive) == 0);
    const double footerTop = layout.paper.height() - layout.margins.bottom() - [&layout] {
        double h = 0;
        for (const ReportBand &band : layout.bands)
            h += band.kind == ReportBand::Kind::PageFooter ? band.height : 0;
        return h;
    }();
    int placedRows = 0, lastRow = -1, lastMaster = -1;
    for (int p = 0; p < report.pageCount(); ++p) {
        bool bodyOnPage = false;
        bool masterOnPage = false;
        for (const PlacedBand &placed : report.pages[p].bands) {
            ZELTO_FUZZ_CHECK(placed.band >= 0 && placed.band < layout.bands.size());
            const ReportBand &band = layout.bands[placed.band];
            bodyOnPage = bodyOnPage || isBody(band.kind);
            if (band.kind != ReportBand::Kind::MasterData)
                continue;
            // Rows of one data band, then the next, each in order.
            ZELTO_FUZZ_CHECK(placed.row >= 0 && placed.row < rowCount);
            if (placed.band != lastMaster)
                lastRow = -1;
            ZELTO_FUZZ_CHECK(placed.row == lastRow + 1);
            lastRow = placed.row;
            lastMaster = placed.band;
            ++placedRows;
            if (masterOnPage)
                ZELTO_FUZZ_CHECK(placed.top + band.height <= footerTop + 0.01);
            masterOnPage = true;
        }
        // Every page after the first holds some of the body.
        ZELTO_FUZZ_CHECK(p == 0 || bodyOnPage);
    }
    ZELTO_FUZZ_CHECK(placedRows == listing * rowCount);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QString error;
    const auto layout = parseFr3Template(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)),
                                         &error);
    ZELTO_FUZZ_CHECK(layout.has_value() || !error.isEmpty());
    if (layout) {
        withinBounds(*layout);
        // Enough rows for a few pages of the shipped layout.
        laidOutWhole(*layout, 1 + static_cast<int>(size % 97));
    }
    return 0;
}
