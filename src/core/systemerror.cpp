#include "core/systemerror.h"

#include <cerrno>

namespace zelto {

namespace {

// The errors a file, a folder, a disk or a pipe gives this program, in
// the operator's words.
struct ErrorWords {
    int error;
    const char *words;
};
constexpr ErrorWords kErrorWords[] = {
    {EPERM, "operação não permitida"},
    {ENOENT, "arquivo ou pasta inexistente"},
    {EINTR, "chamada interrompida por um sinal"},
    {EIO, "erro de entrada e saída no disco"},
    {ENXIO, "arquivo especial sem aparelho ou endereço correspondente"},
    {EBADF, "descritor de arquivo inválido"},
    {EAGAIN, "recurso temporariamente indisponível"},
    {ENOMEM, "memória insuficiente"},
    {EACCES, "permissão negada"},
    {EBUSY, "recurso ocupado"},
    {EEXIST, "o arquivo já existe"},
    {EXDEV, "o nome está em outro sistema de arquivos"},
    {ENODEV, "arquivo especial sem aparelho correspondente"},
    {ENOTDIR, "não é uma pasta"},
    {EISDIR, "é uma pasta"},
    {EINVAL, "argumento inválido"},
    {ENFILE, "arquivos abertos demais"},
    {EMFILE, "arquivos abertos demais"},
    {ETXTBSY, "arquivo de programa ocupado"},
    {EFBIG, "arquivo grande demais"},
    {ENOSPC, "não há espaço livre no disco"},
    {ESPIPE, "posicionamento inválido"},
    {EROFS, "sistema de arquivos somente leitura"},
    {EMLINK, "links demais"},
    {EPIPE, "o outro lado do pipe foi fechado"},
    {ENAMETOOLONG, "nome de arquivo longo demais"},
    {ENOSYS, "função não implementada"},
    {ENOTEMPTY, "a pasta não está vazia"},
    {ELOOP, "links simbólicos demais em sequência"},
    {EDQUOT, "cota de disco excedida"},
    {ESTALE, "arquivo remoto que deixou de existir"},
    {ENOTSUP, "operação não suportada"},
};

QString errorWords(int error)
{
    for (const ErrorWords &known : kErrorWords)
        if (known.error == error)
            return QString::fromUtf8(known.words);
    return QStringLiteral("erro desconhecido");
}

} // namespace

QString systemErrorText(int error)
{
    return QStringLiteral("%1 (erro %2 do sistema)").arg(errorWords(error)).arg(error);
}

} // namespace zelto
