// The word-mark lockup: the mark, then "zembo " + "drive" in the display font.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QWidget>

namespace ZemboBrand {

class ZemboLockup : public QWidget {
  Q_OBJECT

 public:
  ZemboLockup(qreal markSize, qreal wordSize, bool onDark, QWidget* parent = nullptr);
  // markSize: side of the square the mark is drawn in; wordSize: size of the wordmark; both logical
  // pixels. onDark: drawn on a dark background. The widget keeps its natural size (fixed size
  // policy): the wordmark is one line, never compressed or wrapped.

  qreal markSize() const { return markSize_; }
  qreal wordSize() const { return wordSize_; }
  bool onDark() const { return onDark_; }

  // Colours in the appearance in effect now.
  QColor markColor() const;   // blueLight on dark, else blue
  QColor zemboColor() const;  // "zembo ": white on dark, else navy
  QColor driveColor() const;  // "drive": blueLight on dark, else blue

  QFont wordFont() const;
  // The display font at wordSize, bold, letter spacing -0.5.

  struct Geometry {
    QRectF mark;     // the markSize square
    QRectF word;     // the whole wordmark's box (advance width x line height)
    qreal baseline;  // y of the wordmark's baseline
    qreal driveX;    // x where "drive" starts
  };
  Geometry geometry() const;
  // Where paintEvent puts things, in widget coordinates: the mark and the wordmark side by side, 8
  // apart, each centred vertically; the whole row centred in the widget.

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  void paint(QPainter& painter) const;
  // Paints the lockup at geometry(); paintEvent calls it.

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSizeF naturalSize() const;

  qreal markSize_;
  qreal wordSize_;
  bool onDark_;
};

}  // namespace ZemboBrand
