// The symbol images the views use, by the names the design gives them ("folder.fill", "doc.text",
// ...), drawn as glyphs of the Material Icons font (Debian fonts-material-design-icons-iconfont) in
// the pen's colour.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QRectF>

#include <optional>
#include <span>
#include <string_view>

class QPainter;

namespace ZemboBrand {

struct SymbolGlyph {
  std::string_view name;      // the symbol's name in the views
  char32_t codepoint;         // its glyph in the Material Icons font
  std::string_view material;  // the glyph's Material name (for readers of the table)
  bool inDisc = false;        // the glyph is cut out of a filled disc (the font has no filled form)
};

std::span<const SymbolGlyph> symbolTable();
// Every symbol the views use, sorted by name.

std::optional<char32_t> symbolCodepoint(std::string_view name);
// The glyph for a symbol name (for a symbol drawn in a disc, the glyph cut out of it); nullopt for a
// name outside the table.

inline constexpr std::string_view kSymbolFamily = "Material Icons";

QFont symbolFont(qreal size);
// The symbol font for symbols meant to sit beside text of `size` logical pixels: the glyph's ink
// (20 of the font's 24 units) comes out about `size` high. Registers the font file with Qt when the
// font configuration does not already list the family. Needs a QGuiApplication.

bool drawSymbol(QPainter& painter, const QRectF& frame, std::string_view name, qreal size,
                Qt::Alignment alignment = Qt::AlignCenter);
// Draws the named symbol at `size` inside frame, aligned, in the painter's pen colour. False, drawing
// nothing, for a name outside the table.

QIcon symbolIcon(std::string_view name, const QColor& color);
// The named symbol as an icon in color, drawn on demand at any size (the glyph fills the icon's
// square). A null icon for a name outside the table. Disabled mode draws at 40 % opacity.

}  // namespace ZemboBrand
