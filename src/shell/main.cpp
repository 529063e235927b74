#include "platform/exitsignals.h"
#include "platform/translations.h"
#include "shell/tfmenu.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char *argv[])
{
    // First of all, before the connection to the display (which may take a
    // while): SIGTERM, SIGINT and SIGHUP end the program at once with status
    // 0 until the window can be built, as nothing exists yet that could be
    // stored; from then on they end it as "Sair" does, without the question,
    // one that comes before the event loop runs waiting for it.
    zelto::ExitSignals::installEarly();

    QApplication app(argc, argv);
    zelto::ExitSignals exitSignals;
    QApplication::setApplicationName(QStringLiteral("VEK Zelto"));
    QApplication::setApplicationVersion(QStringLiteral(ZELTO_VERSION));
    // The program ends where its exit says so, with the exit status; the
    // main window closing on its way does not end it by itself.
    QApplication::setQuitOnLastWindowClosed(false);
    zelto::installQtTranslations();

    zelto::TFmenu menu;
    QObject::connect(&exitSignals, &zelto::ExitSignals::received, &menu, &zelto::TFmenu::exitOnSignal);
    // Maximised; without a window manager (a bare X server) the window
    // still takes the whole screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        menu.resize(screen->availableGeometry().size());
    menu.showMaximized();
    // The exit ends the event loop with the exit status: not 0 when the
    // start-up failed or events could not be stored, so that a service
    // manager or a script sees it.
    return app.exec();
}
