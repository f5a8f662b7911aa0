// The debug notation that error texts embed: records, quoted texts with escapes, Some(..)/None and
// sequences. Every type that can appear inside an error text (messages, manifests, hashes) is written
// with these helpers so that the notation is the same everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembo_core::debug {

// A text between double quotes. Inside, '"' and '\' get a backslash, tab/CR/LF/NUL become \t \r \n \0,
// and other non-printable characters become \u{hex code point}. Bytes that are not valid UTF-8 are
// shown as \u{fffd} each, so the result is always valid UTF-8.
std::string quoted(std::string_view text);

inline std::string number(uint64_t v) { return std::to_string(v); }
inline std::string number(int64_t v) { return std::to_string(v); }

// "None", or "Some(" + show(value) + ")".
template <class T, class F>
std::string optional(const std::optional<T>& v, F&& show) {
  if (!v) return "None";
  return "Some(" + show(*v) + ")";
}

// "[a, b, c]" with every item written by show; "[]" when empty.
template <class Seq, class F>
std::string sequence(const Seq& items, F&& show) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += show(item);
  }
  out += "]";
  return out;
}

// A byte string: the sequence of its byte values in decimal.
std::string bytes(const std::vector<uint8_t>& b);

// Builds "Name { a: 1, b: \"x\" }". Field values are passed already written in the notation.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  Record& field(std::string_view name, std::string_view value);
  std::string finish();  // a record without fields is written as its name alone

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace zembo_core::debug
