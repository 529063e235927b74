// The system's answers in the operator's words: the log and the operator
// read Portuguese whatever the system's own texts are.
#include "core/systemerror.h"

#include <gtest/gtest.h>

#include <cerrno>

using zelto::systemErrorText;

TEST(SystemError, TheAnswersAFileMeetsAreNamedInPortuguese)
{
    struct Case {
        int error;
        const char *words;
    };
    const Case cases[] = {
        {EROFS, "sistema de arquivos somente leitura"},
        {EACCES, "permissão negada"},
        {ENOSPC, "não há espaço livre no disco"},
        {EIO, "erro de leitura ou gravação no disco"},
        {EFBIG, "arquivo grande demais"},
        {ENOENT, "arquivo ou pasta inexistente"},
        {12345, "erro 12345 do sistema"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(systemErrorText(c.error), QString::fromUtf8(c.words)) << c.error;
}
