#pragma once

// What the parts of the registration window share: its texts and the small
// steps on its controls. Only the window's own files include this.

#include "core/showntext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QString>

namespace zelto::registrywindow {

inline const QString kMaximo = QStringLiteral("O número máximo de dispositivos já foi atingido!");
inline const QString kJaCadastrado = QStringLiteral("Dispositivo já cadastrado!");
inline const QString kTamanhoId = QStringLiteral("ID deve ter tamanho de 5!");
inline const QString kPosicao = QStringLiteral("Já existe um dispositivo na posição selecionada!");
inline const QString kInforme = QStringLiteral("Informe apelido, porta, ip, modelo, ID e posição!");
inline const QString kSalvas = QStringLiteral("Informações salvas com sucesso!");
inline const QString kNaoExiste = QStringLiteral("Não existe dispositivo para ser excluido!");
inline const QString kConfirmaExclusao = QStringLiteral("Confirma a exclusão do dispositivo?");
inline const QString kAlterados = QStringLiteral("Alguns dados foram alterados, deseja salvar?");
inline const QString kInseridos = QStringLiteral("Alguns dados foram inseridos, deseja salvar?");
inline const QString kIdInvalido = QStringLiteral("O ID deve ter de 1 a 5 algarismos!");
inline const QString kPortaInvalida = QStringLiteral("A porta deve ser um número de 1 a 65535!");
inline const QString kModeloInvalido = QStringLiteral("Escolha o modelo: ZELTO44, ZELTO22 ou ZELTO11!");
inline const QString kTempoPadrao = QStringLiteral("0,1");
inline const QString kNaoSalvas = QStringLiteral("Não foi possível salvar as informações.");
inline const QString kNaoExcluido = QStringLiteral("Não foi possível excluir o dispositivo.");
inline const QString kFecharSemSalvar = QStringLiteral("Deseja fechar sem salvar as alterações?");

inline QString notInteger(const QString &text)
{
    return QStringLiteral("'%1' não é um número inteiro válido.").arg(text);
}

// Sets a text as the program does: cut to the edit's limit, never inside a
// character (a text made upper case may be longer than the one stored).
inline void setEditText(QLineEdit *e, const QString &text)
{
    e->setText(leftWhole(text, e->maxLength()));
}

// Holds the window's "program change" count for a scope: focus changes that
// the window causes itself never run the leave checks.
class ProgramChange
{
public:
    explicit ProgramChange(int &count) : m_count(count) { ++m_count; }
    ~ProgramChange() { --m_count; }
    ProgramChange(const ProgramChange &) = delete;
    ProgramChange &operator=(const ProgramChange &) = delete;

private:
    int &m_count;
};

} // namespace zelto::registrywindow
