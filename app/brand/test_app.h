// Test support: every brand test runs with one QApplication (offscreen platform, set by ctest).
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

namespace ZemboBrand::test_support {

// Pixels whose alpha is above `minAlpha`, bounding box; empty when none.
QRect paintedBounds(const QImage& image, int minAlpha = 0);

// The most frequent fully opaque colour inside `area` (an invalid colour when nothing opaque).
QColor dominantOpaqueColor(const QImage& image, const QRect& area);

}  // namespace ZemboBrand::test_support
