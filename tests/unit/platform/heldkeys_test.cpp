#include "platform/heldkeys.h"

#include "platform/dialogs.h"

#include "wait.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace zelto {
namespace {

// How a key held down comes: marked as a repeat, or (as Qt takes the X
// server's repeats when the press is not yet at hand) as a release and an
// unmarked press at one time.
enum class Press { First, Marked, AtItsRelease };

// A key as the window system delivers it to the focused window of `window`.
void press(QWidget *window, Qt::Key key, Press how)
{
    static quint64 time = 1000;
    QWidget *target = window->focusWidget() ? window->focusWidget() : window;
    time += 40;
    if (how == Press::AtItsRelease) {
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        release.setTimestamp(time);
        QApplication::sendEvent(target, &release);
    }
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString(), how == Press::Marked);
    event.setTimestamp(time);
    QApplication::sendEvent(target, &event);
}

// The keys that close or answer a window: the repeats of one held down (or
// left down in the X server by a tool that sent it) answer nothing, neither
// a message box nor a dialog such as the viewer or the password prompt, so
// that every window opening after the first press stays open and answers
// the operator; a new press acts as usual.
TEST(HeldKeys, RepeatsOfAClosingKeyAnswerNoWindow)
{
    answerOnePressPerKey(*qApp);
    answerOnePressPerKey(*qApp); // once is enough, twice changes nothing
    const struct {
        const char *name;
        Qt::Key key;
    } keys[] = {{"Escape", Qt::Key_Escape}, {"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter}};
    for (const auto &[name, key] : keys) {
        SCOPED_TRACE(name);
        // A message box: Return and Enter take its default button, Escape
        // its escape button.
        WidgetDialogs d;
        bool openAfterRepeats = false;
        QTimer::singleShot(0, [&, key = key] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (const Press how : {Press::Marked, Press::AtItsRelease, Press::Marked})
                press(box, key, how);
            QCoreApplication::processEvents();
            openAfterRepeats = box->isVisible();
            press(box, key, Press::First);
        });
        d.information(nullptr, QStringLiteral("Senha incorreta!"));
        EXPECT_TRUE(openAfterRepeats);

        // A dialog: Escape closes it; Return and Enter take its default button.
        QDialog dialog;
        QLineEdit field(&dialog);
        bool dialogOpenAfterRepeats = false;
        QTimer::singleShot(0, [&, key = key] {
            field.setFocus();
            if (key != Qt::Key_Escape) {
                QObject::connect(&field, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
            }
            for (const Press how : {Press::AtItsRelease, Press::Marked, Press::AtItsRelease})
                press(&dialog, key, how);
            QCoreApplication::processEvents();
            dialogOpenAfterRepeats = dialog.isVisible();
            press(&dialog, key, Press::First);
        });
        QTimer::singleShot(5000, &dialog, [&] { dialog.done(-1); });
        const int result = dialog.exec();
        EXPECT_TRUE(dialogOpenAfterRepeats);
        EXPECT_EQ(result, key == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
    }
}

// Every other key held down repeats as usual, and a closing key pressed
// again by a program (events without a time) acts each time.
TEST(HeldKeys, OtherKeysRepeatAndUntimedPressesAct)
{
    answerOnePressPerKey(*qApp);
    QLineEdit field;
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    field.setFocus();
    QTest::simulateEvent(&field, true, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), false);
    QTest::simulateEvent(&field, true, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true);
    QTest::simulateEvent(&field, true, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true);
    EXPECT_EQ(field.text(), QStringLiteral("aaa"));

    int returns = 0;
    QObject::connect(&field, &QLineEdit::returnPressed, [&] { ++returns; });
    for (int i = 0; i < 2; ++i) {
        QTest::simulateEvent(&field, true, Qt::Key_Return, Qt::NoModifier, QString(), false);
        QTest::simulateEvent(&field, false, Qt::Key_Return, Qt::NoModifier, QString(), false);
    }
    EXPECT_EQ(returns, 2);
}

} // namespace
} // namespace zelto
