#pragma once

#include <QWidget>

#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace zelto {

class Dashboard;
struct FrameGeometry;

// Renders a dashboard: one frame per slot with the header button, the status
// text, the channel cells and the print button. It keeps no state of its own:
// it repaints a slot when the model says it changed and forwards clicks to
// the dashboard.
class DashboardView : public QWidget
{
    Q_OBJECT

public:
    explicit DashboardView(Dashboard &dashboard, QWidget *parent = nullptr);

    // Frame geometry of slot n (rows of five) in a dashboard laid out by `frames`.
    static QRect frameRect(const FrameGeometry &frames, int slot);
    QRect frameRect(int slot) const;

    QPushButton *header(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).header; }
    QLabel *statusLabel(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).status; }
    QListWidget *cellList(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).list; }
    QToolButton *printButton(int slot) const { return m_frames.at(static_cast<size_t>(slot - 1)).print; }

    void refreshSlot(int slot);

private:
    struct Frame {
        QWidget *frame = nullptr;
        QPushButton *header = nullptr;
        QLabel *status = nullptr;
        QListWidget *list = nullptr;
        QToolButton *print = nullptr;
    };

    Dashboard &m_dashboard;
    std::vector<Frame> m_frames;
};

} // namespace zelto
