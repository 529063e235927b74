#include "shell/storebanner.h"

#include "core/showntext.h"
#include "platform/placement.h"
#include "storage/eventlog/state/storewords.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace zelto {

namespace {

const QColor kWarningBackground(0xff, 0xc4, 0x2e); // amber
const QColor kWarningText(0x1a, 0x1a, 0x1a);
// Between the parts of the line: one blank, as between sentences.
const QString kGap = QStringLiteral(" ");
const QString kEllipsis(QChar(0x2026));
// The band's margins around its line and between its parts, in pixels.
constexpr int kEdge = 2;
constexpr int kLeftMargin = 8;
constexpr int kRightMargin = 4;
constexpr int kSpacing = 6;
// The details window's gap to what it leaves clear.
constexpr int kDetailsGap = 4;

// The frame the window manager puts around `window`: before it has framed
// it (X11), the frame of `framed`.
QMargins frameOf(const QWidget *window, const QWidget *framed)
{
    for (const QWidget *w : {window, framed})
        if (const QWindow *handle = w->windowHandle(); handle && !handle->frameMargins().isNull())
            return handle->frameMargins();
    return {};
}

// `text` on one line: a break is a blank.
QString oneLine(const QString &text)
{
    return QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// `sentences` each on one line, as many whole as `size` characters hold with
// a blank between each two; the first that goes past it cut there by
// shownText(), and none after it.
QStringList boundedSentences(const QStringList &sentences, int size)
{
    QStringList kept;
    qsizetype room = size;
    for (const QString &sentence : sentences) {
        const QString line = oneLine(sentence);
        if (line.size() > room) {
            if (room > 0)
                kept << zelto::shownText(line, static_cast<int>(room), 1);
            break;
        }
        kept << line;
        room -= line.size() + 1;
    }
    return kept;
}

// The parts of `words` in the order the line lays them out: the summaries,
// then the details.
QStringList partsOf(const QList<LineWords> &words)
{
    QStringList parts;
    for (const LineWords &w : words)
        if (!w.summary.isEmpty())
            parts << w.summary;
    for (const LineWords &w : words)
        if (!w.detailSentences.isEmpty())
            parts << w.detailText();
    return parts;
}

// `parts` laid out on one line of `width` pixels: the first whole where it
// fits, and where it does not cut in its middle, so that its beginning and
// its end (the count) stay; each other one after it in the room left, ending
// in "…" where it goes on, until the room is spent. The line shows no more
// than a message: each part is taken at most at kShownTextSize.
QString layOut(const QStringList &parts, const QFont &font, int width)
{
    if (width <= 0 || parts.isEmpty())
        return {};
    const QFontMetrics metrics(font);
    QString line = metrics.elidedText(parts.first(), Qt::ElideMiddle, width);
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const int room = width - metrics.horizontalAdvance(line + kGap);
        const QString after = metrics.elidedText(leftWhole(parts.at(i), kShownTextSize), Qt::ElideRight, room);
        // A part cut to nothing but "…" says nothing: it is left to the
        // details.
        if (after.isEmpty() || after == kEllipsis)
            break;
        line += kGap + after;
        if (after != parts.at(i))
            break;
    }
    return line;
}

} // namespace

BannerLine::BannerLine(const QString &name, QObject *parent) : QObject(parent)
{
    setObjectName(name);
    m_leave.setSingleShot(true);
    connect(&m_leave, &QTimer::timeout, this, &BannerLine::putAway);
}

void BannerLine::setWords(const LineWords &words)
{
    // Each part bounded as any message is, on one line; the summary keeps
    // its end.
    LineWords bounded = words;
    bounded.summary = shownEnds(oneLine(words.summary));
    bounded.detailSentences = boundedSentences(words.detailSentences, kDetailSize);
    if (bounded.text() != m_words.text()) {
        m_putAway = false;
        m_leave.stop();
    }
    if (!bounded.leavesByItself || bounded.empty())
        m_leave.stop();
    else if (!m_leave.isActive() && !m_putAway)
        m_leave.start(m_leaveAfter);
    m_words = bounded;
    tell();
}

LineWords BannerLine::shownWords() const
{
    return m_putAway ? LineWords{} : m_words;
}

void BannerLine::dismiss()
{
    putAway();
}

void BannerLine::putAway()
{
    m_leave.stop();
    m_putAway = true;
    tell();
}

void BannerLine::tell()
{
    emit shownChanged();
    const QString text = shownText();
    if (text != m_shown) {
        m_shown = text;
        emit shownTextChanged(m_shown);
    }
}

BannerDetails::BannerDetails(QWidget *mainWindow) : QWidget(mainWindow, Qt::Tool)
{
    setObjectName(QStringLiteral("BannerDetails"));
    setWindowTitle(QStringLiteral("Detalhes dos avisos"));
    // The text fills the window, which is as small as its room asks (two
    // lines, scrolled).
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_text = new QPlainTextEdit(this);
    m_text->setMinimumSize(1, 1);
    m_text->setObjectName(QStringLiteral("BannerDetailsText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    column->addWidget(m_text);
    resize(kSize);
}

QSize BannerDetails::leastSize() const
{
    constexpr int kTitleBarChrome = 4 * 24; // an icon and three buttons
    QFont bold = font();
    bold.setBold(true);
    const int title = QFontMetrics(bold).horizontalAdvance(windowTitle()) + kTitleBarChrome;
    return {std::max(kLeast.width(), title), kLeast.height()};
}

QRect BannerDetails::areaOf(const QWidget *band) const
{
    const QScreen *screen = band->window()->screen();
    return screen ? screen->availableGeometry() : QRect();
}

void BannerDetails::setFrameGeometry(const QRect &frame, const QMargins &margins)
{
    resize((frame.size() - QSize(margins.left() + margins.right(), margins.top() + margins.bottom()))
               .expandedTo(QSize(1, 1)));
    // (A window's position is its frame's.)
    move(frame.topLeft());
}

void BannerDetails::placeClearOf(const QWidget *band, const KeepClear &clear)
{
    const QRect area = areaOf(band);
    if (area.isEmpty())
        return;
    const QMargins margins = frame(band);
    m_frameAssumed = (!windowHandle() || windowHandle()->frameMargins().isNull()) && m_lastFrame.isNull();
    m_placedWith = margins;
    const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
    // Clear of the band's line and every part of a frame on the screen
    // where there is room; else over the band's line; else over the part
    // of a frame the screen shows in part.
    const QList<QRect> kept = clear.framesWhole + clear.controls;
    const QSize least = leastSize();
    QRect placed;
    for (const QList<QRect> &keepClear : {kept + clear.framesInPart + clear.band, kept + clear.framesInPart, kept}) {
        placed = placeClear(area, kSize + frame, least + frame, keepClear, kDetailsGap);
        if (!placed.isNull())
            break;
    }
    if (placed.isNull()) {
        const QSize size = (kSize + frame).boundedTo(area.size());
        placed = QRect(QPoint(area.right() + 1 - size.width(), area.bottom() + 1 - size.height()), size);
    }
    setFrameGeometry(placed, margins);
}

bool BannerDetails::frameDiffers() const
{
    const QWindow *handle = windowHandle();
    return handle && !handle->frameMargins().isNull() && handle->frameMargins() != m_placedWith;
}

bool BannerDetails::leavesClear(const QRect &place, const KeepClear &clear)
{
    for (const QList<QRect> &kept : {clear.framesWhole, clear.framesInPart, clear.controls})
        for (const QRect &r : kept)
            if (r.intersects(place))
                return false;
    return true;
}

void BannerDetails::keepClearOf(const QWidget *band, const KeepClear &clear)
{
    const QRect area = areaOf(band);
    if (area.isEmpty())
        return;
    // (Its frame from its own place and the frame it had when shown.)
    const QMargins margins = frame(band);
    const QRect left = geometry().marginsAdded(margins);
    const QRect back = clampedInto(left, area);
    // Left smaller than it can be read, or coming back over what it leaves
    // clear: placed anew.
    const QSize least = leastSize();
    if (width() < least.width() || height() < least.height() || !leavesClear(back, clear)) {
        placeClearOf(band, clear);
        return;
    }
    if (back != left)
        setFrameGeometry(back, margins);
}

QMargins BannerDetails::frame(const QWidget *band) const
{
    if (const QWindow *handle = windowHandle(); handle && !handle->frameMargins().isNull())
        return handle->frameMargins();
    return m_lastFrame.isNull() ? frameOf(this, band->window()) : m_lastFrame;
}

void BannerDetails::hideEvent(QHideEvent *event)
{
    if (const QWindow *handle = windowHandle(); handle && !handle->frameMargins().isNull())
        m_lastFrame = handle->frameMargins();
    QWidget::hideEvent(event);
}

void BannerDetails::setWords(const QList<LineWords> &words)
{
    QStringList paragraphs;
    for (const LineWords &w : words) {
        if (w.empty())
            continue;
        QStringList lines;
        if (!w.summary.isEmpty())
            lines << w.summary;
        lines << w.detailSentences;
        paragraphs << lines.join(QLatin1Char('\n'));
    }
    const QString text = paragraphs.isEmpty() ? QStringLiteral("Nenhum aviso no momento.")
                                              : paragraphs.join(QStringLiteral("\n\n"));
    if (text != m_text->toPlainText())
        m_text->setPlainText(text);
}

QString BannerDetails::text() const
{
    return m_text->toPlainText();
}

StoreBanner::StoreBanner(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("StoreBanner"));
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_store = new BannerLine(QStringLiteral("StoreWords"), this);
    m_registry = new BannerLine(QStringLiteral("RegistryWords"), this);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("BannerText"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(false);
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_label->setFocusPolicy(Qt::NoFocus);
    const auto button = [this](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoDefault(false);
        b->hide();
        return b;
    };
    m_details = button(QStringLiteral("Detalhes"), QStringLiteral("BannerDetalhes"));
    m_dismiss = button(QStringLiteral("Fechar"), QStringLiteral("StoreWordsFechar"));
    connect(m_details, &QPushButton::clicked, this, &StoreBanner::showDetails);
    // The window manager frames the details window a moment after it is
    // shown (X11); placed with another window's frame, it is placed again
    // with its own, so that its frame covers nothing it leaves clear.
    m_frameCheck.setInterval(20);
    connect(&m_frameCheck, &QTimer::timeout, this, [this] {
        if (!m_detailsWindow || !m_detailsWindow->isVisible() || ++m_frameChecks > 50) {
            m_frameCheck.stop();
        } else if (m_detailsWindow->frameDiffers()) {
            m_frameCheck.stop();
            m_detailsWindow->placeClearOf(this, keepClear());
        }
    });
    connect(m_dismiss, &QPushButton::clicked, this, &StoreBanner::dismissStore);
    for (BannerLine *line : {m_store, m_registry})
        connect(line, &BannerLine::shownChanged, this, &StoreBanner::refresh);
    fixHeight();
}

void StoreBanner::fixHeight()
{
    const int buttons = qMax(m_details->sizeHint().height(), m_dismiss->sizeHint().height());
    setFixedHeight(qMax(fontMetrics().lineSpacing(), buttons) + 2 * kEdge);
    placeButtons();
}

void StoreBanner::placeButtons()
{
    // From the right: "Detalhes", then "Fechar"; where they are depends on
    // the band's width alone.
    int right = width() - kRightMargin;
    for (QPushButton *b : {m_details, m_dismiss}) {
        const QSize size = b->sizeHint();
        right -= size.width();
        b->setGeometry(right, (height() - size.height()) / 2, size.width(), size.height());
        right -= kSpacing;
    }
}

QSize StoreBanner::sizeHint() const
{
    const int buttons = m_details->sizeHint().width() + kSpacing + m_dismiss->sizeHint().width();
    return {kLeftMargin + kSpacing + buttons + kRightMargin, minimumHeight()};
}

void StoreBanner::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    placeButtons();
    refresh();
}

void StoreBanner::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // (Before the constructor has made the buttons there is nothing to fit.)
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && m_dismiss) {
        fixHeight();
        refresh();
    }
}

void StoreBanner::setStoreState(const StoreState &state)
{
    m_storeState = state;
    m_store->setWords(storeWords(m_storeState, m_lostPutAway));
}

void StoreBanner::dismissStore()
{
    // (The words go as they are: the next state's are worked out without
    // the rows put away.)
    m_lostPutAway = m_storeState.lost;
    m_store->dismiss();
}

void StoreBanner::clearStoreWords()
{
    m_store->clear();
}

void StoreBanner::setRegistryWords(const QString &summary, const QStringList &detail, bool coloured)
{
    m_registry->setWords({summary, detail, coloured, false, false});
}

QString StoreBanner::laidOutText() const
{
    return m_label->text();
}

QList<LineWords> StoreBanner::shown() const
{
    return {m_store->shownWords(), m_registry->shownWords()};
}

void StoreBanner::showDetails()
{
    if (!m_detailsWindow) {
        m_detailsWindow = new BannerDetails(window());
        m_detailsWindow->placeClearOf(this, keepClear());
    } else {
        m_detailsWindow->keepClearOf(this, keepClear());
    }
    if (m_detailsWindow->placedWithAFrameAssumed()) {
        m_frameChecks = 0;
        m_frameCheck.start();
    }
    m_detailsWindow->setWords(shown());
    m_detailsWindow->show();
    m_detailsWindow->raise();
    m_detailsWindow->activateWindow();
}

KeepClear StoreBanner::keepClear() const
{
    KeepClear clear = m_keepClear ? m_keepClear() : KeepClear{};
    // Both buttons, shown or not: each keeps its place on the band (it
    // depends on the band's width alone), and one hidden now ("Fechar"
    // while rows wait) shows later under a window opened meanwhile.
    for (const QPushButton *b : {m_details, m_dismiss})
        clear.controls << QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
    clear.band << QRect(mapToGlobal(QPoint(0, 0)), size());
    return clear;
}

void StoreBanner::refresh()
{
    const QList<LineWords> words = shown();
    const LineWords &store = words.at(0);
    bool coloured = false;
    bool any = false;
    for (const LineWords &w : words) {
        coloured = coloured || (w.coloured && !w.empty());
        any = any || !w.empty();
    }
    // Plain, or nothing shown: the window's own colours.
    QPalette colours;
    if (coloured) {
        colours.setColor(QPalette::Window, kWarningBackground);
        colours.setColor(QPalette::WindowText, kWarningText);
    }
    if (colours != palette())
        setPalette(colours);
    m_dismiss->setVisible(store.dismissible && !store.empty());
    // The text has the room up to the first button shown: "Fechar"'s too
    // while it is hidden (rows wait: the longest summaries).
    const int textEnd = (m_dismiss->isVisibleTo(this) ? m_dismiss : m_details)->x() - kSpacing;
    m_label->setGeometry(kLeftMargin, kEdge, qMax(0, textEnd - kLeftMargin), height() - 2 * kEdge);
    const QStringList parts = partsOf(words);
    const QString line = layOut(parts, m_label->font(), m_label->contentsRect().width());
    if (line != m_label->text())
        m_label->setText(line);
    // "Detalhes" whenever the band says anything: the window holds the
    // words the line cuts, and is where the operator reads them at leisure.
    m_details->setVisible(any);
    // The summaries whole on hovering, wrapped as rich text (escaped: they
    // are never read as markup).
    QStringList summaries;
    for (const LineWords &w : words)
        if (!w.summary.isEmpty())
            summaries << w.summary.toHtmlEscaped();
    const QString tip = summaries.isEmpty() ? QString()
                                            : QStringLiteral("<qt>%1</qt>").arg(summaries.join(QStringLiteral("<br>")));
    if (tip != toolTip())
        setToolTip(tip);
    if (m_detailsWindow)
        m_detailsWindow->setWords(words);
}

void StoreBanner::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    QWidget *own = window();
    if (own == this || own == m_watchedWindow)
        return;
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = own;
    own->installEventFilter(this);
}

bool StoreBanner::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow) {
        if (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowUnblocked) {
            const bool blocked = event->type() == QEvent::WindowBlocked;
            m_dismiss->setEnabled(!blocked);
            m_details->setEnabled(!blocked);
        } else if (event->type() == QEvent::Hide && m_detailsWindow) {
            // The details go with the window they belong to.
            m_detailsWindow->hide();
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace zelto
