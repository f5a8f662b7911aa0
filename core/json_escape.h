// JSON string literals: the quotes, and a backslash escape for the quote, the backslash and the
// control characters (\b \f \n \r \t, the others as \u00XX); everything else, UTF-8 included, as it
// stands. Some peers write "/" as "\/"; Slash says whether to match them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zembo_core {

enum class Slash { plain, escaped };

size_t json_quoted_size(std::string_view text, Slash slash);
// How many bytes write_json_quoted writes for `text`.

char* write_json_quoted(char* out, std::string_view text, Slash slash);
// Writes `text` as a JSON string literal to `out`, which has room for json_quoted_size(text) bytes,
// and returns the end. For writers that size their whole output first.

void append_json_quoted(std::string& out, std::string_view text, Slash slash);
std::string json_quoted(std::string_view text, Slash slash);

}  // namespace zembo_core
