#include "core/systemerror.h"

#include <cerrno>

namespace zelto {

QString systemErrorText(int error)
{
    switch (error) {
    case EROFS:
        return QStringLiteral("sistema de arquivos somente leitura");
    case EACCES:
        return QStringLiteral("permissão negada");
    case EPERM:
        return QStringLiteral("operação não permitida");
    case ENOSPC:
        return QStringLiteral("não há espaço livre no disco");
    case EDQUOT:
        return QStringLiteral("cota de disco excedida");
    case EFBIG:
        return QStringLiteral("arquivo grande demais");
    case EIO:
        return QStringLiteral("erro de leitura ou gravação no disco");
    case ENOENT:
        return QStringLiteral("arquivo ou pasta inexistente");
    case EEXIST:
        return QStringLiteral("já existe um arquivo com esse nome");
    case ENOTDIR:
        return QStringLiteral("uma parte do caminho não é uma pasta");
    case EISDIR:
        return QStringLiteral("é uma pasta");
    case ENOTEMPTY:
        return QStringLiteral("a pasta não está vazia");
    case ELOOP:
        return QStringLiteral("links simbólicos demais no caminho");
    case ENAMETOOLONG:
        return QStringLiteral("nome de arquivo longo demais");
    case EBUSY:
        return QStringLiteral("dispositivo ou recurso ocupado");
    case ETXTBSY:
        return QStringLiteral("arquivo em uso");
    case EXDEV:
        return QStringLiteral("o arquivo está em outro disco");
    case EMLINK:
        return QStringLiteral("links demais para o arquivo");
    case ENXIO:
        return QStringLiteral("dispositivo ou endereço inexistente");
    case EINVAL:
        return QStringLiteral("argumento inválido");
    case ENOMEM:
        return QStringLiteral("memória insuficiente");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("arquivos abertos demais");
    case ESTALE:
        return QStringLiteral("o arquivo não está mais disponível no servidor");
    case EAGAIN:
        return QStringLiteral("recurso temporariamente indisponível");
    case EINTR:
        return QStringLiteral("operação interrompida");
    case ENODEV:
        return QStringLiteral("dispositivo inexistente");
    case ENOTSUP:
        return QStringLiteral("operação não suportada");
    default:
        break;
    }
    return QStringLiteral("erro %1 do sistema").arg(error);
}

} // namespace zelto
