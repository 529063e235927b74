// The registration window on a real X server, for registryclose_e2e_test:
// opened modally over a stand-in main window with one device registered,
// with the registry held by another connection's BEGIN EXCLUSIVE:
//
//   registryclose_probe message   a message of the window's own blocks the
//                                 window (what a read that failed on the
//                                 lock says)
//   registryclose_probe question  the same, with a new device typed in: the
//                                 close asks whether to close without
//                                 saving ("pergunta"), answered Yes
//   registryclose_probe popup     a notice of the main window, shown once
//                                 the window is up, blocks it (application-
//                                 modal)
//   registryclose_probe step      a step of the window's waits for the
//                                 program's own writer, in a transaction
//                                 until a line comes on the standard input;
//                                 the lock is taken once it has committed.
//                                 The step changes nothing shown: nothing
//                                 else comes from the X server after it
//   registryclose_probe twice     nothing holds the registry: the device is
//                                 chosen and an input's description changed;
//                                 the close asks whether to save
//                                 ("pergunta"), and the probe answers Yes
//                                 only once a line comes on its standard
//                                 input, if the question is still open then
//                                 ("pergunta aberta"), so that the test can
//                                 close the window again meanwhile. Once the
//                                 window has closed it prints the
//                                 description stored ("descricao <text>")
//   registryclose_probe dismissed as twice, but the question is closed by
//                                 the window manager (its close button,
//                                 Alt+F4): once it is asked the probe prints
//                                 "pergunta 0x<question's X window>"; once
//                                 it has gone with the window still open,
//                                 "ainda aberta, descricao <text shown>";
//                                 then it closes the window again and
//                                 answers "Não", and prints the description
//                                 stored once the window has closed
//   registryclose_probe typed     an empty registry, a new device typed in
//                                 and the focus in an output's time, emptied;
//                                 once the window is up the probe's thread
//                                 waits for a line on its standard input, so
//                                 that what the X server sends meanwhile (a
//                                 key refused in the time, whose message
//                                 opens, and the close) is taken at once
//
// Once the window is blocked (or its step waits) it prints "bloqueado
// 0x<window>" (the window's X window, for the test to send it the window
// manager's close); when the window's modal loop ends it prints "fechado"
// and the number of modal windows still open ("abertas N"), and ends with
// status 0. A window still open after 30 s is not closed by then: "aberto"
// and status 1.

#include "simdevices.h"
#include "workfolder.h"

#include "platform/dialogs.h"
#include "registry/tfcadastro3.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/transaction.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

using namespace zelto;

namespace {

bool lockExclusively(Database &locker)
{
    locker.open(Database::defaultPath());
    return QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE"));
}

// The program's own event writer, in a transaction until a line comes on the
// standard input; then another connection holds the registry exclusively.
class HeldWriter
{
public:
    explicit HeldWriter(std::shared_ptr<OwnWriterLock> lock)
        : m_thread([lock] {
              Database writer;
              writer.announceTransactionsTo(lock);
              writer.open(Database::defaultPath());
              std::string line;
              {
                  Transaction transaction(writer);
                  std::getline(std::cin, line);
                  transaction.commit();
              }
              Database locker;
              if (!lockExclusively(locker))
                  std::_Exit(1);
              std::getline(std::cin, line); // the lock held until the probe ends
          })
    {
    }
    ~HeldWriter() { m_thread.detach(); }
    HeldWriter(const HeldWriter &) = delete;
    HeldWriter &operator=(const HeldWriter &) = delete;

private:
    std::thread m_thread;
};

// What holds the registry and blocks the window, as `mode` says.
struct Blocker {
    std::shared_ptr<OwnWriterLock> writerLock = std::make_shared<OwnWriterLock>();
    std::unique_ptr<HeldWriter> writer;
    Database locker;
};

// Each out of the watch timer's call, which neither a message's own loop
// nor a step's answers would run again.
void startBlocking(const QByteArray &mode, TFCadastro3 &window, const Database &database, Blocker &blocker)
{
    if (mode == "step") {
        blocker.writer = std::make_unique<HeldWriter>(blocker.writerLock);
        while (!blocker.writerLock->held())
            std::this_thread::yield();
        QTimer::singleShot(0, &window, [&database] { const WindowStep hold(database); });
        return;
    }
    if (mode == "twice" || mode == "dismissed") {
        window.EDdispositivo->setCurrentIndex(0);
        emit window.EDdispositivo->activated(0);
        window.entrada(1).desc->setText(QStringLiteral("JANELA"));
        return;
    }
    if (mode == "typed") {
        window.BitCadastrar->click();
        window.EDApelido->setText(QStringLiteral("PORTARIA"));
        window.EDModelo->setCurrentIndex(window.EDModelo->findText(QStringLiteral("ZELTO44")));
        window.TabControl1->setCurrentIndex(1);
        window.saida(1).tempo->clear();
        window.saida(1).tempo->setFocus();
        return;
    }
    if (mode == "question") {
        window.BitCadastrar->click();
        window.EDApelido->setText(QStringLiteral("PORTARIA"));
    }
    if (!lockExclusively(blocker.locker))
        std::_Exit(1);
    QTimer::singleShot(0, &window, [&window, mode] {
        if (mode != "popup")
            dialogs().error(&window, QStringLiteral("O cadastro de dispositivos não pôde ser lido."));
        else
            dialogs().notice(QStringLiteral("Falha na conexão no dispositivo IP:10.0.0.7 Porta:502"));
    });
}

void tell(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// The question on closing, once it is asked: its Yes button (null while it
// is not asked).
QAbstractButton *questionsYes()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box ? box->button(QMessageBox::Yes) : nullptr;
}

// The question on closing, once it is asked: told and answered Yes.
void answerTheQuestion()
{
    QAbstractButton *yes = questionsYes();
    if (!yes)
        return;
    tell("pergunta");
    QTimer::singleShot(0, yes, &QAbstractButton::click);
}

// The same, Yes only once a line has come on the standard input: told as
// soon as it is asked, then answered if it is still open.
class LateAnswer
{
public:
    LateAnswer()
    {
        std::thread([this] {
            std::string line;
            std::getline(std::cin, line);
            m_lineCame = true;
        }).detach();
    }
    void follow()
    {
        if (m_answered) {
            // What the save then says ("Informações salvas com sucesso!"):
            // OK.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (QAbstractButton *ok = box ? box->button(QMessageBox::Ok) : nullptr)
                QTimer::singleShot(0, ok, &QAbstractButton::click);
            return;
        }
        QAbstractButton *yes = questionsYes();
        if (yes && !m_told) {
            m_told = true;
            tell("pergunta");
        }
        if (!m_told || !m_lineCame)
            return;
        m_answered = true;
        if (!yes)
            return;
        tell("pergunta aberta");
        QTimer::singleShot(0, yes, &QAbstractButton::click);
    }

private:
    std::atomic<bool> m_lineCame{false};
    bool m_told = false;
    bool m_answered = false;
};

// The question closed by the window manager, followed: told when it is
// asked (with its X window), told with what the window shows once it has
// gone, and then, asked again by a close of the probe's own, answered "Não".
class DismissedQuestion
{
public:
    explicit DismissedQuestion(TFCadastro3 &window) : m_window(window) {}
    void follow()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        switch (m_phase) {
        case 0:
            if (box && box->button(QMessageBox::Yes)) {
                std::printf("pergunta 0x%llx\n", static_cast<unsigned long long>(box->windowHandle()->winId()));
                std::fflush(stdout);
                m_phase = 1;
            }
            return;
        case 1:
            if (QApplication::activeModalWidget() == &m_window && m_window.isVisible()) {
                std::printf("ainda aberta, descricao %s\n", qPrintable(m_window.entrada(1).desc->text()));
                std::fflush(stdout);
                m_phase = 2;
                QTimer::singleShot(0, &m_window, [this] { m_window.close(); });
            }
            return;
        case 2:
            if (QAbstractButton *no = box ? box->button(QMessageBox::No) : nullptr) {
                m_phase = 3;
                QTimer::singleShot(0, no, &QAbstractButton::click);
            }
            return;
        default:
            return;
        }
    }

private:
    TFCadastro3 &m_window;
    int m_phase = 0;
};

int modalWindowsOpen()
{
    int open = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        open += w->isVisible() && w->isModal() ? 1 : 0;
    return open;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode != "message" && mode != "question" && mode != "popup" && mode != "step" && mode != "typed"
        && mode != "twice" && mode != "dismissed") {
        std::fprintf(stderr, "usage: registryclose_probe message|question|popup|step|typed|twice|dismissed\n");
        return 2;
    }
    test::WorkFolder folder;
    DatabaseOptions options;
    options.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
    Database database;
    database.open(Database::defaultPath(), options);
    if (mode != "typed")
        DeviceTable(database).save(test::simulatedDevice(1, 502));
    Blocker blocker;
    database.waitForOwnWriter(blocker.writerLock);

    QWidget mainWindow;
    mainWindow.resize(400, 300);
    mainWindow.show();
    setPopupOwner(&mainWindow);

    TFCadastro3 window(database, &mainWindow);
    std::unique_ptr<LateAnswer> lateAnswer;
    if (mode == "twice")
        lateAnswer = std::make_unique<LateAnswer>();
    DismissedQuestion dismissed(window);
    bool started = false;
    bool told = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!window.isVisible() || !window.windowHandle())
            return;
        if (told) {
            if (mode == "question")
                answerTheQuestion();
            if (lateAnswer)
                lateAnswer->follow();
            if (mode == "dismissed")
                dismissed.follow();
            return;
        }
        if (!started && QApplication::activeModalWidget() == &window) {
            started = true;
            startBlocking(mode, window, database, blocker);
            return;
        }
        const QWidget *top = QApplication::activeModalWidget();
        const bool blocked = top && top != &window && top->isVisible();
        if (blocked || (mode == "step" && WindowStep::slicesWaited() > 0) || mode == "typed" || mode == "twice"
            || mode == "dismissed") {
            told = true;
            std::printf("bloqueado 0x%llx\n", static_cast<unsigned long long>(window.windowHandle()->winId()));
            std::fflush(stdout);
            if (mode == "typed") {
                std::string line;
                std::getline(std::cin, line);
            }
        }
    });
    watch.start(20);
    QTimer::singleShot(30000, &window, [] {
        tell("aberto");
        std::_Exit(1);
    });
    runModal(window);
    watch.stop();
    std::printf("fechado\nabertas %d\n", modalWindowsOpen());
    if (mode == "twice" || mode == "dismissed")
        std::printf("descricao %s\n",
                    qPrintable(DeviceTable(database).rows(DeviceTable::Ordering::Local).value(0).ent[0].desc));
    std::fflush(stdout);
    std::_Exit(0);
}
