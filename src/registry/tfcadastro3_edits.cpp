// The registration window's handlers of what the operator types and
// chooses: a device chosen, a new one begun, the model and the pulse
// times, and the checks on leaving the nickname, the ID and the position.
#include "core/devicenumber.h"
#include "registry/tfcadastro3.h"

#include "platform/dialogs.h"
#include "registry/registrytext.h"
#include "registry/tfcadastro3_parts.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"

#include <QTimer>

#include <algorithm>

namespace zelto {

using namespace registry;
using namespace registrywindow;

// ---- Choosing a device, starting a new one ----------------------------------

void TFCadastro3::EDdispositivoClosePopup()
{
    if (EDdispositivo->currentIndex() < 0)
        return;
    BitCadastrar->setEnabled(true); // leaves the new-device mode
    try {
        const auto row = registry(&DeviceTable::findByLocal, EDdispositivo->currentText());
        if (!row)
            return;
        ProgramChange guard(m_programChange);
        loadDevice(*row);
        // The nickname is the key of the device shown: it is not edited.
        EDApelido->setReadOnly(true);
        setHeadEnabled(true);
        const int shownRows = modelChannels(EDModelo->currentText());
        setRowsEnabled(1, shownRows, true);
        setRowsEnabled(shownRows + 1, MaxChannels, false);
    } catch (const StorageError &e) {
        tellUnreadable(e);
    }
}

void TFCadastro3::loadDevice(const DeviceRow &row)
{
    m_loaded = row;
    setEditText(EDApelido, row.Local.toUpper()); // upper-case character case
    setEditText(Ednumserie, row.NumSerie);
    setEditText(EDIP, row.IP);
    setEditText(EdPorta, row.Porta);
    // A position or model that is empty or unknown shows none, never the
    // previous device's. A device shown is offered every position (one
    // another device holds is refused as it is left).
    offerPositions({});
    selectText(Edordem, row.Ordem);
    selectText(EDModelo, row.Modelo);
    EdConectar->setChecked(row.Conectar_aut);

    // Times before the "Pulso" flags, so that the pulse rule reads this
    // device's own time.
    for (int n = 1; n <= MaxChannels; ++n)
        setEditText(saida(n).tempo, formatTempo(row.sai[n - 1].tempo, 2));
    for (int n = 1; n <= MaxChannels; ++n) {
        const InputConfig &in = row.ent[n - 1];
        InputRow &r = entrada(n);
        setEditText(r.desc, in.desc);
        r.Som->setChecked(in.som);
        r.NF->setChecked(in.nanf);
        r.pu->setChecked(in.pu);
    }
    for (int n = 1; n <= MaxChannels; ++n) {
        const OutputConfig &out = row.sai[n - 1];
        OutputRow &r = saida(n);
        setEditText(r.Desc, out.desc);
        r.pulso->setChecked(out.pulso);
    }
}

void TFCadastro3::BitCadastrarClick()
{
    // A new device is offered only the positions no device holds.
    QStringList taken;
    try {
        if (registry(&DeviceTable::count) >= MaxDevices) {
            dialogs().information(this, kMaximo);
            return;
        }
        for (const DeviceRow &row : registry(&DeviceTable::rows, DeviceTable::Ordering::Local))
            taken << row.Ordem;
    } catch (const StorageError &e) {
        tellUnreadable(e);
        return;
    }
    ProgramChange guard(m_programChange);
    BitCadastrar->setEnabled(false);
    EDdispositivo->setCurrentIndex(-1);
    clearHead();
    offerPositions(taken);
    EdConectar->setChecked(false);
    resetRows();
    setRowsEnabled(1, MaxChannels, false);
    setHeadEnabled(true);
    EDApelido->setEnabled(true);
    EDApelido->setReadOnly(false);
    EDApelido->setFocus();
}

// ---- Model and channel editors ----------------------------------------------

void TFCadastro3::EDModeloChange()
{
    if (EDModelo->currentIndex() < 0)
        return;
    const int count = modelChannels(EDModelo->currentText());
    if (count == 0)
        return;
    m_numEnt = m_numSai = QString::number(count);
    setRowsEnabled(1, count, true);
    for (int n = count + 1; n <= MaxChannels; ++n) {
        clearInputRow(n);
        clearOutputRow(n);
    }
    setRowsEnabled(count + 1, MaxChannels, false);
}

void TFCadastro3::EdSai_pulsoChange(int n)
{
    OutputRow &r = saida(n);
    if (!r.pulso->isChecked())
        return;
    const auto v = readTempoOrReport(n);
    if (v && *v == 0)
        r.tempo->setText(kTempoPadrao);
}

void TFCadastro3::EdSai_tempoTyping(int n)
{
    QLineEdit *t = saida(n).tempo;
    QString bad;
    const auto typed = tempoTyped(t->text(), &bad);
    if (!typed) {
        dialogs().error(this, tempoRefusal(n));
        return;
    }
    if (*typed != t->text()) {
        // The text cursor stays where the operator left it: after a first
        // digit it stands before the comma, so the next digit lands there.
        const int pos = t->cursorPosition();
        t->setText(*typed);
        t->setCursorPosition(std::min(pos, int(typed->size())));
    }
}

bool TFCadastro3::EdSai_tempoComma(int n)
{
    // After a first digit the comma is already there, just after the text
    // cursor: a comma typed now is taken as that comma and the cursor moves
    // past it, so that "0,5" typed key by key gives 0,5. Any other comma is
    // left to the editor and the typing rule.
    QLineEdit *t = saida(n).tempo;
    const int pos = t->cursorPosition();
    if (t->isReadOnly() || t->hasSelectedText() || pos >= t->text().size() || t->text().at(pos) != QLatin1Char(','))
        return false;
    t->setCursorPosition(pos + 1);
    return true;
}

void TFCadastro3::EdSai_tempoExit(int n)
{
    OutputRow &r = saida(n);
    if (r.tempo->text().size() != 3) {
        const auto v = readTempoOrReport(n);
        if (!v)
            return;
        setEditText(r.tempo, formatTempo(*v, 1));
    }
    if (r.pulso->isChecked()) {
        const auto v = readTempoOrReport(n);
        if (v && *v == 0)
            r.tempo->setText(kTempoPadrao);
    }
}

std::optional<double> TFCadastro3::readTempoOrReport(int n)
{
    const auto v = readTempo(saida(n).tempo->text());
    if (!v)
        dialogs().error(this, tempoRefusal(n));
    return v;
}

// ---- Leaving nickname, ID and position ---------------------------------------

void TFCadastro3::handBack(QWidget *field, bool clearChoice)
{
    // Runs once the focus change that left the field has completed; dropped
    // with the window.
    QTimer::singleShot(0, this, [field, clearChoice] {
        if (clearChoice)
            static_cast<QComboBox *>(field)->setCurrentIndex(-1);
        field->setFocus(Qt::OtherFocusReason);
    });
}

void TFCadastro3::EDApelidoExit()
{
    if (EDApelido->text().isEmpty() || !newDeviceMode())
        return;
    const QString apelido = normalizeNickname(EDApelido->text());
    setEditText(EDApelido, apelido.toUpper());
    if (apelido.isEmpty())
        return;
    try {
        if (registry(&DeviceTable::findByLocal, apelido)) {
            dialogs().information(this, kJaCadastrado);
            handBack(EDApelido);
        }
    } catch (const StorageError &e) {
        tellLeaveUnreadable(e);
    }
}

void TFCadastro3::EdnumserieExit()
{
    // An ID of blanks is no ID: the field is emptied without a check.
    if (Ednumserie->text().trimmed().isEmpty()) {
        Ednumserie->clear();
        return;
    }
    const QString text = Ednumserie->text();
    if (text.size() > 5) {
        dialogs().information(this, kTamanhoId);
        handBack(Ednumserie);
        return;
    }
    const QString plain = RemoveEspaco(text);
    const auto id = readInteger(plain);
    if (!id) {
        dialogs().error(this, notInteger(plain));
        return;
    }
    setEditText(Ednumserie, QStringLiteral("%1").arg(*id, 5, 10, QLatin1Char('0')));
}

void TFCadastro3::EdordemExit()
{
    if (Edordem->currentIndex() < 0)
        return;
    const QString chosen = Edordem->currentText();
    try {
        const QList<DeviceRow> rows = registry(&DeviceTable::rows, DeviceTable::Ordering::Local);
        if (newDeviceMode()) {
            for (const DeviceRow &row : rows) {
                if (row.Ordem == chosen) {
                    dialogs().information(this, kPosicao);
                    handBack(Edordem, true);
                    return;
                }
            }
            return;
        }
        bool conflict = false;
        QString own;
        for (const DeviceRow &row : rows) {
            if (row.Ordem == chosen && row.Local != EDApelido->text())
                conflict = true;
            if (row.Local == EDApelido->text())
                own = row.Ordem;
        }
        if (conflict) {
            selectText(Edordem, own);
            dialogs().information(this, kPosicao);
            handBack(Edordem, true);
        }
    } catch (const StorageError &e) {
        tellLeaveUnreadable(e);
    }
}

} // namespace zelto
