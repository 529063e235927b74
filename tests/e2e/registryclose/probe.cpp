// The registration window on a real X server, for registryclose_e2e_test:
// opened modally over a stand-in main window with one device registered,
// then another connection holds the registry (BEGIN EXCLUSIVE) and a modal
// window blocks the registration window:
//
//   registryclose_probe message   a message of the window's own (what a
//                                 read that failed on the lock says)
//   registryclose_probe popup     a notice of the main window shown once
//                                 the window is up (application-modal)
//
// Once the window is blocked it prints "bloqueado 0x<window>" (the window's
// X window, for the test to send it the window manager's close); when the window's modal loop ends it prints "fechado"
// and the number of modal windows still open ("abertas N"), and ends with
// status 0. A window still open after 30 s is not closed by then: "aberto"
// and status 1.

#include "simdevices.h"
#include "workfolder.h"

#include "platform/dialogs.h"
#include "registry/tfcadastro3.h"
#include "storage/database.h"
#include "storage/devicerow.h"

#include <QApplication>
#include <QSqlQuery>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace zelto;

namespace {

bool lockExclusively(Database &locker)
{
    locker.open(Database::defaultPath());
    return QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE"));
}

void tell(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode != "message" && mode != "popup") {
        std::fprintf(stderr, "usage: registryclose_probe message|popup\n");
        return 2;
    }
    test::WorkFolder folder;
    DatabaseOptions options;
    options.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
    Database database;
    database.open(Database::defaultPath(), options);
    DeviceTable(database).save(test::simulatedDevice(1, 502));

    QWidget mainWindow;
    mainWindow.resize(400, 300);
    mainWindow.show();
    setPopupOwner(&mainWindow);

    TFCadastro3 window(database, &mainWindow);
    Database locker;
    bool started = false;
    bool told = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!window.isVisible() || !window.windowHandle() || told)
            return;
        if (!started && QApplication::activeModalWidget() == &window) {
            started = true;
            if (!lockExclusively(locker))
                std::_Exit(1);
            // Out of this timer's call: the message's own loop runs it again.
            QTimer::singleShot(0, &window, [&window, mode] {
                if (mode == "message")
                    dialogs().error(&window, QStringLiteral("O cadastro de dispositivos não pôde ser lido."));
                else
                    dialogs().notice(QStringLiteral("Falha na conexão no dispositivo IP:10.0.0.7 Porta:502"));
            });
            return;
        }
        const QWidget *top = QApplication::activeModalWidget();
        const bool blocked = top && top != &window && top->isVisible();
        if (blocked) {
            told = true;
            std::printf("bloqueado 0x%llx\n", static_cast<unsigned long long>(window.windowHandle()->winId()));
            std::fflush(stdout);
        }
    });
    watch.start(20);
    QTimer::singleShot(30000, &window, [] {
        tell("aberto");
        std::_Exit(1);
    });
    runModal(window);
    watch.stop();
    int open = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        open += w->isVisible() && w->isModal() ? 1 : 0;
    std::printf("fechado\nabertas %d\n", open);
    std::fflush(stdout);
    std::_Exit(0);
}
