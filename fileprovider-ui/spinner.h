// An indeterminate progress indicator in spinning style: twelve spokes, the brightest one turning,
// in the small control size (16 × 16). Drawn in the palette's text colour.
#pragma once

#include <QTimer>
#include <QWidget>

namespace zembo_ui {

class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent = nullptr);

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_.isActive(); }
  int step() const { return step_; }  // which spoke leads, 0..11

  QSize sizeHint() const override { return {16, 16}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace zembo_ui
