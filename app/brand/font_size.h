// Font sizes in logical pixels. Internal to the brand kit.
#pragma once

#include <QFont>

namespace ZemboBrand {

void setLogicalPixelSize(QFont& font, qreal pixels);
// Sets a size of `pixels` logical pixels, fraction kept in the font (Qt's engines then draw at the
// nearest whole pixel size): QFont takes fractional sizes only in points, so the size is given in the
// points that the primary screen's logical DPI turns back into `pixels` (96 DPI without a screen).

}  // namespace ZemboBrand
