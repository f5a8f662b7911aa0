#include "core/debug.h"

#include <gtest/gtest.h>

namespace zembo_core::debug {
namespace {

TEST(DebugNotation, QuotedTextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain/key.txt", R"("plain/key.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays as is
      {"\xc2\x85", R"("\u{85}")"},                                   // C1 control
      {"a\xe2\x80\xa8" "b", R"("a\u{2028}b")"},                      // line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},                             // zero-width no-break space
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},                              // no-break space
      {"bad\xff", R"("bad\u{fffd}")"},                               // not UTF-8
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug::quoted(c.in), c.out) << c.in;
}

TEST(DebugNotation, OptionalsSequencesRecords) {
  auto num = [](int64_t v) { return number(v); };
  EXPECT_EQ(optional(std::optional<int64_t>{}, num), "None");
  EXPECT_EQ(optional(std::optional<int64_t>{-5}, num), "Some(-5)");
  EXPECT_EQ(sequence(std::vector<int64_t>{}, num), "[]");
  EXPECT_EQ(sequence(std::vector<int64_t>{1, 2, 3}, num), "[1, 2, 3]");
  EXPECT_EQ(bytes({0, 255, 7}), "[0, 255, 7]");
  EXPECT_EQ(Record("Ack").field("class", "Durable").finish(), "Ack { class: Durable }");
  EXPECT_EQ(Record("P").field("a", "1").field("b", "\"x\"").finish(), "P { a: 1, b: \"x\" }");
  EXPECT_EQ(number(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(number(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace zembo_core::debug
