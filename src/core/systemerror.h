#pragma once

#include <QString>

namespace zelto {

// A system error (an errno value) in the operator's words, as the log
// quotes it: Portuguese, with its number ("permissão negada (erro 13 do
// sistema)"), where the C library's own text is English.
QString systemErrorText(int error);

} // namespace zelto
