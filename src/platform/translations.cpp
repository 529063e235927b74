#include "platform/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace zelto {

QTranslator *installQtTranslations()
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>(app);
    // "qtbase" holds the widgets' and the print support's texts; "qt" is the
    // catalogue that names it, for installations that ship only that one.
    for (const char *name : {"qtbase_pt_BR", "qt_pt_BR"}) {
        if (translator->load(QString::fromLatin1(name), folder) && QCoreApplication::installTranslator(translator.get()))
            return translator.release();
    }
    qWarning("Qt's Portuguese translations were not found in %s: its own dialogs and buttons stay in English.",
             qUtf8Printable(folder));
    return nullptr;
}

} // namespace zelto
