#include "fileprovider/text_order.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace zembo_fileprovider {

namespace {
bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string composed(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);  // ASCII is its own composition
  utf8proc_uint8_t* out = nullptr;
  // The length is given, so a NUL inside the text is a character like any other.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(utf8);
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

bool textLess(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return a < b;
  return composed(a) < composed(b);  // UTF-8 byte order is scalar-value order
}

void sortTexts(std::vector<std::string>& texts) {
  if (std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return isAscii(t); })) {
    std::sort(texts.begin(), texts.end());
    return;
  }
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) keyed.emplace_back(composed(texts[i]), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto& [key, i] : keyed) out.push_back(std::move(texts[i]));
  texts = std::move(out);
}

}  // namespace zembo_fileprovider
