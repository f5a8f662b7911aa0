/*
 * Splits 0xRRGGBB values into QColor channels and resolves a Color by picking its light or dark
 * value. It also holds the named palette table: a static array of names, in a fixed order, that
 * point at the Zembo colour constants.
 */
#include "app/brand/color.h"

#include "app/brand/zembo.h"

namespace ZemboBrand {

QColor colorFromHex(std::uint32_t rgb) {
  // For 0xFFC838, red 0xFF gives 1.0, green 0xC8 gives 200/255 and blue 0x38 gives 56/255.
  return QColor::fromRgbF(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                          static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                          static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f);
}

QColor Color::resolve(Appearance appearance) const {
  return colorFromHex(appearance == Appearance::dark ? dark_ : light_);
}

const std::array<Zembo::NamedColor, 19>& Zembo::palette() {
  static constexpr std::array<NamedColor, 19> kPalette{{
      {"blue", &blue},
      {"blueHover", &blueHover},
      {"blueLight", &blueLight},
      {"blueDark", &blueDark},
      {"navy", &navy},
      {"navyDarker", &navyDarker},
      {"yellow", &yellow},
      {"cream", &cream},
      {"sectionBlue", &sectionBlue},
      {"cardBlue", &cardBlue},
      {"chipBlue", &chipBlue},
      {"textSecondary", &textSecondary},
      {"textMuted", &textMuted},
      {"border", &border},
      {"borderSoft", &borderSoft},
      {"syncedGreen", &syncedGreen},
      {"syncedGreenBg", &syncedGreenBg},
      {"slate", &slate},
      {"surface", &surface},
  }};
  return kPalette;
}

}  // namespace ZemboBrand
