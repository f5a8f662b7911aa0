/*
 * Checks the four outcomes of parseCommandLine and the order of its tests. Also checks that
 * identifiersForRequest calls its lookup only for the first path.
 */
#include "fileprovider-ui/command_line.h"

#include <gtest/gtest.h>

namespace zembo_ui {
namespace {

TEST(CommandLineTest, RequestsUsageAndHelp) {
  struct Row {
    std::vector<std::string> args;
    bool request;
    int status;
    bool toStderr;
  };
  // An action with no items still counts as a request with status 0. {"--path", "/x"} is a usage
  // error because its first argument begins with "-".
  for (const Row& r : std::vector<Row>{
           {{}, false, 2, true},
           {{"--path", "/x"}, false, 2, true},
           {{"-x"}, false, 2, true},
           {{"--help"}, false, 0, false},
           {{"-h"}, false, 0, false},
           {{"ch.zembo.drive.makelink"}, true, 0, false},
           {{"ch.zembo.drive.makelink", "ID"}, true, 0, false},
       }) {
    CommandLine line = parseCommandLine(r.args);
    EXPECT_EQ(line.request.has_value(), r.request);
    EXPECT_EQ(line.exitStatus, r.status);
    EXPECT_EQ(line.outputToStderr, r.toStderr);
    // Only rows without a request carry the usage text, whether it goes to standard error (errors)
    // or standard output (help).
    if (!r.request) {
      EXPECT_NE(line.output.find("Usage: ZemboFileProviderUI ACTION-ID"), std::string::npos);
    }
  }
}

TEST(CommandLineTest, IdentifiersOrPathsAfterTheAction) {
  CommandLine ids = parseCommandLine({"ch.zembo.drive.s3", "A", "B"});
  ASSERT_TRUE(ids.request);
  EXPECT_EQ(ids.request->action, "ch.zembo.drive.s3");
  EXPECT_EQ(ids.request->items, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(ids.request->byPath);

  // After --path everything is a path, even what looks like an option.
  CommandLine paths = parseCommandLine({"ch.zembo.drive.s3", "--path", "/d/a b", "--help", "-style"});
  ASSERT_TRUE(paths.request);
  EXPECT_TRUE(paths.request->byPath);
  EXPECT_EQ(paths.request->items, (std::vector<std::string>{"/d/a b", "--help", "-style"}));

  // "--path" with nothing after it still yields a request, with no items.
  CommandLine none = parseCommandLine({"ch.zembo.drive.s3", "--path"});
  ASSERT_TRUE(none.request);
  EXPECT_TRUE(none.request->items.empty());
}

TEST(CommandLineTest, InsideFolderTakesEveryFurtherArgumentAsAPath) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> paths;
  };
  for (const Row& r : std::vector<Row>{
           {{"--inside-folder", "/d/a b", "--help", "-style"}, std::vector<std::string>{"/d/a b", "--help", "-style"}},
           {{"--inside-folder"}, std::vector<std::string>{}},
           // Only as the first argument: after an action it is an item like any other.
           {{"ch.zembo.drive.s3", "--inside-folder", "/d/a"}, std::nullopt},
       }) {
    CommandLine line = parseCommandLine(r.args);
    // Streaming the argument count identifies the failing row, since the rows differ in length.
    EXPECT_EQ(line.insideFolderPaths, r.paths) << r.args.size();
    // Each row sets exactly one of insideFolderPaths and request, never both.
    EXPECT_EQ(line.request.has_value(), !r.paths.has_value());
  }
}

TEST(CommandLineTest, OnlyTheFirstPathIsLookedUp) {
  std::vector<std::filesystem::path> asked;
  // The lambda records every path it is asked for, so the test can show which paths were looked
  // up.
  auto lookup = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    asked.push_back(p);
    if (p == "/d/known") return "ID-1";
    return std::nullopt;
  };
  EXPECT_EQ(identifiersForRequest({"a", {"/d/known", "/d/other"}, true}, lookup),
            (std::vector<std::string>{"ID-1", ""}));
  // The second path received "" without ever being passed to the lookup.
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{"/d/known"});
  EXPECT_EQ(identifiersForRequest({"a", {"/d/unknown"}, true}, lookup), std::vector<std::string>{""});
  // An empty item list gives an empty result, and there is no first path to look up.
  EXPECT_TRUE(identifiersForRequest({"a", {}, true}, lookup).empty());
  // Without byPath the items are returned as they are, even when they look like paths.
  EXPECT_EQ(identifiersForRequest({"a", {"X", "Y"}, false}, lookup), (std::vector<std::string>{"X", "Y"}));
}

}  // namespace
}  // namespace zembo_ui
