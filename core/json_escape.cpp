#include "core/json_escape.h"

#include "core/hex.h"

namespace zembo_core {

namespace {

struct EscapeTable {
  bool escape[256] = {};
  constexpr explicit EscapeTable(bool slash) {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = escape[static_cast<unsigned char>('\\')] = true;
    escape[static_cast<unsigned char>('/')] = slash;
  }
};
constexpr EscapeTable kPlain(false);
constexpr EscapeTable kSlash(true);

inline const bool* table(Slash slash) { return slash == Slash::escaped ? kSlash.escape : kPlain.escape; }

// The letter after the backslash for characters with a short escape; 0 for the other control
// characters, which are written as \u00XX.
inline char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

}  // namespace

size_t json_quoted_size(std::string_view text, Slash slash) {
  const bool* escape = table(slash);
  size_t n = text.size() + 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (escape[c]) n += short_escape(c) ? 1 : 5;
  }
  return n;
}

char* write_json_quoted(char* out, std::string_view text, Slash slash) {
  const bool* escape = table(slash);
  *out++ = '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!escape[c]) {
      *out++ = ch;
      continue;
    }
    *out++ = '\\';
    if (const char e = short_escape(c)) {
      *out++ = e;
    } else {
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHexDigits[c >> 4];
      *out++ = kHexDigits[c & 0xf];
    }
  }
  *out++ = '"';
  return out;
}

void append_json_quoted(std::string& out, std::string_view text, Slash slash) {
  const size_t at = out.size();
  out.resize(at + json_quoted_size(text, slash));
  write_json_quoted(out.data() + at, text, slash);
}

std::string json_quoted(std::string_view text, Slash slash) {
  std::string out;
  append_json_quoted(out, text, slash);
  return out;
}

}  // namespace zembo_core
