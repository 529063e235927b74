// Font sizes are device-independent pixels: a window shows its texts at the
// same size on every screen, whatever its resolution or the desktop's point
// size.
#include "engines/engine.h"
#include "faketcpclient.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "platform/tcpclient.h"
#include "shell/tfajuda.h"
#include "shell/tfsenha.h"
#include "storage/devices/devicerow.h"
#include "workfolder.h"

#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using namespace zelto;

namespace {

DeviceRow device(int number)
{
    DeviceRow row;
    row.Numero = QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0'));
    row.Local = QStringLiteral("PORTARIA %1").arg(number);
    row.NumSerie = QStringLiteral("00001");
    row.Modelo = QStringLiteral("ZELTO44");
    row.IP = QStringLiteral("127.0.0.1");
    row.Porta = QStringLiteral("5001");
    row.Ordem = row.Numero;
    row.ent[0].desc = QStringLiteral("PORTA");
    return row;
}

} // namespace

TEST(FontSizes, DesignedSizesAreDevicePixels)
{
    test::WorkFolder folder;
    TFsenha prompt;
    TFAjuda help;
    struct Case {
        std::string widget;
        QFont font;
        int pixels;
    };
    std::vector<Case> cases = {
        {"password prompt: Senha de acesso", prompt.Label1->font(), 16},
        {"help: web address", help.Label1->font(), 26},
        {"help: support e-mail", help.Label2->font(), 18},
        {"help: sales e-mail", help.Label3->font(), 18},
        {"help: phone", help.Label4->font(), 18},
        {"help: whatsapp", help.Label5->font(), 18},
        {"help: QR code hint", help.Label7->font(), 14},
        {"help: version", help.Label6->font(), 14},
    };
    // The cells of every dashboard, with and without expansion, at the
    // platform's default of 12: the first cell of slot 1 and the last cell
    // of the last slot.
    for (const DashboardConfig &config : DashboardConfigs) {
        Engine engine(*engineConfig(config.engine), [] { return std::make_unique<FakeTcpClient>(); });
        QList<DeviceRow> rows;
        for (int n = 1; n <= config.slotTotal; ++n)
            rows.append(device(n));
        Dashboard dashboard(config, engine, rows);
        DashboardView view(dashboard);
        QListWidget *first = view.cellList(1);
        QListWidget *last = view.cellList(config.slotTotal);
        cases.push_back({std::string(config.name) + ": slot 1 cell 1", first->item(0)->font(), 12});
        cases.push_back(
            {std::string(config.name) + ": last cell of the last slot", last->item(last->count() - 1)->font(), 12});

        // Headers and status lines: a size of our own, in pixels, whose
        // lines fit the widget's height.
        for (QWidget *w : {static_cast<QWidget *>(view.header(1)), static_cast<QWidget *>(view.statusLabel(1))}) {
            SCOPED_TRACE(std::string(config.name) + ": " + w->objectName().toStdString());
            EXPECT_GT(w->font().pixelSize(), 0);
            EXPECT_LE(QFontMetrics(w->font()).height(), w->height());
            EXPECT_TRUE(w->font().bold());
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.widget);
        EXPECT_EQ(c.font.pixelSize(), c.pixels);
    }
}
