// Hex helpers shared by the wire-format tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zembo_proto::testing {

// "00 06 02" -> {0x00, 0x06, 0x02}; blanks are ignored, "x32" after a byte repeats it 32 times.
inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    if (s[i] == 'x') {
      size_t end = i + 1;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      size_t n = std::stoul(s.substr(i + 1, end - i - 1));
      uint8_t b = out.back();
      for (size_t k = 1; k < n; ++k) out.push_back(b);
      i = end;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    out += buf;
  }
  return out;
}

}  // namespace zembo_proto::testing
