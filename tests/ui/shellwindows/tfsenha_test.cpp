#include "shell/tfsenha.h"
#include "wait.h"

#include "modal.h"

#include "platform/dialogs.h"
#include "scripteddialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace zelto;
using zelto::test::whenModal;

namespace {

class PasswordPrompt : public ::testing::Test
{
protected:
    void SetUp() override { setDialogs(&scripted); }
    void TearDown() override { setDialogs(nullptr); }

    ScriptedDialogs scripted;
};

} // namespace

TEST_F(PasswordPrompt, LayoutAndKeyboard)
{
    TFsenha prompt;
    EXPECT_EQ(prompt.windowTitle(), QStringLiteral("Senha"));
    EXPECT_EQ(prompt.size(), QSize(214, 160));
    EXPECT_FALSE(prompt.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(prompt.Label1->text(), QStringLiteral("Senha de acesso:"));
    EXPECT_EQ(prompt.Label1->font().pixelSize(), 16);
    EXPECT_EQ(prompt.EdtSenha->echoMode(), QLineEdit::Password);
    EXPECT_EQ(prompt.EdtSenha->geometry(), QRect(48, 48, 121, 22));
    EXPECT_EQ(prompt.Button1->text(), QStringLiteral("Ok"));
    EXPECT_EQ(prompt.Button1->pos(), QPoint(16, 104));
    EXPECT_EQ(prompt.Button2->text(), QStringLiteral("Sair"));
    EXPECT_EQ(prompt.Button2->pos(), QPoint(120, 104));

    QSignalSpy finished(&prompt, &QDialog::finished);
    prompt.show();
    QApplication::setActiveWindow(&prompt);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return prompt.EdtSenha->hasFocus(); }, zelto::test::timeout::EventLoop));
    // Enter neither accepts nor cancels: no button is a default button.
    QTest::keyClicks(prompt.EdtSenha, QStringLiteral("1234"));
    QTest::keyClick(prompt.EdtSenha, Qt::Key_Return);
    QTest::keyClick(prompt.EdtSenha, Qt::Key_Enter);
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(prompt.Button1->isDefault());
    EXPECT_FALSE(prompt.Button2->isDefault());
    EXPECT_EQ(prompt.entry(), QStringLiteral("1234"));
}

TEST_F(PasswordPrompt, CheckAnswersByButtonAndEntry)
{
    enum Ending { Ok, Sair, Escape };
    struct Case {
        const char *name;
        const char *typed;
        Ending ending;
        bool expected;
        bool wrongMessage;
    };
    const Case cases[] = {
        {"right password and Ok", "17072021", Ok, true, false},
        {"wrong password and Ok", "17072022", Ok, false, true},
        {"empty entry and Ok", "", Ok, false, true},
        {"right password and Sair", "17072021", Sair, false, false},
        {"nothing typed and Sair", "", Sair, false, false},
        {"right password and Escape", "17072021", Escape, false, false},
        // The matcher has said why it could not check: no second message.
        {"an entry that cannot be checked and Ok", "busy", Ok, false, false},
    };
    const auto matches = [](const QString &entry) {
        if (entry == QLatin1String("busy"))
            return PasswordCheck::Unchecked;
        return !entry.isEmpty() && entry == QLatin1String("17072021") ? PasswordCheck::Matches : PasswordCheck::Wrong;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted.clearMessages();
        bool startedEmpty = false;
        whenModal<TFsenha>([&](TFsenha *prompt) {
            startedEmpty = prompt->EdtSenha->text().isEmpty();
            QTest::keyClicks(prompt->EdtSenha, QString::fromUtf8(c.typed));
            if (c.ending == Escape)
                QTest::keyClick(prompt->EdtSenha, Qt::Key_Escape);
            else
                QTest::mouseClick(c.ending == Ok ? prompt->Button1 : prompt->Button2, Qt::LeftButton);
        });
        EXPECT_EQ(checkLogClearPassword(nullptr, matches), c.expected);
        EXPECT_TRUE(startedEmpty); // every check opens a new, empty prompt
        const QStringList expectedMessages = c.wrongMessage ? QStringList{QStringLiteral("Senha incorreta!")}
                                                            : QStringList{};
        EXPECT_EQ(scripted.texts(Dialogs::Kind::Plain), expectedMessages);
        EXPECT_EQ(scripted.messages().size(), expectedMessages.size());
    }
}
