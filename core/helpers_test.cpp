#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/file_io.h"
#include "core/hex.h"
#include "core/json_escape.h"
#include "core/random.h"

namespace zembo_core {
namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "zembo-core-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { fs::remove_all(path); }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {})); }
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Hex, RoundTripsAndRejectsMalformedText) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  std::vector<uint8_t> back;
  ASSERT_TRUE(from_hex("000FA5ff", back));
  EXPECT_EQ(back, bytes);
  for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(from_hex(bad, back)) << bad;
  EXPECT_EQ(to_hex({}), "");
}

TEST(Random, FillsLongRequestsAndNeverRepeatsNames) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(random_hex(6));
  EXPECT_EQ(names.size(), 1000u);
  // More than one getrandom call's worth: the tail is filled too.
  std::vector<uint8_t> big = random_bytes(4096);
  EXPECT_NE(std::count(big.end() - 64, big.end(), 0), 64);
}

TEST(JsonEscape, EscapesWhatJsonRequiresAndSlashOnlyWhenAsked) {
  struct Row {
    std::string text;
    std::string plain;
    std::string escaped;
  };
  for (const Row& r : std::vector<Row>{
           {"", "\"\"", "\"\""},
           {"a/b", "\"a/b\"", "\"a\\/b\""},
           {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
           {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
           {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\"\\u0001\\u001f\\u0000\"",
            "\"\\u0001\\u001f\\u0000\""},
           {"più \x7f", "\"più \x7f\"", "\"più \x7f\""},
       }) {
    EXPECT_EQ(json_quoted(r.text, Slash::plain), r.plain);
    EXPECT_EQ(json_quoted(r.text, Slash::escaped), r.escaped);
    EXPECT_EQ(json_quoted_size(r.text, Slash::escaped), r.escaped.size());
  }
}

TEST(FileIo, AtomicWriteReplacesWholeWithTheModeAndLeavesNothingBehind) {
  ScratchDir d;
  const fs::path f = d.path / "state";
  ASSERT_TRUE(write_file_atomically(f, "old", 0600).ok());
  ASSERT_TRUE(write_file_atomically(f, "new content", 0640, Durability::cached).ok());
  EXPECT_EQ(*read_file(f), "new content");
  EXPECT_EQ(modeOf(f), 0640u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(d.entries(), 1u);

  // A symbolic link at the name is replaced, and what it pointed at is left alone.
  const fs::path target = d.path / "target";
  ASSERT_TRUE(write_file_atomically(target, "target", 0600).ok());
  fs::create_symlink(target, d.path / "link");
  ASSERT_TRUE(write_file_atomically(d.path / "link", "replaced", 0600).ok());
  EXPECT_FALSE(fs::is_symlink(d.path / "link"));
  EXPECT_EQ(*read_file(target), "target");
}

TEST(FileIo, FailuresNameTheFileAndKeepItsOldContent) {
  ScratchDir d;
  auto missingDir = write_file_atomically(d.path / "no" / "file", "x", 0600);
  ASSERT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.error().code, ENOENT);
  EXPECT_EQ(missingDir.error().message(), "create a temporary file for " + (d.path / "no" / "file").string() +
                                              ": No such file or directory");
  auto missing = read_file(d.path / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().action, "open");

  // A rename that fails (the name is a non-empty folder) leaves the folder and no temporary file.
  fs::create_directories(d.path / "busy" / "inside");
  auto busy = write_file_atomically(d.path / "busy", "x", 0600);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().action, "replace");
  EXPECT_TRUE(fs::is_directory(d.path / "busy" / "inside"));
  EXPECT_EQ(d.entries(), 1u);
}

TEST(FileIo, TempFileIsRemovedUnlessCommitted) {
  ScratchDir d;
  const fs::path dest = d.path / "dest";
  {
    auto t = TempFile::create(dest, ".dest.", ".part", 0600);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->path().filename().string().rfind(".dest.", 0), 0u);
    ASSERT_TRUE(t->write_at(std::vector<uint8_t>{'b'}, 1).ok());
    EXPECT_EQ(d.entries(), 1u);
  }
  EXPECT_EQ(d.entries(), 0u);
  auto t = TempFile::create(dest, ".dest.", ".part", 0600);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->write_all("ab").ok());
  ASSERT_TRUE(t->commit(dest, Durability::contents).ok());
  EXPECT_EQ(*read_file(dest), "ab");
  EXPECT_EQ(d.entries(), 1u);
}

TEST(FileIo, PrivateDirectoriesAreMadeClosedAtEveryMissingLevel) {
  ScratchDir d;
  ASSERT_TRUE(make_private_dirs(d.path / "a" / "b").ok());
  EXPECT_EQ(modeOf(d.path / "a"), 0700u);
  EXPECT_EQ(modeOf(d.path / "a" / "b"), 0700u);
  ASSERT_TRUE(make_private_dirs(d.path / "a" / "b").ok());  // existing: no error
  ASSERT_TRUE(write_file_atomically(d.path / "file", "x", 0600).ok());
  auto r = make_private_dirs(d.path / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOTDIR);
}

}  // namespace
}  // namespace zembo_core
