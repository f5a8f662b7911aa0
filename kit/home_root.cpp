/*
 * Holds the account's home folder in memory behind a mutex. The value is loaded once from a file
 * in the state directory and rewritten whenever a different value is set. Loading reads the whole
 * file, rejects it unless it passes the strict UTF-8 check, and trims Unicode white space at both
 * ends. The trimming walks code points with a small decoder that assumes the input already passed
 * that check. path, prefix and the compare-and-write in setPath all take the same lock, so a
 * setPath and its file write are never interleaved with another thread's call.
 */
#include "kit/home_root.h"

#include "kit/config.h"
#include "kit/local_files.h"

namespace zembo_kit {
namespace {

// Decodes the code point starting at s[i] (s is valid UTF-8) and returns its length.
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone fixes the length and the first bits: for C3 A9, len is 2 and cp starts as
  // 0x03, then becomes (0x03 << 6) | 0x29 = 0xE9.
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool isWhitespaceOrNewline(char32_t c) {
  // The ranges 0x09–0x0D and 0x2000–0x200A cover runs of characters; every other test here is a
  // single code point.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string readHome(const std::filesystem::path& url) {
  auto bytes = readWholeFile(url);
  // A read failure and non-UTF-8 content both give the empty home, the same as a missing file. The
  // UTF-8 check must come first because trimWhitespace assumes valid input.
  if (!bytes.ok() || !isUtf8(*bytes)) return {};
  return trimWhitespace(*bytes);
}

}  // namespace

bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t min;
    // ASCII bytes stand alone and need no further check.
    if (b < 0x80) { ++i; continue; }
    // Lead bytes C0, C1 and F5–FF, and stray continuation bytes 80–BF, are rejected at once.
    // Overlong 3- and 4-byte forms get past this step and are caught by min below.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; min = 0x10000; }
    else return false;
    // A sequence cut off by the end of the input fails here, before any continuation byte past
    // s.size() is read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    char32_t cp;
    decodeAt(s, i, cp);
    // For example, E0 80 80 decodes to 0, below min 0x800, so it is overlong. ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string trimWhitespace(std::string_view s) {
  size_t begin = 0;
  // Skips whole code points, so a multi-byte space such as U+3000 is dropped as a unit.
  while (begin < s.size()) {
    char32_t cp;
    const size_t len = decodeAt(s, begin, cp);
    if (!isWhitespaceOrNewline(cp)) break;
    begin += len;
  }
  size_t end = begin;  // one past the last code point that is kept
  // Visits every code point after begin and moves end just past each one that is not white space.
  // Trailing white space is dropped and inner white space kept.
  for (size_t i = begin; i < s.size();) {
    char32_t cp;
    const size_t len = decodeAt(s, i, cp);
    i += len;
    if (!isWhitespaceOrNewline(cp)) end = i;
  }
  // When the text is all white space, begin reaches s.size() and end equals begin, so the result
  // is empty.
  return std::string(s.substr(begin, end - begin));
}

HomeRoot& HomeRoot::shared() {
  // Built on the first call from stateDirectory(); the pointer is never deleted.
  static HomeRoot* const instance = new HomeRoot(stateDirectory());
  return *instance;
}

HomeRoot::HomeRoot(const std::filesystem::path& stateDir)
    : url_(stateDir / config::kHomeFileName), value_(readHome(url_)) {}

std::string HomeRoot::path() const {
  std::lock_guard guard(lock_);
  return value_;
}

void HomeRoot::setPath(const std::string& value) {
  std::lock_guard guard(lock_);
  // An equal value returns before any write, so an unchanged home never touches the file.
  if (value == value_) return;
  value_ = value;
  (void)writeFileAtomically(url_, value_);  // a failed write leaves the file as it was; memory wins
}

std::string HomeRoot::prefix() const {
  std::lock_guard guard(lock_);
  // "alice" gives "alice/", while the empty home gives "" rather than "/".
  return value_.empty() ? std::string() : value_ + "/";
}

}  // namespace zembo_kit
