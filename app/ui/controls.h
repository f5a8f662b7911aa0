// The shared controls of the window: labelled input fields and the two pill button styles.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <string>
#include <variant>

#include "app/brand/zembo.h"
#include "app/ui/basics.h"

class QTimer;

namespace zembo_ui {

// A labelled text field: the label in a fixed 110-pixel column, then a borderless line edit, on a
// rounded `surface` card with a `border` outline. text() and textEdited follow the line edit.
class BrandField : public QWidget {
  Q_OBJECT
 public:
  BrandField(const QString& label, const QString& prompt, QWidget* parent = nullptr);

  QString label() const { return label_->text(); }
  QString text() const { return edit_->text(); }
  void setText(const QString& text);  // without emitting textEdited; keeps the cursor when equal
  QLineEdit* lineEdit() const { return edit_; }

 signals:
  void textEdited(const QString& text);
  // The user changed the text (typing, pasting); not emitted by setText.
  void returnPressed();

 protected:
  BrandField(const QString& label, const QString& prompt, bool secure, QWidget* parent);
  void paintEvent(QPaintEvent*) override;

 private:
  TextLabel* label_;
  QLineEdit* edit_;
};

// The same field with the text masked and no placeholder.
class BrandSecureField : public BrandField {
  Q_OBJECT
 public:
  explicit BrandSecureField(const QString& label, QWidget* parent = nullptr);
};

// The primary pill: the label in `foreground` on a capsule of `background` (`blueHover` while
// pressed), padded 22 x 9.
struct PillButtonStyle {
  Color background;
  Color foreground;
};

// The outlined pill: the label in `blue` on a `surface` capsule (`chipBlue` while pressed) with a
// `border` outline, padded 16 x 9.
struct SecondaryPillStyle {};

using PillStyle = std::variant<PillButtonStyle, SecondaryPillStyle>;

// A button drawn as a pill. Its label is an optional leading symbol and a text in the given font, at
// its natural size (never truncated); the whole capsule takes clicks. setBusy shows a small spinning
// indicator in place of the label. The minimum label size makes the pill at least that big around
// its padding.
class PillButton : public QAbstractButton {
  Q_OBJECT
 public:
  PillButton(const QString& text, const QFont& font, PillStyle style, QWidget* parent = nullptr);

  void setSymbol(std::string name, qreal size);  // drawn before the text, in the label's colour
  void setMinimumLabelSize(QSize size);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  const PillStyle& pillStyle() const { return style_; }

  QColor fillColor() const;   // the capsule's colour now (pressed or not)
  QColor labelColor() const;
  QRectF capsule() const;     // the clickable capsule in widget coordinates

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  QSizeF labelSize() const;
  QMarginsF padding() const;

  QFont font_;
  PillStyle style_;
  std::string symbol_;
  qreal symbolSize_ = 0;
  QSize minLabel_;
  bool busy_ = false;
  int spinAngle_ = 0;
  QTimer* spinTimer_ = nullptr;
};

}  // namespace zembo_ui
