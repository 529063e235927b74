#pragma once

#include "storage/storewords.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

class QLabel;
class QPushButton;

namespace zelto {

// What one line of the banner tells: the store's words have the shape every
// line's words have (a summary that tells the whole state and the detail
// after it; both empty: nothing; coloured, with "Fechar" where the operator
// may put it away, leaving by itself after BannerLine::kLeavesAfter where
// it says that a wait ended with nothing lost).
using LineWords = StoreWords;

// One line of the main window's banner. Its room is fixed: kLines lines of
// text high, whatever it holds, the button's room kept while the button is
// hidden. The summary comes first and is laid out whole (where it is wider
// than the line it wraps onto the next, and only where it is wider than all
// of them is it cut in its middle, so that its end, a count, stays on
// screen); the detail follows on the lines the summary leaves, or after it
// on its last line, ending in "…" where it is cut. The whole text is the
// tooltip; each part is bounded as a message is (the summary by shownEnds(),
// so that its end stays, the detail by shownText()). Words dismissed, or
// gone by themselves, stay away until different words are set. Once words
// that lost rows (dismissible, not leaving by themselves) were shown, later
// words stay and are coloured until "Fechar", even those that would leave by
// themselves: a loss is always dismissed by the operator. A change in
// the words changes the line in place, never hiding it between. It takes no
// focus and never activates or raises a window.
class BannerLine : public QFrame
{
    Q_OBJECT

public:
    // How long words that leave by themselves stay on screen.
    static constexpr std::chrono::milliseconds kLeavesAfter = std::chrono::seconds(10);

    // `lines`: the lines of text the line has room for (1 or more).
    BannerLine(const QString &name, int lines, QWidget *parent);

    // Empty words leave the line blank. The same words as now keep it
    // dismissed when it was, and keep counting the while they have left.
    void setWords(const LineWords &words);
    void clear() { setWords({}); }

    // The words on screen now: empty while there are none or they were put
    // away (dismissed or gone by themselves).
    LineWords shownWords() const;
    // Their text (LineWords::text()); empty when nothing is shown.
    QString shownText() const { return shownWords().text(); }
    bool coloured() const { return m_words.coloured; }
    QPushButton *dismissButton() const { return m_dismiss; }
    // The text as laid out: at most lines() lines, joined by '\n'.
    QString laidOutText() const;
    int lines() const { return m_lines; }

    // Words that leave by themselves leave after `wait` (kLeavesAfter unless
    // a test shortens it); counted from when they were first set.
    void setLeaveAfter(std::chrono::milliseconds wait) { m_leaveAfter = wait; }
    // While a modal window blocks the main window, "Fechar" is shown
    // disabled: it could take no click, and none is kept for later.
    void setBlocked(bool blocked);

signals:
    // The text shown changed (empty: nothing shown).
    void shownTextChanged(const QString &text);
    // The operator put the words away ("Fechar").
    void dismissed();

protected:
    void changeEvent(QEvent *event) override;

private:
    // "Fechar": the words go, and a loss they told has been seen.
    void dismiss();
    void putAway();
    // Colours the line, lays its text out and shows or hides its button.
    void refresh();
    // The fixed height of kLines lines and the button, at the current font.
    void fixHeight();

    int m_lines;
    QLabel *m_label = nullptr;
    QPushButton *m_dismiss = nullptr;
    QTimer m_leave;
    std::chrono::milliseconds m_leaveAfter = kLeavesAfter;
    LineWords m_words;
    bool m_putAway = false;
    // Words that told of rows lost were shown and not yet dismissed: until
    // "Fechar", later words that would leave by themselves stay, coloured,
    // so that no loss goes by unseen.
    bool m_lossUnseen = false;
    QString m_shown; // what shownTextChanged last said
};

// The main window's banner, a band above the dashboards (a control room's
// alarm banner): the event store's words on its first line (a summary and a
// line of detail), the notice that the dashboard shows the registry as last
// read on another. It is a part of the main window's own layout with a room
// of its own, the same whatever it holds or holds not: no cell, button or
// label of the dashboard moves when it changes, it covers none, no other
// window of the program hides or blocks its changes, and it changes in
// place.
class StoreBanner : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kStoreLines = 2;
    static constexpr int kRegistryLines = 1;

    explicit StoreBanner(QWidget *parent);

    // The event store's words (storeWords() of the store's state).
    void setStoreWords(const StoreWords &words);
    void clearStoreWords();
    // The notice that the dashboard shows the registry as last read (empty:
    // it shows the registry as read now). It stays while it is set: it goes
    // when the registry has been read again, not by a click.
    void setRegistryWords(const QString &summary, const QString &detail);

    BannerLine *storeLine() const { return m_store; }
    BannerLine *registryLine() const { return m_registry; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    BannerLine *m_store = nullptr;
    BannerLine *m_registry = nullptr;
    QPointer<QObject> m_watchedWindow; // whose blocking by a modal window is followed
};

} // namespace zelto
