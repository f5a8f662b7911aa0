// Colours that resolve per appearance, and the conversion from 0xRRGGBB values.
#pragma once

#include "app/brand/appearance.h"

#include <QColor>

#include <cstdint>

namespace ZemboBrand {

QColor colorFromHex(std::uint32_t rgb);
// rgb holds red in bits 16..23, green in 8..15 and blue in 0..7 (higher bits are ignored); each
// channel is divided by 255, in sRGB, opacity 1.

// A palette colour: one value for the light appearance and one for the dark. It stores no resolved
// colour, so whoever asks while painting gets the value of the appearance in effect at that moment.
class Color {
 public:
  constexpr explicit Color(std::uint32_t rgb) : light_(rgb), dark_(rgb) {}
  // The same value in both appearances.
  constexpr Color(std::uint32_t light, std::uint32_t dark) : light_(light), dark_(dark) {}

  QColor resolve(Appearance appearance) const;
  // The light value for Appearance::light, the dark one for Appearance::dark.

  QColor current() const { return resolve(currentAppearance()); }
  operator QColor() const { return current(); }
  // Resolves for currentAppearance(); lets a palette colour go wherever a QColor is expected.

  constexpr std::uint32_t light() const { return light_; }
  constexpr std::uint32_t dark() const { return dark_; }

 private:
  std::uint32_t light_;
  std::uint32_t dark_;
};

}  // namespace ZemboBrand
