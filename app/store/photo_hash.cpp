#include "app/store/photo_hash.h"

#include <QImage>
#include <QImageReader>

namespace zembo_app {

// The hash must be the same for the same file on every machine, so every step is fixed here:
// - the picture is read with QImage (every format the installed image plugins read), oriented as
//   stored (no EXIF rotation: the bytes, not the display, are what the user keeps);
// - it is converted to premultiplied ARGB32, which composites any alpha over black;
// - it is scaled whole into 17 × 16 with Qt::SmoothTransformation (area averaging when shrinking,
//   bilinear when enlarging), without keeping the aspect ratio;
// - each pixel's gray value is the Rec. 601 luma, (299 R + 587 G + 114 B + 500) / 1000, in 0…255.
std::optional<QString> PhotoHash::perceptualHex(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(false);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  QImage small = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                     .scaled(17, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (small.width() != 17 || small.height() != 16) return std::nullopt;

  int gray[16][17];
  for (int r = 0; r < 16; ++r) {
    const QRgb* line = reinterpret_cast<const QRgb*>(small.constScanLine(r));
    for (int c = 0; c < 17; ++c) {
      QRgb p = line[c];
      gray[r][c] = (299 * qRed(p) + 587 * qGreen(p) + 114 * qBlue(p) + 500) / 1000;
    }
  }
  unsigned char bytes[32] = {};
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      if (gray[r][c + 1] < gray[r][c]) {
        int i = r * 16 + c;
        bytes[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
      }
    }
  }
  static const char* kHex = "0123456789abcdef";
  QString out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.append(QLatin1Char(kHex[b >> 4]));
    out.append(QLatin1Char(kHex[b & 15]));
  }
  return out;
}

}  // namespace zembo_app
