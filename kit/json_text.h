// A writer for the compact JSON of the shared files, byte for byte as the other deliverables write
// it: no white space, and a "/" inside a string written as "\/". Only what those files need: objects,
// strings and booleans. Reading goes through nlohmann-json.
#pragma once

#include <string>
#include <string_view>

namespace zembo_kit::json {

void appendString(std::string& out, std::string_view text);
// Appends `text` as a JSON string: quote, backslash and "/" escaped with a backslash, the control
// characters as \b \f \n \r \t or \u00XX, everything else (UTF-8 included) as it stands.

size_t quotedSize(std::string_view text);
// How many bytes appendString appends for `text`.

char* writeQuoted(char* out, std::string_view text);
// Writes what appendString appends to `out`, which has room for quotedSize(text) bytes, and returns
// the end. For writers that size their whole output first.

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);  // appends "{"
  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& boolean(std::string_view key, bool value);
  std::string& beginObject(std::string_view key);
  // Appends `key` and returns the buffer for a nested ObjectWriter, which must be closed before
  // this writer continues.
  void close();  // appends "}"; the writer must not be used afterwards

 private:
  void key(std::string_view k);
  std::string& out_;
  bool first_ = true;
};

}  // namespace zembo_kit::json
