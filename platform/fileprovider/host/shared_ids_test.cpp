// The identifier file (fp-ids.json) of the folder served for real: the host writes it once for a
// burst of changes, yet whatever another process can learn of it is in the file before it does (an
// identifier shown by the attribute, an answer to a control request) and when the host ends. Each
// case ends the host without a chance to write anything more (SIGKILL) right after such a point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "kit/item_map.h"
#include "kit/scratch_home_for_tests.h"
#include "platform/fileprovider/host/testing/served_folder.h"

namespace zembo_fp::host {
namespace {

namespace fs = std::filesystem;
using testing::ServedFolder;
using testing::slurp;
using testing::spill;
using Ids = std::map<std::string, zembo_kit::ItemMap::Entry>;

class SharedIdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
    folder = std::make_unique<ServedFolder>(
        testing::ServedFolderPrograms{ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA, ZEMBO_FILE_PROVIDER_EXE});
    mnt = folder->mountpoint();
    ASSERT_FALSE(folder->add());
    pid = folder->hostPid();
    ASSERT_GT(pid, 0);
  }
  Ids stored() {
    auto ids = zembo_kit::decodeItemIds(zembo_kit::testing::readText(folder->home().state() / "fp-ids.json"));
    EXPECT_TRUE(ids.has_value());
    return ids.value_or(Ids{});
  }
  bool holds(const Ids& ids, const std::string& path, bool dir) {
    for (const auto& [id, e] : ids)
      if (e.path == ServedFolder::full(path) && e.folder == dir) return true;
    return false;
  }
  std::string idOf(const fs::path& p) {
    char buf[128];
    ssize_t n = ::getxattr(p.c_str(), "user.zembo.id", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void waitForEnd(pid_t p) {
    for (int i = 0; i < 1000 && fs::exists("/proc/" + std::to_string(p) + "/fd"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::unique_ptr<ServedFolder> folder;
  fs::path mnt;
  pid_t pid = 0;
};

// What the actions program does: it reads the attribute, then looks the identifier up in the file.
TEST_F(SharedIdsTest, AnIdentifierShownByTheAttributeIsInTheFileAndSurvivesTheHost) {
  ASSERT_EQ(spill(mnt / "shown.txt", "x"), 0);
  const std::string id = idOf(mnt / "shown.txt");
  ASSERT_FALSE(id.empty());
  folder->killHost(pid);
  EXPECT_EQ(stored()[id], (zembo_kit::ItemMap::Entry{ServedFolder::full("shown.txt"), false}));
  ASSERT_FALSE(folder->add());
  EXPECT_EQ(idOf(mnt / "shown.txt"), id) << "the next host gives the same identifier";
}

TEST_F(SharedIdsTest, AControlRequestFindsEveryChangeMadeBeforeItInTheFile) {
  ASSERT_EQ(::mkdir((mnt / "kept").c_str(), 0755), 0);
  ASSERT_EQ(spill(mnt / "kept" / "moved.txt", "m"), 0);
  ASSERT_EQ(spill(mnt / "kept" / "gone.txt", "g"), 0);
  ASSERT_EQ(::rename((mnt / "kept" / "moved.txt").c_str(), (mnt / "kept" / "there.txt").c_str()), 0);
  ASSERT_EQ(::unlink((mnt / "kept" / "gone.txt").c_str()), 0);
  ASSERT_EQ(folder->hostPid(), pid);  // a control request ("ping")
  folder->killHost(pid);
  const Ids ids = stored();
  EXPECT_TRUE(holds(ids, "kept", true));
  EXPECT_TRUE(holds(ids, "kept/there.txt", false));
  EXPECT_FALSE(holds(ids, "kept/moved.txt", false));
  EXPECT_FALSE(holds(ids, "kept/gone.txt", false));
}

TEST_F(SharedIdsTest, TheHostWritesWhatItKeptBackWhenItEnds) {
  ASSERT_EQ(spill(mnt / "last.txt", "l"), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  waitForEnd(pid);
  EXPECT_TRUE(holds(stored(), "last.txt", false));
}

}  // namespace
}  // namespace zembo_fp::host
