#include "app/ui/basics.h"

#include <QFontMetricsF>
#include <QListView>
#include <QMenu>
#include <QStyleOptionMenuItem>
#include <QPainter>
#include <QTextLayout>

#include "app/brand/appearance.h"
#include "app/brand/symbols.h"
#include "app/brand/zembo.h"

namespace zembo_ui {

TextLabel::TextLabel(const QString& text, const QFont& font, Color color, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TextLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void TextLabel::setTextFont(const QFont& font) {
  font_ = font;
  updateGeometry();
  update();
}

void TextLabel::setColor(Color color) {
  color_ = color;
  update();
}

void TextLabel::setAlignment(Qt::Alignment a) {
  alignment_ = a;
  update();
}

void TextLabel::setWordWrap(bool wrap) {
  wrap_ = wrap;
  QSizePolicy p = sizePolicy();
  p.setHeightForWidth(wrap);
  setSizePolicy(p);
  updateGeometry();
}

void TextLabel::setOpacity(qreal o) {
  opacity_ = o;
  update();
}

QSize TextLabel::sizeHint() const {
  const QFontMetricsF fm(font_);
  return QSize(qCeil(fm.horizontalAdvance(text_)) + 1, qCeil(fm.height()));
}

QSize TextLabel::minimumSizeHint() const {
  const QFontMetricsF fm(font_);
  if (wrap_) return QSize(0, qCeil(fm.height()));
  return QSize(qMin(sizeHint().width(), qCeil(fm.horizontalAdvance(QStringLiteral("…"))) + 1), qCeil(fm.height()));
}

int TextLabel::heightForWidth(int w) const {
  const QFontMetricsF fm(font_);
  const QRectF r = fm.boundingRect(QRectF(0, 0, w, 100000), Qt::TextWordWrap | Qt::AlignHCenter, text_);
  return qCeil(qMax(r.height(), fm.height()));
}

void TextLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setOpacity(opacity_);
  p.setFont(font_);
  p.setPen(color_.current());
  if (wrap_) {
    p.drawText(rect(), int(alignment_) | Qt::TextWordWrap, text_);
    return;
  }
  const QFontMetricsF fm(font_);
  const QString shown = fm.elidedText(text_, Qt::ElideRight, width());
  p.drawText(rect(), int(alignment_) | Qt::TextSingleLine, shown);
}

SymbolLabel::SymbolLabel(std::string name, qreal size, Color color, int frameWidth, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color), frameWidth_(frameWidth) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolLabel::setSymbol(std::string name) {
  name_ = std::move(name);
  update();
}

void SymbolLabel::setColor(Color color) {
  color_ = color;
  update();
}

QSize SymbolLabel::sizeHint() const {
  const int h = qCeil(size_ * 1.25);
  return QSize(frameWidth_ > 0 ? frameWidth_ : h, h);
}

void SymbolLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(color_.current());
  ZemboBrand::drawSymbol(p, rect(), name_, size_);
}

TextButton::TextButton(const QString& text, const QFont& font, Color color, QWidget* parent)
    : QAbstractButton(parent), font_(font), color_(color) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
}

void TextButton::setTextFont(const QFont& f) {
  font_ = f;
  updateGeometry();
  update();
}

void TextButton::setColor(Color c) {
  color_ = c;
  update();
}

QSize TextButton::sizeHint() const {
  const QFontMetricsF fm(font_);
  return QSize(qCeil(fm.horizontalAdvance(text())) + 2, qCeil(fm.height()) + 2);
}

void TextButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  if (!isEnabled()) p.setOpacity(0.4);
  else if (isDown()) p.setOpacity(0.7);
  p.setFont(font_);
  p.setPen(color_.current());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void followAppearance(QWidget* view, std::function<void()> refresh) {
  QObject::connect(&ZemboBrand::AppearanceNotifier::instance(), &ZemboBrand::AppearanceNotifier::changed, view,
                   [view, refresh = std::move(refresh)] {
                     if (refresh) refresh();
                     view->update();
                     for (QWidget* child : view->findChildren<QWidget*>()) child->update();
                   });
}

void setTextColors(QWidget* w, Color text, std::optional<Color> placeholder) {
  QPalette pal = w->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(group, QPalette::Text, text.current());
    pal.setColor(group, QPalette::WindowText, text.current());
    pal.setColor(group, QPalette::Base, Qt::transparent);
    if (placeholder) pal.setColor(group, QPalette::PlaceholderText, placeholder->current());
  }
  w->setPalette(pal);
}

namespace {
QString css(const Color& c) { return c.current().name(QColor::HexRgb); }
}  // namespace

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
  if (orientation == Qt::Horizontal) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ZemboBrand::Zembo::borderSoft.current());
}

void styleMenu(QMenu* menu) {
  using ZemboBrand::Zembo;
  // The rounded border is drawn inside the popup's window: the corners outside it stay see-through.
  menu->setAttribute(Qt::WA_TranslucentBackground);
  menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  auto apply = [menu] {
    menu->setFont(Zembo::ui(13, QFont::Normal));
    // The entries' colour comes from the palette, not the style sheet, so that destructive entries
    // can carry their own (BrandMenu).
    QPalette pal = menu->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText}) {
        pal.setColor(group, role, Zembo::navy.current());
      }
    }
    menu->setPalette(pal);
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 8px; padding: 5px; }"
                                       "QMenu::item { padding: 5px 22px 5px 14px; border-radius: 5px; }"
                                       "QMenu::item:selected { background: %3; color: white; }"
                                       "QMenu::item:disabled { color: %4; }"
                                       "QMenu::separator { height: 1px; background: %2; margin: 4px 8px; }")
                            .arg(css(Zembo::surface), css(Zembo::border), css(Zembo::blue), css(Zembo::textMuted)));
  };
  apply();
  QObject::connect(&ZemboBrand::AppearanceNotifier::instance(), &ZemboBrand::AppearanceNotifier::changed, menu, apply);
}

BrandMenu::BrandMenu(QWidget* parent) : QMenu(parent) { styleMenu(this); }

void BrandMenu::initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const {
  QMenu::initStyleOption(option, action);
  if (!isDestructive(action) || !action->isEnabled()) return;
  const QColor red = kSystemRed.current();
  for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText}) option->palette.setColor(role, red);
}

void markDestructive(QAction* action) { action->setProperty("zemboDestructive", true); }

bool isDestructive(const QAction* action) {
  return action != nullptr && action->property("zemboDestructive").toBool();
}

void styleRowList(QListView* list) {
  list->setFrameShape(QFrame::NoFrame);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->viewport()->setAutoFillBackground(false);
  list->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
  list->setFocusPolicy(Qt::NoFocus);
}

QString fieldStyleSheet() {
  using ZemboBrand::Zembo;
  return QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 7px; padding: 4px 8px; "
                        "selection-background-color: %4; }"
                        "QLineEdit:focus { border: 1px solid %4; }")
      .arg(css(Zembo::surface), css(Zembo::navy), css(Zembo::border), css(Zembo::blue));
}

QString lastPathComponent(const QString& key) {
  const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? key : key.mid(slash + 1);
}

}  // namespace zembo_ui
