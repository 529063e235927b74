#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace zelto {

// One line of the main window's banner: a text, coloured (a warning: dark
// text on amber) or plain, and where the operator may dismiss it, a button
// "Fechar" at its end. It is shown while it has a text that was not
// dismissed; a text dismissed stays hidden until a different text is set.
// At most kMostLines lines of the text are laid out, the last one ending in
// "…" when the text is longer; the whole text (up to kMostChars characters)
// is its tooltip. It takes no focus and never activates or raises a window.
class BannerLine : public QFrame
{
    Q_OBJECT

public:
    static constexpr int kMostLines = 4;
    static constexpr int kMostChars = 4000;

    BannerLine(const QString &name, QWidget *parent);

    // An empty text hides the line. The same text as now keeps it
    // dismissed when it was.
    void setWords(const QString &text, bool coloured, bool dismissible);
    void clear() { setWords({}, false, false); }

    // The text the line holds while it is shown; empty when hidden.
    QString shownText() const;
    bool coloured() const { return m_coloured; }
    QPushButton *dismissButton() const { return m_dismiss; }
    // The text as laid out: at most kMostLines lines.
    QString laidOutText() const;

signals:
    // The text shown changed (empty: hidden).
    void shownTextChanged(const QString &text);

private:
    void dismiss();
    // Shows or hides the line, colours it and lays its text out.
    void refresh();

    QLabel *m_label = nullptr;
    QPushButton *m_dismiss = nullptr;
    QString m_text;
    bool m_coloured = false;
    bool m_dismissed = false;
    QString m_shown; // what shownTextChanged last said
};

// The main window's banner, a band above the dashboards (a control room's
// alarm banner): the event store's words on one line, the notice that the
// dashboard shows the registry as last read on another. It is a part of the
// main window's own layout, so it covers no cell of the dashboard (the
// dashboard's area gives it room), no other window of the program hides or
// blocks its changes, and it changes in place.
class StoreBanner : public QWidget
{
    Q_OBJECT

public:
    explicit StoreBanner(QWidget *parent);

    // The event store's words: empty hides them; coloured while rows wait or
    // were given up; dismissible where nothing is left to wait for.
    void setStoreWords(const QString &text, bool coloured, bool dismissible);
    // The notice that the dashboard shows the registry as last read (empty:
    // it shows the registry as read now). Coloured and dismissible; a
    // notice set anew is shown again, dismissed before or not.
    void setRegistryWords(const QString &text);

    BannerLine *storeLine() const { return m_store; }
    BannerLine *registryLine() const { return m_registry; }

private:
    BannerLine *m_store = nullptr;
    BannerLine *m_registry = nullptr;
};

} // namespace zelto
