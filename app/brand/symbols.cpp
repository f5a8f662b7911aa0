/*
 * Maps the design's symbol names to glyphs of the Material Icons font and draws them in the
 * painter's pen colour. A constexpr table sorted by name is searched by binary search. Every
 * drawing path resolves a name to a table entry and then to an em size: callers pass the ink size,
 * which is scaled by kEmPerInk. Entries flagged inDisc are drawn as a filled disc with the glyph
 * erased from it in an offscreen layer. The icon engine wraps one entry and its colour and paints
 * it whenever Qt asks for a pixmap.
 */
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
    {"arrow.down.circle.fill", 0xE5DB, "arrow_downward", true},
    {"arrow.up.circle.fill", 0xE5D8, "arrow_upward", true},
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
    {"link.circle.fill", 0xE157, "link", true},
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

// Requires strictly ascending names, so an out-of-order or duplicate name fails the build.
// findGlyph's lower_bound depends on this order.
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

// The static local runs its lambda once per process, so the lookup, the registration and any
// warning happen only once. The result is only kept to force that initialisation.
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


// NoFontMerging keeps Qt from filling a codepoint the font lacks with a glyph from another family.
QFont fontForEm(qreal emPixels) {
  ensureSymbolFont();
  QFont font;
  font.setFamilies({familyName()});
  font.setStyleStrategy(QFont::NoFontMerging);
  font.setHintingPreference(QFont::PreferNoHinting);
  setLogicalPixelSize(font, emPixels);
  return font;
}

// The glyph's em square is its box: an em x em square placed in frame by the alignment.
QRectF emBox(const QRectF& frame, qreal emPixels, Qt::Alignment alignment) {
  // The em square is placed on each axis on its own. With frame (10,10,60,60), em 48 and
  // AlignCenter, left = 40 − 24 = 16 and top = 16.
  QRectF box(0, 0, emPixels, emPixels);
  if (alignment & Qt::AlignLeft) box.moveLeft(frame.left());
  else if (alignment & Qt::AlignRight) box.moveRight(frame.right());
  else box.moveLeft(frame.center().x() - emPixels / 2);
  if (alignment & Qt::AlignTop) box.moveTop(frame.top());
  else if (alignment & Qt::AlignBottom) box.moveBottom(frame.bottom());
  else box.moveTop(frame.center().y() - emPixels / 2);
  return box;
}

void drawGlyph(QPainter& painter, const QRectF& frame, char32_t codepoint, qreal emPixels,
               Qt::Alignment alignment) {
  const QString text = QString::fromUcs4(&codepoint, 1);
  // The font and render hint set below are undone by restore, so the caller's painter comes back
  // unchanged.
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(fontForEm(emPixels));
  // The glyph is drawn on the box's baseline (ascent below its top edge, centred on its height).
  painter.drawText(emBox(frame, emPixels, alignment), Qt::AlignCenter, text);
  painter.restore();
}

// A disc as large as a glyph's ink, in the pen's colour, with the glyph cut out of it: what the font's
// own filled circles (check_circle) look like. Drawn in a layer, so the cut shows what lies beneath.
void drawGlyphInDisc(QPainter& painter, const QRectF& frame, char32_t codepoint, qreal emPixels,
                     Qt::Alignment alignment) {
  const QRectF box = emBox(frame, emPixels, alignment);
  // The layer is sized in device pixels so the disc stays sharp at high DPI. With em 48 and ratio
  // 2, a 96×96 image with ratio 2 still covers 48 logical pixels.
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const int side = qCeil(emPixels * dpr);
  // A zero or negative em gives an empty layer, so nothing is drawn.
  if (side <= 0) return;
  QImage layer(side, side, QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(dpr);
  layer.fill(Qt::transparent);
  {
    // lp lives in its own scope so it has finished painting on the layer before the layer is drawn
    // onto the caller's painter.
    QPainter lp(&layer);
    lp.setRenderHint(QPainter::Antialiasing);
    lp.setPen(Qt::NoPen);
    lp.setBrush(painter.pen().color());
    const QPointF centre(emPixels / 2, emPixels / 2);
    // The disc matches the glyph's ink, not its em. With em 48, ink 48 / 1.2 = 40, so the radius
    // is 20.
    const qreal radius = emPixels / kEmPerInk / 2;
    lp.drawEllipse(centre, radius, radius);
    // DestinationOut removes layer alpha wherever the glyph's ink falls, whatever its colour. The
    // glyph is drawn at 0.62 of the em, centred, and leaves a hole in the disc.
    lp.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    lp.setPen(Qt::black);
    drawGlyph(lp, QRectF(0, 0, emPixels, emPixels), codepoint, emPixels * 0.62, Qt::AlignCenter);
  }
  painter.drawImage(box.topLeft(), layer);
}

void drawEntry(QPainter& painter, const QRectF& frame, const SymbolGlyph& glyph, qreal emPixels,
               Qt::Alignment alignment) {
  if (glyph.inDisc) {
    drawGlyphInDisc(painter, frame, glyph.codepoint, emPixels, alignment);
  } else {
    drawGlyph(painter, frame, glyph.codepoint, emPixels, alignment);
  }
}

// The comparator compares an entry's name with the searched view. A name that is absent, including
// "", stops at an entry with a different name or at the end, and yields nullptr.
const SymbolGlyph* findGlyph(std::string_view name) {
  const auto it = std::lower_bound(kSymbols.begin(), kSymbols.end(), name,
                                   [](const SymbolGlyph& g, std::string_view n) { return g.name < n; });
  if (it == kSymbols.end() || it->name != name) return nullptr;
  return &*it;
}

// Holds its own copy of one table entry and a colour. The glyph's em is the icon rectangle's
// shorter side, so the em square fills the icon and the ink is smaller than it.
class SymbolIconEngine : public PaintedIconEngine {
 public:
  SymbolIconEngine(const SymbolGlyph& glyph, QColor color) : glyph_(glyph), color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    if (painter == nullptr || !painter->isActive()) return;
    QColor color = color_;
    // Disabled multiplies the existing alpha: an opaque colour drops from 255 to about 102.
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4f);
    painter->save();
    painter->setPen(color);
    drawEntry(*painter, QRectF(rect), glyph_, std::min(rect.width(), rect.height()), Qt::AlignCenter);
    painter->restore();
  }

  // The clone copies the entry and colour, so each clone paints the same symbol.
  QIconEngine* clone() const override { return new SymbolIconEngine(glyph_, color_); }
  QString key() const override { return QStringLiteral("ZemboSymbol"); }

 private:
  SymbolGlyph glyph_;
  QColor color_;
};

}  // namespace

// The span views the static constexpr array, so it stays valid for the whole process.
std::span<const SymbolGlyph> symbolTable() { return kSymbols; }

std::optional<char32_t> symbolCodepoint(std::string_view name) {
  const SymbolGlyph* glyph = findGlyph(name);
  if (glyph == nullptr) return std::nullopt;
  return glyph->codepoint;
}

// The ink size becomes an em: size 13 gives a 15.6-pixel em, whose 20-unit ink is about 13.
QFont symbolFont(qreal size) { return fontForEm(size * kEmPerInk); }

bool drawSymbol(QPainter& painter, const QRectF& frame, std::string_view name, qreal size, Qt::Alignment alignment) {
  const SymbolGlyph* glyph = findGlyph(name);
  if (glyph == nullptr) return false;
  // Size 40 gives em 48, so a disc entry's disc is 40 across.
  drawEntry(painter, frame, *glyph, size * kEmPerInk, alignment);
  return true;
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
  const SymbolGlyph* glyph = findGlyph(name);
  if (glyph == nullptr) return QIcon();
  return QIcon(new SymbolIconEngine(*glyph, color));
}

}  // namespace ZemboBrand
