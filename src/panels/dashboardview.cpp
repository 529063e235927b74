#include "panels/dashboardview.h"

#include "panels/dashboard.h"
#include "platform/pictures.h"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStaticText>
#include <QStyledItemDelegate>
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
constexpr std::array<int, 5> ColumnX{1, 240, 480, 720, 960};

const QColor FrameColour(0xB0, 0xC4, 0xDE);  // light steel blue
const QColor ListColour(0xDC, 0xDC, 0xDC);   // gainsboro
const QColor MutedColour(0x00, 0x80, 0x00);  // green text of a muted input

Picture pictureOf(Lamp lamp)
{
    switch (lamp) {
    case Lamp::Yellow: return Picture::Amarelo;
    case Lamp::Blue: return Picture::Azul;
    case Lamp::Grey: break;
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

        const QPixmap &lamp = lampPixmap(cell->lamp, enabled);
        const int lampX = r.left() + LampMargin;
        painter->drawPixmap(lampX, r.top() + (r.height() - LampIconSize) / 2, lamp);

        const int textLeft = lampX + LampIconSize + TextGap;
        const int textRight = r.right() - CheckmarkRoom;
        const QRect textRect(textLeft, r.top(), std::max(0, textRight - textLeft), r.height());
        const QVariant font = index.data(Qt::FontRole);
        painter->setFont(font.isValid() ? font.value<QFont>() : option.font);
        // Black, or green while muted, connected or not.
        painter->setPen(cell->muted ? MutedColour : QColor(Qt::black));
        const QStaticText &text = laidOut(index.row(), index.data(Qt::DisplayRole).toString(), painter->font(),
                                          textRect.width(), option.features & QStyleOptionViewItem::WrapText);
        const int textY = textRect.top() + (textRect.height() - qRound(text.size().height())) / 2;
        painter->drawStaticText(textLeft, textY, text);

        if (cell->checkmark) {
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

    // A cell's text laid out once (elided, or wrapped in the cells that
    // wrap) and drawn from then on without a new layout.
    const QStaticText &laidOut(int row, const QString &text, const QFont &font, int width, bool wrap) const
    {
        if (row >= static_cast<int>(m_texts.size()))
            m_texts.resize(static_cast<size_t>(row) + 1);
        LaidOut &entry = m_texts[static_cast<size_t>(row)];
        if (entry.text != text || entry.font != font || entry.width != width || entry.wrap != wrap || entry.empty) {
            entry = {text, font, width, wrap, false, {}};
            const QFontMetrics metrics(font);
            QString shown = text;
            if (wrap)
                entry.layout.setTextWidth(width);
            else if (metrics.horizontalAdvance(text) > width)
                shown = metrics.elidedText(text, Qt::ElideRight, width);
            entry.layout.setText(shown);
            entry.layout.setTextFormat(Qt::PlainText);
            entry.layout.prepare(QTransform(), font);
        }
        return entry.layout;
    }

    struct LaidOut {
        QString text;
        QFont font;
        int width = 0;
        bool wrap = false;
        bool empty = true;
        QStaticText layout;
    };

    CellOf m_cellOf;
    LampIcon m_lampIcon;
    mutable std::array<QPixmap, 6> m_pixmaps;
    mutable std::vector<LaidOut> m_texts;
};

} // namespace

QRect DashboardView::frameRect(const FrameGeometry &frames, int slot)
{
    const auto row = static_cast<size_t>((slot - 1) / 5);
    const auto column = static_cast<size_t>((slot - 1) % 5);
    return {ColumnX[column], frames.rowY[row], frames.width, frames.rowHeight[row]};
}

QRect DashboardView::frameRect(int slot) const
{
    return frameRect(m_dashboard.config().frames(), slot);
}

DashboardView::DashboardView(Dashboard &dashboard, QWidget *parent) : QWidget(parent), m_dashboard(dashboard)
{
    setObjectName(QStringLiteral("Layout1"));
    const DashboardConfig &config = dashboard.config();
    const FrameGeometry &frames = config.frames();
    const int frameWidth = frames.width;
    // As tall as its rows of slot frames, so a dashboard that fits its place
    // in the main window shows no scroll bar.
    const QRect last = frameRect(config.slotTotal);
    const QSize size(config.clientSize.width(), std::min(config.clientSize.height(), last.bottom() + 1));
    setMinimumSize(size);
    resize(size);

    // The lamps at the size the cells show them (in device pixels), so
    // drawing a cell never scales a picture.
    const qreal ratio = devicePixelRatioF();
    for (const Lamp lamp : {Lamp::Grey, Lamp::Yellow, Lamp::Blue}) {
        const int side = qRound(LampIconSize * ratio);
        QPixmap pixmap = QPixmap::fromImage(Pictures::image(pictureOf(lamp))
                                                .scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        m_lamps[static_cast<size_t>(lamp)] = QIcon(pixmap);
    }

    for (int n = 1; n <= config.slotTotal; ++n) {
        Frame f;
        f.frame = new QWidget(this);
        f.frame->setObjectName(QStringLiteral("Panel%1").arg(n));
        f.frame->setGeometry(frameRect(n));
        f.frame->setAutoFillBackground(true);
        QPalette pal = f.frame->palette();
        pal.setColor(QPalette::Window, FrameColour);
        f.frame->setPalette(pal);

        f.header = new QPushButton(f.frame);
        f.header->setObjectName(QStringLiteral("BitEq%1").arg(n));
        f.header->setGeometry(0, 0, frameWidth, HeaderHeight);
        f.header->setFont(QFont(QStringLiteral("Arial")));
        f.header->setAutoDefault(false);
        f.header->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid #7a8ca5; border-radius: 3px; "
                                               "background: #f4f6f9; font-weight: bold; }"
                                               "QPushButton:pressed { background: #d8dee8; }"
                                               "QPushButton:disabled { color: #9a9a9a; }"));
        connect(f.header, &QPushButton::clicked, this, [this, n] { m_dashboard.BitEqNClick(n); });

        f.status = new QLabel(f.frame);
        f.status->setObjectName(QStringLiteral("EdEq%1_Msg").arg(n));
        f.status->setGeometry(5, 29, 225, 16);
        f.status->setAlignment(Qt::AlignCenter);
        // Opaque, in the frame's colour: the status changes with every
        // status frame, and an opaque label repaints without its frame.
        f.status->setAutoFillBackground(true);
        f.status->setPalette(pal);
        QFont bold = f.status->font();
        bold.setBold(true);
        f.status->setFont(bold);

        f.list = new QListWidget(f.frame);
        f.list->setObjectName(QStringLiteral("ListBox%1").arg(n));
        f.list->setGeometry(0, ListTop, frameWidth, frames.listHeight);
        f.list->setAlternatingRowColors(true);
        f.list->setWordWrap(n == config.wordWrapSlot);
        f.list->setFocusPolicy(Qt::NoFocus);
        f.list->setSelectionMode(QAbstractItemView::NoSelection);
        f.list->setIconSize(QSize(LampIconSize, LampIconSize));
        f.list->setItemDelegate(new CellDelegate(
            [this, n](int cell) -> const CellState * {
                const SlotState &s = m_dashboard.model().slot(n);
                return cell >= 1 && cell <= static_cast<int>(s.cells.size()) ? &s.cells[static_cast<size_t>(cell - 1)]
                                                                             : nullptr;
            },
            [this](Lamp lamp) -> const QIcon & { return lampIcon(lamp); }, f.list));
        f.list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        f.list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Colours by palette, not by style sheet: a style sheet sends every
        // cell's painting through its rule matching, several times the cost
        // of the plain style when twenty lists repaint on one tick. The
        // cells' text colour is set by the delegate (green while muted).
        f.list->setFrameShape(QFrame::NoFrame);
        QPalette listPalette = f.list->palette();
        listPalette.setColor(QPalette::Base, ListColour);
        listPalette.setColor(QPalette::Text, Qt::black);
        f.list->setPalette(listPalette);
        QFont cellFont(QStringLiteral("Arial"));
        for (int m = 1; m <= config.cellsPerSlot; ++m) {
            auto *item = new QListWidgetItem(f.list);
            item->setFont(cellFont);
            item->setSizeHint(QSize(frameWidth, CellHeight));
        }
        connect(f.list, &QListWidget::itemClicked, this, [this, n](QListWidgetItem *item) {
            m_dashboard.ListEqClick(n, cellList(n)->row(item) + 1);
        });

        f.print = new QToolButton(f.frame);
        f.print->setObjectName(QStringLiteral("BitEq%1_imp").arg(n));
        f.print->setText(QStringLiteral("Impressão"));
        f.print->setIcon(Pictures::printerIcon());
        f.print->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        f.print->setAutoRaise(true);
        f.print->move(config.printButtonX(n), frames.printY);
        connect(f.print, &QToolButton::clicked, this, [this, n] { m_dashboard.BitEqN_impClick(n); });

        m_frames.push_back(f);
        refreshSlot(n);
    }
    dashboard.model().markAllReported();
    connect(&dashboard.model(), &DashboardModel::slotChanged, this, &DashboardView::showChanges);
}

void DashboardView::refreshSlot(int slot)
{
    showChanges(slot, SlotChanges::all(m_dashboard.model().cellsPerSlot()));
}

void DashboardView::showChanges(int slot, const SlotChanges &changes)
{
    if (slot < 1 || slot > static_cast<int>(m_frames.size()))
        return;
    const Frame &f = m_frames[static_cast<size_t>(slot - 1)];
    const SlotState &s = m_dashboard.model().slot(slot);
    if (changes.header) {
        f.header->setText(s.nickname);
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
    // from the model: the cell's own area is redrawn.
    for (const int m : changes.cells) {
        if (m < 1 || m > f.list->count() || m > static_cast<int>(s.cells.size()))
            continue;
        QListWidgetItem *item = f.list->item(m - 1);
        const CellState &c = s.cells[static_cast<size_t>(m - 1)];
        if (item->isHidden() == c.visible)
            item->setHidden(!c.visible);
        item->setText(c.text);
        f.list->viewport()->update(f.list->visualItemRect(item));
    }
}

} // namespace zelto
