#include "kit/json_text.h"

#include <cstddef>

namespace zembo_kit::json {

namespace {

struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = escape[static_cast<unsigned char>('\\')] = true;
    escape[static_cast<unsigned char>('/')] = true;
  }
};
constexpr EscapeTable kEscape;

inline bool needsEscape(unsigned char c) { return kEscape.escape[c]; }

// The letter after the backslash for characters with a short escape; 0 for the other control
// characters, which are written as \u00XX.
inline char shortEscape(unsigned char c) {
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

size_t quotedSize(std::string_view text) {
  size_t n = text.size() + 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c)) n += c < 0x20 && !shortEscape(c) ? 5 : 1;
  }
  return n;
}

char* writeQuoted(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needsEscape(c)) {
      *out++ = ch;
      continue;
    }
    *out++ = '\\';
    if (const char e = shortEscape(c)) {
      *out++ = e;
    } else {
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xf];
    }
  }
  *out++ = '"';
  return out;
}

void appendString(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + quotedSize(text));
  writeQuoted(out.data() + at, text);
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendString(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  appendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

std::string& ObjectWriter::beginObject(std::string_view k) {
  key(k);
  return out_;
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace zembo_kit::json
