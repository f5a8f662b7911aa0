/*
 * Turns a logical pixel size into points using the primary screen's logical DPI, or 96 without
 * one: 13 pixels at 96 DPI become 9.75 points.
 */
#include "app/brand/font_size.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

namespace ZemboBrand {

void setLogicalPixelSize(QFont& font, qreal pixels) {
  qreal dpi = 96.0;
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (QScreen* screen = app->primaryScreen(); screen != nullptr && screen->logicalDotsPerInchY() > 0) {
      dpi = screen->logicalDotsPerInchY();
    }
  }
  font.setPointSizeF(pixels * 72.0 / dpi);
}

}  // namespace ZemboBrand
