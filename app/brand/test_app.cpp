/*
 * Pixel inspection helpers for the brand tests. Both convert the source to ARGB32 and read raw
 * QRgb scan lines.
 */
#include "app/brand/test_app.h"

#include <map>

namespace ZemboBrand::test_support {

// Each pixel whose alpha is strictly above minAlpha is united into the box. The box starts as a
// null QRect, so the first hit becomes the box itself, and an image with no hits returns an empty
// rect.
QRect paintedBounds(const QImage& source, int minAlpha) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  QRect bounds;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(line[x]) > minAlpha) bounds |= QRect(x, y, 1, 1);
    }
  }
  return bounds;
}

QColor dominantOpaqueColor(const QImage& source, const QRect& area) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  std::map<QRgb, int> counts;
  // The area is clipped to the image, so rows and columns outside it are never read.
  const QRect clipped = area & image.rect();
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      if (qAlpha(line[x]) == 255) ++counts[line[x]];
    }
  }
  QRgb best = 0;
  int bestCount = 0;
  for (const auto& [rgb, count] : counts) {
    // With strict > and std::map's ascending key order, a tie goes to the smallest QRgb value.
    if (count > bestCount) {
      best = rgb;
      bestCount = count;
    }
  }
  return bestCount == 0 ? QColor() : QColor::fromRgb(best);
}

}  // namespace ZemboBrand::test_support
