#include "kit/json_text.h"

#include <cstddef>

#include "core/json_escape.h"

namespace zembo_kit::json {

size_t quotedSize(std::string_view text) { return zembo_core::json_quoted_size(text, zembo_core::Slash::escaped); }

char* writeQuoted(char* out, std::string_view text) {
  return zembo_core::write_json_quoted(out, text, zembo_core::Slash::escaped);
}

void appendString(std::string& out, std::string_view text) {
  zembo_core::append_json_quoted(out, text, zembo_core::Slash::escaped);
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
