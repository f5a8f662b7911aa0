#include "app/brand/symbols.h"
#include "app/brand/painted_icon_engine.h"

#include "app/brand/font_size.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <array>

namespace ZemboBrand {
namespace {

Q_LOGGING_CATEGORY(lcSymbols, "zembo.brand.symbols")

// Codepoints from the font's own table (material-design-icons.css of the Debian package).
constexpr std::array<SymbolGlyph, 30> kSymbols{{
    {"arrow.down.circle.fill", 0xF181, "arrow_circle_down"},
    {"arrow.up.circle.fill", 0xF182, "arrow_circle_up"},
    {"checkmark.circle.fill", 0xE86C, "check_circle"},
    {"chevron.right", 0xE5CC, "chevron_right"},
    {"clock", 0xE8B5, "schedule"},
    {"cloud.fill", 0xE2BD, "cloud"},
    {"doc", 0xE24D, "insert_drive_file"},
    {"doc.richtext", 0xE415, "picture_as_pdf"},
    {"doc.text", 0xE873, "description"},
    {"doc.zipper", 0xEB2C, "folder_zip"},
    {"ellipsis.circle", 0xEF64, "pending"},
    {"film", 0xE02C, "movie"},
    {"folder", 0xE2C8, "folder_open"},
    {"folder.badge.plus", 0xE2CC, "create_new_folder"},
    {"folder.fill", 0xE2C7, "folder"},
    {"gearshape", 0xE8B8, "settings"},
    {"link", 0xE157, "link"},
    {"link.badge.plus", 0xE178, "add_link"},
    {"link.circle.fill", 0xE157, "link"},
    {"magnifyingglass", 0xE8B6, "search"},
    {"person.2", 0xE7FB, "people"},
    {"person.2.badge.gearshape", 0xF02E, "manage_accounts"},
    {"person.badge.plus", 0xE7FE, "person_add"},
    {"person.badge.shield.checkmark", 0xEF3D, "admin_panel_settings"},
    {"person.crop.circle", 0xE853, "account_circle"},
    {"photo", 0xE3F4, "image"},
    {"plus", 0xE145, "add"},
    {"power", 0xE8AC, "power_settings_new"},
    {"trash", 0xE872, "delete"},
    {"waveform", 0xE1B8, "graphic_eq"},
}};

constexpr bool sortedByName() {
  for (std::size_t i = 1; i < kSymbols.size(); ++i) {
    if (!(kSymbols[i - 1].name < kSymbols[i].name)) return false;
  }
  return true;
}
static_assert(sortedByName(), "the symbol table is looked up by binary search");

constexpr const char* kSymbolFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// The glyphs are drawn on a 24-unit grid with 2 units of padding on every side.
constexpr qreal kEmPerInk = 24.0 / 20.0;

QString familyName() { return QString::fromLatin1(kSymbolFamily.data(), static_cast<qsizetype>(kSymbolFamily.size())); }

void ensureSymbolFont() {
  static const bool ready = [] {
    if (QFontDatabase::families().contains(familyName())) return true;
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(kSymbolFontFile)) >= 0) return true;
    qCWarning(lcSymbols, "the symbol font %s is missing (install fonts-material-design-icons-iconfont)",
              kSymbolFontFile);
    return false;
  }();
  (void)ready;
}


QFont fontForEm(qreal emPixels) {
  ensureSymbolFont();
  QFont font;
  font.setFamilies({familyName()});
  font.setStyleStrategy(QFont::NoFontMerging);
  font.setHintingPreference(QFont::PreferNoHinting);
  setLogicalPixelSize(font, emPixels);
  return font;
}

void drawGlyph(QPainter& painter, const QRectF& frame, char32_t codepoint, qreal emPixels,
               Qt::Alignment alignment) {
  const QString text = QString::fromUcs4(&codepoint, 1);
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(fontForEm(emPixels));
  // The glyph's em square is its box: place an em x em square by the alignment, then draw the glyph
  // on the square's baseline (ascent below its top edge, centred on the square's height).
  QRectF box(0, 0, emPixels, emPixels);
  if (alignment & Qt::AlignLeft) box.moveLeft(frame.left());
  else if (alignment & Qt::AlignRight) box.moveRight(frame.right());
  else box.moveLeft(frame.center().x() - emPixels / 2);
  if (alignment & Qt::AlignTop) box.moveTop(frame.top());
  else if (alignment & Qt::AlignBottom) box.moveBottom(frame.bottom());
  else box.moveTop(frame.center().y() - emPixels / 2);
  painter.drawText(box, Qt::AlignCenter, text);
  painter.restore();
}

class SymbolIconEngine : public PaintedIconEngine {
 public:
  SymbolIconEngine(char32_t codepoint, QColor color) : codepoint_(codepoint), color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    if (painter == nullptr || !painter->isActive()) return;
    QColor color = color_;
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4f);
    painter->save();
    painter->setPen(color);
    drawGlyph(*painter, QRectF(rect), codepoint_, std::min(rect.width(), rect.height()), Qt::AlignCenter);
    painter->restore();
  }

  QIconEngine* clone() const override { return new SymbolIconEngine(codepoint_, color_); }
  QString key() const override { return QStringLiteral("ZemboSymbol"); }

 private:
  char32_t codepoint_;
  QColor color_;
};

}  // namespace

std::span<const SymbolGlyph> symbolTable() { return kSymbols; }

std::optional<char32_t> symbolCodepoint(std::string_view name) {
  const auto it = std::lower_bound(kSymbols.begin(), kSymbols.end(), name,
                                   [](const SymbolGlyph& g, std::string_view n) { return g.name < n; });
  if (it == kSymbols.end() || it->name != name) return std::nullopt;
  return it->codepoint;
}

QFont symbolFont(qreal size) { return fontForEm(size * kEmPerInk); }

bool drawSymbol(QPainter& painter, const QRectF& frame, std::string_view name, qreal size, Qt::Alignment alignment) {
  const auto codepoint = symbolCodepoint(name);
  if (!codepoint) return false;
  drawGlyph(painter, frame, *codepoint, size * kEmPerInk, alignment);
  return true;
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
  const auto codepoint = symbolCodepoint(name);
  if (!codepoint) return QIcon();
  return QIcon(new SymbolIconEngine(*codepoint, color));
}

}  // namespace ZemboBrand
