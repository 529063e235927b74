#include "shell/storebanner.h"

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

// `text` laid out in lines of at most `width` pixels, at most `mostLines`
// of them, the last one ending in "…" when the text goes on. Only the lines
// kept are laid out, whatever the text's length.
QString linesOf(const QString &text, const QFont &font, int width, int mostLines)
{
    if (width <= 0)
        return {};
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QStringList lines;
    layout.beginLayout();
    while (lines.size() < mostLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (lines.size() == mostLines - 1) {
            lines << metrics.elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

// A label that lays its text out in lines at its own width, as linesOf()
// does: its height follows the lines kept, and its width never holds the
// window's width up.
class LinesLabel : public QLabel
{
public:
    explicit LinesLabel(QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setFocusPolicy(Qt::NoFocus);
    }

    void setWhole(const QString &text)
    {
        m_whole = text;
        layOut();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        layOut();
    }

private:
    void layOut()
    {
        const QString lines = linesOf(m_whole, font(), contentsRect().width() - 2 * margin(), BannerLine::kMostLines);
        if (lines != text())
            setText(lines);
    }

    QString m_whole;
};

} // namespace

BannerLine::BannerLine(const QString &name, QWidget *parent) : QFrame(parent)
{
    setObjectName(name);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 4, 4);
    m_label = new LinesLabel(this);
    row->addWidget(m_label, 1);
    m_dismiss = new QPushButton(QStringLiteral("Fechar"), this);
    m_dismiss->setObjectName(name + QStringLiteral("Fechar"));
    m_dismiss->setFocusPolicy(Qt::NoFocus);
    m_dismiss->setAutoDefault(false);
    m_dismiss->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QPushButton::clicked, this, &BannerLine::dismiss);
    setVisible(false);
}

void BannerLine::setWords(const QString &text, bool coloured, bool dismissible)
{
    const QString bounded = QString(text.left(kMostChars)).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (bounded != m_text)
        m_dismissed = false;
    m_text = bounded;
    m_coloured = coloured;
    m_dismiss->setVisible(dismissible);
    refresh();
}

QString BannerLine::shownText() const
{
    return m_dismissed ? QString() : m_text;
}

QString BannerLine::laidOutText() const
{
    return m_label->text();
}

void BannerLine::dismiss()
{
    m_dismissed = true;
    refresh();
}

void BannerLine::refresh()
{
    // Plain: the window's own colours.
    QPalette colours;
    if (m_coloured) {
        colours.setColor(QPalette::Window, kWarningBackground);
        colours.setColor(QPalette::WindowText, kWarningText);
    }
    setPalette(colours);
    static_cast<LinesLabel *>(m_label)->setWhole(m_text);
    // The whole text on hovering, wrapped as rich text (escaped: it is
    // never read as markup).
    setToolTip(m_text.isEmpty() ? QString() : QStringLiteral("<qt>%1</qt>").arg(m_text.toHtmlEscaped()));
    setVisible(!shownText().isEmpty());
    if (shownText() != m_shown) {
        m_shown = shownText();
        emit shownTextChanged(m_shown);
    }
}

StoreBanner::StoreBanner(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StoreBanner"));
    setFocusPolicy(Qt::NoFocus);
    auto *lines = new QVBoxLayout(this);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    m_store = new BannerLine(QStringLiteral("StoreWords"), this);
    m_registry = new BannerLine(QStringLiteral("RegistryWords"), this);
    lines->addWidget(m_store);
    lines->addWidget(m_registry);
    // The band takes no room while neither line is shown.
    const auto fit = [this] { setVisible(!m_store->shownText().isEmpty() || !m_registry->shownText().isEmpty()); };
    connect(m_store, &BannerLine::shownTextChanged, this, fit);
    connect(m_registry, &BannerLine::shownTextChanged, this, fit);
    setVisible(false);
}

void StoreBanner::setStoreWords(const QString &text, bool coloured, bool dismissible)
{
    m_store->setWords(text, coloured, dismissible);
}

void StoreBanner::setRegistryWords(const QString &text)
{
    // Told anew: a dismissal of the notice before does not hold for it.
    m_registry->clear();
    m_registry->setWords(text, true, true);
}

} // namespace zelto
