// The registration window's life: its opening (the registry read first),
// its close (the check for what was not saved) and every registry step.
#include "registry/tfcadastro3.h"

#include "core/answeringwait.h"
#include "platform/dialogs.h"
#include "platform/placement.h"
#include "registry/registrytext.h"
#include "registry/tfcadastro3_parts.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QShowEvent>
#include <QTabWidget>
#include <QTimer>

#include <utility>

namespace zelto {

using namespace registry;
using namespace registrywindow;

TFCadastro3::~TFCadastro3() = default;

QString TFCadastro3::caption()
{
    return QStringLiteral("Cadastro de dispositivos Zelto");
}

bool TFCadastro3::newDeviceMode() const
{
    return !BitCadastrar->isEnabled();
}

void TFCadastro3::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    centreOnScreen(this);
    FormShow();
}

TFCadastro3::StepInProgress::StepInProgress(TFCadastro3 &window) : m_window(window)
{
    ++m_window.m_stepsInProgress;
}

TFCadastro3::StepInProgress::~StepInProgress()
{
    if (--m_window.m_stepsInProgress > 0 || !std::exchange(m_window.m_closeAfterStep, false))
        return;
    QTimer::singleShot(0, &m_window, [window = &m_window] { window->reject(); });
}

void TFCadastro3::reject()
{
    if (m_stepsInProgress > 0) {
        // A window manager's close while a registry step waits for the
        // writer: the handler that made the step finishes first.
        m_closeAfterStep = true;
        return;
    }
    if (m_removing) {
        // The device may still be deleted: the dashboard built after this
        // window must not find it registered, nor log rows for it after its
        // deletion. The window closes as soon as the writer answers.
        m_closeWhenRemoved = true;
        return;
    }
    if (m_closing)
        return;
    bool closes = false;
    {
        const QScopedValueRollback closing(m_closing, true);
        closes = FormClose();
    }
    if (closes)
        QDialog::reject();
}

// ---- Opening --------------------------------------------------------------

void TFCadastro3::FormShow()
{
    ProgramChange guard(m_programChange);
    setHeadEnabled(false);
    EDApelido->setEnabled(false);
    EDApelido->setReadOnly(true);
    setRowsEnabled(1, MaxChannels, false);

    EDdispositivo->clear();
    clearHead();
    m_numEnt.clear();
    m_numSai.clear();
    resetRows();
    TabControl1->setCurrentIndex(0);

    // exec() has read the registry already; a window shown otherwise reads
    // it now, and closes again at once where it cannot.
    std::optional<QList<DeviceRow>> rows = std::exchange(m_opening, std::nullopt);
    if (!rows)
        rows = readForOpening();
    if (!rows) {
        QMetaObject::invokeMethod(
            this, [this] { QDialog::done(Rejected); }, Qt::QueuedConnection);
        return;
    }
    fillChooser(*rows);
    if (rows->isEmpty()) {
        BitCadastrar->setFocus();
        return;
    }
    EDdispositivo->setCurrentIndex(-1);
    EDdispositivo->setFocus();
}

int TFCadastro3::exec()
{
    // An empty list would read as if every device had been deleted, and
    // every button would fail in turn: where the registry cannot be read,
    // the window does not open, and the operator is told why.
    m_opening = readForOpening();
    if (!m_opening)
        return Rejected;
    // Reading the registry and then showing the window (its layout, its
    // first paint) would keep the pings and repaints waiting for both.
    answerWaitingEvents();
    return QDialog::exec();
}

std::optional<QList<DeviceRow>> TFCadastro3::readForOpening()
{
    try {
        return registry(&DeviceTable::rows, DeviceTable::Ordering::Local);
    } catch (const StorageError &e) {
        tellUnreadable(e);
        return std::nullopt;
    }
}

void TFCadastro3::tellLeaveUnreadable(const StorageError &error)
{
    // The field was left for "Salvar": the save reads the registry itself
    // and says that it did not save, where a box here would take the
    // button's click and name no operation.
    if (QApplication::focusWidget() == BitSalvar) {
        logDatabaseFailure(error);
        return;
    }
    tellUnreadable(error);
}

void TFCadastro3::tellUnreadable(const StorageError &error)
{
    logDatabaseFailure(error);
    m_toldUnreadable = true;
    // Before the window is shown the box belongs to the window that opens it.
    dialogs().error(isVisible() ? this : parentWidget(), registryUnreadableText(databaseFailureCause(error)));
}

// ---- Closing --------------------------------------------------------------------

bool TFCadastro3::differsFromStored(const DeviceRow &row) const
{
    auto differsTempo = [](const QLineEdit *e, double stored) {
        const auto v = e->text().isEmpty() ? std::optional<double>(0) : readTempo(e->text());
        return !v || *v != stored;
    };
    bool changed = row.Modelo != EDModelo->currentText() || row.IP != EDIP->text() || row.Porta != EdPorta->text()
                   || row.Ordem != Edordem->currentText() || row.NumSerie != Ednumserie->text()
                   || row.Conectar_aut != EdConectar->isChecked();
    for (int n = 1; n <= MaxChannels && !changed; ++n) {
        const InputConfig &in = row.ent[n - 1];
        const InputRow &r = entrada(n);
        const OutputConfig &out = row.sai[n - 1];
        const OutputRow &s = saida(n);
        changed = in.desc != r.desc->text() || in.som != r.Som->isChecked() || in.nanf != r.NF->isChecked()
                  || in.pu != r.pu->isChecked() || out.desc != s.Desc->text() || out.pulso != s.pulso->isChecked()
                  || differsTempo(s.tempo, out.tempo);
    }
    return changed;
}

bool TFCadastro3::askToSave(const QString &question)
{
    // Closed unanswered (Escape, the question's own close, Alt+F4): the
    // window stays with everything as it was; only "Não" drops the edits.
    switch (dialogs().ask(this, question)) {
    case Dialogs::Answer::None:
        return false;
    case Dialogs::Answer::No:
        return true;
    case Dialogs::Answer::Yes:
        break;
    }
    if (!requiredFilled()) {
        dialogs().information(this, kInforme);
        EDApelido->setFocus();
        return false;
    }
    return BitSalvarClick();
}

bool TFCadastro3::newDeviceEmpty() const
{
    return EDApelido->text().isEmpty() && EdPorta->text().isEmpty() && EDIP->text().isEmpty()
           && Ednumserie->text().isEmpty() && Edordem->currentIndex() < 0 && EDModelo->currentIndex() < 0;
}

bool TFCadastro3::FormClose()
{
    try {
        // Readable at the close (which clears toldUnreadable()): a failure
        // of the main window's read after it is a fault of its own, to be
        // told there.
        // An empty registry closes the window unasked, a new device typed
        // in included; only a registry that cannot be read makes a typed
        // device a question (closeUnread).
        if (registry(&DeviceTable::count) == 0)
            return true;
        if (newDeviceMode())
            return newDeviceEmpty() || askToSave(kInseridos);
        const auto row = shownDevice();
        if (!row || !differsFromStored(*row))
            return true;
        return askToSave(kAlterados);
    } catch (const StorageError &e) {
        return closeUnread(e);
    }
}

bool TFCadastro3::closeUnread(const StorageError &error)
{
    // The registry cannot be read (a disk error, another program holding the
    // file): nothing can be compared with it or saved to it now, and the
    // window never keeps the operator in (the dashboard waits for it to
    // close). What the window shows is compared with the device as it was
    // loaded or saved instead. With nothing unsaved the window closes without
    // a word: the main window reads the registry right after for its
    // dashboard and tells the operator there, once. With unsaved edits one
    // question names the cause and asks whether to drop them; the main
    // window then keeps quiet about it (toldUnreadable()).
    bool unsaved = false;
    if (newDeviceMode())
        unsaved = !newDeviceEmpty();
    else if (EDdispositivo->currentIndex() >= 0 && m_loaded)
        unsaved = differsFromStored(*m_loaded);
    logDatabaseFailure(error);
    if (!unsaved)
        return true;
    m_toldUnreadable = true;
    return dialogs().confirm(this, registryUnreadableText(databaseFailureCause(error)) + QLatin1Char('\n')
                                       + kFecharSemSalvar);
}

} // namespace zelto
