#pragma once

#include "core/dashboardmodel.h"

#include <QIcon>
#include <QWidget>

#include <array>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace zelto {

class Dashboard;
class HeaderButton;
struct DashboardConfig;
struct FrameGeometry;

// Renders a dashboard: one frame per slot with the header button, the status
// text, the channel cells and the print button. It keeps no state of its own:
// when the model reports what of a slot changed it updates those widgets and
// cells only, and it forwards clicks to the dashboard.
class DashboardView : public QWidget
{
    Q_OBJECT

public:
    explicit DashboardView(Dashboard &dashboard, QWidget *parent = nullptr);

    // Whether this view's frames are those of a dashboard laid out by
    // `config` (the same dashboard kind), so that it can show one.
    bool canShow(const DashboardConfig &config) const;
    // Shows `dashboard` (of a kind canShow accepts) in place of the one shown
    // until now, with the same widgets: afterwards every widget is as a new
    // view of `dashboard` would have it. The dashboard shown until now may be
    // destroyed from then on.
    void rebind(Dashboard &dashboard);
    // Clicks reach no dashboard until the next rebind: the one shown is
    // stopped and waits for its successor.
    void holdClicks() { m_held = true; }

    // Frame geometry of slot n (rows of five) in a dashboard laid out by `frames`.
    static QRect frameRect(const FrameGeometry &frames, int slot);
    QRect frameRect(int slot) const;

    QPushButton *header(int slot) const;
    QLabel *statusLabel(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).status; }
    QListWidget *cellList(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).list; }
    QToolButton *printButton(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).print; }

    // Draws everything of slot n from the model.
    void refreshSlot(int slot);
    // Updates what of slot n `changes` names.
    void showChanges(int slot, const SlotChanges &changes);

    // The lamp of a cell as drawn, at the list's icon size.
    const QIcon &lampIcon(Lamp lamp) const { return m_lamps.at(static_cast<size_t>(lamp)); }

private:
    struct Frame {
        QWidget *frame = nullptr;
        HeaderButton *header = nullptr;
        QLabel *status = nullptr;
        QListWidget *list = nullptr;
        QToolButton *print = nullptr;
    };

    // The construction's steps: the view's size, the lamp icons, and slot
    // n's frame with its header, status text, cell list and print button.
    void fitToFrames();
    void makeLamps();
    Frame buildFrame(int n);
    HeaderButton *buildHeader(int n, QWidget *frame);
    QLabel *buildStatus(int n, QWidget *frame);
    QListWidget *buildList(int n, QWidget *frame);
    QToolButton *buildPrint(int n, QWidget *frame);

    Dashboard *m_dashboard; // never null
    QMetaObject::Connection m_modelConnection;
    bool m_held = false;
    std::vector<Frame> m_frames;
    // One icon per lamp colour, made once at the displayed size and shared
    // by every cell: a cell's lamp changes by pointing at another icon, and
    // nothing is scaled or cached when cells are drawn.
    std::array<QIcon, 3> m_lamps;
};

} // namespace zelto
