#include "kit/trace_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

TEST_F(TraceLogTest, HostLinesGoToTheirOwnLogAndTheExtensionsLogKeepsItsOwn) {
  struct Case {
    const char* name;
    bool stateDirectory;
    std::filesystem::path (*extensionLog)(const ScratchHome&);
    std::filesystem::path (*hostLog)(const ScratchHome&);
  } cases[] = {
      {"beside each other under .zembo", true, [](const ScratchHome& s) { return s.state() / "finder.log"; },
       [](const ScratchHome& s) { return s.state() / "host.log"; }},
      {"in the private fallback directory", false, [](const ScratchHome&) { return traceFallbackFile(); },
       [](const ScratchHome&) { return hostTraceFallbackFile(); }},
  };
  for (const auto& c : cases) {
    ScratchHome fresh;
    if (c.stateDirectory) ScratchHome::makeDir(fresh.state());
    const mode_t old = ::umask(0);
    DriveConfig::debugTrace("extension line");
    appendHostTrace("host line");
    ::umask(old);
    const std::string process = program_invocation_short_name;
    const std::string extension = readText(c.extensionLog(fresh)), host = readText(c.hostLog(fresh));
    EXPECT_EQ(extension.substr(std::min<size_t>(25, extension.size())), " [" + process + "] extension line\n") << c.name;
    EXPECT_EQ(host.substr(std::min<size_t>(25, host.size())), " [" + process + "] host line\n") << c.name;
    EXPECT_EQ(modeOf(c.hostLog(fresh)), 0600u) << c.name;
  }
}

// Whatever stands in place of a log that is not a regular file of this user gets no line (and the
// call neither blocks nor fails): the line goes to the fallback instead.
TEST_F(TraceLogTest, ALogThatIsNoRegularFileOfThisUserGetsNothing) {
  struct Case {
    const char* name;
    bool needsRoot;
    int (*arrange)(const std::filesystem::path& log);  // a descriptor to close afterwards, or -1
  } cases[] = {
      {"a FIFO with a reader", false,
       [](const std::filesystem::path& log) {
         ::mkfifo(log.c_str(), 0600);
         return ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       }},
      {"a FIFO without a reader", false,
       [](const std::filesystem::path& log) {
         ::mkfifo(log.c_str(), 0600);
         return -1;
       }},
      {"another user's file", true,
       [](const std::filesystem::path& log) {
         writeText(log, "");
         if (::chown(log.c_str(), 65534, 65534) != 0) return -2;
         return -1;
       }},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    for (auto append : {&appendTrace, &appendHostTrace}) {
      ScratchHome fresh;
      ScratchHome::makeDir(fresh.state());
      const bool host = append == &appendHostTrace;
      const auto log = fresh.state() / (host ? "host.log" : "finder.log");
      const int reader = c.arrange(log);
      ASSERT_NE(reader, -2) << c.name;
      append("not for this file");
      if (reader >= 0) {
        char buf[256];
        EXPECT_LE(::read(reader, buf, sizeof buf), 0) << c.name;
        ::close(reader);
      } else if (std::filesystem::is_regular_file(log)) {
        EXPECT_EQ(readText(log), "") << c.name;
      }
      EXPECT_NE(readText(host ? hostTraceFallbackFile() : traceFallbackFile()).find("not for this file"),
                std::string::npos)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace zembo_kit
