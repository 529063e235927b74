#include "registry/tfcadastro3.h"

#include "platform/dialogs.h"
#include "platform/placement.h"
#include "registry/registrytext.h"
#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/eventlog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace zelto {

using namespace registry;

namespace {

const QString kMaximo = QStringLiteral("O número máximo de dispositivos já foi atingido!");
const QString kJaCadastrado = QStringLiteral("Dispositivo já cadastrado!");
const QString kTamanhoId = QStringLiteral("ID deve ter tamanho de 5!");
const QString kPosicao = QStringLiteral("Já existe um dispositivo na posição selecionada!");
const QString kInforme = QStringLiteral("Informe apelido, porta, ip, modelo, ID e posição!");
const QString kSalvas = QStringLiteral("Informações salvas com sucesso!");
const QString kNaoExiste = QStringLiteral("Não existe dispositivo para ser excluido!");
const QString kConfirmaExclusao = QStringLiteral("Confirma a exclusão do dispositivo?");
const QString kAlterados = QStringLiteral("Alguns dados foram alterados, deseja salvar?");
const QString kInseridos = QStringLiteral("Alguns dados foram inseridos, deseja salvar?");
const QString kIdInvalido = QStringLiteral("O ID deve ter de 1 a 5 algarismos!");
const QString kPortaInvalida = QStringLiteral("A porta deve ser um número de 1 a 65535!");
const QString kModeloInvalido = QStringLiteral("Escolha o modelo: ZELTO44, ZELTO22 ou ZELTO11!");
const QString kTempoPadrao = QStringLiteral("0,1");
const QString kNaoSalvas = QStringLiteral("Não foi possível salvar as informações.");
const QString kNaoExcluido = QStringLiteral("Não foi possível excluir o dispositivo.");
const QString kFecharSemSalvar = QStringLiteral("Deseja fechar sem salvar as alterações?");

QString notInteger(const QString &text)
{
    return QStringLiteral("'%1' não é um número inteiro válido.").arg(text);
}

// Design rectangles of the channel rows: row r = (n - 1) mod 10 of the left
// (n <= 10) or right column.
constexpr int kRowY[10] = {20, 76, 131, 186, 242, 297, 353, 409, 468, 524};

struct Column {
    int label, desc, nf, som, pu, pulso, tempoLabel, tempo;
};
constexpr Column kColumns[2] = {
    {36, 76, 76, 129, 192, 76, 151, 216},
    {276, 308, 308, 361, 424, 308, 382, 448},
};

const Column &columnOf(int n)
{
    return kColumns[n > 10 ? 1 : 0];
}

int rowY(int n)
{
    return kRowY[(n - 1) % 10];
}

QLabel *label(const QString &text, QWidget *parent, const QRect &rect, Qt::Alignment align = Qt::AlignLeft)
{
    auto *l = new QLabel(text, parent);
    l->setGeometry(rect);
    l->setAlignment(align | Qt::AlignVCenter);
    return l;
}

QLineEdit *edit(const QString &name, int maxLength, QWidget *parent, const QRect &rect)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(maxLength);
    e->setGeometry(rect);
    return e;
}

QCheckBox *check(const QString &name, const QString &text, QWidget *parent, const QRect &rect)
{
    auto *c = new QCheckBox(text, parent);
    c->setObjectName(name);
    c->setGeometry(rect);
    return c;
}

QComboBox *dropDown(const QString &name, const QStringList &items, QWidget *parent, const QRect &rect)
{
    auto *c = new QComboBox(parent);
    c->setObjectName(name);
    c->setEditable(false);
    c->addItems(items);
    c->setCurrentIndex(-1);
    c->setGeometry(rect);
    return c;
}

QPushButton *button(const QString &name, const QString &text, QWidget *parent, const QRect &rect)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    // Enter in an editor moves the focus on; it never presses a button that
    // does not have the focus.
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setGeometry(rect);
    return b;
}

// Upper case as an edit with upper-case character case shows it; the text
// cursor stays where it was.
void upperCaseInPlace(QLineEdit *e)
{
    const QString upper = e->text().toUpper();
    if (upper != e->text()) {
        const int pos = e->cursorPosition();
        e->setText(upper);
        e->setCursorPosition(std::min(pos, int(upper.size())));
    }
}

// Sets a text as the program does: cut to the edit's limit.
void setEditText(QLineEdit *e, const QString &text)
{
    e->setText(text.left(e->maxLength()));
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

} // namespace

TFCadastro3::TFCadastro3(Database &database, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , m_devices(database)
{
    setObjectName(QStringLiteral("FCadastro3"));
    setWindowTitle(caption());
    setModal(true);
    setFixedSize(556, 675);

    auto *rect = new QWidget(this);
    rect->setObjectName(QStringLiteral("RectCadastro"));
    rect->setGeometry(5, 5, 546, 665);
    buildHead(rect);
    buildRows();

    BitSalvar = button(QStringLiteral("BitSalvar"), QStringLiteral("Salvar"), this, QRect(205, 632, 135, 25));
    connect(BitSalvar, &QPushButton::clicked, this, [this] { BitSalvarClick(); });
    watch(BitSalvar);

    buildTabOrder();
}

TFCadastro3::~TFCadastro3() = default;

QString TFCadastro3::caption()
{
    return QStringLiteral("Cadastro de dispositivos Zelto");
}

bool TFCadastro3::newDeviceMode() const
{
    return !BitCadastrar->isEnabled();
}

void TFCadastro3::buildHead(QWidget *rect)
{
    BitCadastrar = button(QStringLiteral("BitCadastrar"), QStringLiteral("Cadastrar novo dispositivo Zelto"), rect,
                          QRect(159, 18, 211, 33));
    connect(BitCadastrar, &QPushButton::clicked, this, [this] { BitCadastrarClick(); });

    label(QStringLiteral("Cadastrados :"), rect, QRect(53, 70, 101, 17), Qt::AlignRight);
    EDdispositivo = dropDown(QStringLiteral("EDdispositivo"), {}, rect, QRect(159, 67, 210, 22));
    connect(EDdispositivo, &QComboBox::activated, this, [this] { EDdispositivoClosePopup(); });

    Bitexcluir = button(QStringLiteral("Bitexcluir"), QStringLiteral("Excluir"), rect, QRect(388, 67, 72, 22));
    connect(Bitexcluir, &QPushButton::clicked, this, [this] { BitexcluirClick(); });

    label(QStringLiteral("Apelido:"), rect, QRect(94, 113, 60, 17));
    EDApelido = edit(QStringLiteral("EDApelido"), 20, rect, QRect(159, 110, 214, 22));
    EDApelido->setReadOnly(true);
    connect(EDApelido, &QLineEdit::textEdited, this, [this] { upperCaseInPlace(EDApelido); });

    label(QStringLiteral("IP ou Domínio:"), rect, QRect(33, 144, 121, 17));
    EDIP = edit(QStringLiteral("EDIP"), 100, rect, QRect(159, 142, 214, 22));

    label(QStringLiteral("Porta:"), rect, QRect(392, 144, 44, 17));
    EdPorta = edit(QStringLiteral("EdPorta"), 6, rect, QRect(436, 142, 55, 22));

    label(QStringLiteral("Modelo:"), rect, QRect(94, 176, 60, 17));
    EDModelo = dropDown(QStringLiteral("EDModelo"), modelNames(), rect, QRect(159, 174, 90, 22));
    EDModelo->setEnabled(false);
    connect(EDModelo, &QComboBox::currentIndexChanged, this, [this] { EDModeloChange(); });

    label(QStringLiteral("ID:"), rect, QRect(268, 176, 22, 17));
    Ednumserie = edit(QStringLiteral("Ednumserie"), 5, rect, QRect(295, 174, 78, 22));

    label(QStringLiteral("Posição:"), rect, QRect(376, 176, 58, 17));
    QStringList positions;
    for (int n = 1; n <= channels; ++n)
        positions << twoDigits(n);
    Edordem = dropDown(QStringLiteral("Edordem"), positions, rect, QRect(436, 174, 55, 22));
    Edordem->setEnabled(false);

    EdConectar = check(QStringLiteral("EdConectar"), QStringLiteral("Conectar automaticamente ao iniciar"), rect,
                       QRect(157, 204, 260, 19));
    EdConectar->setEnabled(false);

    TabControl1 = new QTabWidget(rect);
    TabControl1->setObjectName(QStringLiteral("TabControl1"));
    TabControl1->setGeometry(1, 240, 544, 377);

    for (QWidget *w : std::initializer_list<QWidget *>{EDdispositivo, EDApelido, Ednumserie, Edordem, EDModelo,
                                                        EDIP, EdPorta, EdConectar, BitCadastrar, Bitexcluir})
        watch(w);
}

void TFCadastro3::buildRows()
{
    // Each tab holds a vertical scroll box filling it; the content reaches one
    // pixel past y = 592, below the last row.
    auto page = [this](const QString &name, const QString &title, QScrollArea *&box, const QString &boxName) {
        auto *tab = new QWidget;
        tab->setObjectName(name);
        box = new QScrollArea(tab);
        box->setObjectName(boxName);
        box->setFrameShape(QFrame::NoFrame);
        box->setFocusPolicy(Qt::NoFocus);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box->setWidgetResizable(true);
        auto *content = new QWidget;
        content->setMinimumSize(500, 593);
        box->setWidget(content);
        auto *layout = new QVBoxLayout(tab);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(box);
        TabControl1->addTab(tab, title);
    };
    page(QStringLiteral("TabEntrada"), QStringLiteral("ENTRADAS"), VertScrollBox2, QStringLiteral("VertScrollBox2"));
    page(QStringLiteral("TabSaida"), QStringLiteral("SAÍDAS"), VertScrollBox1, QStringLiteral("VertScrollBox1"));
    TabControl1->setCurrentIndex(0);

    for (int n = 1; n <= channels; ++n) {
        buildInputRow(n, VertScrollBox2->widget());
        buildOutputRow(n, VertScrollBox1->widget());
    }
}

QWidget *TFCadastro3::buildInputRow(int n, QWidget *content)
{
    const Column &c = columnOf(n);
    const int y = rowY(n);
    InputRow &row = entrada(n);
    row.label = label(QStringLiteral("E%1:").arg(twoDigits(n)), content, QRect(c.label, y + 2, 38, 17));
    row.desc = edit(QStringLiteral("EdEnt%1_desc").arg(n), 34, content, QRect(c.desc, y, 180, 22));
    row.NF = check(QStringLiteral("EdEnt%1_NF").arg(n), QStringLiteral("NF"), content, QRect(c.nf, y + 30, 50, 19));
    row.Som = check(QStringLiteral("EdEnt%1_Som").arg(n), QStringLiteral("Som"), content, QRect(c.som, y + 30, 60, 19));
    row.pu = check(QStringLiteral("EdEnt%1_pu").arg(n), QStringLiteral("Popup"), content, QRect(c.pu, y + 30, 70, 19));

    // Descriptions show in upper case as they are typed.
    QLineEdit *desc = row.desc;
    connect(desc, &QLineEdit::textEdited, this, [desc] { desc->setText(desc->text().toUpper()); });
    for (QWidget *w : std::initializer_list<QWidget *>{row.desc, row.NF, row.Som, row.pu})
        watch(w);
    return row.desc;
}

QWidget *TFCadastro3::buildOutputRow(int n, QWidget *content)
{
    const Column &c = columnOf(n);
    const int y = rowY(n);
    OutputRow &row = saida(n);
    row.label = label(QStringLiteral("S%1:").arg(twoDigits(n)), content, QRect(c.label, y + 2, 38, 17));
    row.Desc = edit(QStringLiteral("EdSai%1_Desc").arg(n), 34, content, QRect(c.desc, y, 180, 22));
    row.pulso = check(QStringLiteral("EdSai%1_pulso").arg(n), QStringLiteral("Pulso"), content,
                      QRect(c.pulso, y + 31, 70, 19));
    row.tempoLabel = label(QStringLiteral("Tempo(s):"), content, QRect(c.tempoLabel, y + 32, 64, 17));
    row.tempo = edit(QStringLiteral("EdSai%1_tempo").arg(n), 3, content, QRect(c.tempo, y + 30, 40, 22));

    QLineEdit *desc = row.Desc;
    connect(desc, &QLineEdit::textEdited, this, [desc] { desc->setText(desc->text().toUpper()); });
    connect(row.pulso, &QCheckBox::toggled, this, [this, n] { EdSai_pulsoChange(n); });
    connect(row.tempo, &QLineEdit::textEdited, this, [this, n] { EdSai_tempoTyping(n); });
    row.tempo->setProperty("zeltoSaida", n);
    for (QWidget *w : std::initializer_list<QWidget *>{row.Desc, row.pulso, row.tempo})
        watch(w);
    return row.Desc;
}

void TFCadastro3::buildTabOrder()
{
    QList<QWidget *> chain{BitCadastrar, EDdispositivo, Bitexcluir, EDApelido, EDIP,       EdPorta,
                           EDModelo,     Ednumserie,    Edordem,    EdConectar, TabControl1->tabBar()};
    for (const InputRow &r : m_entradas)
        chain << r.desc << r.NF << r.Som << r.pu;
    for (const OutputRow &r : m_saidas)
        chain << r.Desc << r.pulso << r.tempo;
    chain << BitSalvar;
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain.at(i - 1), chain.at(i));
}

void TFCadastro3::watch(QWidget *w)
{
    w->installEventFilter(this);
}

bool TFCadastro3::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return QDialog::eventFilter(watched, event);

    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // A point typed into a time is its comma (a keypad's decimal key
        // gives a point on many keyboards).
        if (const int n = widget->property("zeltoSaida").toInt();
            n > 0 && (key->text() == QLatin1String(",") || key->text() == QLatin1String(".")))
            return EdSai_tempoComma(n);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        if (auto *b = qobject_cast<QPushButton *>(widget)) {
            b->click(); // a focused button takes Enter as a press
            return true;
        }
        // Enter moves on like Tab, Shift+Enter back like Shift+Tab.
        const bool back = key->modifiers() & Qt::ShiftModifier;
        QKeyEvent tab(QEvent::KeyPress, back ? Qt::Key_Backtab : Qt::Key_Tab, key->modifiers() & Qt::ShiftModifier);
        QCoreApplication::sendEvent(widget, &tab);
        return true;
    }

    if (event->type() == QEvent::FocusOut) {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        // A message box, a drop-down list or the window losing the focus does
        // not leave the field, and neither does a change the window makes.
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason || m_programChange > 0)
            return false;
        if (widget == EDApelido)
            EDApelidoExit();
        else if (widget == Ednumserie)
            EdnumserieExit();
        else if (widget == Edordem)
            EdordemExit();
        else if (const int n = widget->property("zeltoSaida").toInt(); n > 0)
            EdSai_tempoExit(n);
    }
    return false;
}

void TFCadastro3::keyPressEvent(QKeyEvent *event)
{
    // Enter that no control took (the tab bar, for one) moves on as well.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        focusNextPrevChild(!(event->modifiers() & Qt::ShiftModifier));
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFCadastro3::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    centreOnScreen(this);
    FormShow();
}

void TFCadastro3::reject()
{
    if (m_removing) {
        // The device may still be deleted: the dashboard built after this
        // window must not find it registered, nor log rows for it after its
        // deletion. The window closes as soon as the writer answers.
        m_closeWhenRemoved = true;
        return;
    }
    if (FormClose())
        QDialog::reject();
}

// ---- Opening --------------------------------------------------------------

void TFCadastro3::FormShow()
{
    ProgramChange guard(m_programChange);
    setHeadEnabled(false);
    EDApelido->setEnabled(false);
    EDApelido->setReadOnly(true);
    setRowsEnabled(1, channels, false);

    EDdispositivo->clear();
    EDApelido->clear();
    Ednumserie->clear();
    EDIP->clear();
    EdPorta->clear();
    Edordem->setCurrentIndex(-1);
    EDModelo->setCurrentIndex(-1);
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
        QMetaObject::invokeMethod(this, [this] { QDialog::done(Rejected); }, Qt::QueuedConnection);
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

void TFCadastro3::tellUnreadable(const StorageError &error)
{
    logDatabaseFailure(error);
    m_toldUnreadable = true;
    // Before the window is shown the box belongs to the window that opens it.
    dialogs().error(isVisible() ? this : parentWidget(), registryUnreadableText(databaseFailureCause(error)));
}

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
        setRowsEnabled(shownRows + 1, channels, false);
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
    // previous device's.
    selectText(Edordem, row.Ordem);
    selectText(EDModelo, row.Modelo);
    EdConectar->setChecked(row.Conectar_aut);

    // Times before the "Pulso" flags, so that the pulse rule reads this
    // device's own time.
    for (int n = 1; n <= channels; ++n)
        setEditText(saida(n).tempo, formatTempo(row.sai[n - 1].tempo, 2));
    for (int n = 1; n <= channels; ++n) {
        const InputConfig &in = row.ent[n - 1];
        InputRow &r = entrada(n);
        setEditText(r.desc, in.desc);
        r.Som->setChecked(in.som);
        r.NF->setChecked(in.nanf);
        r.pu->setChecked(in.pu);
    }
    for (int n = 1; n <= channels; ++n) {
        const OutputConfig &out = row.sai[n - 1];
        OutputRow &r = saida(n);
        setEditText(r.Desc, out.desc);
        r.pulso->setChecked(out.pulso);
    }
}

void TFCadastro3::BitCadastrarClick()
{
    try {
        if (registry(&DeviceTable::count) >= DeviceTable::maxDevices) {
            dialogs().information(this, kMaximo);
            return;
        }
    } catch (const StorageError &e) {
        tellUnreadable(e);
        return;
    }
    ProgramChange guard(m_programChange);
    BitCadastrar->setEnabled(false);
    EDApelido->clear();
    Ednumserie->clear();
    EDIP->clear();
    EdPorta->clear();
    EDdispositivo->setCurrentIndex(-1);
    Edordem->setCurrentIndex(-1);
    EDModelo->setCurrentIndex(-1);
    EdConectar->setChecked(false);
    resetRows();
    setRowsEnabled(1, channels, false);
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
    for (int n = count + 1; n <= channels; ++n) {
        clearInputRow(n);
        clearOutputRow(n);
    }
    setRowsEnabled(count + 1, channels, false);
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
        tellUnreadable(e);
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
        tellUnreadable(e);
    }
}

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

bool TFCadastro3::BitSalvarClick()
{
    auto refuse = [this](const QString &text, QWidget *field) {
        dialogs().information(this, text);
        field->setFocus();
        return false;
    };
    const bool isNew = newDeviceMode();
    if (isNew)
        setEditText(EDApelido, normalizeNickname(EDApelido->text()).toUpper());
    trimRequired();
    if (!requiredFilled())
        return refuse(kInforme, EDApelido);

    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    const QString id = RemoveEspaco(Ednumserie->text());
    if (!digits.match(id).hasMatch())
        return refuse(kIdInvalido, Ednumserie);
    const QString porta = RemoveEspaco(EdPorta->text());
    const int portNumber = digits.match(porta).hasMatch() ? porta.toInt() : 0;
    if (portNumber < 1 || portNumber > 65535)
        return refuse(kPortaInvalida, EdPorta);
    if (modelChannels(EDModelo->currentText()) == 0)
        return refuse(kModeloInvalido, EDModelo);
    for (int n = 1; n <= channels; ++n) {
        const QString text = saida(n).tempo->text();
        const auto v = readTempo(text);
        if (!text.isEmpty() && (!v || *v < 0 || *v >= 10)) {
            TabControl1->setCurrentIndex(1);
            return refuse(tempoRefusal(n), saida(n).tempo);
        }
    }

    try {
        std::optional<DeviceRow> existing = shownDevice();
        if (!existing && !isNew)
            existing = registry(&DeviceTable::findByLocal, EDApelido->text());
        else if (isNew && registry(&DeviceTable::findByLocal, EDApelido->text()))
            return refuse(kJaCadastrado, EDApelido);

        DeviceRow row;
        if (existing) {
            row = *existing;
        } else {
            row.Numero = registry(&DeviceTable::nextFreeNumero);
            if (row.Numero.isEmpty()) {
                dialogs().information(this, kMaximo);
                return false;
            }
            row.Local = EDApelido->text();
        }

        // What is stored is what the window shows afterwards.
        setEditText(Ednumserie, QStringLiteral("%1").arg(id.toInt(), 5, 10, QLatin1Char('0')));
        setEditText(EdPorta, QString::number(portNumber));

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
        for (int n = 1; n <= channels; ++n) {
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
        registry(&DeviceTable::save, row);
        m_loaded = row;

        viewingState();
        fillChooser();
        EDdispositivo->setCurrentIndex(EDdispositivo->findText(row.Local, Qt::MatchExactly));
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
                    registry(&DeviceTable::remove, device->Numero);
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
            EDApelido->clear();
            Ednumserie->clear();
            EDIP->clear();
            EdPorta->clear();
            Edordem->setCurrentIndex(-1);
            EDModelo->setCurrentIndex(-1);
            setHeadEnabled(false);
            EDApelido->setEnabled(false);
            resetRows();
            setRowsEnabled(1, channels, false);
            BitCadastrar->setFocus();
            return;
        }
        fillChooser();
        EDdispositivo->setCurrentIndex(0);
        loadDevice(rows.first());
        setHeadEnabled(false);
        setRowsEnabled(1, channels, false);
        EDdispositivo->setFocus();
    } catch (const StorageError &e) {
        tellUnreadable(e);
    }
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
    for (int n = 1; n <= channels && !changed; ++n) {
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
    if (!dialogs().confirm(this, question))
        return true;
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
        if (registry(&DeviceTable::count) == 0)
            return true;
        if (!newDeviceMode()) {
            const auto row = shownDevice();
            if (!row || !differsFromStored(*row))
                return true;
            return askToSave(kAlterados);
        }
    } catch (const StorageError &e) {
        return closeUnread(e);
    }
    return newDeviceEmpty() || askToSave(kInseridos);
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

// ---- Shared steps ---------------------------------------------------------------

void TFCadastro3::setHeadEnabled(bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{Ednumserie, EDIP, EdPorta, Edordem, EDModelo, EdConectar})
        w->setEnabled(enabled);
}

void TFCadastro3::setRowsEnabled(int first, int last, bool enabled)
{
    for (int n = std::max(first, 1); n <= std::min(last, int(channels)); ++n) {
        for (QWidget *w : std::initializer_list<QWidget *>{entrada(n).desc, entrada(n).NF, entrada(n).Som,
                                                            entrada(n).pu, saida(n).Desc, saida(n).pulso,
                                                            saida(n).tempo})
            w->setEnabled(enabled);
    }
}

void TFCadastro3::clearInputRow(int n)
{
    InputRow &r = entrada(n);
    r.desc->clear();
    r.Som->setChecked(false);
    r.NF->setChecked(false);
    r.pu->setChecked(false);
}

void TFCadastro3::clearOutputRow(int n)
{
    OutputRow &r = saida(n);
    r.Desc->clear();
    r.pulso->setChecked(false);
    r.tempo->setText(kTempoPadrao);
}

void TFCadastro3::resetRows()
{
    for (int n = 1; n <= channels; ++n) {
        clearInputRow(n);
        clearOutputRow(n);
    }
}

void TFCadastro3::selectText(QComboBox *box, const QString &text)
{
    box->setCurrentIndex(text.isEmpty() ? -1 : box->findText(text, Qt::MatchExactly));
}

void TFCadastro3::fillChooser()
{
    fillChooser(registry(&DeviceTable::rows, DeviceTable::Ordering::Local));
}

void TFCadastro3::fillChooser(const QList<DeviceRow> &rows)
{
    EDdispositivo->clear();
    for (const DeviceRow &row : rows)
        EDdispositivo->addItem(row.Local);
}

void TFCadastro3::viewingState()
{
    ProgramChange guard(m_programChange);
    setHeadEnabled(false);
    EDApelido->setEnabled(false);
    EDApelido->setReadOnly(true);
    setRowsEnabled(1, channels, false);
    BitCadastrar->setEnabled(true);
}

} // namespace zelto
