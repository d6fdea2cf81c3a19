#include "docktile/DockTile.h"

#include <algorithm>

void DockTile::setProgress(int percent)
{
    m_progress = std::clamp(percent, 0, 100);
}
