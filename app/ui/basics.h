// Small painted pieces the views are built from: one-line texts and symbols whose palette colour is
// resolved while painting (so they follow the light and dark appearance without being rebuilt), and
// a helper that repaints a view when the appearance changes.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QMenu>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/brand/color.h"

class QListView;

namespace zembo_ui {

using ZemboBrand::Color;

// The red the system uses for errors and destructive actions (the palette has none).
inline constexpr Color kSystemRed{0xFF3B30, 0xFF453A};

// One line of text in a palette colour; elided at the end when it does not fit.
class TextLabel : public QWidget {
  Q_OBJECT
 public:
  TextLabel(const QString& text, const QFont& font, Color color, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QFont textFont() const { return font_; }
  void setTextFont(const QFont& font);
  Color color() const { return color_; }
  void setColor(Color color);
  void setAlignment(Qt::Alignment a);
  void setWordWrap(bool wrap);  // several lines, centred, height for width
  void setOpacity(qreal o);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wrap_; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QFont font_;
  Color color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  bool wrap_ = false;
  qreal opacity_ = 1;
};

// A symbol from the brand kit's table in a palette colour, `size` pixels, centred in a frame of
// frameWidth x (size + a little) pixels (frameWidth 0: as wide as it is high).
class SymbolLabel : public QWidget {
  Q_OBJECT
 public:
  SymbolLabel(std::string name, qreal size, Color color, int frameWidth = 0, QWidget* parent = nullptr);
  const std::string& symbol() const { return name_; }
  void setSymbol(std::string name);
  void setColor(Color color);
  Color color() const { return color_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string name_;
  qreal size_;
  Color color_;
  int frameWidth_;
};

// A borderless text button (the framework's "borderless" style): just its text, in a font and a
// palette colour; drawn at 40 % when disabled. Clicks anywhere on the text.
class TextButton : public QAbstractButton {
  Q_OBJECT
 public:
  TextButton(const QString& text, const QFont& font, Color color, QWidget* parent = nullptr);
  void setTextFont(const QFont& f);
  QFont textFont() const { return font_; }
  void setColor(Color c);
  Color color() const { return color_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont font_;
  Color color_;
};

// Repaints `view` and every widget inside it whenever the appearance in effect changes; also calls
// `refresh` first when given (views that copied colours into widget palettes).
void followAppearance(QWidget* view, std::function<void()> refresh = {});

// Sets a widget's palette so that a standard Qt widget (a line edit, a progress bar) shows the
// given palette colours; called again on appearance changes by whoever copies colours.
void setTextColors(QWidget* w, Color text, std::optional<Color> placeholder = std::nullopt);

// A one-pixel line in `borderSoft` (the framework's divider): horizontal lines take the width they
// are given, vertical ones the height.
class Divider : public QWidget {
 public:
  Divider(Qt::Orientation orientation, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;
};

void styleMenu(class QMenu* menu);
// Gives a menu the brand's font and colours (again at each appearance change) and rounded corners on
// a translucent window, so nothing square shows around them.

// A menu in the brand's look (styleMenu) that draws entries marked destructive in kSystemRed.
class BrandMenu : public QMenu {
  Q_OBJECT
 public:
  explicit BrandMenu(QWidget* parent = nullptr);

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override;
};

void markDestructive(QAction* action);
// The entry deletes something: a BrandMenu draws it in kSystemRed (white while highlighted).
bool isDestructive(const QAction* action);

QString fieldStyleSheet();
// A line edit on `surface` with a `border` outline and `navy` text, in the appearance in effect now.

void styleRowList(QListView* list);
// A list of painted rows on the view's own background: no frame, selection, editing or focus,
// scrolled by the pixel, vertically only.

// The last path component of a key: what follows its last "/" ("a/b/c.txt" gives "c.txt").
QString lastPathComponent(const QString& key);

}  // namespace zembo_ui
