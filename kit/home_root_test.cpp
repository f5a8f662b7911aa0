/*
 * Tests HomeRoot against a scratch state directory that the fixture prepares before each test. The
 * tests cover loading and trimming of the file and the prefix rule. They also cover how setPath
 * writes (bare bytes, mode 0600, replacement without a leftover file), that an unchanged value
 * writes nothing, and that a failed write keeps the new value in memory. The last test goes
 * through HomeRoot::shared() and expects it to read the file written under the scratch state
 * directory.
 */
#include "kit/home_root.h"

#include <gtest/gtest.h>

#include "kit/scratch_home_for_tests.h"

namespace zembo_kit {
namespace {

using testing::inodeOf;
using testing::modeOf;
using testing::readText;
using testing::ScratchHome;
using testing::writeText;

class HomeRootTest : public ::testing::Test {
 protected:
  // The state directory is made before each test, since HomeRoot never creates it.
  void SetUp() override { ScratchHome::makeDir(scratch.state()); }
  std::filesystem::path file() const { return scratch.state() / "home"; }
  ScratchHome scratch;
};

TEST_F(HomeRootTest, FileIsReadOnceAndTrimmed) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"trailing newline", "alice\n", "alice"},
      {"white space both ends", " \t alice/docs \r\n", "alice/docs"},
      {"inner blanks kept", "team a/b c", "team a/b c"},
      {"unicode spaces", "\u00a0\u3000alice\u2028\u0085", "alice"},
      {"only white space", " \n\n ", ""},
      {"not UTF-8", "ali\xff" "ce", ""},
      {"truncated UTF-8", "alice\xc3", ""},
  };
  // Each case starts with the file removed, so one case's content never carries into the next.
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    if (c.content) writeText(file(), *c.content);
    // A fresh instance per case, because the file is read only in the constructor.
    HomeRoot root(scratch.state());
    EXPECT_EQ(root.path(), c.want) << c.name;
    // Rewriting the file after construction checks that path() keeps returning what was read at
    // construction.
    if (c.content) writeText(file(), "changed later");
    EXPECT_EQ(root.path(), c.want) << c.name << ": another process's later change is not seen";
  }
}

TEST_F(HomeRootTest, PrefixAddsTheSlashOnlyToAHomeFolder) {
  struct Case {
    std::string path, prefix;
  } cases[] = {{"", ""}, {"alice", "alice/"}, {"team/alice", "team/alice/"}};
  // One instance serves every case in order, and each setPath changes the held value before
  // prefix() is checked.
  HomeRoot root(scratch.state());
  for (const auto& c : cases) {
    root.setPath(c.path);
    EXPECT_EQ(root.prefix(), c.prefix) << c.path;
  }
}

TEST_F(HomeRootTest, ChangeIsWrittenAsBareTextAtomicallyAndPrivately) {
  ::umask(0);  // the file must be 0600 from its creation, whatever the umask
  HomeRoot root(scratch.state());
  root.setPath("alice/Photos");
  ::umask(022);
  EXPECT_EQ(readText(file()), "alice/Photos") << "no newline, no escaping";
  // Under umask 0 a creation mode passes unchanged, so 0600 here shows the mode is set by the
  // write itself.
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(HomeRoot(scratch.state()).path(), "alice/Photos") << "the next process reads it back";
  // Only the home file remains, so no extra file from the replacement step is left in the
  // directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.state()), {}), 1)
      << "no temporary file left behind";
}

TEST_F(HomeRootTest, SettingTheHeldValueWritesNothing) {
  writeText(file(), "alice\n");
  HomeRoot root(scratch.state());
  // The inode number tells an untouched file from a replaced one, since replacing creates a new
  // file.
  const ino_t before = inodeOf(file());
  // "alice" equals the trimmed value held, even though the file itself holds "alice\n".
  root.setPath("alice");
  EXPECT_EQ(inodeOf(file()), before);
  EXPECT_EQ(readText(file()), "alice\n") << "the untrimmed file is left as it is";
  root.setPath("bob");
  EXPECT_NE(inodeOf(file()), before) << "a change replaces the file";
  EXPECT_EQ(readText(file()), "bob");

  std::filesystem::remove(file());
  HomeRoot empty(scratch.state());
  // With no file the held value is already "", so setting "" returns early and creates nothing.
  empty.setPath("");
  EXPECT_FALSE(std::filesystem::exists(file())) << "the empty home is what a missing file means already";
}

TEST_F(HomeRootTest, FailedWriteKeepsTheNewValueInMemory) {
  // Removing the whole state directory makes the write fail, since nothing recreates it.
  std::filesystem::remove_all(scratch.state());  // the directory is not created by HomeRoot
  HomeRoot root(scratch.state());
  root.setPath("alice");
  EXPECT_EQ(root.path(), "alice");
  EXPECT_EQ(root.prefix(), "alice/");
  EXPECT_FALSE(std::filesystem::exists(scratch.state()));
}

TEST_F(HomeRootTest, SharedInstanceLivesUnderTheRealHome) {
  writeText(file(), "carol\n");
  HomeRoot& shared = HomeRoot::shared();
  // Two calls yield the same object.
  EXPECT_EQ(&shared, &HomeRoot::shared());
  EXPECT_EQ(shared.path(), "carol");
}

}  // namespace
}  // namespace zembo_kit
