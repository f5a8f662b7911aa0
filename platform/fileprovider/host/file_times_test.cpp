// Files' times in the domain's folder, served for real (the ZemboFileProvider host, its extension and
// a devserver): the time a file shows once its close returned stays, and a time set in the folder by
// the usual tools reaches the server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch_home_for_tests.h"
#include "platform/fileprovider/host/testing/served_folder.h"

namespace zembo_fp::host {
namespace {

namespace fs = std::filesystem;
using testing::ServedFolder;
using testing::slurp;
using testing::spill;

struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a program (no shell) and collects what it writes.
Ran run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Ran r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A time as "seconds.nanoseconds".
std::string text(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// The modification time stat shows, as text; "none" when stat fails.
std::string shownTime(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? text(st.st_mtim) : "none";
}

void setMtime(const fs::path& p, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p << ": " << std::strerror(errno);
}

class FileTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
    folder = std::make_unique<ServedFolder>(
        testing::ServedFolderPrograms{ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA, ZEMBO_FILE_PROVIDER_EXE});
    mnt = folder->mountpoint();
    local = folder->home().tmp() / "local";
    fs::create_directories(local);
  }
  std::int64_t serverMtime(const std::string& key) {
    return zembo_kit::syncWait(folder->kit().stat(ServedFolder::full(key))).mtime;
  }
  // Past the time the kernel keeps a file's attributes without asking the host again.
  static void outlastAttributeCache() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

  std::unique_ptr<ServedFolder> folder;
  fs::path mnt, local;
};

// An editor compares the time it saw after its save with the time it finds before the next one.
TEST_F(FileTimesTest, TheTimeSeenOnceTheCloseReturnedStaysAcrossASignalAndARestart) {
  ASSERT_FALSE(folder->add());
  // Saved with an fsync before the close, as editors save: the bytes are on the server at the
  // fsync, and the time is looked at while the file is still open and again after the close.
  int fd = ::open((mnt / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "first save\n", 11), 11);
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  const std::string seen = shownTime(mnt / "notes.txt");
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(shownTime(mnt / "notes.txt"), seen) << "after the close";
  const timespec onServer{serverMtime("notes.txt"), 0};
  EXPECT_GT(onServer.tv_sec, 0);
  EXPECT_EQ(seen, text(onServer)) << "whole seconds, as the server keeps them";
  outlastAttributeCache();
  EXPECT_EQ(shownTime(mnt / "notes.txt"), seen);
  ASSERT_FALSE(folder->signal());
  outlastAttributeCache();
  EXPECT_EQ(shownTime(mnt / "notes.txt"), seen) << "after a signal";
  ASSERT_FALSE(folder->remove());
  ASSERT_FALSE(folder->add());
  EXPECT_EQ(shownTime(mnt / "notes.txt"), seen) << "after a restart";
  EXPECT_EQ(slurp(mnt / "notes.txt"), "first save\n");
}

// touch, utime and the tools that copy times set them on the server; the bytes stay as they were.
TEST_F(FileTimesTest, ATimeSetInTheFolderReachesTheServer) {
  folder->put("remote.txt", "fetched first");  // its contents are not on this computer yet
  ASSERT_FALSE(folder->add());
  ASSERT_EQ(spill(mnt / "written.txt", "written here"), 0);
  struct Case {
    std::string key;
    std::vector<std::string> command;
    std::int64_t want;
    std::string bytes;
  } cases[] = {
      {"written.txt", {"touch", "-d", "@981173106.75", (mnt / "written.txt").string()}, 981173106, "written here"},
      {"remote.txt", {"touch", "-m", "-d", "@1000000000", (mnt / "remote.txt").string()}, 1000000000, "fetched first"},
      // A time the server holds already: nothing to do.
      {"remote.txt", {"touch", "-m", "-d", "@1000000000.5", (mnt / "remote.txt").string()}, 1000000000, "fetched first"},
      {"written.txt", {"touch", "-d", "@-5", (mnt / "written.txt").string()}, 0, "written here"},  // none before 1970
  };
  for (const auto& c : cases) {
    auto r = run(c.command);
    ASSERT_EQ(r.status, 0) << c.command[3] << ": " << r.output;
    EXPECT_EQ(serverMtime(c.key), c.want) << c.command[3];
    EXPECT_EQ(shownTime(mnt / c.key), text({c.want, 0})) << c.command[3];
    EXPECT_EQ(folder->get(c.key), c.bytes) << c.command[3];
  }
  // Modes and owners have no place on the server: accepted, and nothing changes.
  ASSERT_EQ(::chmod((mnt / "written.txt").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::chown((mnt / "written.txt").c_str(), ::geteuid(), ::getegid()), 0) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(::stat((mnt / "written.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
}

// cp -a, tar and rsync -a keep the times of what they copy; rsync -a a second time finds every file
// as it left it.
TEST_F(FileTimesTest, CopiesThatKeepTimesKeepThemOnTheServer) {
  const fs::path src = local / "src";
  fs::create_directories(src / "sub");
  const std::pair<std::string, std::int64_t> files[] = {
      {"a.txt", 1111111111}, {"b.bin", 1222222222}, {"sub/c.txt", 1333333333}};
  for (const auto& [name, t] : files) {
    zembo_kit::testing::writeText(src / name, "bytes of " + name);
    ::chmod((src / name).c_str(), 0644);
    setMtime(src / name, t, 123456789);
  }
  ASSERT_EQ(run({"tar", "-cf", (local / "src.tar").string(), "-C", src.string(), "."}).status, 0);
  ASSERT_FALSE(folder->add());

  auto r = run({"cp", "-a", src.string(), (mnt / "copied").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(::mkdir((mnt / "untarred").c_str(), 0755), 0);
  r = run({"tar", "-xf", (local / "src.tar").string(), "-C", (mnt / "untarred").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  r = run({"rsync", "-a", src.string() + "/", (mnt / "synced").string() + "/"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* into : {"copied", "untarred", "synced"}) {
    for (const auto& [name, t] : files) {
      const std::string key = std::string(into) + "/" + name;
      EXPECT_EQ(serverMtime(key), t) << key;
      EXPECT_EQ(folder->get(key), "bytes of " + name) << key;
      EXPECT_EQ(shownTime(mnt / key), text({t, 0})) << key;
    }
  }
  // The second time nothing is sent: every file is as rsync left it (folders' times are not kept,
  // so rsync sets them again).
  r = run({"rsync", "-a", "--itemize-changes", src.string() + "/", (mnt / "synced").string() + "/"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(l.size() < 2 || l[1] != 'f') << "changed again: " << l;
}

}  // namespace
}  // namespace zembo_fp::host
