// The registration window driven as the operator drives it: typing, Tab and
// Enter, mouse clicks on buttons, boxes and lists, with scripted answers to
// its messages. What it stores is read back through the device table.
#include "filesizelimit.h"
#include "lockwaits.h"
#include "modal.h"
#include "platform/dialogs.h"
#include "platform/heldkeys.h"
#include "registry/tfcadastro3.h"
#include "registry/windowstep.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "unwritable.h"
#include "wait.h"
#include "workfolder.h"

#include "logcapture.h"
#include "scripteddialogs.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlQuery>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <optional>

using namespace zelto;
using zelto::test::WorkFolder;
using Kind = Dialogs::Kind;

namespace {

const QString kSalvas = QStringLiteral("Informações salvas com sucesso!");
const QString kInforme = QStringLiteral("Informe apelido, porta, ip, modelo, ID e posição!");
const QString kJaCadastrado = QStringLiteral("Dispositivo já cadastrado!");
const QString kPosicao = QStringLiteral("Já existe um dispositivo na posição selecionada!");
const QString kAlterados = QStringLiteral("Alguns dados foram alterados, deseja salvar?");
const QString kInseridos = QStringLiteral("Alguns dados foram inseridos, deseja salvar?");
const QString kConfirmaExclusao = QStringLiteral("Confirma a exclusão do dispositivo?");
const QString kMaximo = QStringLiteral("O número máximo de dispositivos já foi atingido!");

QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// A registered device as the tests store it directly.
DeviceRow device(int numero, const QString &local, const QString &modelo = QStringLiteral("ZELTO44"),
                 const QString &ordem = {})
{
    DeviceRow row;
    row.Numero = two(numero);
    row.Local = local;
    row.NumSerie = QStringLiteral("%1").arg(numero * 111, 5, 10, QLatin1Char('0'));
    row.Modelo = modelo;
    row.NumEnt = row.NumSai = modelo == QLatin1String("ZELTO44") ? 20 : 2;
    row.IP = QStringLiteral("10.0.0.%1").arg(numero);
    row.Porta = QString::number(5000 + numero);
    row.Ordem = ordem.isEmpty() ? two(numero) : ordem;
    for (int i = 0; i < 20; ++i)
        row.sai[i].tempo = 0.1;
    return row;
}

// Every column the window writes, one "column=value" line each, so that a
// difference names its column.
QStringList columns(const DeviceRow &r, bool withCounts = true)
{
    QStringList out{QStringLiteral("Local=") + r.Local,
                    QStringLiteral("NumSerie=") + r.NumSerie,
                    QStringLiteral("Modelo=") + r.Modelo,
                    QStringLiteral("IP=") + r.IP,
                    QStringLiteral("Porta=") + r.Porta,
                    QStringLiteral("Ordem=") + r.Ordem,
                    QStringLiteral("Conectar_aut=%1").arg(r.Conectar_aut)};
    if (withCounts)
        out << QStringLiteral("Numero=") + r.Numero
            << QStringLiteral("NumEnt=%1/NumSai=%2").arg(r.NumEnt).arg(r.NumSai);
    for (int i = 0; i < 20; ++i) {
        const InputConfig &e = r.ent[i];
        const OutputConfig &s = r.sai[i];
        out << QStringLiteral("ENT%1=%2|NANF%3|SOM%4|PU%5").arg(i + 1).arg(e.desc).arg(e.nanf).arg(e.som).arg(e.pu)
            << QStringLiteral("SAI%1=%2|PULSO%3|TEMPO%4").arg(i + 1).arg(s.desc).arg(s.pulso).arg(s.tempo, 0, 'f', 2);
    }
    return out;
}

std::vector<std::string> lines(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &s : list)
        out.push_back(s.toStdString());
    return out;
}

// ---- the operator's hands -----------------------------------------------------

QWidget *focused()
{
    return QApplication::focusWidget();
}

void clickOn(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Types like QTest::keyClicks, accented letters included.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 128)
            QTest::keyClick(widget, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Clicks into the edit, selects what it holds and types over it.
void typeOver(QLineEdit *edit, const QString &text)
{
    clickOn(edit);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    typeText(edit, text);
}

void pressTab()
{
    QTest::keyClick(focused(), Qt::Key_Tab);
}

void pressEnter(Qt::KeyboardModifiers mods = {})
{
    QTest::keyClick(focused(), Qt::Key_Return, mods);
}

// Opens the drop-down list from the keyboard (F4), points at the entry and
// takes it with Enter.
void choose(QComboBox *box, const QString &text)
{
    const int row = box->findText(text);
    ASSERT_GE(row, 0) << text.toStdString();
    box->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(box, Qt::Key_F4);
    QAbstractItemView *view = box->view();
    ASSERT_TRUE(zelto::test::waitUntil([view] { return view->isVisible(); }, zelto::test::timeout::EventLoop));
    view->setCurrentIndex(box->model()->index(row, 0));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(zelto::test::waitUntil([view] { return !view->isVisible(); }, zelto::test::timeout::EventLoop));
    ASSERT_EQ(box->currentIndex(), row);
    // The offscreen platform delivers the list's own activation late and does
    // not give the window its activation back, as a desktop does.
    QCoreApplication::processEvents();
    QApplication::setActiveWindow(box->window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(box->window()));
    ASSERT_EQ(focused(), box);
}

void setChecked(QCheckBox *box, bool on)
{
    if (box->isChecked() != on)
        clickOn(box);
}

void showTab(TFCadastro3 &w, int index)
{
    QTabBar *bar = w.TabControl1->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
}

// Starts a new device and fills in its head with valid values.
void fillHead(TFCadastro3 &w, const QString &apelido, const QString &modelo, const QString &ordem)
{
    clickOn(w.BitCadastrar);
    QTest::keyClicks(w.EDApelido, apelido);
    pressTab();
    typeOver(w.EDIP, QStringLiteral("192.168.0.10"));
    typeOver(w.EdPorta, QStringLiteral("5000"));
    choose(w.EDModelo, modelo);
    typeOver(w.Ednumserie, QStringLiteral("123"));
    pressTab();
    choose(w.Edordem, ordem);
}

// The window's controls as a registry row (times read with a comma).
DeviceRow shown(TFCadastro3 &w)
{
    DeviceRow r;
    r.Local = w.EDApelido->text();
    r.NumSerie = w.Ednumserie->text();
    r.Modelo = w.EDModelo->currentText();
    r.IP = w.EDIP->text();
    r.Porta = w.EdPorta->text();
    r.Ordem = w.Edordem->currentText();
    r.Conectar_aut = w.EdConectar->isChecked();
    for (int n = 1; n <= 20; ++n) {
        r.ent[n - 1] = {w.entrada(n).desc->text(), w.entrada(n).NF->isChecked(), w.entrada(n).Som->isChecked(),
                        w.entrada(n).pu->isChecked()};
        r.sai[n - 1].desc = w.saida(n).Desc->text();
        r.sai[n - 1].pulso = w.saida(n).pulso->isChecked();
        r.sai[n - 1].tempo = QString(w.saida(n).tempo->text()).replace(QLatin1Char(','), QLatin1Char('.')).toDouble();
    }
    return r;
}

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setDialogs(&script);
        db.open(folder.databasePath());
    }
    void TearDown() override
    {
        window.reset();
        setDialogs(nullptr);
    }

    TFCadastro3 &open()
    {
        window = std::make_unique<TFCadastro3>(db);
        window->show();
        QApplication::setActiveWindow(window.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }

    TFCadastro3 &w() { return *window; }
    void store(const DeviceRow &row) { devices.save(row); }
    // Runs the deferred focus hand-backs.
    static void processDeferred() { QCoreApplication::processEvents(); }

    QStringList infos() const { return script.texts(Kind::Information); }
    QStringList errors() const { return script.texts(Kind::Error); }

    WorkFolder folder;
    Database db;
    DeviceTable devices{db};
    ScriptedDialogs script;
    std::unique_ptr<TFCadastro3> window;
};

// ---- opening ------------------------------------------------------------------

TEST_F(RegistryTest, OpensCleanWithNicknamesInOrderAndNothingChosen)
{
    open();
    EXPECT_EQ(w().windowTitle(), QStringLiteral("Cadastro de dispositivos Zelto"));
    EXPECT_EQ(w().size(), QSize(556, 675));
    EXPECT_EQ(focused(), w().BitCadastrar) << "empty registry: focus on the new-device button";
    EXPECT_EQ(w().EDdispositivo->count(), 0);
    window.reset();

    store(device(1, QStringLiteral("ZULU")));
    store(device(2, QStringLiteral("ALFA")));
    store(device(3, QStringLiteral("MIKE")));
    open();
    QStringList items;
    for (int i = 0; i < w().EDdispositivo->count(); ++i)
        items << w().EDdispositivo->itemText(i);
    EXPECT_EQ(items, (QStringList{"ALFA", "MIKE", "ZULU"}));
    EXPECT_EQ(w().EDdispositivo->currentIndex(), -1);
    EXPECT_EQ(focused(), w().EDdispositivo);
    EXPECT_TRUE(w().EdPorta->text().isEmpty()) << "the design port 5000 is never shown";
    EXPECT_EQ(w().EDModelo->currentIndex(), -1);
    EXPECT_EQ(w().Edordem->currentIndex(), -1);
    EXPECT_EQ(w().TabControl1->currentIndex(), 0);
    for (QWidget *editor : std::initializer_list<QWidget *>{w().EDApelido, w().Ednumserie, w().EDIP, w().EdPorta,
                                                            w().EDModelo, w().Edordem, w().EdConectar})
        EXPECT_FALSE(editor->isEnabled()) << editor->objectName().toStdString();
    for (int n = 1; n <= 20; ++n) {
        EXPECT_FALSE(w().entrada(n).desc->isEnabled());
        EXPECT_FALSE(w().saida(n).tempo->isEnabled());
        EXPECT_EQ(w().saida(n).tempo->text(), QStringLiteral("0,1"));
        EXPECT_EQ(w().entrada(n).label->text(), QStringLiteral("E%1:").arg(two(n)));
        EXPECT_EQ(w().saida(n).label->text(), QStringLiteral("S%1:").arg(two(n)));
    }
}

// ---- create, edit, delete ---------------------------------------------------------

TEST_F(RegistryTest, CreatesAZelto44AndStoresEveryColumn)
{
    open();
    clickOn(w().BitCadastrar);
    EXPECT_EQ(focused(), w().EDApelido);
    typeText(w().EDApelido, QStringLiteral("  são   paulo  "));
    pressTab();
    EXPECT_EQ(w().EDApelido->text(), QStringLiteral("SAO PAULO"));
    EXPECT_EQ(focused(), w().EDIP);
    // Blanks around the address and the port are not stored.
    QTest::keyClicks(w().EDIP, QStringLiteral("  zelto.example.com  "));
    pressEnter();
    QTest::keyClicks(w().EdPorta, QStringLiteral(" 5001 "));
    choose(w().EDModelo, QStringLiteral("ZELTO44"));
    EXPECT_EQ(w().EdNumEnt(), QStringLiteral("20"));
    typeOver(w().Ednumserie, QStringLiteral(" 42"));
    pressEnter();
    EXPECT_EQ(w().Ednumserie->text(), QStringLiteral("00042"));
    choose(w().Edordem, QStringLiteral("03"));
    clickOn(w().EdConectar);

    // Inputs 1, 7 and 20: description typed in lower case, flags clicked.
    struct In {
        int n;
        QString typed, stored;
        bool nf, som, pu;
    };
    const In inputs[] = {{1, "porta frontal", "PORTA FRONTAL", true, false, true},
                         {7, "sensor ção", "SENSOR ÇÃO", false, true, false},
                         {20, "último", "ÚLTIMO", true, true, true}};
    for (const In &in : inputs) {
        typeOver(w().entrada(in.n).desc, in.typed);
        setChecked(w().entrada(in.n).NF, in.nf);
        setChecked(w().entrada(in.n).Som, in.som);
        setChecked(w().entrada(in.n).pu, in.pu);
    }
    // Outputs 2 and 15 pulsed with typed times, output 9 switched.
    showTab(w(), 1);
    struct Out {
        int n;
        QString typed, stored;
        bool pulso;
        QString time;
        double seconds;
    };
    const Out outputs[] = {{2, "sirene", "SIRENE", true, "15", 1.5},
                           {9, "luz", "LUZ", false, "0", 0.0},
                           {15, "portão", "PORTÃO", true, "00", 0.1}};
    for (const Out &out : outputs) {
        typeOver(w().saida(out.n).Desc, out.typed);
        setChecked(w().saida(out.n).pulso, out.pulso);
        typeOver(w().saida(out.n).tempo, out.time);
        pressTab(); // leaving the time applies the exit rule
    }
    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas}) << errors().join('\n').toStdString();

    DeviceRow expected;
    expected.Numero = QStringLiteral("01");
    expected.Local = QStringLiteral("SAO PAULO");
    expected.NumSerie = QStringLiteral("00042");
    expected.Modelo = QStringLiteral("ZELTO44");
    expected.NumEnt = expected.NumSai = 20;
    expected.IP = QStringLiteral("zelto.example.com");
    expected.Porta = QStringLiteral("5001");
    expected.Conectar_aut = true;
    expected.Ordem = QStringLiteral("03");
    for (auto &s : expected.sai)
        s.tempo = 0.1;
    for (const In &in : inputs)
        expected.ent[in.n - 1] = {in.stored, in.nf, in.som, in.pu};
    for (const Out &out : outputs)
        expected.sai[out.n - 1] = {out.stored, out.pulso, out.seconds};

    const auto stored = devices.findByLocal(QStringLiteral("SAO PAULO"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(lines(columns(*stored)), lines(columns(expected)));

    // Viewing state: the device is chosen, every editor locked.
    EXPECT_EQ(w().EDdispositivo->currentText(), QStringLiteral("SAO PAULO"));
    EXPECT_EQ(w().EDIP->text(), expected.IP);
    EXPECT_TRUE(w().BitCadastrar->isEnabled());
    EXPECT_FALSE(w().Ednumserie->isEnabled());
    EXPECT_FALSE(w().entrada(1).desc->isEnabled());
}

TEST_F(RegistryTest, EditsAChosenDeviceKeepingItsNumber)
{
    DeviceRow original = device(4, QStringLiteral("GALPAO"));
    original.ent[0] = {QStringLiteral("PORTA"), false, true, true};
    store(original);
    store(device(1, QStringLiteral("ESCRITORIO")));
    open();

    choose(w().EDdispositivo, QStringLiteral("GALPAO"));
    EXPECT_EQ(lines(columns(shown(w()), false)), lines(columns(original, false)));
    EXPECT_TRUE(w().EDApelido->isReadOnly()) << "the nickname of a registered device is its key";
    typeOver(w().EdPorta, QStringLiteral("65535")); // the highest port there is
    typeOver(w().entrada(1).desc, QStringLiteral("portão"));
    clickOn(w().entrada(1).Som);
    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas});

    DeviceRow expected = original;
    expected.Porta = QStringLiteral("65535");
    expected.ent[0] = {QStringLiteral("PORTÃO"), false, false, true};
    EXPECT_EQ(lines(columns(*devices.findByLocal(QStringLiteral("GALPAO")))), lines(columns(expected)));
    EXPECT_EQ(devices.count(), 2);
}

// Upper case can lengthen a nickname (ß is SS): a nickname of the edit's 20
// characters, stored by another program or typed, is cut to 20 between two
// characters, never inside the emoji that ends it.
TEST_F(RegistryTest, ANicknameLongerInUpperCaseIsCutBetweenCharacters)
{
    const QString emoji = QString::fromUcs4(U"\U0001F600"); // a pair of surrogates
    const QString tail = QString(17, QLatin1Char('A')) + emoji;
    const QString cut = QStringLiteral("SS") + QString(17, QLatin1Char('A'));
    const QString stored = QStringLiteral("ß") + tail;
    ASSERT_EQ(stored.size(), 20);
    store(device(1, stored));
    open();
    ASSERT_EQ(w().EDApelido->maxLength(), 20);

    choose(w().EDdispositivo, stored);
    EXPECT_EQ(w().EDApelido->text(), cut) << "stored";

    clickOn(w().BitCadastrar);
    clickOn(w().EDApelido);
    QTest::keyClicks(w().EDApelido, QString(17, QLatin1Char('a')));
    QTest::sendKeyEvent(QTest::Click, w().EDApelido, Qt::Key_unknown, emoji, Qt::NoModifier);
    ASSERT_EQ(w().EDApelido->text(), tail);
    QTest::keyClick(w().EDApelido, Qt::Key_Home);
    typeText(w().EDApelido, QStringLiteral("ß"));
    EXPECT_EQ(w().EDApelido->text(), cut) << "typed";
}

// Every edit that shows upper case (the nickname, each channel's
// description) upper-cases what is typed where it is typed: a letter put
// between two others stays there, and the next one follows it.
TEST_F(RegistryTest, TypingInsideAnUpperCaseEditKeepsTheCursorWhereItWas)
{
    store(device(1, QStringLiteral("GALPAO")));
    open();
    choose(w().EDdispositivo, QStringLiteral("GALPAO"));
    for (QLineEdit *e : {w().entrada(1).desc, w().entrada(20).desc, w().saida(1).Desc, w().saida(20).Desc}) {
        SCOPED_TRACE(e->objectName().toStdString());
        e->setText(QStringLiteral("PORTAO"));
        e->setFocus();
        e->setCursorPosition(1);
        typeText(e, QStringLiteral("ab"));
        EXPECT_EQ(e->text(), QStringLiteral("PABORTAO"));
        EXPECT_EQ(e->cursorPosition(), 3);
    }
}

// Deleting asks first; Yes removes the device's event rows and its row and
// leaves the other device and its log alone; No deletes nothing. Either way
// the window then shows the first device in nickname order.
TEST_F(RegistryTest, DeletesTheChosenDeviceWithItsEventRows)
{
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        devices.remove(QStringLiteral("03"));
        devices.remove(QStringLiteral("07"));
        EventLog log(db);
        log.clear(3);
        log.clear(7);
        store(device(3, QStringLiteral("BETA")));
        store(device(7, QStringLiteral("ALFA")));
        for (int i = 0; i < 3; ++i) {
            log.GravaMov(3, QStringLiteral("Entrada"), QStringLiteral("BETA: E01 - ON"), QStringLiteral("10.0.0.3"),
                         5003, QStringLiteral("00333"), QStringLiteral("BETA"));
            log.GravaMov(7, QStringLiteral("Entrada"), QStringLiteral("ALFA: E01 - ON"), QStringLiteral("10.0.0.7"),
                         5007, QStringLiteral("00777"), QStringLiteral("ALFA"));
        }
        open();
        clickOn(w().Bitexcluir);
        EXPECT_TRUE(script.messages().isEmpty()) << "nothing chosen: \"Excluir\" does nothing";

        choose(w().EDdispositivo, QStringLiteral("BETA"));
        script.queueConfirm(yes);
        clickOn(w().Bitexcluir);
        EXPECT_EQ(script.texts(Kind::Confirm), QStringList{kConfirmaExclusao});
        EXPECT_EQ(devices.findByLocal(QStringLiteral("BETA")).has_value(), !yes);
        EXPECT_EQ(log.count(3), yes ? 0 : 3);
        EXPECT_EQ(log.count(7), 3);
        EXPECT_EQ(w().removedDevices(), yes ? QStringList{QStringLiteral("03")} : QStringList{});
        EXPECT_EQ(w().EDdispositivo->currentText(), QStringLiteral("ALFA"));
        EXPECT_EQ(w().EDApelido->text(), QStringLiteral("ALFA"));
        EXPECT_FALSE(w().EdPorta->isEnabled());
        script.clearMessages();
        window.reset();
    }
}

// With the event writer, the deletion is queued after the device's rows:
// none of them lands in the table after the device is gone. The window takes
// no input until the deletion is done, then shows the next device; while the
// writer cannot store, the deletion is refused with the cause.
TEST_F(RegistryTest, DeletionsGoThroughTheEventWriterInQueueOrder)
{
    using namespace std::chrono_literals;
    store(device(3, QStringLiteral("BETA")));
    store(device(7, QStringLiteral("ALFA")));
    EventLog log(db);
    EventWriterSettings writing;
    writing.busyTimeoutMs = 200;
    writing.firstPause = 10ms;
    writing.longestPause = 50ms;
    log.startBackgroundWriter(writing);
    const auto event = [&](int k) {
        log.GravaMov(k, QStringLiteral("Entrada"), QStringLiteral("E01 - ON"), QStringLiteral("10.0.0.3"), 5003,
                     QStringLiteral("00333"), QStringLiteral("X"));
    };
    open();
    w().setEventLog(&log);

    // Another program writing (the window can still read): refused with
    // the cause, nothing deleted.
    Database locker;
    locker.open(folder.databasePath());
    ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN IMMEDIATE")));
    event(3);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.failedAttempts() > 0; }, zelto::test::timeout::Background));
    choose(w().EDdispositivo, QStringLiteral("BETA"));
    script.queueConfirm(true);
    clickOn(w().Bitexcluir);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return !errors().isEmpty(); }, zelto::test::timeout::Background));
    EXPECT_EQ(errors(),
              QStringList{QStringLiteral("Não foi possível excluir o dispositivo.\n") + StorageError::busyText()});
    EXPECT_TRUE(w().isEnabled());
    ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(log.flush(60s));
    EXPECT_TRUE(devices.findByLocal(QStringLiteral("BETA")).has_value());
    EXPECT_EQ(log.count(3), 1);
    EXPECT_TRUE(w().removedDevices().isEmpty()) << "a refused deletion deleted nothing";

    // Rows of the device queued before the deletion go with it. (The
    // writer's attempts from now on outlast any read of the window's, which
    // a loaded machine may hold off the processor with its read open: only
    // another program's lock refuses a deletion.)
    log.stopBackgroundWriter();
    writing.busyTimeoutMs = 30000;
    log.startBackgroundWriter(writing);
    script.clearMessages();
    for (int i = 0; i < 50; ++i)
        event(3);
    event(7);
    choose(w().EDdispositivo, QStringLiteral("BETA"));
    script.queueConfirm(true);
    clickOn(w().Bitexcluir);
    EXPECT_FALSE(w().isEnabled()) << "the window takes no input until the deletion is done";
    ASSERT_TRUE(zelto::test::waitUntil([&] { return w().isEnabled(); }, zelto::test::timeout::Background));
    EXPECT_TRUE(errors().isEmpty());
    ASSERT_TRUE(log.flush(60s));
    EXPECT_FALSE(devices.findByLocal(QStringLiteral("BETA")).has_value());
    EXPECT_EQ(log.count(3), 0);
    EXPECT_EQ(log.count(7), 1);
    EXPECT_EQ(w().EDdispositivo->currentText(), QStringLiteral("ALFA"));
    EXPECT_EQ(w().removedDevices(), QStringList{QStringLiteral("03")});
    window.reset();
}

// A close asked for while a deletion waits for the writer (the title bar's
// close box; the window takes no other input then) is not lost, nor does it
// close the window before the answer: the dashboard built next must not find
// the device still registered. The window closes by itself once the writer
// answers, whether the device was deleted or the deletion refused.
TEST_F(RegistryTest, ACloseWhileADeletionWaitsIsDoneWhenTheWriterAnswers)
{
    using namespace std::chrono_literals;
    struct Case {
        const char *name;
        bool releaseLock; // the other program lets go before the writer gives up
        QStringList errors;
        bool deleted;
    };
    const Case cases[] = {
        {"deleted", true, {}, true},
        {"refused",
         false,
         {QStringLiteral("Não foi possível excluir o dispositivo.\n") + StorageError::busyText()},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        devices.remove(QStringLiteral("03"));
        devices.remove(QStringLiteral("07"));
        store(device(3, QStringLiteral("BETA")));
        store(device(7, QStringLiteral("ALFA")));
        EventLog log(db);
        EventWriterSettings writing;
        writing.busyTimeoutMs = 1500;
        writing.firstPause = 10ms;
        writing.longestPause = 50ms;
        log.startBackgroundWriter(writing);
        open();
        w().setEventLog(&log);
        choose(w().EDdispositivo, QStringLiteral("BETA"));
        script.clearMessages();

        Database locker; // another program writing
        locker.open(folder.databasePath());
        ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN IMMEDIATE")));
        script.queueConfirm(true);
        clickOn(w().Bitexcluir);
        ASSERT_FALSE(w().isEnabled()) << "the deletion waits for the writer";
        w().close();
        EXPECT_TRUE(w().isVisible()) << "not closed before the writer answers";
        if (c.releaseLock) {
            ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK")));
        }
        ASSERT_TRUE(zelto::test::waitUntil([&] { return !w().isVisible(); }, zelto::test::timeout::Background))
            << "closed once answered";
        EXPECT_EQ(errors(), c.errors);
        EXPECT_EQ(script.texts(Kind::Confirm), QStringList{kConfirmaExclusao}) << "no question on closing";
        if (!c.releaseLock) {
            ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK")));
        }
        EXPECT_EQ(devices.findByLocal(QStringLiteral("BETA")).has_value(), !c.deleted);
        EXPECT_TRUE(devices.findByLocal(QStringLiteral("ALFA")).has_value());
        window.reset();
        log.stopBackgroundWriter();
    }
}

TEST_F(RegistryTest, DeletingTheLastDeviceEmptiesTheWindow)
{
    store(device(1, QStringLiteral("UNICO")));
    open();
    choose(w().EDdispositivo, QStringLiteral("UNICO"));
    script.queueConfirm(true);
    clickOn(w().Bitexcluir);
    EXPECT_EQ(devices.count(), 0);
    EXPECT_EQ(w().EDdispositivo->count(), 0);
    EXPECT_TRUE(w().EDApelido->text().isEmpty());
    EXPECT_FALSE(w().EDModelo->isEnabled());
    EXPECT_EQ(focused(), w().BitCadastrar);

    clickOn(w().Bitexcluir);
    EXPECT_EQ(infos(), QStringList{QStringLiteral("Não existe dispositivo para ser excluido!")});
}

// ---- numbering and the limit of twenty ------------------------------------------

TEST_F(RegistryTest, NewDevicesTakeTheSmallestFreeNumberUpToTwenty)
{
    for (const int n : {1, 2, 5})
        store(device(n, QStringLiteral("D%1").arg(two(n))));
    open();
    fillHead(w(), QStringLiteral("NOVO A"), QStringLiteral("ZELTO11"), QStringLiteral("10"));
    clickOn(w().BitSalvar);
    EXPECT_EQ(devices.findByLocal(QStringLiteral("NOVO A"))->Numero, QStringLiteral("03"));

    choose(w().EDdispositivo, QStringLiteral("D02"));
    script.queueConfirm(true);
    clickOn(w().Bitexcluir);
    fillHead(w(), QStringLiteral("NOVO B"), QStringLiteral("ZELTO11"), QStringLiteral("11"));
    clickOn(w().BitSalvar);
    EXPECT_EQ(devices.findByLocal(QStringLiteral("NOVO B"))->Numero, QStringLiteral("02")) << "the gap is reused";

    // Fill the registry to twenty: the last one gets "20", never "21".
    window.reset();
    for (int n = 4; n <= 19; ++n) {
        if (n != 5)
            store(device(n, QStringLiteral("D%1").arg(two(n))));
    }
    ASSERT_EQ(devices.count(), 19);
    open();
    script.clearMessages();
    fillHead(w(), QStringLiteral("VIGESIMO"), QStringLiteral("ZELTO22"), QStringLiteral("20"));
    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas});
    EXPECT_EQ(devices.findByLocal(QStringLiteral("VIGESIMO"))->Numero, QStringLiteral("20"));

    script.clearMessages();
    clickOn(w().BitCadastrar);
    EXPECT_EQ(infos(), QStringList{kMaximo});
    EXPECT_TRUE(w().BitCadastrar->isEnabled()) << "the window stays in the state it had";
    EXPECT_EQ(w().EDApelido->text(), QStringLiteral("VIGESIMO"));
}

// Another program's rows: two nicknames that agree in their first 20
// characters show alike, and the device chosen saves back unchanged, both
// stored nicknames kept whole; its numbers "100" … leave "10" free for the
// next new device.
TEST_F(RegistryTest, AnotherProgramsRowsSaveBackAndLeaveTheirNumbersFree)
{
    for (int n = 1; n <= 9; ++n)
        store(device(n, QStringLiteral("D%1").arg(two(n))));
    {
        QSqlQuery q(db.connection());
        ASSERT_TRUE(q.exec("UPDATE Vek_Equi SET Local = 'PORTARIA PRINCIPAL NORTE' WHERE Numero = '01'"));
        ASSERT_TRUE(q.exec("UPDATE Vek_Equi SET Local = 'PORTARIA PRINCIPAL NOROESTE' WHERE Numero = '02'"));
        ASSERT_TRUE(q.exec("INSERT INTO Vek_Equi (Numero, Local) VALUES ('100', 'CEM')"));
    }
    const auto storedNicknames = [this] {
        QSqlQuery q(db.connection());
        EXPECT_TRUE(q.exec("SELECT group_concat(Local, '|') FROM (SELECT Local FROM Vek_Equi WHERE Numero IN "
                           "('01', '02') ORDER BY Numero)"));
        return q.next() ? q.value(0).toString() : QString();
    };
    open();
    choose(w().EDdispositivo, QStringLiteral("PORTARIA PRINCIPAL N"));
    clickOn(w().BitSalvar);
    EXPECT_EQ(infos(), QStringList{kSalvas});
    EXPECT_TRUE(errors().isEmpty()) << errors().join(u'\n').toStdString();
    EXPECT_EQ(storedNicknames(), QStringLiteral("PORTARIA PRINCIPAL NORTE|PORTARIA PRINCIPAL NOROESTE"));

    script.clearMessages();
    fillHead(w(), QStringLiteral("NOVO"), QStringLiteral("ZELTO11"), QStringLiteral("12"));
    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas});
    EXPECT_EQ(devices.findByLocal(QStringLiteral("NOVO"))->Numero, QStringLiteral("10"));
    EXPECT_EQ(devices.findByLocal(QStringLiteral("CEM"))->Numero, QStringLiteral("100"));
}

// ---- messages when a field is left --------------------------------------------------

struct LeaveCase {
    const char *name;
    bool newDevice; // otherwise the device "ALFA" (position "01") is chosen
    std::function<QWidget *(TFCadastro3 &)> field;
    QString typed;     // typed into an edit, or the list entry to choose
    QString message;   // information or error text; empty: none
    QString textAfter; // the field's text once the message is gone
    bool focusBack;
};

void PrintTo(const LeaveCase &c, std::ostream *os)
{
    *os << c.name;
}

class LeaveField : public RegistryTest, public ::testing::WithParamInterface<LeaveCase>
{
};

TEST_P(LeaveField, ChecksAndHandsTheFocusBack)
{
    const LeaveCase &c = GetParam();
    DeviceRow alfa = device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("01"));
    store(alfa);
    store(device(2, QStringLiteral("SAO PAULO"), QStringLiteral("ZELTO44"), QStringLiteral("02")));
    open();
    if (c.newDevice)
        clickOn(w().BitCadastrar);
    else
        choose(w().EDdispositivo, QStringLiteral("ALFA"));

    QWidget *field = c.field(w());
    if (auto *box = qobject_cast<QComboBox *>(field))
        choose(box, c.typed);
    else
        typeOver(static_cast<QLineEdit *>(field), c.typed);
    pressTab();
    processDeferred();

    const QStringList shown = infos() + errors();
    EXPECT_EQ(shown, c.message.isEmpty() ? QStringList{} : QStringList{c.message});
    const QString text = qobject_cast<QComboBox *>(field) ? static_cast<QComboBox *>(field)->currentText()
                                                          : static_cast<QLineEdit *>(field)->text();
    EXPECT_EQ(text, c.textAfter);
    EXPECT_EQ(focused() == field, c.focusBack)
        << "focus on " << (focused() ? focused()->objectName().toStdString() : "none");
    EXPECT_EQ(devices.count(), 2) << "leaving a field never saves";
}

QWidget *apelido(TFCadastro3 &w)
{
    return w.EDApelido;
}
QWidget *numserie(TFCadastro3 &w)
{
    return w.Ednumserie;
}
QWidget *ordem(TFCadastro3 &w)
{
    return w.Edordem;
}

INSTANTIATE_TEST_SUITE_P(
    Registry, LeaveField,
    ::testing::Values(LeaveCase{"NicknameNormalised", true, apelido, "  rua   são joão  ", {}, "RUA SAO JOAO", false},
                      LeaveCase{"NicknameTaken", true, apelido, "São Paulo", kJaCadastrado, "SAO PAULO", true},
                      LeaveCase{"NicknameOnlySpaces", true, apelido, "   ", {}, "", false},
                      LeaveCase{"IdPadded", true, numserie, "7", {}, "00007", false},
                      LeaveCase{"IdAfterBlank", false, numserie, " 42", {}, "00042", false},
                      // An ID of blanks is no ID: emptied, no message about a number.
                      LeaveCase{"IdOnlyBlanks", true, numserie, "   ", {}, "", false},
                      LeaveCase{"IdOnlyBlanksOfAChosenDevice", false, numserie, "  ", {}, "", false},
                      LeaveCase{"IdNotANumber", true, numserie, "12a", "'12a' não é um número inteiro válido.", "12a",
                                false},
                      LeaveCase{"NewDeviceFreePosition", true, ordem, "09", {}, "09", false},
                      LeaveCase{"OtherDevicesPosition", false, ordem, "02", kPosicao, "", true},
                      LeaveCase{"OwnPosition", false, ordem, "01", {}, "01", false}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// ---- refused saves (required fields, ID, port, model, nickname, times) ---------------------------------------------

const QString kIdInvalido = QStringLiteral("O ID deve ter de 1 a 5 algarismos!");
const QString kPortaInvalida = QStringLiteral("A porta deve ser um número de 1 a 65535!");

struct SaveCase {
    const char *name;
    std::function<void(TFCadastro3 &)> spoil; // what the operator does to a complete new device
    QString message;                          // the last information shown on "Salvar"
};

void PrintTo(const SaveCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedSave : public RegistryTest, public ::testing::WithParamInterface<SaveCase>
{
};

TEST_P(RefusedSave, ShowsWhyAndStoresNothing)
{
    store(device(1, QStringLiteral("ALFA")));
    open();
    fillHead(w(), QStringLiteral("NOVO"), QStringLiteral("ZELTO44"), QStringLiteral("05"));
    GetParam().spoil(w());
    script.clearMessages();
    clickOn(w().BitSalvar);
    processDeferred();
    ASSERT_FALSE(infos().isEmpty());
    EXPECT_EQ(infos().last(), GetParam().message);
    EXPECT_FALSE(infos().contains(kSalvas));
    EXPECT_EQ(devices.count(), 1);
    EXPECT_EQ(lines(columns(*devices.findByLocal(QStringLiteral("ALFA")))),
              lines(columns(device(1, QStringLiteral("ALFA")))));
    EXPECT_FALSE(w().BitCadastrar->isEnabled()) << "still entering the new device";
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RefusedSave,
    ::testing::Values(
        SaveCase{"NoNickname", [](TFCadastro3 &w) { typeOver(w.EDApelido, {}); }, kInforme},
        SaveCase{"NoPosition", [](TFCadastro3 &w) { w.Edordem->setCurrentIndex(-1); }, kInforme},
        SaveCase{"NoIp", [](TFCadastro3 &w) { typeOver(w.EDIP, {}); }, kInforme},
        SaveCase{"NoPort", [](TFCadastro3 &w) { typeOver(w.EdPorta, {}); }, kInforme},
        SaveCase{"NoId", [](TFCadastro3 &w) { typeOver(w.Ednumserie, {}); }, kInforme},
        // A field of blanks is as empty as an empty one.
        SaveCase{"BlankNickname", [](TFCadastro3 &w) { typeOver(w.EDApelido, "   "); }, kInforme},
        SaveCase{"BlankIp", [](TFCadastro3 &w) { typeOver(w.EDIP, "   "); }, kInforme},
        SaveCase{"BlankPort", [](TFCadastro3 &w) { typeOver(w.EdPorta, "   "); }, kInforme},
        SaveCase{"BlankId", [](TFCadastro3 &w) { typeOver(w.Ednumserie, "   "); }, kInforme},
        SaveCase{"IdNotDigits", [](TFCadastro3 &w) { typeOver(w.Ednumserie, "12a"); }, kIdInvalido},
        SaveCase{"PortTooHigh", [](TFCadastro3 &w) { typeOver(w.EdPorta, "70000"); }, kPortaInvalida},
        SaveCase{"PortOneAboveTheHighest", [](TFCadastro3 &w) { typeOver(w.EdPorta, "65536"); }, kPortaInvalida},
        SaveCase{"PortZero", [](TFCadastro3 &w) { typeOver(w.EdPorta, "0"); }, kPortaInvalida},
        SaveCase{"PortNotANumber", [](TFCadastro3 &w) { typeOver(w.EdPorta, "50a0"); }, kPortaInvalida},
        SaveCase{"NicknameTaken", [](TFCadastro3 &w) { typeOver(w.EDApelido, "alfa"); }, kJaCadastrado},
        SaveCase{"TimeNotANumber",
                 [](TFCadastro3 &w) {
                     showTab(w, 1);
                     typeOver(w.saida(3).tempo, "-");
                 },
                 QStringLiteral("Tempo inválido na saída S03! Informe os segundos com vírgula, de 0,0 a 9,9.")}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// ---- loading devices one after another ---------------------------------------------

TEST_F(RegistryTest, LoadingDevicesNeverMixesTheirSettings)
{
    DeviceRow a = device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("01"));
    a.Conectar_aut = true;
    a.ent[4] = {QStringLiteral("A5"), true, true, false};
    a.sai[0] = {QStringLiteral("SA1"), false, 3.0};
    a.sai[4] = {QStringLiteral("SA5"), true, 2.5};
    a.sai[19] = {QStringLiteral("SA20"), false, 7.0};
    DeviceRow b = device(2, QStringLiteral("BRAVO"), QStringLiteral("ZELTO22"));
    b.Ordem.clear();
    b.ent[0] = {QStringLiteral("B1"), false, false, true};
    b.sai[0] = {QStringLiteral("SB1"), true, 0.5};
    DeviceRow c = device(3, QStringLiteral("CHARLIE"), QStringLiteral("XPTO"), QStringLiteral("07"));
    for (const DeviceRow &row : {a, b, c})
        store(row);
    DeviceRow cShown = c;
    cShown.Modelo.clear(); // an unknown model shows none

    open();
    clickOn(w().BitCadastrar); // choosing a device leaves the new-device mode
    choose(w().EDdispositivo, QStringLiteral("ALFA"));
    EXPECT_TRUE(w().BitCadastrar->isEnabled());
    EXPECT_TRUE(w().EDApelido->isReadOnly());
    EXPECT_EQ(lines(columns(shown(w()), false)), lines(columns(a, false)));

    // The operator empties ALFA's first time and, without saving, loads
    // BRAVO, whose first output is pulsed: BRAVO's own time shows.
    showTab(w(), 1);
    typeOver(w().saida(1).tempo, {});
    choose(w().EDdispositivo, QStringLiteral("BRAVO"));
    EXPECT_EQ(errors(),
              QStringList{QStringLiteral("Tempo inválido na saída S01! Informe os segundos com vírgula, de 0,0 "
                                         "a 9,9.")})
        << "only leaving the empty time";
    EXPECT_EQ(lines(columns(shown(w()), false)), lines(columns(b, false)));
    EXPECT_EQ(w().EdNumEnt(), QStringLiteral("2"));
    EXPECT_TRUE(w().saida(2).Desc->isEnabled());
    EXPECT_FALSE(w().saida(3).Desc->isEnabled());

    for (const auto &[nickname, row] : {std::pair{"CHARLIE", cShown}, std::pair{"ALFA", a}, std::pair{"BRAVO", b}}) {
        SCOPED_TRACE(nickname);
        choose(w().EDdispositivo, QString::fromLatin1(nickname));
        EXPECT_EQ(lines(columns(shown(w()), false)), lines(columns(row, false)));
    }
    EXPECT_EQ(errors().size(), 1);
}

// ---- model and channel editors ----------------------------------------------------------

TEST_F(RegistryTest, ModelOpensAndClearsChannelRows)
{
    open();
    clickOn(w().BitCadastrar);
    EXPECT_FALSE(w().entrada(1).desc->isEnabled()) << "no row before a model is chosen";
    choose(w().EDModelo, QStringLiteral("ZELTO44"));
    for (const int n : {1, 2, 3, 20}) {
        typeOver(w().entrada(n).desc, QStringLiteral("entrada número %1 com um texto bem comprido").arg(n));
        clickOn(w().entrada(n).NF);
    }
    EXPECT_EQ(w().entrada(3).desc->text(), QStringLiteral("ENTRADA NÚMERO 3 COM UM TEXTO BEM ")) << "34 characters";
    EXPECT_EQ(w().entrada(3).desc->cursorPosition(), 34);
    showTab(w(), 1);
    for (const int n : {2, 3}) {
        clickOn(w().saida(n).pulso);
        typeOver(w().saida(n).tempo, QStringLiteral("25"));
    }

    choose(w().EDModelo, QStringLiteral("ZELTO22"));
    EXPECT_EQ(w().EdNumEnt(), QStringLiteral("2"));
    EXPECT_EQ(w().EdNumSai(), QStringLiteral("2"));
    EXPECT_TRUE(w().entrada(2).NF->isChecked() && w().entrada(2).desc->isEnabled()) << "kept";
    EXPECT_EQ(w().saida(2).tempo->text(), QStringLiteral("2,5"));
    for (const int n : {3, 20}) {
        EXPECT_TRUE(w().entrada(n).desc->text().isEmpty());
        EXPECT_FALSE(w().entrada(n).NF->isChecked());
        EXPECT_FALSE(w().entrada(n).NF->isEnabled());
        EXPECT_FALSE(w().saida(n).pulso->isChecked());
        EXPECT_EQ(w().saida(n).tempo->text(), QStringLiteral("0,1"));
        EXPECT_FALSE(w().saida(n).tempo->isEnabled());
    }

    choose(w().EDModelo, QStringLiteral("ZELTO44"));
    EXPECT_EQ(w().EdNumEnt(), QStringLiteral("20"));
    EXPECT_TRUE(w().entrada(20).desc->isEnabled());
    EXPECT_TRUE(w().entrada(20).desc->text().isEmpty()) << "what was cleared does not come back";

    choose(w().EDModelo, QStringLiteral("ZELTO11"));
    EXPECT_EQ(w().EdNumSai(), QStringLiteral("1"));
    EXPECT_FALSE(w().saida(2).Desc->isEnabled());
    EXPECT_TRUE(w().entrada(2).desc->text().isEmpty());
}

// ---- pulse times with a comma, whatever the locale --------------------------------------

class PulseTime : public RegistryTest, public ::testing::WithParamInterface<QLocale::Language>
{
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        QLocale::setDefault(QLocale(GetParam()));
    }
    void TearDown() override
    {
        QLocale::setDefault(QLocale::system());
        RegistryTest::TearDown();
    }
};

TEST_P(PulseTime, IsTypedShownAndStoredWithAComma)
{
    DeviceRow stored = device(1, QStringLiteral("ALFA"));
    stored.sai[0].tempo = 2.25;
    stored.sai[1].tempo = 1.5;
    stored.sai[2].tempo = 9.9;
    stored.sai[3].tempo = 0;
    store(stored);
    open();
    choose(w().EDdispositivo, QStringLiteral("ALFA"));
    showTab(w(), 1);
    QStringList times;
    for (int n = 1; n <= 4; ++n)
        times << w().saida(n).tempo->text();
    EXPECT_EQ(times, (QStringList{"2,2", "1,5", "9,9", "0,0"})) << "the second decimal is cut";

    // One time editor, step by step, as the operator types.
    QLineEdit *t = w().saida(5).tempo;
    QCheckBox *pulso = w().saida(5).pulso;
    typeOver(t, {});
    struct Step {
        std::function<void()> act;
        QString text;
    };
    const Step steps[] = {
        {[&] { QTest::keyClicks(t, "1"); }, "1,"},
        {[&] { QTest::keyClicks(t, "5"); }, "1,5"},
        {[&] {
             QTest::keyClick(t, Qt::Key_End);
             QTest::keyClick(t, Qt::Key_Backspace);
         },
         "1,"},
        {[&] { QTest::keyClick(t, Qt::Key_Backspace); }, "1,"},
        {[&] {
             QTest::keyClick(t, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(t, Qt::Key_Delete);
             QTest::keyClicks(t, "00");
         },
         "0,0"},
        {[&] { pressTab(); }, "0,0"},
        {[&] { clickOn(pulso); }, "0,1"},
        {[&] {
             QTest::keyClick(t, Qt::Key_End);
             QTest::keyClicks(t, "7");
         },
         "0,1"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].act();
        EXPECT_EQ(t->text(), steps[i].text) << "step " << i;
    }
    typeOver(w().saida(6).tempo, QStringLiteral("5"));
    pressTab();
    EXPECT_EQ(w().saida(6).tempo->text(), QStringLiteral("5,0"));
    typeOver(w().saida(7).tempo, QStringLiteral("05"));
    clickOn(w().saida(7).pulso);
    EXPECT_EQ(w().saida(7).tempo->text(), QStringLiteral("0,5"));
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();

    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas});
    const DeviceRow saved = *devices.findByLocal(QStringLiteral("ALFA"));
    EXPECT_DOUBLE_EQ(saved.sai[1].tempo, 1.5);
    EXPECT_DOUBLE_EQ(saved.sai[4].tempo, 0.1);
    EXPECT_DOUBLE_EQ(saved.sai[5].tempo, 5.0);
    EXPECT_DOUBLE_EQ(saved.sai[6].tempo, 0.5);
    EXPECT_TRUE(saved.sai[4].pulso && saved.sai[6].pulso);
}

// Keys typed one by one into an empty time editor: the text after each key,
// the text once the editor is left and the seconds stored. A comma typed
// where the editor already shows its comma is taken as that comma.
TEST_P(PulseTime, TakesTheKeysAsTyped)
{
    struct Case {
        const char *keys;
        bool pulso;
        QStringList afterEachKey;
        QString left;
        double stored;
    };
    const Case cases[] = {
        {"0,5", false, {"0,", "0,", "0,5"}, "0,5", 0.5},
        {"1,5", false, {"1,", "1,", "1,5"}, "1,5", 1.5},
        {"9,9", true, {"9,", "9,", "9,9"}, "9,9", 9.9},
        {"05", false, {"0,", "0,5"}, "0,5", 0.5},
        {"15", true, {"1,", "1,5"}, "1,5", 1.5},
        {"125", false, {"1,", "1,2", "1,2"}, "1,2", 1.2}, // a fourth character is refused
        {"7", false, {"7,"}, "7,0", 7.0},
        {"0,0", false, {"0,", "0,", "0,0"}, "0,0", 0.0},
        {"0,0", true, {"0,", "0,", "0,0"}, "0,1", 0.1}, // a pulse lasts at least 0,1 s
        {"00", true, {"0,", "0,0"}, "0,1", 0.1},
        // A point, as a keypad's decimal key types it, is the comma.
        {"0.7", false, {"0,", "0,", "0,7"}, "0,7", 0.7},
        {"9.9", true, {"9,", "9,", "9,9"}, "9,9", 9.9},
        {".5", false, {",", ",5"}, "0,5", 0.5},
        {"5.", false, {"5,", "5,"}, "5,0", 5.0},
    };
    store(device(1, QStringLiteral("ALFA")));
    open();
    choose(w().EDdispositivo, QStringLiteral("ALFA"));
    showTab(w(), 1);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.keys) + (c.pulso ? " (pulse)" : ""));
        QLineEdit *t = w().saida(i + 1).tempo;
        setChecked(w().saida(i + 1).pulso, c.pulso);
        typeOver(t, {});
        QStringList texts;
        for (const char key : std::string(c.keys)) {
            QTest::keyClicks(t, QString(QLatin1Char(key)));
            texts << t->text();
        }
        EXPECT_EQ(texts, c.afterEachKey);
        pressTab();
        EXPECT_EQ(t->text(), c.left);
    }
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();

    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas});
    const DeviceRow saved = *devices.findByLocal(QStringLiteral("ALFA"));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        EXPECT_DOUBLE_EQ(saved.sai[i].tempo, cases[i].stored) << cases[i].keys;
        EXPECT_EQ(saved.sai[i].pulso, cases[i].pulso) << cases[i].keys;
    }
}

// What cannot be a time is refused at once, naming the field and its output
// and the form a time takes, whichever rule finds it: the typing rule, the
// exit rule or the pulse rule. The text stays for the operator to mend.
TEST_P(PulseTime, WhatIsNoTimeIsRefusedNamingTheOutput)
{
    struct Case {
        const char *name;
        int n;
        std::function<void(OutputRow &)> act;
        QString textAfter;
    };
    const Case cases[] = {
        {"a letter typed", 3, [](OutputRow &r) { typeOver(r.tempo, "a"); }, "a"},
        {"a sign typed", 11, [](OutputRow &r) { typeOver(r.tempo, "-"); }, "-"},
        {"left empty", 12,
         [](OutputRow &r) {
             clickOn(r.tempo);
             pressTab();
         },
         ""},
        // The space bar checks the box without the time editor being left.
        {"pulse checked on an empty time", 20, [](OutputRow &r) { QTest::keyClick(r.pulso, Qt::Key_Space); }, ""},
    };
    store(device(1, QStringLiteral("ALFA")));
    open();
    choose(w().EDdispositivo, QStringLiteral("ALFA"));
    showTab(w(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OutputRow &r = w().saida(c.n);
        setChecked(r.pulso, false);
        typeOver(r.tempo, {});
        clickOn(r.Desc);
        script.clearMessages();
        c.act(r);
        EXPECT_EQ(errors(), QStringList{QStringLiteral("Tempo inválido na saída S%1! Informe os segundos com vírgula, "
                                                       "de 0,0 a 9,9.")
                                            .arg(c.n, 2, 10, QLatin1Char('0'))});
        EXPECT_EQ(r.tempo->text(), c.textAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, PulseTime,
                         ::testing::Values(QLocale::C, QLocale::English, QLocale::Portuguese, QLocale::German),
                         [](const auto &testCase) {
                             return QLocale::languageToCode(testCase.param).toStdString() + "_locale";
                         });

// ---- the database refusing a save or a deletion ------------------------------------------

// Each cause as it really arises: a connection that may not write (a
// read-only file or folder), another program holding the write lock, and a
// disk that fails the write (a file-size limit makes SQLite's journal write
// fail). The operator reads a sentence in Portuguese; the driver's text goes
// to the log only. Nothing is half done, and once the cause is gone the same
// button succeeds.
TEST_F(RegistryTest, ADatabaseFailureIsExplainedAndChangesNothing)
{
    const QString path = folder.databasePath();
    const DatabaseOptions shortWait{200, false};
    db.open(path, shortWait);
    Database locker; // another program's connection
    locker.open(path);
    std::optional<zelto::test::FileSizeLimit> failingDisk;

    struct Cause {
        const char *name;
        std::function<void()> arm, release;
        QString sentence; // shown to the operator
        QString logged;   // part of the driver's text
    };
    const Cause causes[] = {
        {"read-only",
         [&] {
             db.open(path, {200, true});
         },
         [&] { db.open(path, shortWait); },
         QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente leitura. "
                        "Verifique as permissões."),
         "readonly"},
        {"locked by another program", [&] { ASSERT_TRUE(QSqlQuery(locker.connection()).exec("BEGIN IMMEDIATE")); },
         [&] { ASSERT_TRUE(QSqlQuery(locker.connection()).exec("ROLLBACK")); },
         QStringLiteral("O banco de dados está ocupado por outro programa; tente novamente."), "locked"},
        {"disk I/O error", [&] { failingDisk.emplace(0); }, [&] { failingDisk.reset(); },
         QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente."),
         "disk I/O error"},
    };
    struct Action {
        const char *name;
        std::function<void()> prepare; // in the open window, before the cause arises
        std::function<void()> press;
        QString failed; // what the window says before the cause
        std::function<void()> unchanged, done;
    };
    EventLog log(db);
    const Action actions[] = {
        {"Salvar a new device",
         [&] { fillHead(w(), QStringLiteral("NOVO"), QStringLiteral("ZELTO22"), QStringLiteral("05")); },
         [&] { clickOn(w().BitSalvar); }, QStringLiteral("Não foi possível salvar as informações."),
         [&] {
             EXPECT_EQ(devices.count(), 1);
             EXPECT_FALSE(w().BitCadastrar->isEnabled()) << "still entering the new device";
             EXPECT_EQ(w().EDApelido->text(), QStringLiteral("NOVO"));
         },
         [&] {
             EXPECT_EQ(infos().last(), kSalvas);
             EXPECT_TRUE(devices.findByLocal(QStringLiteral("NOVO")));
         }},
        {"Excluir with its event rows",
         [&] {
             for (int i = 0; i < 3; ++i)
                 log.GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("ALFA: E01 - ON"),
                              QStringLiteral("10.0.0.1"), 5001, QStringLiteral("00111"), QStringLiteral("ALFA"));
             choose(w().EDdispositivo, QStringLiteral("ALFA"));
         },
         [&] {
             script.queueConfirm(true);
             clickOn(w().Bitexcluir);
         },
         QStringLiteral("Não foi possível excluir o dispositivo."),
         [&] {
             EXPECT_EQ(lines(columns(*devices.findByLocal(QStringLiteral("ALFA")))),
                       lines(columns(device(1, QStringLiteral("ALFA")))));
             EXPECT_EQ(log.count(1), 3);
         },
         [&] {
             EXPECT_EQ(devices.count(), 0);
             EXPECT_EQ(log.count(1), 0);
         }},
    };
    for (const Cause &cause : causes) {
        for (const Action &action : actions) {
            SCOPED_TRACE(std::string(action.name) + ", " + cause.name);
            devices.remove(QStringLiteral("01"));
            devices.remove(QStringLiteral("02"));
            store(device(1, QStringLiteral("ALFA")));
            open();
            action.prepare();
            script.clearMessages();
            {
                zelto::test::LogCapture warnings;
                cause.arm();
                action.press();
                cause.release();
                EXPECT_EQ(errors(), QStringList{action.failed + QLatin1Char('\n') + cause.sentence});
                EXPECT_GE(warnings.countWarnings(cause.logged), 1) << warnings.warnings().join('\n').toStdString();
            }
            EXPECT_FALSE(infos().contains(kSalvas));
            action.unchanged();

            script.clearMessages();
            action.press();
            EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
            action.done();
            window.reset();
        }
    }
}

// One fault, one wording: with the Dados folder gone, the file moved away or
// the file made immutable while the program runs, every message the window
// shows at each click ("Salvar", "Excluir", a read of the registry) and every
// notice of the event writer names the fault in the same words, however
// often the writer opens its connection anew meanwhile.
TEST_F(RegistryTest, OneFaultIsNamedInOneWordingWhereverItIsMet)
{
    using namespace std::chrono_literals;
    struct Fault {
        const char *name;
        QString words;                                                                   // in every message and notice
        std::function<bool(WorkFolder &, std::optional<zelto::test::Unwritable> &)> arm; // false: cannot here
        std::function<void(WorkFolder &, std::optional<zelto::test::Unwritable> &)> mend;
    };
    const QString cannotOpen = QStringLiteral("o arquivo do banco de dados não pode ser aberto");
    const Fault faults[] = {
        {"the Dados folder gone", cannotOpen,
         [](WorkFolder &f, auto &) { return QDir().rename(f.file("Dados"), f.file("Dados.fora")); },
         [](WorkFolder &f, auto &) { QDir().rename(f.file("Dados.fora"), f.file("Dados")); }},
        {"the file moved away", cannotOpen,
         [](WorkFolder &f, auto &) { return QDir().rename(f.databasePath(), f.databasePath() + ".fora"); },
         [](WorkFolder &f, auto &) { QDir().rename(f.databasePath() + ".fora", f.databasePath()); }},
        {"the file made immutable", QStringLiteral("o arquivo ou a pasta Dados é somente leitura"),
         [](WorkFolder &f, std::optional<zelto::test::Unwritable> &unwritable) {
             unwritable.emplace(f.databasePath());
             return unwritable->immutable();
         },
         [](WorkFolder &, std::optional<zelto::test::Unwritable> &unwritable) { unwritable.reset(); }},
    };
    int tried = 0;
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        WorkFolder f(WorkFolder::Options{true, false, false, true});
        Database d;
        d.open(f.databasePath(), DatabaseOptions{200, false});
        DeviceTable(d).save(device(1, QStringLiteral("ALFA")));
        DeviceTable(d).save(device(2, QStringLiteral("BETA")));
        EventLog log(d);
        QObject listener;
        QStringList notices;
        // The faults of the whole file the store's states tell, each change
        // once.
        log.setStoreListener(&listener, [&](const StoreState &state) {
            if (!state.fault.cause.isEmpty() && (notices.isEmpty() || notices.last() != state.fault.cause))
                notices << state.fault.cause;
        });
        EventWriterSettings writing;
        // A lock the window's statements hold as they meet the fault is
        // waited for, however slow the machine: it is not a cause of its own.
        writing.busyTimeoutMs = 60000;
        writing.firstPause = 10ms;
        writing.longestPause = 50ms;
        log.startBackgroundWriter(writing);
        window = std::make_unique<TFCadastro3>(d);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        w().setEventLog(&log);
        choose(w().EDdispositivo, QStringLiteral("ALFA"));
        script.clearMessages();

        std::optional<zelto::test::Unwritable> unwritable;
        if (!fault.arm(f, unwritable)) {
            fault.mend(f, unwritable);
            window.reset();
            log.stopBackgroundWriter(0ms);
            continue;
        }
        ++tried;
        // A device's row meets the fault; the writer opens its connection
        // anew after each failed attempt.
        log.GravaMov(2, QStringLiteral("Entrada"), QStringLiteral("BETA: E01 - ON"), QStringLiteral("10.0.0.2"), 5002,
                     QStringLiteral("00222"), QStringLiteral("BETA"));
        ASSERT_TRUE(zelto::test::waitUntil([&] { return log.failedAttempts() >= 3 && !notices.isEmpty(); },
                                           zelto::test::timeout::Background));

        QStringList saving, deleting;
        for (int click = 1; click <= 2; ++click) {
            SCOPED_TRACE(click);
            typeOver(w().EdPorta, QStringLiteral("600%1").arg(click));
            clickOn(w().BitSalvar);
            saving << errors();
            script.clearMessages();
            script.queueConfirm(true);
            clickOn(w().Bitexcluir);
            ASSERT_TRUE(zelto::test::waitUntil([&] { return w().isEnabled(); }, zelto::test::timeout::Background));
            deleting << errors();
            script.clearMessages();
            // Later attempts of the writer, opened anew, meet it again.
            const int attempts = log.failedAttempts();
            ASSERT_TRUE(zelto::test::waitUntil([&] { return log.failedAttempts() >= attempts + 2; },
                                               zelto::test::timeout::Background));
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(saving.isEmpty());
        EXPECT_FALSE(deleting.isEmpty());
        for (const QString &message : saving + deleting)
            EXPECT_TRUE(message.contains(fault.words, Qt::CaseInsensitive)) << message.toStdString();
        EXPECT_EQ(notices, QStringList{fault.words});

        fault.mend(f, unwritable);
        window.reset();
        EXPECT_TRUE(log.flush(60s));
        log.stopBackgroundWriter();
    }
    if (tried == 0)
        GTEST_SKIP() << "no fault could be made here";
}

// ---- Enter moves like Tab ---------------------------------------------------------------

TEST_F(RegistryTest, EnterMovesTheFocusLikeTab)
{
    open();
    clickOn(w().BitCadastrar);
    choose(w().EDModelo, QStringLiteral("ZELTO44"));
    struct Move {
        QWidget *from;
        Qt::KeyboardModifiers mods;
        QWidget *to;
    };
    const Move moves[] = {
        {w().EDApelido, {}, w().EDIP},
        {w().EDIP, Qt::ShiftModifier, w().EDApelido},
        {w().EdPorta, {}, w().EDModelo},
        {w().EDModelo, {}, w().Ednumserie},
        {w().EDModelo, Qt::ShiftModifier, w().EdPorta},
        {w().entrada(1).NF, {}, w().entrada(1).Som},
        {w().entrada(1).pu, {}, w().entrada(2).desc},
        {w().entrada(2).desc, Qt::ShiftModifier, w().entrada(1).pu},
    };
    for (const Move &m : moves) {
        m.from->setFocus(Qt::TabFocusReason);
        pressEnter(m.mods);
        EXPECT_EQ(focused(), m.to) << m.from->objectName().toStdString() << " -> "
                                   << (focused() ? focused()->objectName().toStdString() : "none");
    }
    EXPECT_TRUE(script.messages().isEmpty()) << "Enter in an editor never presses a button";

    // Enter in the position list leaves it and runs the position check.
    store(device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("04")));
    choose(w().Edordem, QStringLiteral("04"));
    pressEnter();
    processDeferred();
    EXPECT_EQ(infos(), QStringList{kPosicao});
    EXPECT_EQ(focused(), w().Edordem);

    // A focused button takes Enter as a press.
    script.clearMessages();
    w().BitSalvar->setFocus(Qt::TabFocusReason);
    pressEnter();
    EXPECT_EQ(infos(), QStringList{kInforme});
}

// Return held down in the fields walks through them, one field a repeat,
// though the program drops the repeats of the keys that answer a window:
// here Return answers nothing. The repeats come marked as such, or as the
// X server repeats a key (a release and a press at one time).
TEST_F(RegistryTest, ReturnHeldDownMovesTheFocusOnceForEachRepeat)
{
    answerOnePressPerKey(*qApp);
    open();
    clickOn(w().BitCadastrar);
    QWidget *const fields[] = {w().EDApelido, w().EDIP, w().EdPorta, w().EDModelo, w().Ednumserie};
    fields[0]->setFocus(Qt::TabFocusReason);
    quint64 time = 5000;
    for (std::size_t n = 1; n < std::size(fields); ++n) {
        const bool first = n == 1;
        const bool marked = n % 2 == 0;
        time += 33;
        if (!first && !marked) {
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
            release.setTimestamp(time);
            QApplication::sendEvent(focused(), &release);
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), !first && marked);
        press.setTimestamp(time);
        QApplication::sendEvent(focused(), &press);
        EXPECT_EQ(focused(), fields[n]) << "after press " << n;
    }
    EXPECT_TRUE(script.messages().isEmpty());
}

// Return held down on a focused button presses it once: the repeats that
// move the focus on through the fields never save again and again.
TEST_F(RegistryTest, ReturnHeldDownOnAButtonPressesItOnce)
{
    answerOnePressPerKey(*qApp);
    open();
    int presses = 0;
    QObject::connect(w().BitCadastrar, &QPushButton::clicked, [&presses] { ++presses; });
    w().BitCadastrar->setFocus(Qt::TabFocusReason);
    quint64 time = 5000;
    for (int n = 0; n < 4; ++n) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), n > 0);
        press.setTimestamp(time += 33);
        QApplication::sendEvent(w().BitCadastrar, &press);
    }
    EXPECT_EQ(presses, 1);
}

// ---- closing ---------------------------------------------------------------------------

struct CloseCase {
    const char *name;
    std::function<void(TFCadastro3 &)> before; // with ALFA (position "01") and BETA ("02") registered
    std::optional<bool> answer;                // the answer to the question; none: no question
    QString question;
    bool staysOpen;
    QString storedDesc; // ALFA's first input description afterwards
    int count;          // devices registered afterwards
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class Closing : public RegistryTest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(Closing, AsksAboutUnsavedDataAndCanStayOpen)
{
    const CloseCase &c = GetParam();
    DeviceRow alfa = device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("01"));
    alfa.ent[0].desc = QStringLiteral("PORTA");
    alfa.sai[0] = {QStringLiteral("SIRENE"), true, 0.5};
    store(alfa);
    store(device(2, QStringLiteral("BETA"), QStringLiteral("ZELTO44"), QStringLiteral("02")));
    open();
    c.before(w());
    processDeferred();
    script.clearMessages();
    if (c.answer)
        script.queueConfirm(*c.answer);

    // Esc and the title bar's close box take the same way.
    for (const bool esc : {true, false}) {
        if (!w().isVisible())
            break;
        SCOPED_TRACE(esc ? "Esc" : "close box");
        if (esc)
            QTest::keyClick(focused() ? focused() : static_cast<QWidget *>(&w()), Qt::Key_Escape);
        else
            w().close();
        EXPECT_EQ(script.texts(Kind::Confirm), c.question.isEmpty() ? QStringList{} : QStringList{c.question});
        EXPECT_EQ(w().isVisible(), c.staysOpen);
        if (c.staysOpen) {
            EXPECT_EQ(infos(), QStringList{kInforme});
            if (w().EDApelido->isEnabled()) {
                EXPECT_EQ(focused(), w().EDApelido);
            }
            script.clearMessages();
            script.queueConfirm(*c.answer);
        }
    }
    EXPECT_EQ(devices.findByLocal(QStringLiteral("ALFA"))->ent[0].desc, c.storedDesc);
    EXPECT_EQ(devices.count(), c.count);
}

void chooseAlfa(TFCadastro3 &w)
{
    choose(w.EDdispositivo, QStringLiteral("ALFA"));
}

void changeAlfa(TFCadastro3 &w)
{
    chooseAlfa(w);
    typeOver(w.entrada(1).desc, QStringLiteral("janela"));
}

INSTANTIATE_TEST_SUITE_P(
    Registry, Closing,
    ::testing::Values(
        CloseCase{"NothingShown", [](TFCadastro3 &) {}, {}, {}, false, "PORTA", 2},
        CloseCase{"DeviceUnchanged", chooseAlfa, {}, {}, false, "PORTA", 2},
        CloseCase{"ChangedAndDiscarded", changeAlfa, false, kAlterados, false, "PORTA", 2},
        CloseCase{"ChangedAndSaved", changeAlfa, true, kAlterados, false, "JANELA", 2},
        CloseCase{"PositionClearedByCheck",
                  [](TFCadastro3 &w) {
                      chooseAlfa(w);
                      choose(w.Edordem, QStringLiteral("02"));
                      pressTab();
                  },
                  true, kAlterados, true, "PORTA", 2},
        CloseCase{"NewDeviceUntouched", [](TFCadastro3 &w) { clickOn(w.BitCadastrar); }, {}, {}, false, "PORTA", 2},
        CloseCase{"NewDeviceNicknameOnlyDiscarded",
                  [](TFCadastro3 &w) {
                      clickOn(w.BitCadastrar);
                      QTest::keyClicks(w.EDApelido, "novo");
                  },
                  false, kInseridos, false, "PORTA", 2},
        CloseCase{"NewDeviceNicknameOnlySaved",
                  [](TFCadastro3 &w) {
                      clickOn(w.BitCadastrar);
                      QTest::keyClicks(w.EDApelido, "novo");
                  },
                  true, kInseridos, true, "PORTA", 2},
        CloseCase{"NewDeviceCompleteSaved",
                  [](TFCadastro3 &w) {
                      fillHead(w, QStringLiteral("NOVO"), QStringLiteral("ZELTO11"), QStringLiteral("09"));
                  },
                  true, kInseridos, false, "PORTA", 3}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A new device's "Posição" offers only the positions no device holds
// (another program's values that are no position take none); a device
// shown is offered every position again, its own chosen, and the next new
// device the positions free then. A position another program takes while
// it is offered is refused as the field is left.
TEST_F(RegistryTest, ANewDeviceIsOfferedOnlyThePositionsNoDeviceHolds)
{
    store(device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("01")));
    store(device(2, QStringLiteral("BETA"), QStringLiteral("ZELTO44"), QStringLiteral("07")));
    store(device(3, QStringLiteral("GAMA"), QStringLiteral("ZELTO44"), QStringLiteral("99")));
    open();
    const auto offered = [this] {
        QStringList items;
        for (int i = 0; i < w().Edordem->count(); ++i)
            items << w().Edordem->itemText(i);
        return items;
    };
    QStringList every;
    for (int n = 1; n <= 20; ++n)
        every << QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    QStringList free = every;
    free.removeAll(QStringLiteral("01"));
    free.removeAll(QStringLiteral("07"));

    clickOn(w().BitCadastrar);
    EXPECT_EQ(offered(), free);
    EXPECT_EQ(w().Edordem->currentIndex(), -1);

    chooseAlfa(w());
    EXPECT_EQ(offered(), every);
    EXPECT_EQ(w().Edordem->currentText(), QStringLiteral("01"));

    // Saved at "02": the next new device is offered neither.
    fillHead(w(), QStringLiteral("DELTA"), QStringLiteral("ZELTO11"), QStringLiteral("02"));
    clickOn(w().BitSalvar);
    ASSERT_EQ(infos(), QStringList{kSalvas}) << errors().join('\n').toStdString();
    clickOn(w().BitCadastrar);
    free.removeAll(QStringLiteral("02"));
    EXPECT_EQ(offered(), free);
    EXPECT_TRUE(script.texts(Kind::Confirm).isEmpty()) << "offering changed nothing typed";

    script.clearMessages();
    store(device(5, QStringLiteral("EPSILON"), QStringLiteral("ZELTO44"), QStringLiteral("09")));
    choose(w().Edordem, QStringLiteral("09"));
    pressTab();
    processDeferred();
    EXPECT_EQ(infos(), QStringList{kPosicao});
    EXPECT_EQ(w().Edordem->currentIndex(), -1);
    EXPECT_EQ(focused(), w().Edordem);
}

// The question on closing, as the operator meets it (the program's own
// message box): closed without an answer (Escape, or its own close button
// and Alt+F4, which reach it as the window manager's close) it leaves the
// window open with the edit as it was, nothing saved; "Não" closes the
// window dropping the edit; "Sim" saves it ("Informações salvas com
// sucesso!" answered with Return) and closes it. Return at the question
// presses "Sim", its default button.
TEST_F(RegistryTest, TheSaveQuestionClosedUnansweredKeepsTheWindowAndTheEdit)
{
    enum class Way { Escape, WindowClose, No, Yes, Return };
    const struct {
        const char *name;
        bool newDevice;
        Way way;
        bool closes;
        QString stored; // ALFA's first input description afterwards
        int count;      // devices registered afterwards
    } cases[] = {
        {"Escape", false, Way::Escape, false, "PORTA", 1},
        {"its close button, Alt+F4", false, Way::WindowClose, false, "PORTA", 1},
        {"\"Não\"", false, Way::No, true, "PORTA", 1},
        {"\"Sim\"", false, Way::Yes, true, "JANELA", 1},
        {"Return", false, Way::Return, true, "JANELA", 1},
        {"a new device, Escape", true, Way::Escape, false, "PORTA", 1},
        {"a new device, its close button, Alt+F4", true, Way::WindowClose, false, "PORTA", 1},
        {"a new device, \"Não\"", true, Way::No, true, "PORTA", 1},
    };
    DeviceRow alfa = device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("01"));
    alfa.ent[0].desc = QStringLiteral("PORTA");
    WidgetDialogs boxes;
    setDialogs(&boxes);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store(alfa);
        open();
        QLineEdit *edited = nullptr;
        if (c.newDevice) {
            clickOn(w().BitCadastrar);
            QTest::keyClicks(w().EDApelido, "novo");
            edited = w().EDApelido;
        } else {
            chooseAlfa(w());
            typeOver(w().entrada(1).desc, QStringLiteral("janela"));
            edited = w().entrada(1).desc;
        }
        processDeferred();
        const QString typed = edited->text();
        const QString question = c.newDevice ? kInseridos : kAlterados;
        QString asked;
        QString told;
        test::whenModal<QMessageBox>([&](QMessageBox *box) {
            asked = box->text();
            if (c.way == Way::Yes || c.way == Way::Return) {
                // What the save then says, once the question has gone.
                test::whenModal<QMessageBox>([&](QMessageBox *saved) {
                    told = saved->text();
                    QTest::keyClick(saved->focusWidget() ? saved->focusWidget() : saved, Qt::Key_Return);
                });
            }
            QWidget *keys = box->focusWidget() ? box->focusWidget() : box;
            switch (c.way) {
            case Way::Escape:
                QTest::keyClick(keys, Qt::Key_Escape);
                break;
            case Way::WindowClose:
                box->windowHandle()->close();
                break;
            case Way::No:
                QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
                break;
            case Way::Yes:
                QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
                break;
            case Way::Return:
                QTest::keyClick(keys, Qt::Key_Return);
                break;
            }
        });
        w().windowHandle()->close();
        processDeferred();
        EXPECT_EQ(asked, question);
        EXPECT_EQ(w().isVisible(), !c.closes);
        if (!c.closes) {
            EXPECT_EQ(edited->text(), typed) << "the edit kept";
            EXPECT_EQ(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()), nullptr) << "the question gone";
        }
        if (c.way == Way::Yes || c.way == Way::Return) {
            EXPECT_EQ(told, kSalvas);
        }
        EXPECT_EQ(devices.findByLocal(QStringLiteral("ALFA"))->ent[0].desc, c.stored);
        EXPECT_EQ(devices.count(), c.count);
        window.reset();
    }
}

// An empty registry closes the window without a question, even with a new
// device typed in: nothing is stored. Only where the registry cannot be
// read does the typed device make the close ask (whether to close without
// saving), as nothing can tell then whether the registry is empty.
TEST_F(RegistryTest, AnEmptyRegistryClosesUnaskedWhateverIsTyped)
{
    const struct {
        const char *name;
        std::function<void(TFCadastro3 &)> typed;
    } cases[] = {
        {"nothing typed", [](TFCadastro3 &) {}},
        {"a nickname only",
         [](TFCadastro3 &w) {
             clickOn(w.BitCadastrar);
             QTest::keyClicks(w.EDApelido, "novo");
         }},
        {"a whole head",
         [](TFCadastro3 &w) { fillHead(w, QStringLiteral("NOVO"), QStringLiteral("ZELTO11"), QStringLiteral("09")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        c.typed(w());
        processDeferred();
        script.clearMessages();
        w().close();
        EXPECT_TRUE(script.messages().isEmpty());
        EXPECT_FALSE(w().isVisible());
        EXPECT_EQ(devices.count(), 0);
        window.reset();
    }
}

// ---- when the registry cannot be read ------------------------------------------------

const QString kFecharSemSalvar = QStringLiteral("Deseja fechar sem salvar as alterações?");
const QString kBloqueado = QStringLiteral(
    "Não foi possível ler o cadastro de dispositivos (o banco de dados está ocupado por outro programa).");

// Another program holding the whole file while it lives (a failing disk, or
// a file that can be neither written nor rolled back, does the same).
class Holder
{
public:
    explicit Holder(const QString &path)
    {
        m_db.open(path);
        EXPECT_TRUE(QSqlQuery(m_db.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    }
    ~Holder() { QSqlQuery(m_db.connection()).exec(QStringLiteral("ROLLBACK")); }

private:
    Database m_db;
};

// The registry cannot be read at all. The close box still closes the window.
// With nothing unsaved it closes without a word: the main window reads the
// registry next, for its dashboard, and tells the operator there, once.
// Where the window holds edits that were not saved, one question names the
// cause and asks whether to close without saving; the window reports that it
// told the cause. Nothing is stored either way.
TEST_F(RegistryTest, TheWindowClosesWhenTheRegistryCannotBeRead)
{
    struct Case {
        const char *name;
        std::function<void(TFCadastro3 &)> before; // with ALFA and BETA registered, the file still readable
        std::optional<bool> answer;                // to "close without saving?"; none: no question
        bool closes;
    };
    const Case cases[] = {
        {"nothing chosen", [](TFCadastro3 &) {}, {}, true},
        {"device unchanged", chooseAlfa, {}, true},
        {"device saved, then unchanged",
         [this](TFCadastro3 &w) {
             changeAlfa(w);
             clickOn(w.BitSalvar);
             ASSERT_EQ(infos(), QStringList{kSalvas});
         },
         {},
         true},
        {"device changed, closed without saving", changeAlfa, true, true},
        {"device changed, kept open", changeAlfa, false, false},
        {"new device untouched", [](TFCadastro3 &w) { clickOn(w.BitCadastrar); }, {}, true},
        {"new device begun, closed without saving",
         [](TFCadastro3 &w) {
             clickOn(w.BitCadastrar);
             QTest::keyClicks(w.EDApelido, "novo");
         },
         true, true},
        {"new device with its six fields, closed without saving",
         [](TFCadastro3 &w) { fillHead(w, QStringLiteral("NOVO"), QStringLiteral("ZELTO44"), QStringLiteral("05")); },
         true, true},
    };
    const QString path = folder.databasePath();
    db.open(path, DatabaseOptions{200, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const DeviceRow &row : devices.rows(DeviceTable::Ordering::Numero))
            devices.remove(row.Numero);
        DeviceRow alfa = device(1, QStringLiteral("ALFA"), QStringLiteral("ZELTO44"), QStringLiteral("01"));
        alfa.ent[0].desc = QStringLiteral("PORTA");
        store(alfa);
        store(device(2, QStringLiteral("BETA"), QStringLiteral("ZELTO44"), QStringLiteral("02")));
        open();
        c.before(w());
        processDeferred();
        const auto stored = devices.findByLocal(QStringLiteral("ALFA"));
        script.clearMessages();
        if (c.answer)
            script.queueConfirm(*c.answer);

        {
            Holder holder(path);
            zelto::test::LogCapture warnings;
            w().close();
            EXPECT_GE(warnings.countWarnings(QStringLiteral("locked")), 1) << "the driver's text goes to the log";
        }
        processDeferred(); // the close has returned to the event loop: the next step reads again
        if (c.answer) {
            EXPECT_EQ(script.texts(Kind::Confirm), QStringList{kBloqueado + QLatin1Char('\n') + kFecharSemSalvar});
            EXPECT_EQ(script.messages().size(), 1) << "told once";
        } else {
            EXPECT_TRUE(script.messages().isEmpty()) << "the main window tells it";
        }
        EXPECT_EQ(w().toldUnreadable(), c.answer.has_value());
        EXPECT_EQ(w().isVisible(), !c.closes);
        EXPECT_EQ(lines(columns(*devices.findByLocal(QStringLiteral("ALFA")))), lines(columns(*stored)))
            << "nothing stored";
        EXPECT_EQ(devices.count(), 2);

        if (!c.closes) {
            // Kept open, the edits are still there; once the file can be read
            // the close asks about them as usual.
            EXPECT_EQ(w().entrada(1).desc->text(), QStringLiteral("JANELA"));
            script.clearMessages();
            script.queueConfirm(false);
            w().close();
            EXPECT_EQ(script.texts(Kind::Confirm), QStringList{kAlterados});
            EXPECT_FALSE(w().isVisible());
        }
        window.reset();
    }
}

// A new device typed into an empty registry that cannot be read at the
// close: whether the registry is empty cannot be told, and the typed device
// makes the close ask whether to close without saving, as for any registry.
TEST_F(RegistryTest, ANewDeviceTypedIsAskedAboutWhereTheRegistryCannotBeRead)
{
    const QString path = folder.databasePath();
    db.open(path, DatabaseOptions{200, false});
    for (const bool closeWithoutSaving : {false, true}) {
        SCOPED_TRACE(closeWithoutSaving ? "closed without saving" : "kept open");
        open();
        fillHead(w(), QStringLiteral("NOVO"), QStringLiteral("ZELTO11"), QStringLiteral("09"));
        processDeferred();
        script.clearMessages();
        script.queueConfirm(closeWithoutSaving);
        {
            Holder holder(path);
            zelto::test::LogCapture warnings;
            w().close();
        }
        processDeferred();
        EXPECT_EQ(script.texts(Kind::Confirm), QStringList{kBloqueado + QLatin1Char('\n') + kFecharSemSalvar});
        EXPECT_EQ(w().isVisible(), !closeWithoutSaving);
        EXPECT_EQ(devices.count(), 0);
        window.reset();
    }
}

// An empty list would read as if every device had been deleted. Where the
// registry cannot be read as the window opens, it does not open: one box
// says why, over the window that opens it, and the window reports that it
// told the cause. A window shown without exec() closes again at once.
TEST_F(RegistryTest, DoesNotOpenWhenTheRegistryCannotBeRead)
{
    const QString path = folder.databasePath();
    db.open(path, DatabaseOptions{200, false});
    store(device(1, QStringLiteral("ALFA")));
    QWidget owner;

    {
        SCOPED_TRACE("exec");
        Holder holder(path);
        TFCadastro3 dialog(db, &owner);
        bool shown = false;
        script.onModal = [&](const ScriptedDialogs::Message &) { shown = shown || dialog.isVisible(); };
        // A window that opened anyway is closed, so that the test ends.
        QTimer::singleShot(2000, &dialog, [&] { dialog.done(QDialog::Accepted); });
        zelto::test::LogCapture warnings;
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        script.onModal = nullptr;
        EXPECT_FALSE(shown);
        EXPECT_EQ(script.messages().size(), 1);
        EXPECT_EQ(errors(), QStringList{kBloqueado});
        EXPECT_EQ(script.messages().value(0).parent, &owner) << "over the window that opens it";
        EXPECT_TRUE(dialog.toldUnreadable());
        EXPECT_GE(warnings.countWarnings(QStringLiteral("locked")), 1) << "the driver's text goes to the log";
    }
    script.clearMessages();
    {
        SCOPED_TRACE("show");
        {
            Holder holder(path);
            window = std::make_unique<TFCadastro3>(db);
            window->show();
            EXPECT_EQ(errors(), QStringList{kBloqueado});
        }
        EXPECT_TRUE(zelto::test::waitUntil([&] { return !w().isVisible(); }, zelto::test::timeout::EventLoop));
        EXPECT_EQ(script.messages().size(), 1) << "closed without the checks of a close";
        window.reset();
    }
    script.clearMessages();
    {
        SCOPED_TRACE("readable again");
        TFCadastro3 dialog(db, &owner);
        zelto::test::whenModal<TFCadastro3>([&](TFCadastro3 *shown) {
            EXPECT_EQ(shown, &dialog);
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(dialog.EDdispositivo->count(), 1);
            dialog.done(QDialog::Accepted);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_TRUE(script.messages().isEmpty());
        EXPECT_FALSE(dialog.toldUnreadable());
    }
}

// A button that must read the registry while it cannot be read says so in
// the same words, and the window stays as it was.
TEST_F(RegistryTest, AButtonThatCannotReadTheRegistrySaysSo)
{
    const QString path = folder.databasePath();
    db.open(path, DatabaseOptions{200, false});
    store(device(1, QStringLiteral("ALFA")));
    open();
    script.clearMessages();
    {
        Holder holder(path);
        clickOn(w().BitCadastrar);
    }
    EXPECT_EQ(errors(), QStringList{kBloqueado});
    EXPECT_TRUE(w().BitCadastrar->isEnabled()) << "no new device begun";
    EXPECT_TRUE(w().toldUnreadable());

    // Readable again at the close, a step of its own: what the main window
    // reads next is news.
    processDeferred();
    script.clearMessages();
    w().close();
    EXPECT_FALSE(w().isVisible());
    EXPECT_TRUE(script.messages().isEmpty());
    EXPECT_FALSE(w().toldUnreadable());
}

// "Salvar" pressed while the registry cannot be read says that nothing was
// saved. The check on leaving the last field for the button, which cannot
// read the registry either, says nothing of its own: its box would take the
// button's click and name no operation.
TEST_F(RegistryTest, ASaveThatCannotReadTheRegistrySaysNothingWasSaved)
{
    const QString path = folder.databasePath();
    db.open(path, DatabaseOptions{200, false});
    store(device(1, QStringLiteral("ALFA")));
    open();
    fillHead(w(), QStringLiteral("NOVO"), QStringLiteral("ZELTO44"), QStringLiteral("05"));
    ASSERT_EQ(focused(), w().Edordem);
    processDeferred();
    script.clearMessages();
    {
        Holder holder(path);
        clickOn(w().BitSalvar);
    }
    processDeferred();
    EXPECT_EQ(script.messages().size(), 1) << "told once";
    EXPECT_EQ(errors(),
              QStringList{QStringLiteral("Não foi possível salvar as informações.\n") + StorageError::busyText()});
    EXPECT_EQ(devices.count(), 1) << "nothing stored";
    EXPECT_FALSE(w().BitCadastrar->isEnabled()) << "the new device is still there";
}

// One step of the operator waits for another program's lock once: after a
// read of the registry has met the lock, the reads that follow before the
// event loop runs again fail as busy at once, each answered as before. The
// next step, after the event loop has run, tries again; once the lock is
// gone it reads.
TEST_F(RegistryTest, OneStepWaitsForAnotherProgramsLockOnce)
{
    const QString path = folder.databasePath();
    store(device(1, QStringLiteral("ALFA")));
    zelto::test::LockWaits waits(db);
    {
        Holder holder(path);
        for (const int step : {1, 2}) {
            SCOPED_TRACE(step);
            script.clearMessages();
            // Shown, and "Excluir" pressed as it opens, before its close at once.
            window = std::make_unique<TFCadastro3>(db);
            window->show();
            w().Bitexcluir->click();
            EXPECT_EQ(waits.count(), step) << "one wait in the step";
            EXPECT_EQ(errors(), (QStringList{kBloqueado, kBloqueado}));
            processDeferred(); // the step returns to the event loop
            window.reset();
        }
    }
    // With the lock gone the next step reads.
    script.clearMessages();
    open();
    EXPECT_TRUE(script.messages().isEmpty()) << script.messages().value(0).text.toStdString();
    EXPECT_EQ(w().EDdispositivo->count(), 1);
    clickOn(w().BitCadastrar);
    EXPECT_FALSE(w().BitCadastrar->isEnabled()) << "a new device begun";
    EXPECT_EQ(waits.count(), 2);
}

} // namespace
