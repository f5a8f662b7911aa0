// The recovery photo's hash: a difference hash of the whole picture, 64 lowercase hexadecimal digits.
#pragma once

#include <QString>

#include <optional>

namespace zembo_app {

class PhotoHash {
 public:
  static std::optional<QString> perceptualHex(const QString& path);
  // nullopt when the file is not an image Qt reads here. Otherwise the picture is scaled whole (aspect
  // ratio not kept) into 17 × 16 gray values with a smooth filter; bit r*16+c (r < 16, c < 16) is 1
  // when pixel (r, c+1) is strictly darker than pixel (r, c); the 256 bits are packed first bit
  // first, most significant bit first in each byte, and written as 32 bytes of two lowercase hex
  // digits. See photo_hash.cpp for the gray conversion and the scaling, which fix the exact values.
};

}  // namespace zembo_app
