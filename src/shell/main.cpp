#include "platform/exitsignals.h"
#include "platform/heldkeys.h"
#include "platform/translations.h"
#include "shell/tfmenu.h"

#include <QApplication>
#include <QScreen>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The display variables set, as "NAME=value", for the message that names
// the display that could not be reached.
QString namedDisplays()
{
    QStringList named;
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            named << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
    }
    return named.join(QStringLiteral(", "));
}

// What the operator is told when there is no display to show the window on;
// `why` says which.
QString noDisplayText(const QString &why)
{
    return QStringLiteral("Não há tela disponível (%1). Inicie o programa com scripts/run, que abre uma tela "
                          "virtual (Xvfb) própria.")
        .arg(why);
}

QtMessageHandler qtHandler = nullptr;

// While QApplication connects to the display: a display that is named but
// cannot be reached (no X server at DISPLAY, no compositor, no platform
// plugin that works) ends the program in Qt with an English message and an
// abort. It is said in the program's words instead, and the program ends
// with status 1. Every other message goes on to Qt's handler.
void endWhenNoDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        if (qtHandler)
            qtHandler(type, context, message);
        return;
    }
    zelto::printStartupMessage(
        noDisplayText(QStringLiteral("não foi possível conectar à tela: %1").arg(namedDisplays())));
    ::_exit(1);
}

// Whether Qt has a display to connect to: an X server or a Wayland
// compositor named in the environment, or a platform chosen explicitly
// (QT_QPA_PLATFORM, or Qt's own "-platform" argument).
bool displayNamed(int argc, char *argv[])
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

// The application's name, version, Portuguese Qt texts and the way it
// ends and takes keys, set once it exists.
void setUpApplication(QApplication &app)
{
    QApplication::setApplicationName(QStringLiteral("VEK Zelto"));
    QApplication::setApplicationVersion(QStringLiteral(ZELTO_VERSION));
    // The program ends where its exit says so, with the exit status; the
    // main window closing on its way does not end it by itself.
    QApplication::setQuitOnLastWindowClosed(false);
    zelto::installQtTranslations();
    // A key held down, or left down by a tool that sent it, closes one
    // window, never each window that opens after it.
    zelto::answerOnePressPerKey(app);
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all, before the connection to the display (which may take a
    // while): SIGTERM, SIGINT and SIGHUP end the program at once with status
    // 0 until the window can be built, as nothing exists yet that could be
    // stored; from then on they end it as "Sair" does, without the question,
    // one that comes before the event loop runs waiting for it.
    zelto::ExitSignals::installEarly();

    // Without any display Qt would end the program with an English message
    // and an abort: it is said in the program's words, with the way out.
    if (!displayNamed(argc, argv)) {
        zelto::printStartupMessage(
            noDisplayText(QStringLiteral("DISPLAY, WAYLAND_DISPLAY e QT_QPA_PLATFORM não estão definidos")));
        return 1;
    }

    qtHandler = qInstallMessageHandler(endWhenNoDisplay);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    zelto::ExitSignals exitSignals;
    setUpApplication(app);

    zelto::TFmenu menu;
    // scripts/run says so when the program runs on its own virtual X server:
    // nobody sees a message box there.
    menu.unattended = qEnvironmentVariable("ZELTO_UNATTENDED") == QLatin1String("1");
    QObject::connect(&exitSignals, &zelto::ExitSignals::received, &menu, &zelto::TFmenu::exitOnSignal);
    // The start's checks of the database file begin before the window
    // shows, which waits for them at most half a second (the start waits
    // for the rest): a signal meanwhile stops them and ends the program.
    menu.checkDatabaseBeforeShowing();
    if (menu.terminated()) {
        const int status = menu.exitStatus();
        zelto::ExitSignals::endWith(status);
        return status;
    }
    // Maximised; without a window manager (a bare X server) the window
    // still takes the whole screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        menu.resize(screen->availableGeometry().size());
    menu.showMaximized();
    // The exit ends the event loop with the exit status: not 0 when the
    // start-up failed or events could not be stored, so that a service
    // manager or a script sees it.
    const int status = app.exec();
    // A further signal cut the exit short while the event writer was in a
    // commit that a slow disk holds: the program ends now, the writer's
    // thread with it, before anything the thread uses is freed. The
    // database's journal rolls that transaction back at the next opening.
    if (menu.writerAbandoned()) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    // Nothing is left to store or count: a signal while the rest is freed
    // ends the program with the same status.
    zelto::ExitSignals::endWith(status);
    return status;
}
