#include "panels/dashboardview.h"

#include "panels/dashboard.h"
#include "platform/pictures.h"

#include <QLabel>
#include <QListWidget>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QStaticText>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>

#include <functional>

namespace zelto {

namespace {

constexpr int HeaderHeight = 25;
constexpr int CellHeight = 25;
constexpr int LampIconSize = 20;
constexpr int LampMargin = 4;     // left of the lamp
constexpr int TextGap = 6;        // between the lamp and the text
constexpr int CheckmarkRoom = 22; // right of the text, for the check mark
constexpr int ListTop = 48;
// Font sizes in device-independent pixels: the cells' 12 is the size the
// cell texts are designed for; headers and status lines take the same
// size, bold, which fits their 25 and 16 pixels.
constexpr int CellFontPixels = 12;
constexpr int HeaderFontPixels = 12;
constexpr int StatusFontPixels = 12;
constexpr int HeaderTextInset = 4; // each side of the nickname, inside the border
constexpr std::array<int, 5> ColumnX{1, 240, 480, 720, 960};

const QColor FrameColour(0xB0, 0xC4, 0xDE); // light steel blue
const QColor ListColour(0xDC, 0xDC, 0xDC);  // gainsboro
const QColor MutedColour(0x00, 0x80, 0x00); // green text of a muted input

// Where a cell's lamp is drawn within the cell.
QRect lampRect(const QRect &cell)
{
    return {cell.left() + LampMargin, cell.top() + (cell.height() - LampIconSize) / 2, LampIconSize, LampIconSize};
}

// Whether this paint redraws any of `r` (in the painter's coordinates): a
// repaint of a lamp alone limits the paint to the lamp, and the text beside
// it need not be drawn.
bool exposes(const QPainter *painter, const QRect &r)
{
    const QPaintEngine *engine = painter->paintEngine();
    const QRegion clip = engine ? engine->systemClip() : QRegion();
    return clip.isEmpty() || clip.intersects(painter->deviceTransform().mapRect(r));
}

Picture pictureOf(Lamp lamp)
{
    switch (lamp) {
    case Lamp::Yellow:
        return Picture::Amarelo;
    case Lamp::Blue:
        return Picture::Azul;
    case Lamp::Grey:
        break;
    }
    return Picture::Cinza;
}

// Draws a cell from the model: lamp on the left, text (green while the input
// is muted), and a check mark on the right for a normally-closed input or a
// pulse output. The list's items carry only the text; the rest is read here,
// so a lamp that changes needs no item data change, which would redraw the
// whole list.
class CellDelegate : public QStyledItemDelegate
{
public:
    using CellOf = std::function<const CellState *(int cell)>;
    using LampIcon = std::function<const QIcon &(Lamp lamp)>;

    CellDelegate(CellOf cellOf, LampIcon lampIcon, QObject *parent)
        : QStyledItemDelegate(parent), m_cellOf(std::move(cellOf)), m_lampIcon(std::move(lampIcon))
    {
    }

    // Drawn here rather than through the style: twenty lists of up to
    // twenty-four cells can change on one tick, and the style's item drawing
    // (text layout, decoration modes) costs several times this.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QRect r = option.rect;
        const bool enabled = option.state & QStyle::State_Enabled;
        const QPalette::ColorGroup group = enabled ? QPalette::Normal : QPalette::Disabled;
        const bool alternate = option.features & QStyleOptionViewItem::Alternate;
        painter->fillRect(r, option.palette.brush(group, alternate ? QPalette::AlternateBase : QPalette::Base));
        const CellState *cell = m_cellOf(index.row() + 1);
        if (!cell)
            return;

        const QRect lamp = lampRect(r);
        painter->drawPixmap(lamp.topLeft(), lampPixmap(cell->lamp, enabled));

        const int textLeft = lamp.right() + 1 + TextGap;
        const int textRight = r.right() - CheckmarkRoom;
        const QRect textRect(textLeft, r.top(), std::max(0, textRight - textLeft), r.height());
        if (exposes(painter, textRect))
            drawText(painter, option, index, cell, textRect);

        if (cell->checkmark && exposes(painter, QRect(textRight, r.top(), r.right() - textRight + 1, r.height()))) {
            painter->save();
            QPen pen(QColor(0x30, 0x30, 0x30), 2);
            painter->setPen(pen);
            painter->setRenderHint(QPainter::Antialiasing);
            const int x = r.right() - 18;
            const int y = r.center().y();
            painter->drawPolyline(QPolygon({QPoint(x, y), QPoint(x + 4, y + 4), QPoint(x + 12, y - 5)}));
            painter->restore();
        }
    }

private:
    // The cell's text in `textRect`: black, or green while muted.
    void drawText(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index,
                  const CellState *cell, const QRect &textRect) const
    {
        const QVariant font = index.data(Qt::FontRole);
        painter->save();
        painter->setFont(font.isValid() ? font.value<QFont>() : option.font);
        // Black, or green while muted, connected or not.
        painter->setPen(cell->muted ? MutedColour : QColor(Qt::black));
        // The layout already fits the text to its rectangle; the clip keeps
        // what a font draws beyond its metrics out of the lamp, the check
        // mark and the neighbouring cells.
        painter->setClipRect(textRect, Qt::IntersectClip);
        const LaidOut &text = laidOut(index.row(), index.data(Qt::DisplayRole).toString(), painter->font(),
                                      textRect.width(), textRect.height(),
                                      option.features & QStyleOptionViewItem::WrapText);
        int textY = textRect.top() + text.top;
        for (int i = 0; i < text.lineCount; ++i, textY += text.pitch)
            painter->drawStaticText(textRect.left(), textY, text.lines[static_cast<size_t>(i)]);
        painter->restore();
    }

    // The lamp at its displayed size, greyed while the list takes no clicks;
    // made once per lamp and state.
    const QPixmap &lampPixmap(Lamp lamp, bool enabled) const
    {
        QPixmap &pixmap = m_pixmaps[static_cast<size_t>(lamp) * 2 + (enabled ? 0 : 1)];
        if (pixmap.isNull())
            pixmap = m_lampIcon(lamp).pixmap(QSize(LampIconSize, LampIconSize),
                                             enabled ? QIcon::Normal : QIcon::Disabled);
        return pixmap;
    }

    // A cell's text laid out once and drawn from then on without a new
    // layout: one line, elided to the width; in the cells that wrap, as
    // many lines as the cell's height holds (two in a 25-pixel cell), the
    // last one elided, and a word longer than the width broken inside it.
    struct LaidOut {
        QString text;
        QFont font;
        int width = 0;
        int height = 0;
        bool wrap = false;
        bool empty = true;
        std::array<QStaticText, 2> lines;
        int lineCount = 0;
        int top = 0;   // of the first line, from the text rectangle's top (may be above it)
        int pitch = 0; // from one line's baseline to the next one's
    };

    const LaidOut &laidOut(int row, const QString &text, const QFont &font, int width, int height, bool wrap) const
    {
        if (row >= static_cast<int>(m_texts.size()))
            m_texts.resize(static_cast<size_t>(row) + 1);
        LaidOut &entry = m_texts[static_cast<size_t>(row)];
        if (entry.empty || entry.text != text || entry.font != font || entry.width != width || entry.height != height
            || entry.wrap != wrap) {
            entry = LaidOut{text, font, width, height, wrap, false, {}, 0, 0, 0};
            const QFontMetrics metrics(font);
            // Placed by the capitals rather than by the font's ascent and
            // descent, which many fonts make generous: two lines share the
            // cell closer than the font's own spacing when they would not
            // fit otherwise (12 in a 25-pixel cell: both lines whole,
            // accents included; only the lowest pixel of the second line's
            // descenders may be cut).
            const int cap = metrics.capHeight();
            entry.pitch = std::min(metrics.lineSpacing(), (height - 1) / 2);
            const int maxLines = wrap && entry.pitch >= cap + 2 ? 2 : 1;
            const QStringList shown = fitLines(text, font, metrics, width, maxLines);
            entry.lineCount = static_cast<int>(shown.size());
            for (int i = 0; i < entry.lineCount; ++i) {
                QStaticText &line = entry.lines[static_cast<size_t>(i)];
                line.setTextFormat(Qt::PlainText);
                line.setText(shown.at(i));
                line.prepare(QTransform(), font);
            }
            // The capitals of the lines centred in the height; a line is
            // drawn from its top, its baseline one ascent below.
            const int capitals = (entry.lineCount - 1) * entry.pitch + cap;
            const int firstBaseline = (height - capitals + 1) / 2 + cap;
            entry.top = firstBaseline - metrics.ascent();
        }
        return entry;
    }

    // The lines of `text` within `width`: a line per wrapped line, at most
    // `maxLines`, the last one elided when text is left over.
    static QStringList fitLines(const QString &text, const QFont &font, const QFontMetrics &metrics, int width,
                                int maxLines)
    {
        if (maxLines <= 1 || metrics.horizontalAdvance(text) <= width)
            return {metrics.elidedText(text, Qt::ElideRight, width)};
        QTextLayout layout(text, font);
        QTextOption wrapping;
        wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(wrapping);
        QStringList lines;
        layout.beginLayout();
        int start = 0;
        while (lines.size() < maxLines - 1) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            lines.append(text.mid(start, line.textLength()).trimmed());
            start += line.textLength();
        }
        layout.endLayout();
        const QString rest = text.mid(start).trimmed();
        if (!rest.isEmpty())
            lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
        return lines;
    }

    CellOf m_cellOf;
    LampIcon m_lampIcon;
    mutable std::array<QPixmap, 6> m_pixmaps;
    mutable std::vector<LaidOut> m_texts;
};

// Keeps a cell list's viewport from being drawn again when its window is
// activated or deactivated (another window shown over it, or closed), which
// the item view does for a look that follows the window's activation: the
// cells are drawn the same either way (CellDelegate), and twenty lists drawn
// again would keep the window's thread from its events as the other window
// comes or goes.
class SameWhenInactive : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
            return true;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// The slot's header button: the nickname, elided to the button's width (the
// whole nickname then shows as its tool tip).
class HeaderButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

    void setNickname(const QString &nickname)
    {
        setText(nickname);
        elide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_full != text())
            elide();
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text = m_shown;
        painter.drawControl(QStyle::CE_PushButton, option);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QPushButton::resizeEvent(event);
        elide();
    }

    void changeEvent(QEvent *event) override
    {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            elide();
    }

private:
    void elide()
    {
        QStyleOptionButton option;
        initStyleOption(&option);
        const int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width()
                         - 2 * HeaderTextInset;
        m_full = text();
        m_shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, room));
        setToolTip(m_shown == m_full ? QString() : m_full);
    }

    QString m_full;
    QString m_shown;
};

QPushButton *DashboardView::header(int slot) const
{
    return m_frames.at(static_cast<size_t>(slot - 1)).header;
}

QRect DashboardView::frameRect(const FrameGeometry &frames, int slot)
{
    const auto row = static_cast<size_t>((slot - 1) / 5);
    const auto column = static_cast<size_t>((slot - 1) % 5);
    return {ColumnX[column], frames.rowY[row], frames.width, frames.rowHeight[row]};
}

QRect DashboardView::frameRect(int slot) const
{
    return frameRect(m_dashboard->config().frames(), slot);
}

DashboardView::DashboardView(Dashboard &dashboard, QWidget *parent) : QWidget(parent), m_dashboard(&dashboard)
{
    setObjectName(QStringLiteral("Layout1"));
    fitToFrames();
    makeLamps();
    for (int n = 1; n <= dashboard.config().slotTotal; ++n) {
        m_frames.push_back(buildFrame(n));
        refreshSlot(n);
    }
    dashboard.model().markAllReported();
    m_modelConnection = connect(&dashboard.model(), &DashboardModel::slotChanged, this, &DashboardView::showChanges);
}

bool DashboardView::canShow(const DashboardConfig &config) const
{
    return qstrcmp(m_dashboard->config().name, config.name) == 0;
}

void DashboardView::rebind(Dashboard &dashboard)
{
    Q_ASSERT(canShow(dashboard.config()));
    disconnect(m_modelConnection);
    m_dashboard = &dashboard;
    m_held = false;
    // Every widget is set from the new model; those whose text, state or
    // visibility is unchanged are not drawn again.
    for (int n = 1; n <= dashboard.config().slotTotal; ++n)
        refreshSlot(n);
    dashboard.model().markAllReported();
    m_modelConnection = connect(&dashboard.model(), &DashboardModel::slotChanged, this, &DashboardView::showChanges);
}

void DashboardView::fitToFrames()
{
    // As tall as its rows of slot frames, so a dashboard that fits its place
    // in the main window shows no scroll bar.
    const DashboardConfig &config = m_dashboard->config();
    const QRect last = frameRect(config.slotTotal);
    const QSize size(config.clientSize.width(), std::min(config.clientSize.height(), last.bottom() + 1));
    setMinimumSize(size);
    resize(size);
}

void DashboardView::makeLamps()
{
    // The lamps at the size the cells show them (in device pixels), so
    // drawing a cell never scales a picture.
    const qreal ratio = devicePixelRatioF();
    for (const Lamp lamp : {Lamp::Grey, Lamp::Yellow, Lamp::Blue}) {
        const int side = qRound(LampIconSize * ratio);
        QPixmap pixmap = QPixmap::fromImage(
            Pictures::image(pictureOf(lamp)).scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        m_lamps[static_cast<size_t>(lamp)] = QIcon(pixmap);
    }
}

DashboardView::Frame DashboardView::buildFrame(int n)
{
    Frame f;
    f.frame = new QWidget(this);
    f.frame->setObjectName(QStringLiteral("Panel%1").arg(n));
    f.frame->setGeometry(frameRect(n));
    f.frame->setAutoFillBackground(true);
    QPalette pal = f.frame->palette();
    pal.setColor(QPalette::Window, FrameColour);
    f.frame->setPalette(pal);
    f.header = buildHeader(n, f.frame);
    f.status = buildStatus(n, f.frame);
    f.list = buildList(n, f.frame);
    f.print = buildPrint(n, f.frame);
    return f;
}

HeaderButton *DashboardView::buildHeader(int n, QWidget *frame)
{
    auto *header = new HeaderButton(frame);
    header->setObjectName(QStringLiteral("BitEq%1").arg(n));
    header->setGeometry(0, 0, m_dashboard->config().frames().width, HeaderHeight);
    QFont headerFont(QStringLiteral("Arial"));
    headerFont.setPixelSize(HeaderFontPixels);
    headerFont.setBold(true);
    header->setFont(headerFont);
    header->setAutoDefault(false);
    header->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid #7a8ca5; border-radius: 3px; "
                                         "background: #f4f6f9; }"
                                         "QPushButton:pressed { background: #d8dee8; }"
                                         "QPushButton:disabled { color: #9a9a9a; }"));
    connect(header, &QPushButton::clicked, this, [this, n] {
        if (!m_held)
            m_dashboard->BitEqNClick(n);
    });
    return header;
}

QLabel *DashboardView::buildStatus(int n, QWidget *frame)
{
    auto *status = new QLabel(frame);
    status->setObjectName(QStringLiteral("EdEq%1_Msg").arg(n));
    status->setGeometry(5, 29, 225, 16);
    status->setAlignment(Qt::AlignCenter);
    // Opaque, in the frame's colour: the status changes with every
    // status frame, and an opaque label repaints without its frame.
    status->setAutoFillBackground(true);
    status->setPalette(frame->palette());
    QFont bold = status->font();
    bold.setPixelSize(StatusFontPixels);
    bold.setBold(true);
    status->setFont(bold);
    return status;
}

QListWidget *DashboardView::buildList(int n, QWidget *frame)
{
    const DashboardConfig &config = m_dashboard->config();
    const FrameGeometry &frames = config.frames();
    auto *list = new QListWidget(frame);
    list->setObjectName(QStringLiteral("ListBox%1").arg(n));
    list->setGeometry(0, ListTop, frames.width, frames.listHeight);
    list->setAlternatingRowColors(true);
    list->setWordWrap(n == config.wordWrapSlot);
    list->setFocusPolicy(Qt::NoFocus);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setIconSize(QSize(LampIconSize, LampIconSize));
    list->setItemDelegate(new CellDelegate(
        [this, n](int cell) -> const CellState * {
            const SlotState &s = m_dashboard->model().slot(n);
            return cell >= 1 && cell <= static_cast<int>(s.cells.size()) ? &s.cells[static_cast<size_t>(cell - 1)]
                                                                         : nullptr;
        },
        [this](Lamp lamp) -> const QIcon & { return lampIcon(lamp); }, list));
    list->viewport()->installEventFilter(new SameWhenInactive(list));
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Colours by palette, not by style sheet: a style sheet sends every
    // cell's painting through its rule matching, several times the cost
    // of the plain style when twenty lists repaint on one tick. The
    // cells' text colour is set by the delegate (green while muted).
    list->setFrameShape(QFrame::NoFrame);
    QPalette listPalette = list->palette();
    listPalette.setColor(QPalette::Base, ListColour);
    listPalette.setColor(QPalette::Text, Qt::black);
    list->setPalette(listPalette);
    QFont cellFont(QStringLiteral("Arial"));
    cellFont.setPixelSize(CellFontPixels);
    for (int m = 1; m <= config.cellsPerSlot; ++m) {
        auto *item = new QListWidgetItem(list);
        item->setFont(cellFont);
        item->setSizeHint(QSize(frames.width, CellHeight));
    }
    connect(list, &QListWidget::itemClicked, this, [this, n](QListWidgetItem *item) {
        if (!m_held)
            m_dashboard->ListEqClick(n, cellList(n)->row(item) + 1);
    });
    return list;
}

QToolButton *DashboardView::buildPrint(int n, QWidget *frame)
{
    const DashboardConfig &config = m_dashboard->config();
    auto *print = new QToolButton(frame);
    print->setObjectName(QStringLiteral("BitEq%1_imp").arg(n));
    print->setText(QStringLiteral("Impressão"));
    print->setIcon(Pictures::printerIcon());
    print->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    print->setAutoRaise(true);
    print->move(config.printButtonX(n), config.frames().printY);
    connect(print, &QToolButton::clicked, this, [this, n] {
        if (!m_held)
            m_dashboard->BitEqN_impClick(n);
    });
    return print;
}

void DashboardView::refreshSlot(int slot)
{
    showChanges(slot, SlotChanges::all(m_dashboard->model().cellsPerSlot()));
}

void DashboardView::showChanges(int slot, const SlotChanges &changes)
{
    if (slot < 1 || slot > static_cast<int>(m_frames.size()))
        return;
    const Frame &f = m_frames[static_cast<size_t>(slot - 1)];
    const SlotState &s = m_dashboard->model().slot(slot);
    if (changes.header) {
        f.header->setNickname(s.nickname);
        f.header->setEnabled(s.headerEnabled && s.usable);
    }
    if (changes.status)
        f.status->setText(s.status);
    if (changes.list)
        f.list->setEnabled(s.listEnabled);
    if (changes.print) {
        f.print->setVisible(s.printVisible);
        f.print->setEnabled(s.printVisible);
    }
    // A cell's text and whether it is shown live in its item (setting an
    // unchanged text does nothing; hiding lays the list out again, so it is
    // done only when it changes). Lamp, text colour and check mark are drawn
    // from the model: the cell's own area is redrawn, or only its lamp when
    // nothing else of it changed (text is the dearest part to draw).
    // The lamps that changed alone are redrawn as one strip of the lamp
    // column, from the first such cell's lamp to the last one's (the lamps
    // between are drawn as they are): a busy tick changes every lamp of the
    // list, and a rectangle and an update per cell cost more than drawing
    // the few lamps between them.
    auto lampOnly = changes.lampCells.begin();
    QListWidgetItem *firstLamp = nullptr;
    QListWidgetItem *lastLamp = nullptr;
    for (const int m : changes.cells) {
        while (lampOnly != changes.lampCells.end() && *lampOnly < m)
            ++lampOnly;
        if (m < 1 || m > f.list->count() || m > static_cast<int>(s.cells.size()))
            continue;
        QListWidgetItem *item = f.list->item(m - 1);
        const CellState &c = s.cells[static_cast<size_t>(m - 1)];
        if (item->isHidden() == c.visible)
            item->setHidden(!c.visible);
        item->setText(c.text);
        if (item->isHidden())
            continue; // a hidden cell has nothing on screen
        if (lampOnly != changes.lampCells.end() && *lampOnly == m) {
            if (!firstLamp)
                firstLamp = item;
            lastLamp = item;
            continue;
        }
        const QRect cell = f.list->visualItemRect(item);
        if (!cell.isEmpty())
            f.list->viewport()->update(cell);
    }
    if (firstLamp) {
        const QRect first = f.list->visualItemRect(firstLamp);
        const QRect last = lastLamp == firstLamp ? first : f.list->visualItemRect(lastLamp);
        if (!first.isEmpty() && !last.isEmpty())
            f.list->viewport()->update(lampRect(first).united(lampRect(last)));
    }
}

} // namespace zelto
