#include "platform/translations.h"

#include "core/logging.h"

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
        if (translator->load(QString::fromLatin1(name), folder)
            && QCoreApplication::installTranslator(translator.get()))
            return translator.release();
    }
    qCWarning(logUi,
              "As traduções do Qt para o português não foram encontradas em %s: as caixas de diálogo e os botões "
              "do próprio Qt ficam em inglês.",
              qUtf8Printable(folder));
    return nullptr;
}

} // namespace zelto
