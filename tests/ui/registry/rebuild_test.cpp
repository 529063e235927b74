// The dashboard built again when the registration window closes, with the
// registry readable and not: the devices are watched again either way.
#include "devicerows.h"
#include "engines/engine.h"
#include "lockwaits.h"
#include "panels/dashboard.h"
#include "panels/dashboardview.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "platform/timer.h"
#include "registry/tfcadastro3.h"
#include "shell/storebanner.h"
#include "shell/tfmenu.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include "logcapture.h"
#include "scripteddialogs.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace zelto;
using zelto::test::WorkFolder;

namespace {

// What the dashboard watches: per slot the nickname, the address its client
// was given and whether its automatic connection is armed.
QStringList watched(TFmenu &menu)
{
    QStringList out;
    Dashboard *dashboard = menu.dashboard();
    if (!dashboard)
        return out;
    for (int n = 1; n <= dashboard->config().slotTotal; ++n) {
        const SlotState &s = dashboard->model().slot(n);
        if (s.nickname.isEmpty())
            continue;
        out << QStringLiteral("%1 %2:%3 %4")
                   .arg(s.nickname, dashboard->engine().IdTCPClient(n).host())
                   .arg(s.port)
                   .arg(dashboard->TimerConectar(n).enabled() ? QStringLiteral("armed") : QStringLiteral("idle"));
    }
    return out;
}

// A working folder with devices 1 … n registered, and another program's
// connection to its database that can hold the whole file (BEGIN EXCLUSIVE).
struct RegisteredFolder {
    explicit RegisteredFolder(int n)
    {
        {
            Database db;
            db.open(folder.databasePath());
            for (int k = 1; k <= n; ++k)
                DeviceTable(db).save(test::registeredDevice(k));
        }
        locker.open(folder.databasePath());
    }
    void lock(bool on = true)
    {
        ASSERT_TRUE(
            QSqlQuery(locker.connection()).exec(on ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("ROLLBACK")));
    }
    void unlock() { lock(false); }

    WorkFolder folder;
    Database locker; // another program's connection
};

// What the main window's banner says of the registry after its summary (the
// fallback's cause), sentence by sentence; empty when nothing.
QStringList registryWords(const TFmenu &menu)
{
    return menu.storeBanner()->registryLine()->shownWords().detailSentences;
}

// Closing the registration window rebuilds the dashboard. Where the registry
// cannot be read at that moment (another program holds the whole file; a
// failing disk does the same), the dashboard is built from the registry as
// it was read last, so every device is watched again, and the operator is
// told once. The next rebuild with the file readable takes the registry as
// it is.
// Opens the registration window through `openWindow` and runs `action` on
// it once it is the active modal window, inside its own event loop; a window
// that does not open runs nothing. The window opens once the registry is
// read, which may answer events first (while the event writer commits).
void whileOpening(TFmenu &menu, const std::function<void(TFmenu &)> &openWindow,
                  const std::function<void(TFCadastro3 *)> &action)
{
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *w = qobject_cast<TFCadastro3 *>(QApplication::activeModalWidget())) {
            poll.stop();
            action(w);
        }
    });
    poll.start();
    openWindow(menu);
}

TEST(DashboardRebuild, FallsBackOnTheRegistryReadLastWhenItCannotBeRead)
{
    RegisteredFolder registered(3);
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        menu.FormShow();
        ASSERT_NE(menu.dashboard(), nullptr);
        const QStringList atStart = watched(menu);
        ASSERT_EQ(atStart.size(), 3);
        EXPECT_EQ(atStart.first(), QStringLiteral("DISP1 127.0.0.1:5001 armed"));

        menu.openRegistry = [&](TFmenu &m) {
            // A fourth device is saved, then the file cannot be read any more.
            DeviceTable(*m.database()).save(test::registeredDevice(4));
            registered.lock();
        };
        script.clearMessages();
        {
            zelto::test::LogCapture warnings;
            menu.Dispositivos->trigger();
            EXPECT_GE(warnings.countWarnings(QStringLiteral("locked")), 1) << "the driver's text goes to the log";
        }
        ASSERT_NE(menu.dashboard(), nullptr);
        EXPECT_EQ(watched(menu), atStart) << "the registry as read last, watched again";
        EXPECT_EQ(menu.EdNumEq(), 3);
        EXPECT_FALSE(menu.Panel1->isHidden());
        // Its first words say what the dashboard shows and how to read the
        // registry again; the detail adds why, and that the devices are
        // still watched, never saying the first words again.
        EXPECT_EQ(menu.storeBanner()->registryLine()->shownWords().summary,
                  QStringLiteral("O painel mostra o cadastro lido por último: abra e feche \"Dispositivos\" (menu "
                                 "\"Configurar\") para lê-lo novamente."));
        EXPECT_EQ(registryWords(menu),
                  QStringList({QStringLiteral("Motivo da falha na leitura do cadastro: o banco de dados está ocupado "
                                              "por outro programa."),
                               QStringLiteral("Os dispositivos do painel continuam sendo monitorados.")}));
        // A line of the banner of its own, which the event store's words
        // never replace.
        EXPECT_TRUE(script.messages().isEmpty()) << "the banner alone, no box to click away";

        // Readable again: the next rebuild (a step of its own, after the
        // event loop has run) shows the registry as it is, silently, and the
        // banner no longer says otherwise.
        registered.unlock();
        QCoreApplication::processEvents();
        menu.openRegistry = [](TFmenu &) {};
        menu.Dispositivos->trigger();
        EXPECT_EQ(watched(menu).size(), 4);
        EXPECT_EQ(menu.EdNumEq(), 4);
        EXPECT_TRUE(script.messages().isEmpty()) << "nothing more told";
        EXPECT_EQ(registryWords(menu), QStringList());

        // A device deleted in the window never comes back from the registry
        // as read last: it would be watched and logged after its deletion.
        menu.openRegistry = [&](TFmenu &m) {
            DeviceTable(*m.database()).remove(QStringLiteral("02"));
            m.forgetDevice(QStringLiteral("02"));
            registered.lock();
        };
        menu.Dispositivos->trigger();
        QStringList left = atStart;
        left.removeAt(1);
        left << QStringLiteral("DISP4 127.0.0.4:5004 armed");
        EXPECT_EQ(watched(menu), left);
        EXPECT_EQ(menu.EdNumEq(), 3);
        registered.unlock();
    }
    setDialogs(nullptr);
}

// The dashboard's fallback is a line of the registry's log category: its
// name silences it, the store's does not.
TEST(DashboardRebuild, TheFallbackIsLoggedInTheRegistrysCategory)
{
    struct Rules {
        explicit Rules(const char *rules) { QLoggingCategory::setFilterRules(QLatin1String(rules)); }
        ~Rules() { QLoggingCategory::setFilterRules(QString()); }
    };
    RegisteredFolder registered(1);
    Database database;
    database.open(registered.folder.databasePath(), {.busyTimeoutMs = 0});
    DashboardRegistry registry;
    ASSERT_EQ(registry.read(database).size(), 1);
    registered.lock();
    for (const auto &[rules, shown] :
         {std::pair{"zelto.store.warning=false", true}, std::pair{"zelto.registry.warning=false", false}}) {
        SCOPED_TRACE(rules);
        const Rules filter(rules);
        const zelto::test::LogCapture log;
        EXPECT_EQ(registry.read(database).size(), 1) << "as read last";
        const QString line = QStringLiteral("Cadastro de dispositivos ilegível");
        EXPECT_TRUE(shown ? log.logged(line) : log.notLogged(line));
    }
    registered.unlock();
}

// One fault, one message, through the real registration window: where the
// registry cannot be read as the window opens, or as it closes, the operator
// is told once, and the dashboard built after it watches the devices as read
// last either way, which the banner says (also after "Sim" to closing
// without saving). The step waits for the lock once: the main window's read
// right after the window's does not wait for it again.
TEST(DashboardRebuild, ARegistryThatCannotBeReadIsToldOnce)
{
    using Kind = Dialogs::Kind;
    const QString unread = QStringLiteral(
        "Não foi possível ler o cadastro de dispositivos (o banco de dados está ocupado por outro programa).");
    const QStringList asReadLast{QStringLiteral("Motivo da falha na leitura do cadastro: o banco de dados está "
                                                "ocupado por outro programa."),
                                 QStringLiteral("Os dispositivos do painel continuam sendo monitorados.")};
    RegisteredFolder registered(2);

    struct Case {
        const char *name;
        bool lockBeforeOpening;
        std::function<void(TFCadastro3 &)> edit; // in the open window, before the lock
        QList<Kind> told;                        // the messages, in order
        QString text;                            // of the only message
        bool windowShown;
    };
    const Case cases[] = {
        {"unreadable as the window opens", true, {}, {Kind::Error}, unread, false},
        {"unreadable as it closes, nothing unsaved", false, {}, {}, {}, true},
        {"unreadable as it closes, edits dropped",
         false,
         [](TFCadastro3 &w) {
             w.EDdispositivo->setCurrentIndex(0);
             w.EDdispositivo->activated(0);
             w.EDIP->setText(QStringLiteral("10.9.9.9"));
         },
         {Kind::Confirm},
         unread + QStringLiteral("\nDeseja fechar sem salvar as alterações?"),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDialogs script;
        setDialogs(&script);
        {
            TFmenu menu;
            menu.FormShow();
            ASSERT_NE(menu.dashboard(), nullptr);
            const QStringList atStart = watched(menu);
            ASSERT_EQ(atStart.size(), 2);
            const auto openWindow = menu.openRegistry;
            menu.openRegistry = [](TFmenu &) {};
            menu.Dispositivos->trigger(); // makes the log password: later reads need no write
            script.clearMessages();
            script.queueConfirm(true);
            zelto::test::LockWaits waits(*menu.database());

            bool shown = false;
            menu.openRegistry = [&](TFmenu &m) {
                if (c.lockBeforeOpening)
                    registered.lock();
                whileOpening(m, openWindow, [&](TFCadastro3 *w) {
                    shown = true;
                    if (c.edit)
                        c.edit(*w);
                    registered.lock();
                    w->close();
                });
            };
            zelto::test::LogCapture log;
            menu.Dispositivos->trigger();
            registered.unlock();
            EXPECT_EQ(shown, c.windowShown);
            // The dashboard's fallback is logged as every failure of the
            // database is: SQLite's code, then the driver's text.
            const QStringList fallback = log.containing(QStringLiteral("Cadastro de dispositivos ilegível"));
            for (const QString &line : fallback) {
                EXPECT_TRUE(line.startsWith(
                    QStringLiteral("Cadastro de dispositivos ilegível (código 5 do SQLite): database is locked")))
                    << line.toStdString();
                EXPECT_TRUE(line.endsWith(QStringLiteral("; o painel usa o cadastro lido por último.")))
                    << line.toStdString();
            }
            if (c.windowShown) {
                EXPECT_EQ(fallback.size(), 1);
            }
            QList<Kind> told;
            for (const auto &message : script.messages())
                told << message.kind;
            EXPECT_EQ(told, c.told);
            if (!script.messages().isEmpty()) {
                EXPECT_EQ(script.messages().first().text, c.text);
            }
            EXPECT_EQ(watched(menu), atStart) << "the registry as read last, watched again";
            EXPECT_EQ(registryWords(menu), asReadLast);
            EXPECT_EQ(waits.count(), 1) << "one wait for the lock";
        }
        setDialogs(nullptr);
    }
}

// A fault told in the window counts only until the registry works again: a
// button's read fails under a brief lock, then the window reads the registry
// again (another button, or saving a third device), and the close cannot read
// it. The dashboard falls back on the registry as read before the window
// opened, without the device just saved, so the operator must be told so.
TEST(DashboardRebuild, AnEarlierFaultDoesNotSilenceALaterOne)
{
    RegisteredFolder registered(2);
    const auto lock = [&](bool on) { registered.lock(on); };
    const auto choose = [](QComboBox *box, const QString &text) { box->setCurrentIndex(box->findText(text)); };

    struct Case {
        const char *name;
        std::function<void(TFCadastro3 &)> afterTheFault; // with the registry readable again
    };
    const Case cases[] = {
        {"another button reads it", [](TFCadastro3 &w) { w.BitCadastrar->click(); }},
        {"a device is saved",
         [&](TFCadastro3 &w) {
             w.BitCadastrar->click();
             w.EDApelido->setText(QStringLiteral("DISP3"));
             w.EDIP->setText(QStringLiteral("127.0.0.3"));
             w.EdPorta->setText(QStringLiteral("5003"));
             w.Ednumserie->setText(QStringLiteral("00003"));
             choose(w.EDModelo, QStringLiteral("ZELTO44"));
             choose(w.Edordem, QStringLiteral("03"));
             w.BitSalvar->click();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDialogs script;
        setDialogs(&script);
        {
            TFmenu menu;
            menu.FormShow();
            ASSERT_NE(menu.dashboard(), nullptr);
            const QStringList atStart = watched(menu);
            const auto openWindow = menu.openRegistry;
            menu.openRegistry = [](TFmenu &) {};
            menu.Dispositivos->trigger(); // makes the log password: later reads need no write
            script.clearMessages();
            menu.openRegistry = [&](TFmenu &m) {
                bool opened = false;
                whileOpening(m, openWindow, [&](TFCadastro3 *w) {
                    opened = true;
                    lock(true);
                    w->BitCadastrar->click(); // its count fails: told
                    lock(false);
                    QCoreApplication::processEvents(); // the operator's next step
                    c.afterTheFault(*w);
                    QCoreApplication::processEvents();
                    lock(true);
                    w->close();
                });
                EXPECT_TRUE(opened);
            };
            menu.Dispositivos->trigger();
            lock(false);
            EXPECT_EQ(script.texts(Dialogs::Kind::Error).size(), 1) << "the button's fault";
            EXPECT_FALSE(registryWords(menu).isEmpty()) << "the fallback at the close is told";
            EXPECT_EQ(watched(menu), atStart) << "the registry as read before the window opened";
        }
        setDialogs(nullptr);
    }
    {
        Database db;
        db.open(registered.folder.databasePath());
        EXPECT_EQ(DeviceTable(db).count(), 3) << "the saved device is in the registry";
    }
}

} // namespace

// The dashboard built after the window: of the same kind as the one before
// (as many slots), it is shown in the same view, which then shows and
// forwards the new dashboard; of another kind, in a view of its own; with no
// device, in none. Either way the dashboard watches the registry as it is.
TEST(DashboardRebuild, TheViewIsKeptForADashboardOfTheSameKind)
{
    RegisteredFolder registered(3);
    ScriptedDialogs script;
    setDialogs(&script);
    struct Case {
        const char *what;
        std::function<void(Database &)> change;
        bool sameView;
        int slotTotal; // 0: no dashboard
    };
    const Case cases[] = {
        {"nothing changed", [](Database &) {}, true, 5},
        {"a nickname changed and a device added",
         [](Database &db) {
             DeviceRow renamed = test::registeredDevice(2);
             renamed.Local = QStringLiteral("GARAGEM");
             DeviceTable(db).save(renamed);
             DeviceTable(db).save(test::registeredDevice(4));
         },
         true, 5},
        {"devices beyond five slots",
         [](Database &db) {
             for (int k = 5; k <= 7; ++k)
                 DeviceTable(db).save(test::registeredDevice(k));
         },
         false, 10},
        {"back to five slots",
         [](Database &db) {
             for (int k = 5; k <= 7; ++k)
                 DeviceTable(db).remove(QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')));
         },
         false, 5},
        {"every device deleted",
         [](Database &db) {
             for (int k = 1; k <= 4; ++k)
                 DeviceTable(db).remove(QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')));
         },
         false, 0},
    };
    {
        TFmenu menu;
        menu.FormShow();
        int opened = 0;
        menu.openEventLog = [&opened](TFmenu &, int deviceNumber) { opened = deviceNumber; };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const QPointer<DashboardView> before = menu.dashboardView();
            menu.openRegistry = [&c](TFmenu &m) { c.change(*m.database()); };
            menu.Dispositivos->trigger();
            QCoreApplication::processEvents();
            if (c.slotTotal == 0) {
                EXPECT_EQ(menu.dashboard(), nullptr);
                EXPECT_EQ(menu.dashboardView(), nullptr);
                EXPECT_TRUE(menu.Panel1->isHidden());
                continue;
            }
            ASSERT_NE(menu.dashboardView(), nullptr);
            EXPECT_EQ(menu.dashboardView() == before.data(), c.sameView);
            EXPECT_TRUE(before.isNull() == !c.sameView) << "a view not kept is freed";
            EXPECT_EQ(menu.dashboard()->config().slotTotal, c.slotTotal);
            EXPECT_FALSE(menu.Panel1->isHidden());
            DashboardView &view = *menu.dashboardView();
            const DeviceTable table(*menu.database());
            const QList<DeviceRow> rows = table.rows(DeviceTable::Ordering::Ordem);
            for (int n = 1; n <= c.slotTotal; ++n) {
                SCOPED_TRACE(n);
                const QString nickname = n <= rows.size() ? rows.at(n - 1).Local : QString();
                EXPECT_EQ(view.header(n)->text(), nickname);
                EXPECT_EQ(view.header(n)->isEnabled(), n <= rows.size());
            }
            EXPECT_EQ(watched(menu).size(), rows.size());
            opened = 0;
            view.printButton(1)->click();
            EXPECT_EQ(opened, 1) << "the print button reaches the dashboard built now";
        }
    }
    setDialogs(nullptr);
}

// Between the click on "Dispositivos" and the window shown, the main
// window's thread stops every device (the dashboard repainted as stopped),
// builds the registration window's many widgets, reads the registry and
// shows the window; after the close it hides the window, destroys it, reads
// the registry and builds the dashboard again. Each of these takes
// milliseconds at the expansion maximum: the pings and repaints that wait
// meanwhile are answered between them, not once the window is up or the
// dashboard built. A zero-time timer runs at every pass of the event loop
// and notes what it finds (a device registered while the window was open
// tells the registry read after it).
TEST(DashboardRebuild, TheOpeningAndTheCloseAnswerEventsBetweenTheirSteps)
{
    RegisteredFolder registered(2);
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        menu.FormShow();
        ASSERT_NE(menu.dashboard(), nullptr);
        ASSERT_TRUE(menu.dashboard()->TimerConectar(1).enabled());
        ASSERT_NE(menu.eventLog(), nullptr);
        ASSERT_TRUE(menu.eventLog()->flush()); // the writer out of the file: the reads wait for nothing
        bool shown = false;
        const auto stage = [&]() -> QString {
            if (const auto *w = menu.findChild<TFCadastro3 *>()) {
                shown = shown || w->isVisible();
                return w->isVisible() ? QStringLiteral("window shown")
                       : shown        ? QStringLiteral("window hidden")
                                      : QStringLiteral("window built");
            }
            Dashboard *dashboard = menu.dashboard();
            if (dashboard && dashboard->TimerConectar(1).enabled())
                return QStringLiteral("devices watched");
            if (menu.EdNumEq() == 3)
                return QStringLiteral("registry read");
            return shown ? QStringLiteral("window gone") : QStringLiteral("devices stopped");
        };
        QStringList seen;
        int passesBuilt = 0; // with the window built and not shown yet: after building it, after the read
        const auto note = [&] {
            const QString now = stage();
            passesBuilt += now == QStringLiteral("window built") ? 1 : 0;
            // The log password's step may answer events before anything stops.
            if ((now != QStringLiteral("devices watched") || shown) && (seen.isEmpty() || seen.last() != now))
                seen << now;
        };
        QTimer probe;
        probe.setInterval(0);
        QObject::connect(&probe, &QTimer::timeout, note);
        const auto openWindow = menu.openRegistry;
        menu.openRegistry = [&](TFmenu &m) {
            bool opened = false;
            whileOpening(m, openWindow, [&](TFCadastro3 *w) {
                opened = true;
                note();
                DeviceTable(*m.database()).save(test::registeredDevice(3));
                w->close();
            });
            EXPECT_TRUE(opened);
        };
        probe.start();
        menu.Dispositivos->trigger();
        note();
        probe.stop();
        EXPECT_EQ(seen.join(QStringLiteral(", ")).toStdString(),
                  "devices stopped, window built, window shown, window hidden, window gone, registry read, devices "
                  "watched");
        EXPECT_GE(passesBuilt, 2);
        EXPECT_EQ(menu.EdNumEq(), 3);
        EXPECT_TRUE(script.messages().isEmpty());
    }
    setDialogs(nullptr);
}

// Another program's rows numbered " 1" and "100" beside device 01: both are
// watched as the others are, and the banner's registry line says, without a
// box to click away and in the band's plain colours (nothing is to be done
// there), that their events are not stored, "Detalhes" beside it; the
// "Impressão" of such a device says so too, instead of nothing; once the
// registry has only devices of their own numbers, the line is empty again.
TEST(DashboardRebuild, DevicesWhoseNumbersNameNoEventTableAreToldOnTheBanner)
{
    RegisteredFolder registered(3);
    for (const char *update : {"UPDATE Vek_Equi SET Numero = ' 1' WHERE Numero = '02'",
                               "UPDATE Vek_Equi SET Numero = '100' WHERE Numero = '03'"})
        ASSERT_TRUE(QSqlQuery(registered.locker.connection()).exec(QLatin1String(update)));
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        menu.FormShow();
        ASSERT_NE(menu.dashboard(), nullptr);
        EXPECT_EQ(watched(menu).size(), 3);
        const LineWords words = menu.storeBanner()->registryLine()->shownWords();
        EXPECT_EQ(words.summary, QStringLiteral("Os eventos de 2 dispositivos não são gravados: só os números 01 a 20 "
                                                "têm registro de eventos."));
        EXPECT_EQ(words.detailSentences,
                  QStringList{QStringLiteral("\"DISP2\" (número \" 1\") e \"DISP3\" (número \"100\") são monitorados "
                                             "no painel como os outros.")});
        EXPECT_TRUE(script.messages().isEmpty());
        const StoreBanner &band = *menu.storeBanner();
        EXPECT_FALSE(words.coloured);
        EXPECT_NE(band.palette().color(QPalette::Window), QColor(0xff, 0xc4, 0x2e)) << "amber";
        EXPECT_TRUE(band.detailsButton()->isVisibleTo(&menu));

        ASSERT_NE(menu.dashboardView(), nullptr);
        auto *print = menu.dashboardView()->findChild<QToolButton *>(QStringLiteral("BitEq3_imp"));
        ASSERT_NE(print, nullptr);
        print->click();
        EXPECT_EQ(script.texts(Dialogs::Kind::Information),
                  QStringList{QStringLiteral("Os eventos de \"DISP3\" (número \"100\") não são gravados: só os números "
                                             "01 a 20 têm registro de eventos. Não há registro de eventos deste "
                                             "dispositivo para mostrar ou imprimir.")});
        script.clearMessages();

        menu.openRegistry = [](TFmenu &m) {
            DeviceTable(*m.database()).remove(QStringLiteral(" 1"));
            DeviceTable(*m.database()).remove(QStringLiteral("100"));
            m.forgetDevice(QStringLiteral(" 1"));
            m.forgetDevice(QStringLiteral("100"));
        };
        menu.Dispositivos->trigger();
        EXPECT_EQ(watched(menu).size(), 1);
        EXPECT_TRUE(menu.storeBanner()->registryLine()->shownWords().empty());
    }
    setDialogs(nullptr);
}
