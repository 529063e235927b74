#pragma once

// The system's error numbers (errno) in the operator's words.

#include <QString>

namespace zelto {

// What the system answered with `error`, in Portuguese, for the log and the
// operator alike ("sistema de arquivos somente leitura" for EROFS): the
// system's own text (strerror, qt_error_string) is English whatever the
// locale the program runs in. An error without words of its own is "erro
// <número> do sistema".
QString systemErrorText(int error);

} // namespace zelto
