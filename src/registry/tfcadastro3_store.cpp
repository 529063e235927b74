// The registration window's "Salvar" and "Excluir": the checks of what
// was typed, the row stored, the device deleted.
#include "registry/tfcadastro3.h"

#include "platform/dialogs.h"
#include "registry/registrytext.h"
#include "registry/tfcadastro3_parts.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"

#include <QRegularExpression>
#include <QTabWidget>

#include <utility>

namespace zelto {

using namespace registry;
using namespace registrywindow;

// ---- Saving and deleting ------------------------------------------------------

bool TFCadastro3::requiredFilled() const
{
    // A field of blanks counts as empty.
    auto filled = [](const QLineEdit *e) { return !e->text().trimmed().isEmpty(); };
    return filled(EDApelido) && Edordem->currentIndex() >= 0 && EDModelo->currentIndex() >= 0 && filled(EdPorta)
           && filled(EDIP) && filled(Ednumserie);
}

void TFCadastro3::trimRequired()
{
    // What is checked and stored is the text without surrounding blanks.
    for (QLineEdit *e : {EDApelido, EDIP, EdPorta, Ednumserie}) {
        const QString trimmed = e->text().trimmed();
        if (trimmed != e->text())
            e->setText(trimmed);
    }
}

std::optional<DeviceRow> TFCadastro3::shownDevice()
{
    if (newDeviceMode() || EDdispositivo->currentIndex() < 0)
        return std::nullopt;
    return registry(&DeviceTable::findByLocal, EDdispositivo->currentText());
}

void TFCadastro3::refuseSave(const QString &text, QWidget *field)
{
    dialogs().information(this, text);
    field->setFocus();
}

std::optional<TFCadastro3::TypedNumbers> TFCadastro3::checkTyped()
{
    if (newDeviceMode())
        setEditText(EDApelido, normalizeNickname(EDApelido->text()).toUpper());
    trimRequired();
    if (!requiredFilled()) {
        refuseSave(kInforme, EDApelido);
        return std::nullopt;
    }

    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    const QString id = RemoveEspaco(Ednumserie->text());
    if (!digits.match(id).hasMatch()) {
        refuseSave(kIdInvalido, Ednumserie);
        return std::nullopt;
    }
    const QString porta = RemoveEspaco(EdPorta->text());
    const int portNumber = digits.match(porta).hasMatch() ? porta.toInt() : 0;
    if (portNumber < 1 || portNumber > 65535) {
        refuseSave(kPortaInvalida, EdPorta);
        return std::nullopt;
    }
    if (modelChannels(EDModelo->currentText()) == 0) {
        refuseSave(kModeloInvalido, EDModelo);
        return std::nullopt;
    }
    for (int n = 1; n <= MaxChannels; ++n) {
        const QString text = saida(n).tempo->text();
        const auto v = readTempo(text);
        if (!text.isEmpty() && (!v || *v < 0 || *v >= 10)) {
            TabControl1->setCurrentIndex(1);
            refuseSave(tempoRefusal(n), saida(n).tempo);
            return std::nullopt;
        }
    }
    return TypedNumbers{id.toInt(), portNumber};
}

std::optional<DeviceRow> TFCadastro3::rowToSave()
{
    const bool isNew = newDeviceMode();
    std::optional<DeviceRow> existing = shownDevice();
    if (!existing && !isNew)
        existing = registry(&DeviceTable::findByLocal, EDApelido->text());
    else if (isNew && registry(&DeviceTable::findByLocal, EDApelido->text())) {
        refuseSave(kJaCadastrado, EDApelido);
        return std::nullopt;
    }
    if (existing)
        return existing;
    DeviceRow row;
    row.Numero = registry(&DeviceTable::nextFreeNumero);
    if (row.Numero.isEmpty()) {
        dialogs().information(this, kMaximo);
        return std::nullopt;
    }
    row.Local = EDApelido->text();
    return row;
}

void TFCadastro3::copyShownInto(DeviceRow &row) const
{
    row.Modelo = EDModelo->currentText();
    row.IP = EDIP->text();
    row.Porta = EdPorta->text();
    row.Ordem = Edordem->currentText();
    row.NumSerie = Ednumserie->text();
    row.Conectar_aut = EdConectar->isChecked();
    if (!m_numEnt.isEmpty())
        row.NumEnt = m_numEnt.toInt();
    if (!m_numSai.isEmpty())
        row.NumSai = m_numSai.toInt();
    for (int n = 1; n <= MaxChannels; ++n) {
        InputConfig &in = row.ent[n - 1];
        const InputRow &r = entrada(n);
        in.desc = r.desc->text();
        in.som = r.Som->isChecked();
        in.nanf = r.NF->isChecked();
        in.pu = r.pu->isChecked();
        OutputConfig &out = row.sai[n - 1];
        const OutputRow &s = saida(n);
        out.desc = s.Desc->text();
        out.pulso = s.pulso->isChecked();
        if (const auto v = readTempo(s.tempo->text()))
            out.tempo = *v;
    }
}

bool TFCadastro3::BitSalvarClick()
{
    const std::optional<TypedNumbers> typed = checkTyped();
    if (!typed)
        return false;
    try {
        std::optional<DeviceRow> row = rowToSave();
        if (!row)
            return false;
        // What is stored is what the window shows afterwards.
        setEditText(Ednumserie, QStringLiteral("%1").arg(typed->id, 5, 10, QLatin1Char('0')));
        setEditText(EdPorta, QString::number(typed->port));
        copyShownInto(*row);
        registryWrite(&DeviceTable::save, *row);
        m_loaded = row;

        viewingState();
        fillChooser();
        EDdispositivo->setCurrentIndex(EDdispositivo->findText(row->Local, Qt::MatchExactly));
        EDdispositivo->setFocus();
    } catch (const StorageError &e) {
        // The row is written in one transaction: nothing of it is stored,
        // and the window keeps what the operator entered.
        dialogs().error(this, kNaoSalvas + QLatin1Char('\n') + databaseErrorText(e));
        return false;
    }
    dialogs().information(this, kSalvas);
    return true;
}

void TFCadastro3::BitexcluirClick()
{
    try {
        if (registry(&DeviceTable::count) == 0) {
            dialogs().information(this, kNaoExiste);
            return;
        }
        // Only the device chosen in the list can be deleted.
        const auto device = shownDevice();
        if (!device)
            return;
        if (dialogs().confirm(this, kConfirmaExclusao)) {
            const auto done = [this, numero = device->Numero](const QString &error) {
                m_removing = false;
                setEnabled(true);
                unsetCursor();
                if (error.isEmpty()) {
                    m_removed << numero;
                    showAfterDeletion();
                } else {
                    // One transaction: the device and all its event rows stay.
                    dialogs().error(this, kNaoExcluido + QLatin1Char('\n') + error);
                }
                // A close asked for while the deletion waited is done now,
                // with the usual check of unsaved data.
                if (std::exchange(m_closeWhenRemoved, false))
                    reject();
            };
            if (m_eventLog) {
                // The window waits, painting but taking no input, for the
                // writer to delete the device after the rows queued before.
                // The writer answers every deletion, done or refused, by its
                // first failed attempt at the latest.
                m_removing = true;
                setEnabled(false);
                setCursor(Qt::BusyCursor);
                m_eventLog->removeDevice(device->Numero, this, done);
            } else {
                QString error;
                try {
                    registryWrite(&DeviceTable::remove, device->Numero);
                } catch (const StorageError &e) {
                    error = databaseErrorText(e);
                }
                done(error);
            }
            return;
        }
    } catch (const StorageError &e) {
        tellUnreadable(e);
        return;
    }
    showAfterDeletion();
}

void TFCadastro3::showAfterDeletion()
{
    try {
        ProgramChange guard(m_programChange);
        const QList<DeviceRow> rows = registry(&DeviceTable::rows, DeviceTable::Ordering::Local);
        if (rows.isEmpty()) {
            m_loaded.reset();
            EDdispositivo->clear();
            clearHead();
            setHeadEnabled(false);
            EDApelido->setEnabled(false);
            resetRows();
            setRowsEnabled(1, MaxChannels, false);
            BitCadastrar->setFocus();
            return;
        }
        fillChooser();
        EDdispositivo->setCurrentIndex(0);
        loadDevice(rows.first());
        setHeadEnabled(false);
        setRowsEnabled(1, MaxChannels, false);
        EDdispositivo->setFocus();
    } catch (const StorageError &e) {
        tellUnreadable(e);
    }
}

} // namespace zelto
