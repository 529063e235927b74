#include "shell/tfmenu.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VEK Zelto"));
    QApplication::setApplicationVersion(QStringLiteral(ZELTO_VERSION));

    zelto::TFmenu menu;
    QObject::connect(&menu, &zelto::TFmenu::terminateRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    menu.showMaximized();
    return app.exec();
}
