#pragma once

#include <QDialog>

class QLabel;

namespace zelto {

// The help window: the maker's contact data, the version and a QR code that
// leads to the maker's page. A click on the web address opens that page.
class TFAjuda : public QDialog
{
    Q_OBJECT

public:
    explicit TFAjuda(QWidget *parent = nullptr);

    void Label1Click();

    QLabel *Label1 = nullptr;        // web address (clickable)
    QLabel *Label2 = nullptr;        // support e-mail
    QLabel *Label3 = nullptr;        // sales e-mail
    QLabel *Label4 = nullptr;        // "fone: …"
    QLabel *Label5 = nullptr;        // "whatsapp: …"
    QLabel *Label6 = nullptr;        // version
    QLabel *Label7 = nullptr;        // QR code hint
    QLabel *ImageControl1 = nullptr; // QR code picture

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace zelto
