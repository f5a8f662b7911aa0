#include "kit/trace_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kit/drive_config.h"
#include "kit/scratch_home_for_tests.h"

namespace zembo_kit {
namespace {

using testing::modeOf;
using testing::readText;
using testing::ScratchHome;
using testing::writeText;

TEST(TraceLine, DateProcessAndMessage) {
  struct Case {
    std::time_t when;
    std::string process, message, want;
  } cases[] = {
      {0, "ZemboFileProvider", "hello", "1970-01-01 00:00:00 +0000 [ZemboFileProvider] hello\n"},
      {1796656509, "ZemboFileProviderUI", "", "2026-12-07 15:15:09 +0000 [ZemboFileProviderUI] \n"},
      {951782400, "p", "leap day ü", "2000-02-29 00:00:00 +0000 [p] leap day ü\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(traceLine(c.when, c.process, c.message), c.want);
}

class TraceLogTest : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return scratch.state() / "finder.log"; }
  std::filesystem::path fallbackDir() const {
    return scratch.tmp() / ("zembo-trace-" + std::to_string(::getuid()));
  }
  ScratchHome scratch;
};

TEST_F(TraceLogTest, AppendsLinesToTheStateDirectory) {
  ScratchHome::makeDir(scratch.state());
  writeText(log(), "earlier line\n");
  ::chmod(log().c_str(), 0600);
  DriveConfig::debugTrace("first");
  appendTrace("second");
  const std::string text = readText(log());
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u) << "appended, never replaced: " << text;
  const std::string rest = text.substr(13);
  const std::string process = program_invocation_short_name;
  const size_t firstEnd = rest.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(rest.substr(25, firstEnd - 25), " [" + process + "] first");
  EXPECT_EQ(rest.substr(firstEnd + 1 + 25), " [" + process + "] second\n");
  EXPECT_FALSE(std::filesystem::exists(fallbackDir()));
}

TEST_F(TraceLogTest, NewLogIsPrivateWhateverTheUmask) {
  ScratchHome::makeDir(scratch.state());
  const mode_t old = ::umask(0);
  appendTrace("x");
  ::umask(old);
  EXPECT_EQ(modeOf(log()), 0600u);
}

TEST_F(TraceLogTest, FallsBackToAPrivateDirectoryUnderTheTemporaryDirectory) {
  struct Case {
    const char* name;
    void (*arrange)(const ScratchHome&);
  } cases[] = {
      {"no state directory", [](const ScratchHome&) {}},
      {"state directory is a file", [](const ScratchHome& s) { writeText(s.state(), "x"); }},
      {"log is a link", [](const ScratchHome& s) {
         ScratchHome::makeDir(s.state());
         writeText(s.home() / "target", "untouched");
         std::filesystem::create_symlink(s.home() / "target", s.state() / "finder.log");
       }},
  };
  for (const auto& c : cases) {
    ScratchHome fresh;
    c.arrange(fresh);
    const mode_t old = ::umask(0);
    appendTrace(std::string("via fallback: ") + c.name);
    ::umask(old);
    const auto dir = fresh.tmp() / ("zembo-trace-" + std::to_string(::getuid()));
    EXPECT_EQ(modeOf(dir), 0700u) << c.name;
    EXPECT_EQ(modeOf(dir / "finder.log"), 0600u) << c.name;
    EXPECT_NE(readText(dir / "finder.log").find(std::string("via fallback: ") + c.name), std::string::npos) << c.name;
    if (std::filesystem::exists(fresh.home() / "target")) {
      EXPECT_EQ(readText(fresh.home() / "target"), "untouched") << "the link is not followed";
    }
  }
}

TEST_F(TraceLogTest, UnsafeOrUnwritableFallbackDropsTheLine) {
  struct Case {
    const char* name;
    void (*arrange)(const std::filesystem::path& dir, const std::filesystem::path& elsewhere);
  } cases[] = {
      {"fallback is a link to another directory",
       [](const std::filesystem::path& dir, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         std::filesystem::create_symlink(elsewhere, dir);
       }},
      {"fallback open to others",
       [](const std::filesystem::path& dir, const std::filesystem::path&) {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
       }},
      {"fallback is a file", [](const std::filesystem::path& dir, const std::filesystem::path&) { writeText(dir, ""); }},
      {"fallback log is a link",
       [](const std::filesystem::path& dir, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_symlink(elsewhere / "victim", dir / "finder.log");
       }},
  };
  for (const auto& c : cases) {
    ScratchHome fresh;  // no state directory: the fallback is the only target
    const auto dir = fresh.tmp() / ("zembo-trace-" + std::to_string(::getuid()));
    const auto elsewhere = fresh.home() / "elsewhere";
    c.arrange(dir, elsewhere);
    appendTrace("dropped");  // must neither fail nor write anywhere
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "finder.log")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "victim")) << c.name;
    if (std::filesystem::is_directory(dir) && !std::filesystem::is_symlink(dir) &&
        !std::filesystem::is_symlink(dir / "finder.log")) {
      EXPECT_FALSE(std::filesystem::exists(dir / "finder.log")) << c.name;
    }
  }
}

}  // namespace
}  // namespace zembo_kit
