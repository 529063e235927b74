// The system's errors as the log quotes them: in Portuguese, with their
// number, never the C library's English text.
#include "core/systemerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace zelto;

TEST(SystemError, EveryErrorIsSaidInPortugueseWithItsNumber)
{
    const struct {
        int error;
        const char *words;
    } cases[] = {
        {EACCES, "permissão negada (erro 13 do sistema)"},
        {ENOENT, "arquivo ou pasta inexistente (erro 2 do sistema)"},
        {ENOSPC, "não há espaço livre no disco (erro 28 do sistema)"},
        {EROFS, "sistema de arquivos somente leitura (erro 30 do sistema)"},
        {EIO, "erro de entrada e saída no disco (erro 5 do sistema)"},
        {ELOOP, "links simbólicos demais em sequência (erro 40 do sistema)"},
        {EMFILE, "arquivos abertos demais (erro 24 do sistema)"},
        {ENXIO, "arquivo especial sem aparelho ou endereço correspondente (erro 6 do sistema)"},
        {9999, "erro desconhecido (erro 9999 do sistema)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(systemErrorText(c.error), QString::fromUtf8(c.words));
    }
    // None of the errors a file, a folder or a pipe gives is left in the C
    // library's words, nor says "dispositivo", which here is a relay device
    // (a special file's device is "aparelho").
    for (int error = 1; error <= 133; ++error) {
        const QString said = systemErrorText(error);
        EXPECT_FALSE(said.contains(QString::fromLocal8Bit(std::strerror(error)))) << error;
        EXPECT_FALSE(said.contains(QStringLiteral("dispositivo"))) << said.toStdString();
    }
}
