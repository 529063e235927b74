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

using PasswordMatcher = std::function<bool(const QString &entry)>;

// Asks for the log-clear password in a new, empty prompt. True when the
// operator confirmed with "Ok" and `matches` accepts the entry; a wrong entry
// shows "Senha incorreta!" and gives false; "Sair" gives false silently.
bool checkLogClearPassword(QWidget *parent, const PasswordMatcher &matches);

} // namespace zelto
