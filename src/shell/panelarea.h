#pragma once

#include "panels/dashboardconfig.h"

#include <QWidget>

namespace zelto {

// The scroll box's content: places the dashboard panel as the chosen
// dashboard asks (centred, or centred horizontally at the full height) and
// lets the scroll box scroll when the window is smaller than the panel.
class PanelArea : public QWidget
{
public:
    explicit PanelArea(QWidget *parent);

    void setPanelGeometry(PanelAlignment alignment, int width, int height);

    QWidget *panel = nullptr; // "Panel1", the dashboard's parent

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void place();

    PanelAlignment m_alignment = PanelAlignment::Centred;
    int m_width = 1195;
    int m_height = 712;
};

} // namespace zelto
