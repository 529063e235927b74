#include "shell/tfsenha.h"

#include "platform/dialogs.h"
#include "platform/placement.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

namespace zelto {

TFsenha::TFsenha(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("Fsenha"));
    setWindowTitle(QStringLiteral("Senha"));
    setFixedSize(214, 160);

    Label1 = new QLabel(QStringLiteral("Senha de acesso:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont font = Label1->font();
    font.setPixelSize(16);
    Label1->setFont(font);
    // A label 17 pixels high at y 32 centres its text on y 40.5; this one is
    // taller so the 16-pixel text is not clipped, with the same centre.
    Label1->setGeometry(48, 31, 160, 20);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    EdtSenha = new QLineEdit(this);
    EdtSenha->setObjectName(QStringLiteral("EdtSenha"));
    EdtSenha->setEchoMode(QLineEdit::Password);
    EdtSenha->setGeometry(48, 48, 121, 22);

    Button1 = new QPushButton(QStringLiteral("Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(16, 104, 80, 22);
    Button2 = new QPushButton(QStringLiteral("Sair"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(120, 104, 80, 22);
    for (QPushButton *button : {Button1, Button2}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &TFsenha::Button2Click);

    setTabOrder(EdtSenha, Button1);
    setTabOrder(Button1, Button2);
}

QString TFsenha::entry() const
{
    return EdtSenha->text();
}

void TFsenha::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        centreOnScreen(this);
    EdtSenha->setFocus(Qt::OtherFocusReason);
}

void TFsenha::Button2Click()
{
    reject();
}

bool checkLogClearPassword(QWidget *parent, const PasswordMatcher &matches)
{
    TFsenha prompt(parent);
    if (runModal(prompt) != QDialog::Accepted)
        return false;
    const PasswordCheck check = matches ? matches(prompt.entry()) : PasswordCheck::Wrong;
    if (check == PasswordCheck::Wrong)
        dialogs().plainMessage(parent, QStringLiteral("Senha incorreta!"));
    return check == PasswordCheck::Matches;
}

} // namespace zelto
