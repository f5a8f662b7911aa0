#include "app/ui/controls.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "app/brand/symbols.h"

namespace zembo_ui {

using ZemboBrand::Zembo;

BrandField::BrandField(const QString& label, const QString& prompt, QWidget* parent)
    : BrandField(label, prompt, false, parent) {}

BrandField::BrandField(const QString& label, const QString& prompt, bool secure, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 9, 14, 9);
  row->setSpacing(8);
  label_ = new TextLabel(label, Zembo::ui(13, QFont::Medium), Zembo::textSecondary, this);
  label_->setFixedWidth(110);
  edit_ = new QLineEdit(this);
  edit_->setFrame(false);
  edit_->setFont(Zembo::ui(14, QFont::Normal));
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
  if (secure) {
    edit_->setEchoMode(QLineEdit::Password);
  } else {
    edit_->setPlaceholderText(prompt);
  }
  auto colors = [this] { setTextColors(edit_, Zembo::navy, Zembo::textMuted); };
  colors();
  followAppearance(this, colors);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  row->addWidget(edit_, 1, Qt::AlignVCenter);
  connect(edit_, &QLineEdit::textEdited, this, &BrandField::textEdited);
  connect(edit_, &QLineEdit::returnPressed, this, &BrandField::returnPressed);
  setFocusProxy(edit_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void BrandField::setText(const QString& text) {
  if (edit_->text() != text) edit_->setText(text);
}

void BrandField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(Zembo::border.current(), 1));
  p.setBrush(Zembo::surface.current());
  p.drawRoundedRect(r, 12, 12);
}

BrandSecureField::BrandSecureField(const QString& label, QWidget* parent) : BrandField(label, QString(), true, parent) {}

PillButton::PillButton(const QString& text, const QFont& font, PillStyle style, QWidget* parent)
    : QAbstractButton(parent), font_(font), style_(style) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
}

void PillButton::setSymbol(std::string name, qreal size) {
  symbol_ = std::move(name);
  symbolSize_ = size;
  updateGeometry();
  update();
}

void PillButton::setMinimumLabelSize(QSize size) {
  minLabel_ = size;
  updateGeometry();
}

void PillButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy_) {
    if (spinTimer_ == nullptr) {
      spinTimer_ = new QTimer(this);
      spinTimer_->setInterval(80);
      connect(spinTimer_, &QTimer::timeout, this, [this] {
        spinAngle_ = (spinAngle_ + 30) % 360;
        update();
      });
    }
    spinTimer_->start();
  } else if (spinTimer_ != nullptr) {
    spinTimer_->stop();
  }
  update();
}

QMarginsF PillButton::padding() const {
  if (std::holds_alternative<PillButtonStyle>(style_)) return QMarginsF(22, 9, 22, 9);
  return QMarginsF(16, 9, 16, 9);
}

QSizeF PillButton::labelSize() const {
  const QFontMetricsF fm(font_);
  qreal w = fm.horizontalAdvance(text());
  if (!symbol_.empty()) w += fm.height() + 6;
  return QSizeF(qMax<qreal>(w, minLabel_.width()), qMax<qreal>(fm.height(), minLabel_.height()));
}

QSize PillButton::sizeHint() const {
  const QSizeF s = labelSize().grownBy(padding());
  return QSize(qCeil(s.width()), qCeil(s.height()));
}

QRectF PillButton::capsule() const { return QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5); }

bool PillButton::hitButton(const QPoint& pos) const {
  QPainterPath path;
  const QRectF c = capsule();
  path.addRoundedRect(c, c.height() / 2, c.height() / 2);
  return path.contains(pos);
}

QColor PillButton::fillColor() const {
  if (const auto* primary = std::get_if<PillButtonStyle>(&style_)) {
    return isDown() ? Zembo::blueHover.current() : primary->background.current();
  }
  return isDown() ? Zembo::chipBlue.current() : Zembo::surface.current();
}

QColor PillButton::labelColor() const {
  if (const auto* primary = std::get_if<PillButtonStyle>(&style_)) return primary->foreground.current();
  return Zembo::blue.current();
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.5);
  const QRectF c = capsule();
  const qreal radius = c.height() / 2;
  p.setBrush(fillColor());
  if (std::holds_alternative<SecondaryPillStyle>(style_)) {
    p.setPen(QPen(Zembo::border.current(), 1));
  } else {
    p.setPen(Qt::NoPen);
  }
  p.drawRoundedRect(c, radius, radius);

  const QColor fg = labelColor();
  if (busy_) {
    // A small indeterminate spinner: twelve spokes, the leading one strongest.
    const QPointF centre = c.center();
    const qreal outer = 8, inner = 4.5;
    for (int i = 0; i < 12; ++i) {
      QColor spoke = fg;
      spoke.setAlphaF(0.15 + 0.85 * ((12 - i) % 12) / 12.0);
      p.setPen(QPen(spoke, 2, Qt::SolidLine, Qt::RoundCap));
      const qreal a = qDegreesToRadians(qreal(spinAngle_ - i * 30));
      p.drawLine(centre + QPointF(inner * std::cos(a), inner * std::sin(a)),
                 centre + QPointF(outer * std::cos(a), outer * std::sin(a)));
    }
    return;
  }
  const QFontMetricsF fm(font_);
  qreal w = fm.horizontalAdvance(text());
  const qreal symbolSide = symbol_.empty() ? 0 : fm.height();
  if (!symbol_.empty()) w += symbolSide + 6;
  qreal x = c.center().x() - w / 2;
  p.setPen(fg);
  if (!symbol_.empty()) {
    ZemboBrand::drawSymbol(p, QRectF(x, c.center().y() - symbolSide / 2, symbolSide, symbolSide), symbol_, symbolSize_);
    x += symbolSide + 6;
  }
  p.setFont(font_);
  p.drawText(QRectF(x, c.top(), w, c.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

}  // namespace zembo_ui
