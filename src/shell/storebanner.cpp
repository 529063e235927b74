#include "shell/storebanner.h"

#include "core/showntext.h"
#include "storage/storewords.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

namespace zelto {

namespace {

const QColor kWarningBackground(0xff, 0xc4, 0x2e); // amber
const QColor kWarningText(0x1a, 0x1a, 0x1a);
const QString kGap = QStringLiteral("  ");

// `text` on one line: a break is a blank.
QString oneLine(const QString &text)
{
    return QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// `text` wrapped at `width` pixels into at most `most` lines; the last one
// kept holds the rest of the text, whatever its width. Only the lines kept
// are laid out.
QStringList wrapped(const QString &text, const QFont &font, int width, int most)
{
    QStringList lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (lines.size() < most) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (lines.size() == most - 1) {
            lines << text.mid(line.textStart()).trimmed();
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// `words` laid out in at most `most` lines of `width` pixels. The summary
// first, whole where it fits in them; where it does not, its last line is
// cut in the middle, so that its beginning and its end (the count) stay.
// The detail on the lines left, the last one ending in "…" where it goes
// on; with no line left, after the summary on its last line, if there is
// room.
QStringList layOut(const LineWords &words, const QFont &font, int width, int most)
{
    if (width <= 0 || most <= 0)
        return {};
    const QFontMetrics metrics(font);
    QStringList lines;
    if (!words.summary.isEmpty()) {
        lines = wrapped(words.summary, font, width, most);
        lines.last() = metrics.elidedText(lines.last(), Qt::ElideMiddle, width);
    }
    if (words.detail.isEmpty())
        return lines;
    if (lines.size() < most) {
        QStringList detail = wrapped(words.detail, font, width, most - int(lines.size()));
        detail.last() = metrics.elidedText(detail.last(), Qt::ElideRight, width);
        return lines + detail;
    }
    const int room = width - metrics.horizontalAdvance(lines.last() + kGap);
    const QString after = metrics.elidedText(words.detail, Qt::ElideRight, room);
    // A detail cut to nothing but "…" says nothing: it is left to the tooltip.
    if (after.size() > 1)
        lines.last() += kGap + after;
    return lines;
}

// A label that lays words out as layOut() does, at its own width: its
// width never holds the window's width up, and its height is the band's.
class WordsLabel : public QLabel
{
public:
    WordsLabel(int lines, QWidget *parent) : QLabel(parent), m_lines(lines)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        // The summary always on the first line, whether a detail follows.
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        setFocusPolicy(Qt::NoFocus);
    }

    void setWords(const LineWords &words)
    {
        m_words = words;
        layOutWords();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        layOutWords();
    }

private:
    void layOutWords()
    {
        const QString lines =
            layOut(m_words, font(), contentsRect().width() - 2 * margin(), m_lines).join(QLatin1Char('\n'));
        if (lines != text())
            setText(lines);
    }

    int m_lines;
    LineWords m_words;
};

} // namespace

BannerLine::BannerLine(const QString &name, int lines, QWidget *parent) : QFrame(parent), m_lines(qMax(lines, 1))
{
    setObjectName(name);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 4, 2);
    m_label = new WordsLabel(m_lines, this);
    row->addWidget(m_label, 1);
    m_dismiss = new QPushButton(QStringLiteral("Fechar"), this);
    m_dismiss->setObjectName(name + QStringLiteral("Fechar"));
    m_dismiss->setFocusPolicy(Qt::NoFocus);
    m_dismiss->setAutoDefault(false);
    // Shown or hidden, the button keeps its room: the text never moves.
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setRetainSizeWhenHidden(true);
    m_dismiss->setSizePolicy(fixed);
    m_dismiss->hide();
    row->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QPushButton::clicked, this, &BannerLine::dismiss);
    m_leave.setSingleShot(true);
    connect(&m_leave, &QTimer::timeout, this, &BannerLine::putAway);
    fixHeight();
}

void BannerLine::fixHeight()
{
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    const int text = m_lines * fontMetrics().lineSpacing();
    setFixedHeight(qMax(text, m_dismiss->sizeHint().height()) + margins.top() + margins.bottom());
}

void BannerLine::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // (Before the constructor has made the row there is nothing to fit.)
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && m_dismiss)
        fixHeight();
}

void BannerLine::setWords(const LineWords &words)
{
    // Each part bounded as any message is, on one line; the summary keeps
    // its end.
    LineWords bounded = words;
    bounded.summary = shownEnds(oneLine(words.summary));
    bounded.detail = zelto::shownText(oneLine(words.detail), kShownTextSize, 1);
    if (bounded.text() != m_words.text()) {
        m_putAway = false;
        m_leave.stop();
    }
    if (!bounded.empty() && bounded.dismissible && !bounded.leavesByItself)
        m_lossUnseen = true;
    if (m_lossUnseen && !bounded.empty() && bounded.dismissible) {
        bounded.leavesByItself = false;
        bounded.coloured = true;
    }
    if (!bounded.leavesByItself || bounded.empty())
        m_leave.stop();
    else if (!m_leave.isActive() && !m_putAway)
        m_leave.start(m_leaveAfter);
    m_words = bounded;
    refresh();
}

LineWords BannerLine::shownWords() const
{
    return m_putAway ? LineWords{} : m_words;
}

QString BannerLine::laidOutText() const
{
    return m_label->text();
}

void BannerLine::setBlocked(bool blocked)
{
    m_dismiss->setEnabled(!blocked);
}

void BannerLine::dismiss()
{
    m_lossUnseen = false;
    putAway();
    emit dismissed();
}

void BannerLine::putAway()
{
    m_leave.stop();
    m_putAway = true;
    refresh();
}

void BannerLine::refresh()
{
    const LineWords shown = shownWords();
    // Plain, or nothing shown: the window's own colours.
    QPalette colours;
    if (shown.coloured && !shown.empty()) {
        colours.setColor(QPalette::Window, kWarningBackground);
        colours.setColor(QPalette::WindowText, kWarningText);
    }
    if (colours != palette())
        setPalette(colours);
    static_cast<WordsLabel *>(m_label)->setWords(shown);
    // The whole text on hovering, wrapped as rich text (escaped: it is
    // never read as markup).
    const QString text = shown.text();
    setToolTip(text.isEmpty() ? QString() : QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped()));
    m_dismiss->setVisible(shown.dismissible && !shown.empty());
    if (text != m_shown) {
        m_shown = text;
        emit shownTextChanged(m_shown);
    }
}

StoreBanner::StoreBanner(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StoreBanner"));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *lines = new QVBoxLayout(this);
    lines->setContentsMargins(0, 0, 0, 0);
    // A gap of the window's colour between the lines: two amber lines read
    // as two.
    lines->setSpacing(2);
    m_store = new BannerLine(QStringLiteral("StoreWords"), kStoreLines, this);
    m_registry = new BannerLine(QStringLiteral("RegistryWords"), kRegistryLines, this);
    lines->addWidget(m_store);
    lines->addWidget(m_registry);
    // Where the band ends and the dashboard begins.
    auto *edge = new QFrame(this);
    edge->setFrameShape(QFrame::HLine);
    edge->setFrameShadow(QFrame::Sunken);
    edge->setFocusPolicy(Qt::NoFocus);
    lines->addWidget(edge);
}

void StoreBanner::setStoreWords(const StoreWords &words)
{
    m_store->setWords(words);
}

void StoreBanner::clearStoreWords()
{
    m_store->clear();
}

void StoreBanner::setRegistryWords(const QString &summary, const QString &detail)
{
    m_registry->setWords({summary, detail, true, false, false});
}

void StoreBanner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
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
    if (watched == m_watchedWindow
        && (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowUnblocked)) {
        const bool blocked = event->type() == QEvent::WindowBlocked;
        m_store->setBlocked(blocked);
        m_registry->setBlocked(blocked);
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zelto
