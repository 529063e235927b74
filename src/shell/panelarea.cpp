#include "shell/panelarea.h"

#include <algorithm>

namespace zelto {

PanelArea::PanelArea(QWidget *parent) : QWidget(parent)
{
    panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->resize(1195, 712);
}

void PanelArea::setPanelGeometry(PanelAlignment alignment, int width, int height)
{
    m_alignment = alignment;
    m_width = width;
    m_height = height;
    setMinimumSize(width, alignment == PanelAlignment::Centred ? height : 0);
    place();
}

void PanelArea::resizeEvent(QResizeEvent *)
{
    place();
}

void PanelArea::place()
{
    const int x = std::max(0, (width() - m_width) / 2);
    if (m_alignment == PanelAlignment::Centred) {
        const int y = std::max(0, (height() - m_height) / 2);
        panel->setGeometry(x, y, m_width, m_height);
    } else {
        panel->setGeometry(x, 0, m_width, height());
    }
}

} // namespace zelto
