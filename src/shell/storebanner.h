#pragma once

#include "core/showntext.h"
#include "storage/eventlog/state/storewords.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zelto {

// What one kind of the banner's words tells: the store's words have the
// shape every kind's words have (a summary that tells the whole state and the
// detail's sentences after it; both empty: nothing; coloured, dismissible
// where the operator may put it away, leaving by itself after
// BannerLine::kLeavesAfter where it says that a wait ended with nothing lost).
using LineWords = StoreWords;

// One kind of the banner's words (the store's, the registry's) and what of
// them is on screen now; the banner shows them. Each part is bounded as a
// message is, each sentence on one line: the summary by shownEnds(), so that
// its end (a count) stays, the detail's sentences together at kDetailSize
// (the first that goes past it cut by shownText()), room for every table's
// sentences with its own reason. Words dismissed, or gone by themselves,
// stay away until different words are set.
class BannerLine : public QObject
{
    Q_OBJECT

public:
    // How long words that leave by themselves stay on screen.
    static constexpr std::chrono::milliseconds kLeavesAfter = std::chrono::seconds(10);
    // The most of a detail kept: a thousand characters for each table and
    // each kind of its entries (those that wait, those lost), far more than
    // a table's sentences with its reason.
    static constexpr int kDetailSize = 2 * StoreState::tableCount * kShownTextSize;

    explicit BannerLine(const QString &name, QObject *parent);

    // Empty words show nothing. The same words as now keep them dismissed
    // when they were, and keep counting the while they have left.
    void setWords(const LineWords &words);
    void clear() { setWords({}); }
    // "Fechar": the words go.
    void dismiss();

    // The words on screen now: empty while there are none or they were put
    // away (dismissed or gone by themselves).
    LineWords shownWords() const;
    // Their text (LineWords::text()); empty when nothing is shown.
    QString shownText() const { return shownWords().text(); }
    bool coloured() const { return m_words.coloured; }

    // Words that leave by themselves leave after `wait` (kLeavesAfter unless
    // a test shortens it); counted from when they were first set.
    void setLeaveAfter(std::chrono::milliseconds wait) { m_leaveAfter = wait; }

signals:
    // The text shown changed (empty: nothing shown).
    void shownTextChanged(const QString &text);
    // Anything of what is shown changed: its text, colour or dismissibility.
    void shownChanged();

private:
    void putAway();
    void tell();

    QTimer m_leave;
    std::chrono::milliseconds m_leaveAfter = kLeavesAfter;
    LineWords m_words;
    bool m_putAway = false;
    QString m_shown; // what shownTextChanged last said
};

// What the details window leaves clear where it opens, as rectangles on the
// screen: the part the screen shows of each frame of the dashboard (those
// it shows whole apart), the controls of the main window the operator
// clicks (its menus, its scroll bars, the band's buttons), and the band's
// line, which it covers only where nothing else has room.
struct KeepClear {
    QList<QRect> framesWhole;
    QList<QRect> framesInPart;
    QList<QRect> controls;
    QList<QRect> band;
};

// The whole of the banner's words, in a window of its own that the operator
// opens from the band ("Detalhes") and that follows the words while it is
// open: each summary, then each sentence of its detail on a line of its own,
// wrapped at the window's width, nothing cut but at BannerLine's bounds. It
// is a tool window of the main window: it stays above it while open, never
// hides behind a click on the dashboard, and goes when the main window
// does. It is not modal; it never activates or raises itself when the words
// change.
class BannerDetails : public QWidget
{
    Q_OBJECT

public:
    // Its size where the screen has room for it, and the least it is
    // opened with (two lines of text) where the screen has not.
    static constexpr QSize kSize{640, 360};
    static constexpr QSize kLeast{160, 32};
    // kLeast, wide enough besides for the title bar to show the whole title
    // («Detalhes dos avisos» in a bold face of the window's font, with room
    // for a window manager's icon and three buttons): the least it is
    // placed with and kept at.
    QSize leastSize() const;

    // `mainWindow`: the window whose band it details.
    explicit BannerDetails(QWidget *mainWindow);

    // Shows `words` in their order, those that are empty left out.
    void setWords(const QList<LineWords> &words);
    // The text shown.
    QString text() const;
    // Where it opens, in the screen area of `band`'s window: where it
    // covers nothing of `clear` (beside the dashboard where the screen has
    // room, over the band's own row or the main window's empty part where it
    // has not), in the room that holds the most of it, at that room's
    // bottom-right corner, smaller than kSize where the room is. Where no
    // room holds leastSize(), it may cover the part of a frame the screen shows
    // in part, never a frame it shows whole nor a control; where none
    // does either, the area's bottom-right corner.
    void placeClearOf(const QWidget *band, const KeepClear &clear);
    // Opened again: where the operator left it, brought back whole into
    // the screen area; placed anew (placeClearOf()) where the place it is
    // brought back to does not leave `clear` clear (leavesClear()).
    void keepClearOf(const QWidget *band, const KeepClear &clear);
    // Whether it was placed before the window manager framed it, with the
    // main window's frame taken for its own (X11): it is placed again once
    // its own frame is known (frameDiffers()).
    bool placedWithAFrameAssumed() const { return m_frameAssumed; }
    // Its own frame is known, and is not the one it was placed with.
    bool frameDiffers() const;

protected:
    void hideEvent(QHideEvent *event) override;

private:
    // Whether a window of frame `place` covers nothing of any frame the
    // screen shows, whole or in part, nor a control of `clear`: where it
    // stays when opened again (over the band's line it may be).
    static bool leavesClear(const QRect &place, const KeepClear &clear);
    // The screen area of `band`'s window, and the frame the window manager
    // puts around this window.
    QRect areaOf(const QWidget *band) const;
    void setFrameGeometry(const QRect &frame, const QMargins &margins);

    QPlainTextEdit *m_text = nullptr;
    // The frame the window manager put around it while it was last shown
    // (a hidden window's is not known on X11).
    QMargins frame(const QWidget *band) const;
    QMargins m_placedWith;
    QMargins m_lastFrame;
    bool m_frameAssumed = false;
};

// The main window's banner, a band above the dashboards (a control room's
// alarm banner) one line high: the event store's summary first, whole, then
// the notice that the dashboard shows the registry as last read (alone in
// the line while the store has nothing to tell), then the details in the
// room left; "Detalhes", there whenever the band says anything, opens the
// whole of them in a window of their own (BannerDetails), "Fechar" puts
// the store's words away. It is a part of
// the main window's own layout with a room of its own, the same whatever it
// holds or holds not: no cell, button or label of the dashboard moves when
// it changes, it covers none, no other window of the program hides or
// blocks its changes, and it changes in place. It takes no focus and never
// activates or raises a window.
class StoreBanner : public QFrame
{
    Q_OBJECT

public:
    explicit StoreBanner(QWidget *parent);

    // The event store's state: its words are storeWords() of it and of the
    // rows lost the operator put away ("Fechar": the state's `lost` then,
    // 0 before), worked out anew from both with each state set. Words that
    // tell rows lost thus stay, whatever comes after them, until "Fechar";
    // rows lost after it are told again.
    void setStoreState(const StoreState &state);
    // The store's words go (the exit tells what becomes of the rows).
    void clearStoreWords();
    // The registry's notice: the dashboard shows the registry as last read,
    // in amber (`coloured`): the operator has something to do; or devices
    // whose events cannot be stored, plain: it is told where the operator
    // acts on them (empty: neither). It stays while it is set: it goes when
    // the registry has been read again, not by a click.
    void setRegistryWords(const QString &summary, const QStringList &detail, bool coloured = true);

    BannerLine *storeLine() const { return m_store; }
    BannerLine *registryLine() const { return m_registry; }
    QPushButton *dismissButton() const { return m_dismiss; }
    QPushButton *detailsButton() const { return m_details; }
    // The text as laid out on the band's line.
    QString laidOutText() const;
    // The window "Detalhes" opened; null until it is first opened.
    BannerDetails *detailsWindow() const { return m_detailsWindow; }
    // "Detalhes" (there whenever the band says anything): the window of the
    // whole words, shown and raised; placed clear of the dashboard's frames
    // and the main window's controls (keepClear(), with the band's own
    // buttons) when it is first opened; where the operator leaves it
    // afterwards it stays, brought back whole onto the screen, unless the
    // place it comes back to covers a frame or a control when it is opened
    // again: placed anew then, as when first opened.
    void showDetails();
    // What of the main window the details window leaves clear, besides the
    // band's buttons; set by the main window.
    void setKeepClear(std::function<KeepClear()> keepClear) { m_keepClear = std::move(keepClear); }
    KeepClear keepClear() const;

    // Its one line: as wide as its margins and buttons, as high as its
    // fixed height.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The words shown, store's first.
    QList<LineWords> shown() const;
    // Colours the band, lays its text out, shows or hides its buttons and
    // brings the details window up to date.
    void refresh();
    // The fixed height of one line of text and the buttons, at the current
    // font.
    void fixHeight();
    void placeButtons();

    // "Fechar": the store's words go, and the rows lost so far are put away.
    void dismissStore();

    BannerLine *m_store = nullptr;
    BannerLine *m_registry = nullptr;
    // The store's state last set, and its `lost` when the operator last put
    // its words away: the one record of what of its losses was seen.
    StoreState m_storeState;
    int m_lostPutAway = 0;
    QLabel *m_label = nullptr;
    QPushButton *m_details = nullptr;
    QPushButton *m_dismiss = nullptr;
    QPointer<BannerDetails> m_detailsWindow;
    // Looks for the details window's own frame after it opened (placed with
    // an assumed one), for a second.
    QTimer m_frameCheck;
    int m_frameChecks = 0;
    std::function<KeepClear()> m_keepClear;
    QPointer<QObject> m_watchedWindow; // whose blocking by a modal window is followed
};

} // namespace zelto
