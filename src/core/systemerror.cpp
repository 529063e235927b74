#include "core/systemerror.h"

#include <cerrno>

namespace zelto {

namespace {

// The errors a file, a folder, a disk or a pipe gives this program.
QString errorWords(int error)
{
    switch (error) {
    case EPERM:
        return QStringLiteral("operação não permitida");
    case ENOENT:
        return QStringLiteral("arquivo ou pasta inexistente");
    case EINTR:
        return QStringLiteral("chamada interrompida por um sinal");
    case EIO:
        return QStringLiteral("erro de entrada e saída no disco");
    case ENXIO:
        return QStringLiteral("arquivo especial sem aparelho ou endereço correspondente");
    case EBADF:
        return QStringLiteral("descritor de arquivo inválido");
    case EAGAIN:
        return QStringLiteral("recurso temporariamente indisponível");
    case ENOMEM:
        return QStringLiteral("memória insuficiente");
    case EACCES:
        return QStringLiteral("permissão negada");
    case EBUSY:
        return QStringLiteral("recurso ocupado");
    case EEXIST:
        return QStringLiteral("o arquivo já existe");
    case EXDEV:
        return QStringLiteral("o nome está em outro sistema de arquivos");
    case ENODEV:
        return QStringLiteral("arquivo especial sem aparelho correspondente");
    case ENOTDIR:
        return QStringLiteral("não é uma pasta");
    case EISDIR:
        return QStringLiteral("é uma pasta");
    case EINVAL:
        return QStringLiteral("argumento inválido");
    case ENFILE:
    case EMFILE:
        return QStringLiteral("arquivos abertos demais");
    case ETXTBSY:
        return QStringLiteral("arquivo de programa ocupado");
    case EFBIG:
        return QStringLiteral("arquivo grande demais");
    case ENOSPC:
        return QStringLiteral("não há espaço livre no disco");
    case ESPIPE:
        return QStringLiteral("posicionamento inválido");
    case EROFS:
        return QStringLiteral("sistema de arquivos somente leitura");
    case EMLINK:
        return QStringLiteral("links demais");
    case EPIPE:
        return QStringLiteral("o outro lado do pipe foi fechado");
    case ENAMETOOLONG:
        return QStringLiteral("nome de arquivo longo demais");
    case ENOSYS:
        return QStringLiteral("função não implementada");
    case ENOTEMPTY:
        return QStringLiteral("a pasta não está vazia");
    case ELOOP:
        return QStringLiteral("links simbólicos demais em sequência");
    case EDQUOT:
        return QStringLiteral("cota de disco excedida");
    case ESTALE:
        return QStringLiteral("arquivo remoto que deixou de existir");
    case ENOTSUP:
        return QStringLiteral("operação não suportada");
    default:
        return QStringLiteral("erro desconhecido");
    }
}

} // namespace

QString systemErrorText(int error)
{
    return QStringLiteral("%1 (erro %2 do sistema)").arg(errorWords(error)).arg(error);
}

} // namespace zelto
