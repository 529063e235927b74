#include "platform/exitsignals.h"
#include "platform/translations.h"
#include "shell/tfmenu.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VEK Zelto"));
    QApplication::setApplicationVersion(QStringLiteral(ZELTO_VERSION));
    zelto::installQtTranslations();

    // From here on SIGTERM, SIGINT and SIGHUP end the program as "Sair" does
    // (without the question); until the event loop runs they wait for it.
    zelto::ExitSignals exitSignals;

    zelto::TFmenu menu;
    QObject::connect(&menu, &zelto::TFmenu::terminateRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&exitSignals, &zelto::ExitSignals::received, &menu, &zelto::TFmenu::exitOnSignal);
    // Maximised; without a window manager (a bare X server) the window
    // still takes the whole screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        menu.resize(screen->availableGeometry().size());
    menu.showMaximized();
    // Not 0 when the start-up failed or events could not be stored, so a
    // service manager or a script sees it.
    const int status = app.exec();
    return status != 0 ? status : menu.exitStatus();
}
