// Writes the three indicator pictures into the folder given as the only
// argument (default: the current folder).

#include "platform/pictures.h"

#include <QDir>
#include <QGuiApplication>
#include <QTextStream>

using zelto::Picture;
using zelto::Pictures;

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Read after the application object is built, which has by then removed Qt's own options, so
    // `-platform offscreen` is not taken for the folder.
    const QStringList args = QCoreApplication::arguments();
    const QDir folder(args.size() > 1 ? args.at(1) : QDir::currentPath());
    // mkpath also makes missing parent folders.
    if (!folder.exists() && !QDir().mkpath(folder.path())) {
        QTextStream(stderr) << "cannot create " << folder.path() << '\n';
        return 1;
    }
    int failures = 0;
    for (Picture picture : {Picture::Cinza, Picture::Amarelo, Picture::Azul}) {
        const QString path = folder.filePath(Pictures::fileName(picture));
        // A picture that cannot be saved doesn't stop the others; one failure is enough for exit
        // status 1.
        if (Pictures::drawLamp(Pictures::colour(picture)).save(path, "PNG")) {
            QTextStream(stdout) << path << '\n';
        } else {
            QTextStream(stderr) << "cannot write " << path << '\n';
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
