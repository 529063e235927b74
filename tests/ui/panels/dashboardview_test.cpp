// What the dashboard view draws from the model.
#include "engines/engine.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "platform/tcpclient.h"
#include "storage/devicerow.h"
#include "workfolder.h"

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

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

    dashboard.ListEqClick(1, 1); // restores it
    EXPECT_EQ(pixelsLike(view.cellList(1)->grab(cell).toImage(), green), 0);
}

} // namespace
