#pragma once

#include "registry/windowstep.h"
#include "storage/devices/devicerow.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;

namespace zelto {

class Database;
class EventLog;
class StorageError;

// The controls of input row n: description, "NF", "Som" and "Popup".
struct InputRow {
    QLabel *label = nullptr; // "E01:" … "E20:"
    QLineEdit *desc = nullptr;
    QCheckBox *NF = nullptr;
    QCheckBox *Som = nullptr;
    QCheckBox *pu = nullptr;
};

// The controls of output row n: description, "Pulso" and the pulse time.
struct OutputRow {
    QLabel *label = nullptr; // "S01:" … "S20:"
    QLineEdit *Desc = nullptr;
    QCheckBox *pulso = nullptr;
    QLabel *tempoLabel = nullptr;
    QLineEdit *tempo = nullptr;
};

// The registration window: lists, creates, edits and deletes the registered
// devices with their input and output settings. Modal; the main window makes
// one for each use:
//     TFCadastro3 w(*db, this);
//     w.exec();
// The registry is written only by the buttons "Salvar" and "Excluir" and by
// the save offered on closing.
class TFCadastro3 : public QDialog
{
    Q_OBJECT

public:
    explicit TFCadastro3(Database &database, QWidget *parent = nullptr);
    ~TFCadastro3() override;

    static QString caption();

    // Deletions go through the event log's writer, after the rows queued
    // before them, and the window shows their result when it comes; without
    // a log the registry deletes at once.
    void setEventLog(EventLog *log) { m_eventLog = log; }
    // The device numbers deleted while the window was open.
    const QStringList &removedDevices() const { return m_removed; }
    // Whether the window told the operator that the registry cannot be read
    // and has not read or written it since: at opening, in the question on
    // closing with unsaved edits, or by a button when nothing after it
    // (another button, a save, the close) could read it either.
    bool toldUnreadable() const { return m_toldUnreadable; }
    // Whether the window's last read of the registry met another program's
    // lock. Until the event loop runs again a read of the registry on the
    // same connection then fails at once, without waiting for the lock a
    // second time: the main window's read for its dashboard is made before
    // any pass of the event loop.
    bool lastReadMetLock() const { return m_lastReadMetLock; }

    // Opens the window modally and returns when it closes. Where the registry
    // cannot be read the window does not open: the operator is told why, over
    // the parent window, and Rejected is returned at once.
    int exec() override;

    // Rows 1 … 20.
    InputRow &entrada(int n) { return m_entradas.at(n - 1); }
    OutputRow &saida(int n) { return m_saidas.at(n - 1); }
    const InputRow &entrada(int n) const { return m_entradas.at(n - 1); }
    const OutputRow &saida(int n) const { return m_saidas.at(n - 1); }

    // The input and output counts of the chosen model ("20", "2", "1"; empty
    // until a model has been chosen in this window).
    QString EdNumEnt() const { return m_numEnt; }
    QString EdNumSai() const { return m_numSai; }

    // A new device is being entered exactly while BitCadastrar is disabled.
    bool newDeviceMode() const;

    QPushButton *BitCadastrar = nullptr;
    QComboBox *EDdispositivo = nullptr;
    QPushButton *Bitexcluir = nullptr;
    QLineEdit *EDApelido = nullptr;
    QLineEdit *EDIP = nullptr;
    QLineEdit *EdPorta = nullptr;
    QComboBox *EDModelo = nullptr;
    QLineEdit *Ednumserie = nullptr;
    QComboBox *Edordem = nullptr;
    QCheckBox *EdConectar = nullptr;
    QTabWidget *TabControl1 = nullptr;
    QPushButton *BitSalvar = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

public slots:
    // Esc and the title bar's close box both end here: the window closes only
    // when FormClose lets it. While a deletion waits for the event writer
    // the close is held until the writer answers, then done. A close asked
    // for while the close's own question waits (a double click on the close
    // box) leaves the question to the operator.
    void reject() override;

private:
    void buildHead(QWidget *rect);
    void buildRows();
    QWidget *buildInputRow(int n, QWidget *content);
    QWidget *buildOutputRow(int n, QWidget *content);
    void buildTabOrder();
    // Upper case as the operator types, the text cursor where it was (the
    // nickname, the channels' descriptions).
    void showUpperCase(QLineEdit *e);
    void watch(QWidget *w);

    // Event handlers.
    void FormShow();
    bool FormClose();
    bool closeUnread(const StorageError &error);
    std::optional<QList<DeviceRow>> readForOpening();
    void tellUnreadable(const StorageError &error);
    // The same for the check on leaving a field.
    void tellLeaveUnreadable(const StorageError &error);
    bool newDeviceEmpty() const;
    void EDdispositivoClosePopup();
    void BitCadastrarClick();
    void EDModeloChange();
    void EdSai_pulsoChange(int n);
    void EdSai_tempoTyping(int n);
    bool EdSai_tempoComma(int n);
    void EdSai_tempoExit(int n);
    void EDApelidoExit();
    void EdnumserieExit();
    void EdordemExit();
    bool BitSalvarClick();
    // The save's steps: the checks of what was typed (each refusal told,
    // its field focused), the row the save starts from (the device shown,
    // or a new one with the next free number), and the editors copied in.
    struct TypedNumbers {
        int id = 0;
        int port = 0;
    };
    std::optional<TypedNumbers> checkTyped();
    std::optional<DeviceRow> rowToSave();
    void copyShownInto(DeviceRow &row) const;
    void refuseSave(const QString &text, QWidget *field);
    void BitexcluirClick();
    void showAfterDeletion();

    // Shared steps.
    void resetRows();
    void setRowsEnabled(int first, int last, bool enabled);
    void setHeadEnabled(bool enabled);
    // Empties the head's fields but the device list: nickname, serial, IP,
    // port, order and model.
    void clearHead();
    // "Posição" offers "01" … "20" but `taken` (the positions other devices
    // hold, for a new device), the choice kept where it is still offered.
    void offerPositions(const QStringList &taken);
    void clearInputRow(int n);
    void clearOutputRow(int n);
    void selectText(QComboBox *box, const QString &text);
    void loadDevice(const DeviceRow &row);
    void fillChooser();
    void fillChooser(const QList<DeviceRow> &rows);
    void viewingState();
    bool requiredFilled() const;
    void trimRequired();
    std::optional<DeviceRow> shownDevice();
    bool differsFromStored(const DeviceRow &row) const;
    bool askToSave(const QString &question);
    std::optional<double> readTempoOrReport(int n);
    void handBack(QWidget *field, bool clearChoice = false);

    // Every read and write of the registry by the window goes through here,
    // e.g. registry(&DeviceTable::count): one that works clears
    // toldUnreadable(), as the registry works again since the operator was
    // told; a failure reaches the caller as a StorageError. Each only reads,
    // beside the program's own event writer's transaction where it can
    // (besideOwnWriter): the window's thread never waits for the writer's
    // commit. A close asked for while a step waits for it is
    // made once the operator's step has returned to the event loop.
    template <typename Step, typename... Args>
    decltype(auto) registry(Step step, Args &&...args)
    {
        using Result = std::invoke_result_t<Step, DeviceTable &, Args...>;
        const StepInProgress inProgress(*this);
        try {
            // (Every step through here only reads.)
            const auto read = [&]() -> decltype(auto) { return std::invoke(step, m_devices, args...); };
            if constexpr (std::is_void_v<Result>) {
                besideOwnWriter(m_database, read);
                readWorked();
            } else {
                Result result = besideOwnWriter(m_database, read);
                readWorked();
                return result;
            }
        } catch (const StorageError &error) {
            m_lastReadMetLock = error.isBusy();
            throw;
        }
    }
    void readWorked()
    {
        m_toldUnreadable = false;
        m_lastReadMetLock = false;
    }
    // The registry's writes (a save; a deletion without the event log) run
    // on a connection of their own (onOwnConnection): the window's thread
    // answers its events while the disk syncs them. Otherwise as registry().
    template <typename Step, typename... Args>
    decltype(auto) registryWrite(Step step, Args &&...args)
    {
        using Result = std::invoke_result_t<Step, DeviceTable &, Args...>;
        const StepInProgress inProgress(*this);
        const auto write = [&](Database &own) {
            DeviceTable table(own);
            return std::invoke(step, table, args...);
        };
        if constexpr (std::is_void_v<Result>) {
            onOwnConnection(m_database, write);
            m_toldUnreadable = false;
        } else {
            Result result = onOwnConnection(m_database, write);
            m_toldUnreadable = false;
            return result;
        }
    }
    class StepInProgress
    {
    public:
        explicit StepInProgress(TFCadastro3 &window);
        ~StepInProgress();
        StepInProgress(const StepInProgress &) = delete;
        StepInProgress &operator=(const StepInProgress &) = delete;

    private:
        TFCadastro3 &m_window;
    };

    Database &m_database;

    DeviceTable m_devices;
    std::array<InputRow, MaxChannels> m_entradas;
    std::array<OutputRow, MaxChannels> m_saidas;
    QScrollArea *VertScrollBox2 = nullptr; // inputs
    QScrollArea *VertScrollBox1 = nullptr; // outputs
    QString m_numEnt;
    QString m_numSai;
    int m_programChange = 0; // > 0 while the window changes its own controls
    EventLog *m_eventLog = nullptr;
    bool m_removing = false;         // a deletion waits for the event writer
    bool m_closeWhenRemoved = false; // a close was asked for meanwhile
    QStringList m_removed;           // devices deleted
    // The device as last loaded into the window or saved from it: what the
    // editors are compared with when the registry cannot be read.
    std::optional<DeviceRow> m_loaded;
    // The registry as exec() read it, for the window to show.
    std::optional<QList<DeviceRow>> m_opening;
    bool m_toldUnreadable = false;
    bool m_lastReadMetLock = false;
    int m_stepsInProgress = 0;
    bool m_closeAfterStep = false; // a close came while a step waited
    // A close is under way: its question on what was not saved waits for
    // the operator (or the save it asked for runs). A further close then is
    // that same close, asked for again: it answers nothing.
    bool m_closing = false;
};

} // namespace zelto
