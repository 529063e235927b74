#pragma once

class QTranslator;

namespace zelto {

// Qt's own texts (the standard buttons "Sim" and "Não", the file and print
// dialogs) in Portuguese (Brazil), from the translations Qt installs. Called
// once the application object exists, before any window is made. Returns
// the installed translator, owned by the application, or null where the
// translation files are missing: the program then runs with Qt's English
// texts.
QTranslator *installQtTranslations();

} // namespace zelto
