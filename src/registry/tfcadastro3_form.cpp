// The registration window's form: its controls, where they stand, the
// order Tab and Enter move through them, and the steps that set them.
#include "core/devicenumber.h"
#include "registry/tfcadastro3.h"

#include "platform/heldkeys.h"
#include "platform/windowclose.h"
#include "registry/registrytext.h"
#include "registry/tfcadastro3_parts.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace zelto {

using namespace registry;
using namespace registrywindow;

namespace {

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

// A control of the window: named, placed on `parent` at `rect`, made with
// `args` before the parent.
template <typename Control, typename... Args>
Control *placed(const QString &name, QWidget *parent, const QRect &rect, Args &&...args)
{
    auto *control = new Control(std::forward<Args>(args)..., parent);
    control->setObjectName(name);
    control->setGeometry(rect);
    return control;
}

QLineEdit *edit(const QString &name, int maxLength, QWidget *parent, const QRect &rect)
{
    auto *e = placed<QLineEdit>(name, parent, rect);
    e->setMaxLength(maxLength);
    return e;
}

QCheckBox *check(const QString &name, const QString &text, QWidget *parent, const QRect &rect)
{
    return placed<QCheckBox>(name, parent, rect, text);
}

QComboBox *dropDown(const QString &name, const QStringList &items, QWidget *parent, const QRect &rect)
{
    auto *c = placed<QComboBox>(name, parent, rect);
    c->setEditable(false);
    c->addItems(items);
    c->setCurrentIndex(-1);
    return c;
}

QPushButton *button(const QString &name, const QString &text, QWidget *parent, const QRect &rect)
{
    auto *b = placed<QPushButton>(name, parent, rect, text);
    // Enter in an editor moves the focus on; it never presses a button that
    // does not have the focus.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

// Upper case as an edit with upper-case character case shows it; the text
// cursor stays where it was.
void upperCaseInPlace(QLineEdit *e)
{
    const QString upper = e->text().toUpper();
    if (upper != e->text()) {
        const int pos = e->cursorPosition();
        setEditText(e, upper);
        e->setCursorPosition(std::min(pos, int(e->text().size())));
    }
}

} // namespace

TFCadastro3::TFCadastro3(Database &database, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_database(database), m_devices(database)
{
    setObjectName(QStringLiteral("FCadastro3"));
    setWindowTitle(caption());
    setModal(true);
    setFixedSize(556, 675);
    // Enter moves on like Tab: held down, it walks through the fields.
    enterMovesFocusIn(*this);

    auto *rect = new QWidget(this);
    rect->setObjectName(QStringLiteral("RectCadastro"));
    rect->setGeometry(5, 5, 546, 665);
    buildHead(rect);
    buildRows();

    BitSalvar = button(QStringLiteral("BitSalvar"), QStringLiteral("Salvar"), this, QRect(205, 632, 135, 25));
    connect(BitSalvar, &QPushButton::clicked, this, [this] { BitSalvarClick(); });
    watch(BitSalvar);

    buildTabOrder();
    // The operator's close (the window manager's close button) is answered
    // also while a modal window blocks the window: a message of its own
    // (a read that failed on another program's lock) or a popup or notice
    // of the main window, one that a key read with the close opened
    // included. The window's own messages are answered as by their Escape
    // key, then the window closes as by its own close, once the handlers
    // that showed them have returned: the question on what was not saved is
    // asked as usual. A close that nothing blocks goes the same way, with
    // nothing to answer first. A close that comes while that question (or
    // the save it asked for) waits is the same close asked for again: the
    // question is the operator's to answer, never taken as No.
    closeEvenWhenBlocked(this, [this] {
        if (m_closing)
            return;
        dismissItsModalWindows(this);
        QTimer::singleShot(0, this, [this] {
            if (isVisible())
                reject();
        });
    });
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
    showUpperCase(EDApelido);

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
    for (int n = 1; n <= MaxDevices; ++n)
        positions << twoDigits(n);
    Edordem = dropDown(QStringLiteral("Edordem"), positions, rect, QRect(436, 174, 55, 22));
    Edordem->setEnabled(false);

    EdConectar = check(QStringLiteral("EdConectar"), QStringLiteral("Conectar automaticamente ao iniciar"), rect,
                       QRect(157, 204, 260, 19));
    EdConectar->setEnabled(false);

    TabControl1 = new QTabWidget(rect);
    TabControl1->setObjectName(QStringLiteral("TabControl1"));
    TabControl1->setGeometry(1, 240, 544, 377);

    for (QWidget *w : std::initializer_list<QWidget *>{EDdispositivo, EDApelido, Ednumserie, Edordem, EDModelo, EDIP,
                                                       EdPorta, EdConectar, BitCadastrar, Bitexcluir})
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

    for (int n = 1; n <= MaxChannels; ++n) {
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

    showUpperCase(row.desc);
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

    showUpperCase(row.Desc);
    connect(row.pulso, &QCheckBox::toggled, this, [this, n] { EdSai_pulsoChange(n); });
    connect(row.tempo, &QLineEdit::textEdited, this, [this, n] { EdSai_tempoTyping(n); });
    row.tempo->setProperty("zeltoSaida", n);
    for (QWidget *w : std::initializer_list<QWidget *>{row.Desc, row.pulso, row.tempo})
        watch(w);
    return row.Desc;
}

void TFCadastro3::buildTabOrder()
{
    QList<QWidget *> chain{
        BitCadastrar, EDdispositivo, Bitexcluir,           EDApelido, EDIP, EdPorta, EDModelo, Ednumserie,
        Edordem,      EdConectar,    TabControl1->tabBar()};
    for (const InputRow &r : m_entradas)
        chain << r.desc << r.NF << r.Som << r.pu;
    for (const OutputRow &r : m_saidas)
        chain << r.Desc << r.pulso << r.tempo;
    chain << BitSalvar;
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain.at(i - 1), chain.at(i));
}

void TFCadastro3::showUpperCase(QLineEdit *e)
{
    connect(e, &QLineEdit::textEdited, this, [e] { upperCaseInPlace(e); });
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
            // A focused button takes Enter as a press, once per press: a
            // key held down never saves or deletes again and again.
            if (!key->isAutoRepeat())
                b->click();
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

// ---- Shared steps ---------------------------------------------------------------

void TFCadastro3::setHeadEnabled(bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{Ednumserie, EDIP, EdPorta, Edordem, EDModelo, EdConectar})
        w->setEnabled(enabled);
}

void TFCadastro3::clearHead()
{
    EDApelido->clear();
    Ednumserie->clear();
    EDIP->clear();
    EdPorta->clear();
    Edordem->setCurrentIndex(-1);
    EDModelo->setCurrentIndex(-1);
}

void TFCadastro3::offerPositions(const QStringList &taken)
{
    QStringList positions;
    for (int n = 1; n <= MaxDevices; ++n)
        if (!taken.contains(twoDigits(n)))
            positions << twoDigits(n);
    QStringList offered;
    for (int i = 0; i < Edordem->count(); ++i)
        offered << Edordem->itemText(i);
    if (offered == positions)
        return;
    ProgramChange guard(m_programChange);
    const QString chosen = Edordem->currentIndex() >= 0 ? Edordem->currentText() : QString();
    Edordem->clear();
    Edordem->addItems(positions);
    Edordem->setCurrentIndex(chosen.isEmpty() ? -1 : static_cast<int>(positions.indexOf(chosen)));
}

void TFCadastro3::setRowsEnabled(int first, int last, bool enabled)
{
    for (int n = std::max(first, 1); n <= std::min(last, MaxChannels); ++n) {
        for (QWidget *w :
             std::initializer_list<QWidget *>{entrada(n).desc, entrada(n).NF, entrada(n).Som, entrada(n).pu,
                                              saida(n).Desc, saida(n).pulso, saida(n).tempo})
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
    for (int n = 1; n <= MaxChannels; ++n) {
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
    setRowsEnabled(1, MaxChannels, false);
    BitCadastrar->setEnabled(true);
}

} // namespace zelto
