#include "kit/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zembo_kit::json {
namespace {

TEST(JsonText, StringsAreEscapedAsTheSharedFilesWriteThem) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", R"("")"},
      {"Photos/Trips", R"("Photos\/Trips")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"città €", "\"città €\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.text);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.text) << "a reader gets the text back";
  }
}

TEST(JsonText, ObjectsAreCompact) {
  std::string out;
  ObjectWriter root(out);
  ObjectWriter(root.beginObject("byId")).string("path", "a/b").boolean("folder", true).boolean("x", false).close();
  root.string("server", "h:1").close();
  EXPECT_EQ(out, R"({"byId":{"path":"a\/b","folder":true,"x":false},"server":"h:1"})");
  std::string empty;
  ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace zembo_kit::json
