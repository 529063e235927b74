#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelto {

// The prompt for the log-clear password. "Ok" ends it accepted, "Sair" (or
// closing it) rejected. Neither button is a default button: Enter in the
// entry does not end the prompt.
class TFsenha : public QDialog
{
    Q_OBJECT

public:
    explicit TFsenha(QWidget *parent = nullptr);

    QString entry() const;

    QLabel *Label1 = nullptr;
    QLineEdit *EdtSenha = nullptr;
    QPushButton *Button1 = nullptr; // "Ok"
    QPushButton *Button2 = nullptr; // "Sair"

protected:
    void showEvent(QShowEvent *event) override;

private:
    void Button2Click();
};

// What a password matcher found: the entry is the password, it is not, or it
// could not be checked (the matcher has told the operator why, or the
// program is ending and nothing is to be said).
enum class PasswordCheck { Matches, Wrong, Unchecked };
using PasswordMatcher = std::function<PasswordCheck(const QString &entry)>;

// Asks for the log-clear password in a new, empty prompt. True when the
// operator confirmed with "Ok" and `matches` accepts the entry; a wrong entry
// shows "Senha incorreta!" and gives false; "Sair", and an entry that could
// not be checked, give false without a word of their own.
bool checkLogClearPassword(QWidget *parent, const PasswordMatcher &matches);

} // namespace zelto
