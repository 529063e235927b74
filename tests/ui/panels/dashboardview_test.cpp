// What the dashboard view draws from the model.
#include "core/showntext.h"
#include "engines/engine.h"
#include "faketcpclient.h"
#include "foreignvalues.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "platform/pictures.h"
#include "platform/tcpclient.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QSqlQuery>
#include <QTest>
#include <QToolButton>
#include <QtMath>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace zelto;

namespace {

DeviceRow device(const QString &numero, const QString &local)
{
    DeviceRow row;
    row.Numero = numero;
    row.Local = local;
    row.NumSerie = QStringLiteral("00001");
    row.Modelo = QStringLiteral("ZELTO44");
    row.IP = QStringLiteral("127.0.0.1");
    row.Porta = QStringLiteral("5001");
    row.Ordem = numero;
    row.ent[0].desc = QStringLiteral("PORTA");
    row.ent[0].som = true;
    return row;
}

int pixelsLike(const QImage &image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            const QColor want(colour);
            if (std::abs(c.red() - want.red()) < 40 && std::abs(c.green() - want.green()) < 40
                && std::abs(c.blue() - want.blue()) < 40)
                ++n;
        }
    return n;
}

class DashboardViewTest : public ::testing::Test
{
protected:
    DashboardViewTest()
        : engine(*engineConfig("TFDad_05"), [] { return std::make_unique<FakeTcpClient>(); }),
          dashboard(*dashboardConfig("TFcont_05"), engine, {device("01", "PORTARIA"), device("02", "GARAGEM")}),
          view(dashboard)
    {
        view.show();
    }

    test::WorkFolder folder;
    Engine engine;
    Dashboard dashboard;
    DashboardView view;
};

TEST_F(DashboardViewTest, SlotsShowTheirDeviceAndUnfilledSlotsCannotBeUsed)
{
    EXPECT_EQ(view.header(1)->text(), QStringLiteral("PORTARIA"));
    EXPECT_TRUE(view.header(1)->isEnabled());
    EXPECT_EQ(view.statusLabel(2)->text(), QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(view.header(3)->isEnabled());
    EXPECT_TRUE(view.printButton(3)->isHidden());
    EXPECT_FALSE(view.cellList(1)->isEnabled()); // not connected yet
    EXPECT_EQ(view.cellList(1)->item(0)->text(), QStringLiteral("PORTA"));
    EXPECT_EQ(view.frameRect(7), QRect(240, 275, 233, 270));
}

TEST_F(DashboardViewTest, MutedInputIsDrawnGreen)
{
    const QRgb green = qRgb(0x00, 0x80, 0x00);
    SlotState &s = dashboard.model().slot(1);
    s.listEnabled = true;
    dashboard.model().touch(1);
    const QRect cell = view.cellList(1)->visualItemRect(view.cellList(1)->item(0));
    EXPECT_EQ(pixelsLike(view.cellList(1)->grab(cell).toImage(), green), 0);

    dashboard.ListEqClick(1, 1); // mutes input 1
    ASSERT_TRUE(s.cells[0].muted);
    EXPECT_GT(pixelsLike(view.cellList(1)->grab(cell).toImage(), green), 10);
    s.cells[0].lamp = Lamp::Yellow; // the input becomes active: still green
    dashboard.model().touch(1);
    EXPECT_GT(pixelsLike(view.cellList(1)->grab(cell).toImage(), green), 10);

    dashboard.ListEqClick(1, 1); // restores it
    EXPECT_EQ(pixelsLike(view.cellList(1)->grab(cell).toImage(), green), 0);
}

// A dashboard (of five slots unless named) and its view over the given
// registry rows, in a working folder with or without the indicator pictures.
struct ViewRig {
    explicit ViewRig(const QList<DeviceRow> &rows, bool pictures = true, const char *dashboardName = "TFcont_05")
        : folder(test::WorkFolder::Options{.pictures = pictures}),
          engine(*engineConfig(dashboardConfig(dashboardName)->engine),
                 [] { return std::make_unique<FakeTcpClient>(); })
    {
        Pictures::reset(); // read this folder's pictures
        dashboard = std::make_unique<Dashboard>(*dashboardConfig(dashboardName), engine, rows);
        view = std::make_unique<DashboardView>(*dashboard);
        view->show();
    }
    ~ViewRig()
    {
        view.reset();
        dashboard.reset();
        Pictures::reset();
    }

    SlotState &slot(int n) { return dashboard->model().slot(n); }
    void touch(int n) { dashboard->model().touch(n); }
    // Cell m of slot n as drawn.
    QImage cellImage(int n, int m)
    {
        QListWidget *list = view->cellList(n);
        return list->grab(list->visualItemRect(list->item(m - 1))).toImage();
    }

    test::WorkFolder folder;
    Engine engine;
    std::unique_ptr<Dashboard> dashboard;
    std::unique_ptr<DashboardView> view;
};

// Counts the pixels of a cell's lamp (its left end) by colour: saturated
// ones near the yellow or the blue picture's hue, and grey ones.
struct LampPixels {
    int yellow = 0;
    int blue = 0;
    int grey = 0;
};

LampPixels lampPixels(const QImage &cell)
{
    const int yellowHue = Pictures::colour(Picture::Amarelo).hsvHue();
    const int blueHue = Pictures::colour(Picture::Azul).hsvHue();
    LampPixels n;
    for (int y = 0; y < cell.height(); ++y)
        for (int x = 0; x < std::min(26, cell.width()); ++x) {
            const QColor c = cell.pixelColor(x, y);
            if (c.hsvSaturation() > 100 && c.value() > 60) {
                if (std::abs(c.hsvHue() - yellowHue) < 15)
                    ++n.yellow;
                else if (std::abs(c.hsvHue() - blueHue) < 15)
                    ++n.blue;
            } else if (c.hsvSaturation() < 40 && c.value() >= 60 && c.value() <= 190) {
                ++n.grey;
            }
        }
    return n;
}

// Dark pixels at the right end of a cell, where the check mark goes.
int checkMarkPixels(const QImage &cell)
{
    int n = 0;
    for (int y = 0; y < cell.height(); ++y)
        for (int x = std::max(0, cell.width() - 24); x < cell.width(); ++x)
            if (cell.pixelColor(x, y).value() < 90)
                ++n;
    return n;
}

TEST(DashboardViewLamps, EachLampStateIsDrawnInItsColourWithOrWithoutThePictures)
{
    struct Case {
        const char *what;
        int cell;
        Lamp lamp;
    };
    // A ZELTO44: inputs in cells 1-4, outputs in cells 5-8.
    const Case cases[] = {
        {"active input: yellow", 2, Lamp::Yellow},
        {"output on: blue", 6, Lamp::Blue},
        {"input off: grey", 3, Lamp::Grey},
        {"output off: grey", 8, Lamp::Grey},
    };
    for (const bool pictures : {true, false}) {
        SCOPED_TRACE(pictures ? "shipped pictures" : "no pictures: plain lamps");
        DeviceRow row = device("01", "PORTARIA");
        for (int k = 1; k < 4; ++k) {
            row.ent[size_t(k)].desc = QStringLiteral("E%1").arg(k + 1);
            row.sai[size_t(k)].desc = QStringLiteral("S%1").arg(k + 1);
        }
        row.sai[0].desc = QStringLiteral("S1");
        ViewRig rig({row}, pictures);
        rig.slot(1).listEnabled = true;
        rig.touch(1);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            CellState &cell = rig.slot(1).cells[size_t(c.cell - 1)];
            // From another lamp to this one, so the view sees a change.
            cell.lamp = c.lamp == Lamp::Grey ? Lamp::Yellow : Lamp::Grey;
            rig.touch(1);
            cell.lamp = c.lamp;
            rig.touch(1);
            const LampPixels n = lampPixels(rig.cellImage(1, c.cell));
            switch (c.lamp) {
            case Lamp::Yellow:
                EXPECT_GT(n.yellow, 40);
                EXPECT_LT(n.blue, 5);
                break;
            case Lamp::Blue:
                EXPECT_GT(n.blue, 40);
                EXPECT_LT(n.yellow, 5);
                break;
            case Lamp::Grey:
                EXPECT_GT(n.grey, 40);
                EXPECT_LT(n.yellow + n.blue, 5);
                break;
            }
        }
    }
}

TEST(DashboardViewCells, CheckMarksShowNormallyClosedInputsAndPulseOutputs)
{
    DeviceRow row = device("01", "PORTARIA");
    for (int k = 0; k < 4; ++k) {
        row.ent[size_t(k)].desc = QStringLiteral("E%1").arg(k + 1);
        row.sai[size_t(k)].desc = QStringLiteral("S%1").arg(k + 1);
    }
    row.ent[2].nanf = true;  // input 3 normally closed: cell 3
    row.sai[1].pulso = true; // output 2 pulses: cell 6
    ViewRig rig({row});
    for (int m = 1; m <= 8; ++m) {
        SCOPED_TRACE(m);
        const int dark = checkMarkPixels(rig.cellImage(1, m));
        if (m == 3 || m == 6)
            EXPECT_GT(dark, 8);
        else
            EXPECT_EQ(dark, 0);
    }
}

// The rows of an image that hold ink: runs of rows, top and bottom.
std::vector<std::pair<int, int>> inkBands(const std::vector<bool> &rows)
{
    std::vector<std::pair<int, int>> bands;
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
        if (!rows[size_t(y)])
            continue;
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    return bands;
}

// A cell's text stays inside the room between its lamp and its check mark:
// in the cells that wrap (slot 1 of the five- and ten-slot dashboards, both
// modes) as two whole lines, the second elided when the text is longer; in
// the others as one elided line. A word longer than the cell is broken or
// elided, never drawn under the check mark or into the next cell.
TEST(DashboardViewCells, TextStaysInsideItsCell)
{
    const QString twoLines = QStringLiteral("ALARME DE INCENDIO DO DEPOSITO SUL");
    const QString longWord = QString(50, QLatin1Char('W'));
    const QString longText = QStringLiteral("SENSOR DE PRESENCA DA PORTA PRINCIPAL DO GALPAO TRES");
    struct Case {
        const char *dashboard;
        int slot;
        QString text;
        int lines;
    };
    const Case cases[] = {
        {"TFcont_05", 1, twoLines, 2},    {"TFcont_05", 1, longWord, 2},
        {"TFcont_05", 1, longText, 2},    {"TFcont_05", 1, QStringLiteral("PORTA"), 1},
        {"TFcont_05", 2, longWord, 1},    {"TFcont_05", 2, longText, 1},
        {"TFcont_10", 1, twoLines, 2},    {"TFcont_10", 1, longWord, 2},
        {"TFcontrolar", 1, twoLines, 2},  {"TFcontrolar", 1, longWord, 2},
        {"TFcontrolar", 2, longWord, 1},  {"TFcontrolar2", 1, twoLines, 2},
        {"TFcontrolar2", 1, longText, 2},
    };
    constexpr int LampRoom = 26;      // the lamp and its margin at the cell's left
    constexpr int CheckMarkRoom = 22; // the check mark at its right
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dashboard) + " slot " + std::to_string(c.slot) + ": " + c.text.toStdString());
        DeviceRow first = device("01", "PORTARIA");
        DeviceRow second = device("02", "GARAGEM");
        for (DeviceRow *row : {&first, &second}) {
            row->ent[0].nanf = true; // a check mark in cell 1
            row->ent[1].desc = QStringLiteral("JANELA");
        }
        ViewRig rig({first, second}, true, c.dashboard);
        QListWidget *list = rig.view->cellList(c.slot);
        const QRect cell = list->visualItemRect(list->item(0));
        ASSERT_EQ(cell.height(), 25);

        // The text's ink: the list drawn with and without it.
        rig.slot(c.slot).cells[0].text = QString();
        rig.touch(c.slot);
        const QImage without = list->grab().toImage();
        rig.slot(c.slot).cells[0].text = c.text;
        rig.touch(c.slot);
        const QImage with = list->grab().toImage();
        ASSERT_EQ(with.size(), without.size());
        const qreal ratio = with.devicePixelRatio();
        QRect ink;
        std::vector<bool> inkRows(size_t(cell.height()), false);
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                if (with.pixel(x, y) != without.pixel(x, y)) {
                    const QPoint p(qFloor(x / ratio), qFloor(y / ratio));
                    ink |= QRect(p, QSize(1, 1));
                    if (cell.contains(p))
                        inkRows[size_t(p.y() - cell.top())] = true;
                }
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_TRUE(cell.contains(ink)) << "ink " << ink.x() << "," << ink.y() << " " << ink.width() << "x"
                                        << ink.height();
        EXPECT_GE(ink.left(), cell.left() + LampRoom);
        EXPECT_LT(ink.right(), cell.right() - CheckMarkRoom);

        // Whole lines: separate bands of ink as tall as a capital, none of
        // them cut at the cell's edge.
        const auto bands = inkBands(inkRows);
        ASSERT_EQ(static_cast<int>(bands.size()), c.lines);
        for (const auto &[top, bottom] : bands) {
            EXPECT_GT(top, 0);
            EXPECT_LT(bottom, cell.height() - 1);
            EXPECT_GE(bottom - top + 1, 8);
        }
        // A text longer than the room fills it up to its end.
        if (c.text.size() > 40) {
            EXPECT_GT(ink.right(), cell.right() - CheckMarkRoom - 20);
        }
    }
}

// The nickname stays inside its header button: elided when it is too wide,
// whole otherwise; the button's text and tool tip keep all of it.
TEST(DashboardViewHeaders, NicknameIsElidedInsideItsButton)
{
    struct Case {
        QString nickname;
        bool elided;
    };
    const Case cases[] = {
        {QString(20, QLatin1Char('W')), true},
        {QStringLiteral("PORTARIA"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nickname.toStdString());
        ViewRig rig({device("01", c.nickname)});
        QPushButton *header = rig.view->header(1);
        EXPECT_EQ(header->text(), c.nickname);
        EXPECT_EQ(header->toolTip(), c.elided ? c.nickname : QString());
        const QImage image = header->grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        int left = image.width();
        int right = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).value() < 100) { // text, not the border or the face
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        ASSERT_GE(right, 0);
        left = qFloor(left / ratio);
        right = qFloor(right / ratio);
        EXPECT_GE(left, 3);
        EXPECT_LE(right, header->width() - 4);
        if (c.elided) { // the elided nickname fills the button
            EXPECT_GT(right - left, header->width() - 40);
        } else { // drawn whole
            EXPECT_NEAR(right - left + 1, header->fontMetrics().horizontalAdvance(c.nickname), 4);
        }
    }
}

TEST(DashboardViewHeaders, HeaderTakesClicksOnlyForAUsableDevice)
{
    DeviceRow badModel = device("02", "MODELO RUIM");
    badModel.Modelo = QStringLiteral("ZELTO99");
    DeviceRow badId = device("03", "ID RUIM");
    badId.NumSerie = QStringLiteral("12A");
    DeviceRow badPort = device("04", "PORTA RUIM");
    badPort.Porta = QStringLiteral("0");
    ViewRig rig({device("01", "PORTARIA"), badModel, badId, badPort});
    struct Case {
        int slot;
        QString text;
        bool enabled;
    };
    const Case cases[] = {
        {1, QStringLiteral("PORTARIA"), true},
        {2, QStringLiteral("MODELO RUIM"), false},
        {3, QStringLiteral("ID RUIM"), false},
        {4, QStringLiteral("PORTA RUIM"), false},
        {5, QString(), false}, // unfilled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(rig.view->header(c.slot)->text(), c.text);
        EXPECT_EQ(rig.view->header(c.slot)->isEnabled(), c.enabled);
    }
    // Still so when the slot changes later.
    rig.slot(2).status = QStringLiteral("DESCONECTADO");
    rig.slot(2).headerEnabled = true;
    rig.touch(2);
    EXPECT_FALSE(rig.view->header(2)->isEnabled());
}

// Records what a widget repaints.
class PaintSpy : public QObject
{
public:
    explicit PaintSpy(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;
    QRegion region;
    void clear()
    {
        paints = 0;
        region = QRegion();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            region += static_cast<QPaintEvent *>(event)->region();
        }
        return false;
    }
};

TEST(DashboardViewRepaint, AChangedCellRepaintsThatCellOnly)
{
    DeviceRow row = device("01", "PORTARIA");
    row.sai[0].desc = QStringLiteral("SIRENE");
    ViewRig rig({row, device("02", "GARAGEM")});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.view.get()));
    QListWidget *list = rig.view->cellList(1);
    PaintSpy cells(list->viewport());
    PaintSpy otherCells(rig.view->cellList(2)->viewport());
    PaintSpy status(rig.view->statusLabel(1));
    rig.slot(1).listEnabled = true;
    rig.slot(1).status = QStringLiteral("CONECTADO");
    rig.touch(1);
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return cells.paints > 0 && status.paints > 0; }, zelto::test::timeout::EventLoop));

    // A lamp alone: the lamp's square of its cell. A lamp with more of the
    // cell (its text colour here): the whole cell. Lamps alone of several
    // cells: the lamp column from the first one to the last, no text.
    const QRect cell5 = list->visualItemRect(list->item(4));
    const QRect cell6 = list->visualItemRect(list->item(5));
    const QRect cell2 = list->visualItemRect(list->item(1));
    const QRect cell7 = list->visualItemRect(list->item(6));
    const auto lampOf = [](const QRect &cell) {
        return QRect(cell.left() + 4, cell.top() + (cell.height() - 20) / 2, 20, 20);
    };
    const struct {
        const char *what;
        std::function<void(SlotState &)> change;
        QRect repainted;
    } cases[] = {
        {"lamp", [](SlotState &s) { s.cells[4].lamp = Lamp::Blue; }, lampOf(cell5)},
        {"lamp and muted",
         [](SlotState &s) {
             s.cells[5].lamp = Lamp::Yellow;
             s.cells[5].muted = true;
         },
         cell6},
        {"lamps of several cells",
         [](SlotState &s) {
             s.cells[1].lamp = Lamp::Yellow;
             s.cells[3].lamp = Lamp::Yellow;
             s.cells[6].lamp = Lamp::Blue;
         },
         lampOf(cell2).united(lampOf(cell7))},
    };
    for (const auto &c : cases) {
        cells.clear();
        otherCells.clear();
        c.change(rig.slot(1));
        rig.touch(1);
        ASSERT_TRUE(zelto::test::waitUntil([&] { return cells.paints > 0; }, zelto::test::timeout::EventLoop))
            << c.what;
        EXPECT_EQ(cells.region.boundingRect(), c.repainted) << c.what;
        EXPECT_EQ(otherCells.paints, 0) << c.what;
    }

    // What the lamp's repaint leaves on screen is the cell as a whole
    // repaint draws it: the new lamp, the text and check mark kept.
    const QPoint atWindow = list->viewport()->mapTo(rig.view->window(), cell5.topLeft());
    const QImage onScreen = rig.view->screen()
                                ->grabWindow(rig.view->window()->winId(), atWindow.x(), atWindow.y(), cell5.width(),
                                             cell5.height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
    const QImage whole = rig.cellImage(1, 5).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(onScreen, whole);
    EXPECT_GT(lampPixels(whole).blue, 0);
    EXPECT_GT(pixelsLike(whole, qRgb(0, 0, 0)), 10); // the text "SIRENE"

    // The heartbeat of the status text: the status label, no cell.
    cells.clear();
    status.clear();
    rig.slot(1).status = QStringLiteral("|CONECTADO|");
    rig.touch(1);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return status.paints > 0; }, zelto::test::timeout::EventLoop));
    EXPECT_EQ(rig.view->statusLabel(1)->text(), QStringLiteral("|CONECTADO|"));
    EXPECT_EQ(cells.paints, 0);
    EXPECT_EQ(otherCells.paints, 0);
}

// Another window shown over the dashboard's (the registration window, a
// viewer, a message) deactivates it, and activates it again as it goes: the
// cells are drawn the same either way, so no list is drawn again (twenty of
// them would hold the window's thread as the other window comes or goes).
TEST(DashboardViewRepaint, TheWindowsActivationRepaintsNoCell)
{
    ViewRig rig({device("01", "PORTARIA"), device("02", "GARAGEM")});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.view.get()));
    QCoreApplication::processEvents();
    PaintSpy cells(rig.view->cellList(1)->viewport());
    PaintSpy otherCells(rig.view->cellList(2)->viewport());
    for (const QEvent::Type change : {QEvent::WindowDeactivate, QEvent::WindowActivate}) {
        SCOPED_TRACE(change);
        QEvent event(change);
        QApplication::sendEvent(rig.view->window(), &event);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(cells.paints, 0);
        EXPECT_EQ(otherCells.paints, 0);
    }
}

} // namespace

namespace {

// Every dashboard's frames where they belong: rows of five, 233 wide, plain
// frames about 270 high with eight cells, expansion frames 673 high with
// twenty-four; long texts wrap in the cells of slot 1 of the five- and
// ten-slot dashboards only.
TEST(DashboardViewGeometry, FramesCellsAndWrappingOfEveryDashboard)
{
    test::WorkFolder folder;
    for (const DashboardConfig &config : DashboardConfigs) {
        SCOPED_TRACE(config.name);
        Engine engine(*engineConfig(config.engine), [] { return std::make_unique<FakeTcpClient>(); });
        Dashboard dashboard(config, engine, {device("01", "PORTARIA")});
        DashboardView view(dashboard);
        const int rowPitch = config.expansion ? 675 : 275;
        const int listHeight = config.expansion ? 600 : 201;
        for (int n : {1, 2, 3, 5, config.slotTotal}) {
            SCOPED_TRACE(n);
            const QRect frame = view.frameRect(n);
            EXPECT_EQ(frame.x(), (n - 1) % 5 == 0 ? 1 : 240 * ((n - 1) % 5));
            EXPECT_EQ(frame.y(), rowPitch * ((n - 1) / 5));
            EXPECT_EQ(frame.width(), 233);
            EXPECT_EQ(view.cellList(n)->count(), config.cellsPerSlot);
            EXPECT_EQ(view.cellList(n)->height(), listHeight);
            EXPECT_EQ(view.printButton(n)->y(), config.expansion ? 650 : 250);
            EXPECT_EQ(view.cellList(n)->wordWrap(), n == 1 && config.slotTotal <= 10);
        }
        // The whole grid of frames fits the dashboard.
        EXPECT_LE(view.frameRect(config.slotTotal).bottom(), view.minimumHeight());
    }
}

} // namespace

namespace {

// Everything of a view's slots an operator can see or point at: the
// header's text, tool tip and state, the status text, the list's state and
// every cell's text and visibility, the print button's.
QStringList shownState(const DashboardView &view, int slotCount)
{
    QStringList out;
    for (int n = 1; n <= slotCount; ++n) {
        const QListWidget *list = view.cellList(n);
        QString cells;
        for (int m = 0; m < list->count(); ++m)
            cells += (list->item(m)->isHidden() ? QStringLiteral(" -") : QStringLiteral(" +")) + list->item(m)->text();
        out << QStringLiteral("%1: [%2|%3|%4] [%5] list %6%7 print %8%9")
                   .arg(n)
                   .arg(view.header(n)->text(), view.header(n)->toolTip())
                   .arg(view.header(n)->isEnabled())
                   .arg(view.statusLabel(n)->text())
                   .arg(list->isEnabled())
                   .arg(cells)
                   .arg(!view.printButton(n)->isHidden())
                   .arg(view.printButton(n)->isEnabled());
    }
    return out;
}

} // namespace

// A view rebound to another dashboard of the same kind shows it exactly as
// a new view of it would, whatever the dashboard shown before left in its
// widgets, and from then on follows and forwards to the new one only.
TEST(DashboardViewRebind, ShowsTheNewDashboardAsANewViewWould)
{
    DeviceRow mutedAndLong = device("01", "PORTARIA");
    DeviceRow small = device("02", "GARAGEM");
    small.Modelo = QStringLiteral("ZELTO11");
    DeviceRow longName = device("01", "PORTARIA PRINCIPAL DO BLOCO NORTE, JUNTO AO ESTACIONAMENTO");
    DeviceRow bigger = device("02", "GARAGEM");
    bigger.Modelo = QStringLiteral("ZELTO44");
    DeviceRow bad = device("03", "MODELO RUIM");
    bad.Modelo = QStringLiteral("ZELTO99");
    struct Case {
        const char *what;
        QList<DeviceRow> before;
        QList<DeviceRow> after;
    };
    const Case cases[] = {
        {"the same registry", {mutedAndLong, small}, {mutedAndLong, small}},
        {"a nickname elided, a model with more cells, a device added", {mutedAndLong, small}, {longName, bigger, bad}},
        {"a device gone, a model with fewer cells", {longName, bigger, bad}, {mutedAndLong, small}},
        {"every device gone", {longName, bigger, bad}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ViewRig rig(c.before);
        // What the dashboard shown before leaves in the widgets: a status,
        // a muted input, an enabled list.
        rig.slot(1).status = QStringLiteral("CONECTADO");
        rig.slot(1).listEnabled = true;
        rig.touch(1);
        rig.dashboard->ListEqClick(1, 1);
        ASSERT_TRUE(rig.slot(1).cells[0].muted);

        Dashboard next(*dashboardConfig("TFcont_05"), rig.engine, c.after);
        int opened = 0;
        next.setLogOpener([&opened](int deviceNumber) { opened = deviceNumber; });
        ASSERT_TRUE(rig.view->canShow(next.config()));
        rig.view->holdClicks();
        rig.view->printButton(1)->click();
        rig.view->rebind(next);
        rig.dashboard.reset(); // the dashboard shown before is gone

        DashboardView fresh(next);
        fresh.show();
        EXPECT_EQ(shownState(*rig.view, 5), shownState(fresh, 5));
        EXPECT_EQ(rig.view->grab().toImage(), fresh.grab().toImage());

        // The new dashboard's changes are shown, its clicks reach it.
        next.model().slot(2).status = QStringLiteral("CONECTANDO");
        next.model().touch(2);
        EXPECT_EQ(rig.view->statusLabel(2)->text(), QStringLiteral("CONECTANDO"));
        if (!c.after.isEmpty()) {
            rig.view->printButton(1)->click();
            EXPECT_EQ(opened, 1) << "a click reaches the new dashboard, none while clicks were held";
        }
    }
}

TEST(DashboardViewRebind, ShowsOnlyDashboardsOfItsKind)
{
    ViewRig rig({device("01", "PORTARIA")});
    EXPECT_TRUE(rig.view->canShow(*dashboardConfig("TFcont_05")));
    for (const char *other : {"TFcont_10", "TFcontrolar"})
        EXPECT_FALSE(rig.view->canShow(*dashboardConfig(other))) << other;
}

namespace {

// The longest text any widget of the program holds: labels, buttons and
// their tips, message boxes, list items.
qsizetype longestShownText()
{
    qsizetype longest = 0;
    const auto see = [&longest](const QString &text) { longest = std::max(longest, text.size()); };
    for (QWidget *w : QApplication::allWidgets()) {
        see(w->toolTip());
        if (auto *label = qobject_cast<QLabel *>(w))
            see(label->text());
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            see(button->text());
        if (auto *box = qobject_cast<QMessageBox *>(w))
            see(box->text());
        if (auto *list = qobject_cast<QListWidget *>(w))
            for (int i = 0; i < list->count(); ++i) {
                see(list->item(i)->text());
                see(list->item(i)->toolTip());
            }
    }
    return longest;
}

QMessageBox *openBox()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

} // namespace

// Another program's registry row whose nickname, address and descriptions
// are 10 MB each: the dashboard and the notice of a failed connection show
// at most a screen's worth of them, and the window goes on answering.
TEST(DashboardViewForeignRegistry, ATenMegabyteTextNeverReachesAWidgetWhole)
{
    test::WorkFolder folder;
    QList<DeviceRow> rows;
    {
        Database db;
        db.open(Database::defaultPath());
        QSqlQuery insert(db.connection());
        ASSERT_TRUE(insert.exec(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local, IP, Porta, NumSerie, Modelo, "
                                               "Ordem, ENT1_DESC, SAI1_DESC) VALUES ('01', %1, %1, '5001', '00001', "
                                               "'ZELTO44', '01', %1, %1)")
                                    .arg(QLatin1String(test::seeds::kLongText))));
        rows = DeviceTable(db).rows(DeviceTable::Ordering::Ordem);
    }
    ASSERT_EQ(rows.size(), 1);
    Engine engine(*engineConfig("TFDad_05"), [] {
        auto client = std::make_unique<FakeTcpClient>();
        client->setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
        return client;
    });
    Dashboard dashboard(*dashboardConfig("TFcont_05"), engine, rows);
    DashboardView view(dashboard);
    view.show();
    EXPECT_LE(longestShownText(), kShownTextSize + 1);

    dashboard.BitEqNClick(1); // the operator connects; the attempt fails
    ASSERT_TRUE(test::waitUntil([] { return openBox() != nullptr; }));
    EXPECT_TRUE(openBox()->text().startsWith(QStringLiteral("Falha na conexão no dispositivo IP:AAAA")));
    EXPECT_LE(longestShownText(), kShownTextSize + 1);
    openBox()->close();
    EXPECT_TRUE(test::waitUntil([] { return openBox() == nullptr; }));
}
