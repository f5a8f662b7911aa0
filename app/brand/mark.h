// The brand mark (a cloud with a lightning bolt): its artwork, a shape that fits it into any
// rectangle, and the monochrome image of the tray icon.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QRectF>

#include "app/brand/appearance.h"

class QPainter;

namespace ZemboBrand {

// The artwork, in its own units (y grows downwards).
struct ZemboMark {
  ZemboMark() = delete;

  static constexpr QRectF markFrame{46, 56, 288, 300};
  // The reference frame. Its centre, (190, 206), lands on the centre of every target rectangle.

  static const QPainterPath& cloud();
  // The outline of the cloud line (about 11 units thick, round ends, open at the bottom where the
  // bolt passes): filling it draws the cloud as a line drawing. x 70.6..334.5, y 66.2..224.3.
  static const QPainterPath& bolt();
  // The lightning bolt with rounded corners, x 154.9..246.7, y 115.6..352.5: it crosses the cloud's
  // lower edge and hangs below it.
  // Both paths are built on first use (thread-safe) and kept for the process.
};

class ZemboMarkShape {
 public:
  enum class Part { cloud, bolt, both };

  explicit ZemboMarkShape(Part part) : part_(part) {}

  Part part() const { return part_; }

  QPainterPath path(const QRectF& rect) const;
  // The part scaled uniformly by s = min(width / 288, height / 300) with the frame's centre on the
  // centre of rect, so the frame fits rect exactly along its tighter side. `both` is the cloud and
  // then the bolt in one path, to be filled with the non-zero winding rule (the default here).

  void paint(QPainter& painter, const QRectF& rect, const QColor& color) const;
  // Fills path(rect) with color, antialiased; leaves the painter's state as it was.

 private:
  Part part_;
};

struct ZemboStatusIcon {
  ZemboStatusIcon() = delete;

  static constexpr qreal kPointSize = 18;
  // The icon's nominal side, in logical pixels.

  static constexpr qreal kCloudStrokePixels = 0.85;
  // Extra width, in logical pixels of the target, with which the cloud outline is stroked on top of
  // its fill, so the thin line stays legible at tray sizes: at 18 pixels the cloud line comes to about
  // 1.5 pixels while the bolt stays apart from it. Half of it (about 8 artwork units at 16 pixels)
  // passes the cloud's right edge and still ends inside the 2 % margin.

  static const QIcon& image();
  // The monochrome tray image: black on transparent, flagged as a mask (QIcon::isMask) so that a
  // platform that tints template images can do so. Drawn on demand at every requested size; built
  // once on first use. Disabled mode draws at 40 % opacity.

  static QIcon image(const QColor& tint);
  // The same image drawn in tint (for tray panels whose colour the platform does not adapt icons to).

  static const QIcon& imageFor(Appearance panel);
  // The form for a panel of this appearance: image() on a light panel, the same mark in white on a
  // dark one, where black would vanish. Each built once on first use.

  static bool draw(QPainter* painter, const QRectF& rect, const QColor& color);
  // Draws the mark into rect with a 2 % margin: the cloud filled and stroked with round joins and
  // caps, the bolt filled (non-zero rule), both in color. False, drawing nothing, when there is no
  // active painter.
};

}  // namespace ZemboBrand
