// The event-log viewer on a real X server, for viewerclose_e2e_test: opened
// modally over a stand-in main window, with a modal window over it that
// blocks it, as the program shows them:
//
//   viewerclose_probe message   the viewer's own message: its opening's read
//                               fails on a lock another connection holds
//                               (the error box of the viewer)
//   viewerclose_probe popup     a notice of the main window shown once the
//                               viewer is up (application-modal)
//
// Once the viewer is blocked it prints "bloqueado 0x<window>" (the viewer's
// X window, for the test to send it the window manager's close); when the
// viewer's modal loop ends it prints "fechado" and the number of modal
// windows still open ("abertas N"), and ends with status 0. A viewer still
// open after 30 s is not closed by then: "aberto" and status 1.

#include "workfolder.h"

#include "platform/dialogs.h"
#include "shell/tfeq1_monitor.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"

#include <QApplication>
#include <QSqlQuery>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace zelto;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode != "message" && mode != "popup") {
        std::fprintf(stderr, "usage: viewerclose_probe message|popup\n");
        return 2;
    }
    test::WorkFolder folder;
    Database database;
    database.open(Database::defaultPath());
    EventLog log(database);
    log.GravaMov(3, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01 - ON"), QStringLiteral("10.0.0.7"), 502,
                 QStringLiteral("00042"), QStringLiteral("PORTARIA"));

    QWidget mainWindow;
    mainWindow.resize(400, 300);
    mainWindow.show();
    setPopupOwner(&mainWindow);

    // Another program's exclusive lock, for longer than the viewer's read
    // waits for one: the read fails and the viewer says so in a message box.
    Database locker;
    if (mode == "message") {
        locker.open(Database::defaultPath());
        if (!QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")))
            return 1;
    }

    TFEq1_monitor viewer(
        log, 3, [](const QString &) { return PasswordCheck::Wrong; }, &mainWindow);
    bool told = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!viewer.isVisible() || !viewer.windowHandle())
            return;
        if (mode == "popup" && QApplication::activeModalWidget() == &viewer)
            dialogs().notice(QStringLiteral("Falha na conexão no dispositivo IP:10.0.0.7 Porta:502"));
        const QWidget *top = QApplication::activeModalWidget();
        if (!told && top && top != &viewer && top->isVisible()) {
            told = true;
            std::printf("bloqueado 0x%llx\n", static_cast<unsigned long long>(viewer.windowHandle()->winId()));
            std::fflush(stdout);
        }
    });
    watch.start(20);
    QTimer::singleShot(30000, &viewer, [] {
        std::printf("aberto\n");
        std::fflush(stdout);
        std::_Exit(1);
    });
    runModal(viewer);
    watch.stop();
    int open = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        open += w->isVisible() && w->isModal() ? 1 : 0;
    std::printf("fechado\nabertas %d\n", open);
    std::fflush(stdout);
    return 0;
}
