// The brand's palette and fonts. Every view takes its colours and type from here.
#pragma once

#include "app/brand/color.h"

#include <QFont>
#include <QString>

#include <array>
#include <string_view>

namespace ZemboBrand {

struct Zembo {
  Zembo() = delete;

  // Palette. Hexadecimal sRGB; a colour with one value is the same in both appearances.
  static constexpr Color blue{0x2E5EF0, 0x6E8FFF};
  static constexpr Color blueHover{0x1F4BD8};
  static constexpr Color blueLight{0x4D79FF};
  static constexpr Color blueDark{0x1E49CC};
  static constexpr Color navy{0x1B2559, 0xE9EDFF};
  static constexpr Color navyDarker{0x141A38};
  static constexpr Color yellow{0xFFC838};
  static constexpr Color cream{0xFFFDF8, 0x131830};
  static constexpr Color sectionBlue{0xEFF3FF, 0x181E3C};
  static constexpr Color cardBlue{0xF6F8FF, 0x1B2144};
  static constexpr Color chipBlue{0xE2EAFF, 0x27305E};
  static constexpr Color textSecondary{0x5C668C, 0xA9B2D8};
  static constexpr Color textMuted{0x8A94B8, 0x7C86AE};
  static constexpr Color border{0xDDE4F7, 0x2D3663};
  static constexpr Color borderSoft{0xE7ECFA, 0x252D54};
  static constexpr Color syncedGreen{0x28A745, 0x4CCB6C};
  static constexpr Color syncedGreenBg{0xEAF9EF, 0x16301E};
  static constexpr Color slate{0x3C4257, 0xC2C8DC};
  static constexpr Color surface{0xFFFFFF, 0x1D2348};

  struct NamedColor {
    std::string_view name;
    const Color* color;
  };
  static const std::array<NamedColor, 19>& palette();
  // The nineteen colours above with their names, in the order above (swatches, tests).

  // Fonts. `size` is in logical pixels (what the design calls points); a fractional size is kept in
  // the font, but Qt's font engines draw at whole pixel sizes, so 12.5 draws as 13 (half up);
  // `weight` is one of Qt's standard weights (Thin 100 ... Black 900; the design's "heavy" is
  // ExtraBold, "semibold" DemiBold). The brand faces come in static weights, so a weight between two
  // of them gets the nearest face (on a tie the heavier one). When the brand font cannot be loaded the
  // font names the family anyway and Qt shows its default sans-serif in its place (a warning is
  // logged once).
  static QFont display(qreal size, QFont::Weight weight);
  // "Bricolage Grotesque": titles and the wordmark.
  static QFont ui(qreal size, QFont::Weight weight);
  // "Outfit": every other text.
};

// The family names of the two brand fonts, as the design names them.
inline constexpr std::string_view kDisplayFamily = "Bricolage Grotesque";
inline constexpr std::string_view kUiFamily = "Outfit";

bool loadBrandFonts();
// Registers the embedded brand fonts with Qt's font database, once per process; true when every face
// loaded. Zembo::display and Zembo::ui call it; needs a QGuiApplication. Main thread only.

}  // namespace ZemboBrand
