#include "platform/fileprovider/host/fuse_host.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "kit/scratch_home_for_tests.h"
#include "platform/fileprovider/host/testing/fuse_fixture.h"
#include "platform/fileprovider/host/testing/memory_extension.h"

namespace zembo_fp::host {
namespace {

namespace fs = std::filesystem;
using testing::names;
using testing::slurp;
using testing::spill;
using zembo_kit::testing::ScratchHome;
using zembo_kit::testing::readText;
const ItemIdentifier kRoot = ItemIdentifier::rootContainer();

class FuseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
    ScratchHome::makeDir(home.state());  // where the trace log goes
    ext = std::make_shared<zembo_fp::testing::MemoryExtension>(home.tmp());
    a = ext->remoteAdd(kRoot, "a.txt", false, "abc");
    docs = ext->remoteAdd(kRoot, "docs", true);
    b = ext->remoteAdd(docs, "b.txt", false, "bee");
    cacheDir = home.home() / "cache";
  }
  void TearDown() override { host.reset(); }  // unmounts, whatever the test did

  void mount() {
    HostOptions o;
    o.domain = {"ch.zembo.drive", "Zembo Drive"};
    o.mountpoint = home.home() / "mnt";
    o.cacheDir = cacheDir;
    o.uploadAheadStep = aheadStep;
    o.cacheLimit = cacheLimit;
    auto r = FuseHost::mount(o, ext);
    ASSERT_TRUE(r) << r.error().printedDescription();
    host = std::move(*r);
    mnt = o.mountpoint;
  }
  std::string traceLog() { return readText(home.state() / "host.log"); }

  ScratchHome home;
  std::shared_ptr<zembo_fp::testing::MemoryExtension> ext;
  std::unique_ptr<FuseHost> host;
  fs::path mnt;
  ItemIdentifier a, docs, b;
  std::uint64_t aheadStep = 16ull << 20;
  fs::path cacheDir;
  std::uint64_t cacheLimit = kDefaultCacheLimit;
};

TEST_F(FuseHostTest, ListsFoldersWithAttributesFromItems) {
  mount();
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt"}));
  struct stat st{};
  ASSERT_EQ(::stat((mnt / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mtime, ext->entry(a)->mtime);
  EXPECT_EQ(st.st_blksize, 1 << 20) << "tools size their buffers from it";
  ASSERT_EQ(::stat((mnt / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
  // Listing again asks the extension nothing: the listing is kept.
  int before = ext->enumerations;
  names(mnt);
  names(mnt / "docs");
  EXPECT_EQ(ext->enumerations, before);
}

TEST_F(FuseHostTest, RequestsThatComeWhileAFolderIsListedShareThatListing) {
  mount();
  ext->enumerationDelayMs = 300;
  // A file manager's first look: the folder opened and an entry looked up at once (the kernel
  // serialises the lookups in one folder itself, not an open beside a lookup). The errno of each.
  auto openAndLookUp = [&] {
    auto opened = std::async(std::launch::async, [&] {
      DIR* d = ::opendir(mnt.c_str());
      if (!d) return errno;
      ::closedir(d);
      return 0;
    });
    auto looked = std::async(std::launch::async, [&] {
      struct stat st{};
      return ::stat((mnt / "a.txt").c_str(), &st) == 0 ? 0 : errno;
    });
    return std::vector<int>{opened.get(), looked.get()};
  };
  // A listing that fails fails every request that waited for it, and leaves nothing behind.
  ext->failNext("enumerate", fileProviderError(NSFileProviderErrorNotAuthenticated));
  EXPECT_EQ(openAndLookUp(), (std::vector<int>{EACCES, EACCES}));
  EXPECT_EQ(ext->enumerations, 1);
  // The next requests list the folder again, once.
  EXPECT_EQ(openAndLookUp(), (std::vector<int>{0, 0}));
  EXPECT_EQ(ext->enumerations, 2);
}

TEST_F(FuseHostTest, OpeningFetchesOnceIntoAPrivateCacheKeptWhileTheVersionHolds) {
  mount();
  EXPECT_EQ(slurp(mnt / "a.txt"), "abc");
  EXPECT_EQ(slurp(mnt / "a.txt"), "abc");
  EXPECT_EQ(ext->fetches, 1);
  EXPECT_EQ(zembo_kit::testing::modeOf(home.home() / "cache"), 0700u);
  int cached = 0;
  for (const auto& e : fs::directory_iterator(home.home() / "cache")) {
    ++cached;
    EXPECT_EQ(zembo_kit::testing::modeOf(e.path()), 0600u);
  }
  EXPECT_EQ(cached, 1);
  // A new version on the server, then a signal: the old contents go, the next open fetches anew.
  ext->remoteWrite(a, "changed!");
  ASSERT_TRUE(host->signalWorkingSet());
  EXPECT_EQ(slurp(mnt / "a.txt"), "changed!");
  EXPECT_EQ(ext->fetches, 2);
  host.reset();
  EXPECT_FALSE(fs::exists(home.home() / "cache"));  // the cache goes with the host
}

// Reading while the contents arrive: the extension announces the first half, then waits.
class FuseHostFetchTest : public FuseHostTest {
 protected:
  static constexpr std::size_t kSize = 8 << 20, kFirst = 4 << 20;
  void SetUp() override {
    FuseHostTest::SetUp();
    if (IsSkipped()) return;
    for (std::size_t i = 0; i < kSize; ++i) big.push_back(static_cast<char>((i * 7 + i / 4096) & 0xff));
    ext->remoteAdd(kRoot, "big.bin", false, big);
    mount();
  }
  // What pread gives, or "errno:N".
  static std::string readAt(int fd, std::size_t len, off_t off) {
    std::string out(len, '\0');
    ssize_t n = ::pread(fd, out.data(), len, off);
    if (n < 0) return "errno:" + std::to_string(errno);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::vector<std::string> cacheFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.home() / "cache")) out.push_back(e.path().filename());
    return out;
  }
  std::string big;
};

TEST_F(FuseHostFetchTest, ReadsOfWhatArrivedReturnWhileTheRestIsFetchedAndLaterOnesWait) {
  ext->holdNextFetch(kFirst);
  int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);  // returns once the first part is there
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(readAt(fd, 65536, 0), big.substr(0, 65536));
  EXPECT_EQ(readAt(fd, 4096, kFirst - 4096), big.substr(kFirst - 4096, 4096));
  auto later = std::async(std::launch::async, [&] { return readAt(fd, 65536, 6 << 20); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a read past what arrived is neither answered short nor with zeros: it waits";
  ext->releaseFetch();
  EXPECT_EQ(later.get(), big.substr(6 << 20, 65536));
  // The read that reaches the end returns once the fetch ended: the filled file is the cache file
  // by then, and opened again, nothing is fetched.
  EXPECT_EQ(readAt(fd, 100, kSize - 50), big.substr(kSize - 50));
  ASSERT_EQ(cacheFiles().size(), 1u);
  EXPECT_EQ(cacheFiles()[0].find(".part"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(slurp(mnt / "big.bin"), big);
  EXPECT_EQ(ext->fetches, 1);
}

TEST_F(FuseHostFetchTest, AFetchFailingMidwayFailsTheWaitingReadsKeepsNothingAndTheNextOpenFetchesAgain) {
  ext->holdNextFetch(kFirst, Error("ZemboKit.ZemboError", 1, "connection failed: reset"));
  int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto later = std::async(std::launch::async, [&] { return readAt(fd, 65536, 6 << 20); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ext->releaseFetch();
  EXPECT_EQ(later.get(), "errno:" + std::to_string(EIO));
  EXPECT_EQ(readAt(fd, 4096, 8192), big.substr(8192, 4096));  // what arrived was final
  ::close(fd);
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{}) << "no half file stays";
  EXPECT_NE(traceLog().find("connection failed: reset"), std::string::npos);
  EXPECT_EQ(slurp(mnt / "big.bin"), big);
  EXPECT_EQ(ext->fetches, 2);
}

TEST_F(FuseHostFetchTest, ATruncatingWriteDuringAFetchKeepsTheWrittenContents) {
  ext->holdNextFetch(kFirst);
  int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(spill(mnt / "big.bin", "replaced"), 0);
  ext->finishHeldFetches();  // the fetch ends after the write: its contents must not take the written file's place
  ::close(fd);
  EXPECT_EQ(ext->find(kRoot, "big.bin")->bytes, "replaced");
  ASSERT_EQ(cacheFiles().size(), 1u);
  EXPECT_EQ(readText(home.home() / "cache" / cacheFiles()[0]), "replaced");
  EXPECT_EQ(slurp(mnt / "big.bin"), "replaced");
}

TEST_F(FuseHostTest, ASignalShowsExactlyWhatChangedOnTheServer) {
  mount();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt"}));
  ASSERT_EQ(::access((mnt / "new.txt").c_str(), F_OK), -1);  // a negative entry the kernel keeps
  ASSERT_TRUE(host->signalWorkingSet());  // no anchor yet: the working set is enumerated
  ext->remoteAdd(kRoot, "new.txt", false, "fresh");
  ext->remoteRemove(b);
  ext->remoteRename(a, docs, "moved.txt");
  // Before the signal the folder is as it was listed.
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  ASSERT_TRUE(host->signalWorkingSet());
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs", "new.txt"}));
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"moved.txt"}));
  EXPECT_EQ(slurp(mnt / "new.txt"), "fresh");
  EXPECT_EQ(slurp(mnt / "docs" / "moved.txt"), "abc");
  EXPECT_EQ(::access((mnt / "a.txt").c_str(), F_OK), -1);
  EXPECT_EQ(ext->changeEnumerations, 1);
}

TEST_F(FuseHostTest, AnExpiredAnchorRunsAFullWorkingSetEnumeration) {
  mount();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt"}));
  ASSERT_TRUE(host->signalWorkingSet());
  ext->remoteAdd(docs, "c.txt", false, "see");
  ext->expireAnchors();
  int before = ext->enumerations;
  ASSERT_TRUE(host->signalWorkingSet());
  EXPECT_EQ(ext->enumerations, before + 1);
  EXPECT_EQ(ext->changeEnumerations, 1);
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt", "c.txt"}));
}

TEST_F(FuseHostTest, ReimportListsTheRootAgainAndEveryOtherFolderWhenItIsNextVisited) {
  auto sub = ext->remoteAdd(docs, "sub", true);
  auto deep = ext->remoteAdd(sub, "deep.txt", false, "deep");
  mount();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt", "sub"}));
  ASSERT_EQ(names(mnt / "docs" / "sub"), (std::set<std::string>{"deep.txt"}));
  ASSERT_EQ(slurp(mnt / "docs" / "b.txt"), "bee");
  ASSERT_EQ(::access((mnt / "docs" / "late.txt").c_str(), F_OK), -1);  // a missing name, asked once
  ext->remoteAdd(docs, "c.txt", false, "see");
  ext->remoteAdd(docs, "late.txt", false, "late");
  ext->remoteRemove(a);
  ext->remoteRemove(deep);
  ext->remoteWrite(b, "new bee");
  int before = ext->enumerations;
  ASSERT_TRUE(host->reimport());
  EXPECT_EQ(ext->enumerations, before + 1);  // the root alone, however many folders were visited
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs"}));
  // Names the kernel knew in a stale folder are asked for again, which lists the folder anew.
  struct stat st{};
  EXPECT_EQ(::stat((mnt / "docs" / "sub" / "deep.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(slurp(mnt / "docs" / "b.txt"), "new bee");
  EXPECT_EQ(ext->enumerations, before + 3);
  // A name missing before the re-import shows once the kernel's brief negative answer lapses.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(slurp(mnt / "docs" / "late.txt"), "late");
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt", "c.txt", "late.txt", "sub"}));
  EXPECT_EQ(ext->enumerations, before + 3);  // each folder once
}

TEST_F(FuseHostTest, WritesBecomeCreateAndModifyRequests) {
  mount();
  // A new file by redirection: one createItem when it is closed.
  ASSERT_EQ(spill(mnt / "docs" / "n.txt", "new file"), 0);
  auto n = ext->find(docs, "n.txt");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->bytes, "new file");
  EXPECT_EQ(ext->creates, 1);
  // Edited in place: a modifyItem of the contents, same item.
  ASSERT_EQ(spill(mnt / "docs" / "n.txt", "NEW", O_WRONLY), 0);
  EXPECT_EQ(ext->entry(n->id)->bytes, "NEW file");
  EXPECT_EQ(ext->modifies, 1);
  EXPECT_EQ(slurp(mnt / "docs" / "n.txt"), "NEW file");
  // Truncated by redirection onto an existing file.
  ASSERT_EQ(spill(mnt / "a.txt", "x"), 0);
  EXPECT_EQ(ext->entry(a)->bytes, "x");
  struct stat st{};
  ASSERT_EQ(::stat((mnt / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  // truncate(2) without an open file.
  ASSERT_EQ(::truncate((mnt / "docs" / "b.txt").c_str(), 1), 0);
  EXPECT_EQ(ext->entry(b)->bytes, "b");
  // The identifier of a new entry is readable as soon as it exists remotely.
  char id[128] = {};
  ssize_t len = ::getxattr((mnt / "docs" / "n.txt").c_str(), "user.zembo.id", id, sizeof id);
  EXPECT_EQ(std::string(id, len > 0 ? len : 0), n->id.rawValue);
}

// A file written from its start is offered in steps while it is written; the offers never hold up
// the writer or the hand-over.
class FuseHostAheadTest : public FuseHostTest {
 protected:
  static constexpr std::size_t kStep = 1 << 20, kWrite = 256 << 10;
  void SetUp() override {
    aheadStep = kStep;
    FuseHostTest::SetUp();
    if (IsSkipped()) return;
    for (std::size_t i = 0; i < 5 * kStep; ++i) data.push_back(static_cast<char>((i * 31 + i / 7919) & 0xff));
    mount();
  }
  void TearDown() override {
    if (ext) {
      ext->holdOffers(false);
      ext->releaseOffers();
    }
    for (int fd : opened) ::close(fd);  // left open by a failed assertion: the unmount waits for them
    FuseHostTest::TearDown();
  }
  int openFile(const fs::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) opened.push_back(fd);
    return fd;
  }
  int closeFile(int fd) {
    std::erase(opened, fd);
    return ::close(fd);
  }
  // Writes data[from, to) at its place in kWrite pieces; true when every write took it all.
  bool writeRange(int fd, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += kWrite) {
      const std::size_t n = std::min(kWrite, to - at);
      if (::pwrite(fd, data.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
    }
    return true;
  }
  // Waits (up to 10 s) until the extension has answered `count` offers; true when it has.
  bool offersCame(std::size_t count) {
    for (int i = 0; i < 1000 && ext->offerCount() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ext->offerCount() >= count;
  }
  // The same for the ends the extension was told of, which come with the release after a close.
  bool endsCame(std::size_t count) {
    for (int i = 0; i < 1000 && ext->ended().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ext->ended().size() >= count;
  }
  std::vector<std::uint64_t> offeredLengths() {
    std::vector<std::uint64_t> out;
    for (const auto& o : ext->offers()) out.push_back(o.length);
    return out;
  }
  std::string data;
  std::vector<int> opened;
};

TEST_F(FuseHostAheadTest, ANewFileIsOfferedStepByStepAndHandedOverWhole) {
  int fd = openFile(mnt / "docs" / "big.bin", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  for (std::size_t step = 1; step <= 5; ++step) {
    ASSERT_TRUE(writeRange(fd, (step - 1) * kStep, step * kStep));
    ASSERT_TRUE(offersCame(step)) << step;
  }
  ASSERT_EQ(closeFile(fd), 0);
  EXPECT_EQ(offeredLengths(), (std::vector<std::uint64_t>{kStep, 2 * kStep, 3 * kStep, 4 * kStep, 5 * kStep}));
  for (const auto& o : ext->offers()) {
    EXPECT_EQ(o.name, "big.bin");
    EXPECT_EQ(o.parent, docs);
    EXPECT_TRUE(o.id.rawValue.empty()) << "a file not created yet";
    EXPECT_TRUE(o.prefix == data.substr(0, o.length)) << o.length;
  }
  auto n = ext->find(docs, "big.bin");
  ASSERT_TRUE(n);
  EXPECT_EQ(ext->creates, 1);
  EXPECT_TRUE(n->bytes == data);
  ASSERT_TRUE(endsCame(1));
  EXPECT_EQ(ext->ended()[0].contents, ext->offers()[0].contents);
  EXPECT_EQ(ext->ended()[0].handOvers, 1) << "told after the hand-over";

  // Rewritten from its start by an existing file's name: offered as that item.
  fd = openFile(mnt / "a.txt", O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeRange(fd, 0, kStep));
  ASSERT_TRUE(offersCame(6));
  ASSERT_TRUE(writeRange(fd, kStep, 2 * kStep));
  ASSERT_TRUE(offersCame(7));
  ASSERT_EQ(closeFile(fd), 0);
  ASSERT_EQ(ext->offers().size(), 7u);
  EXPECT_EQ(ext->offers()[5].id, a);
  EXPECT_EQ(ext->entry(a)->bytes, data.substr(0, 2 * kStep));
  // Files that grow by less than a step are never offered.
  ASSERT_EQ(spill(mnt / "small.txt", data.substr(0, kStep - 1)), 0);
  EXPECT_EQ(ext->offers().size(), 7u);
  EXPECT_TRUE(endsCame(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ext->ended().size(), 2u) << "the file never offered has no end to tell";
}

TEST_F(FuseHostAheadTest, TheWriterAndTheHandOverGoOnWhileAnOfferIsUnderWay) {
  ext->holdOffers(true);
  int fd = openFile(mnt / "held.bin", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeRange(fd, 0, kStep));
  ASSERT_TRUE(offersCame(1));
  ASSERT_TRUE(writeRange(fd, kStep, data.size()));
  EXPECT_EQ(offeredLengths(), (std::vector<std::uint64_t>{kStep})) << "one offer at a time";
  // The extension orders the offer before the upload; the host does not hold the close for it.
  EXPECT_EQ(closeFile(fd), 0);
  EXPECT_EQ(ext->creates, 1);
  EXPECT_TRUE(ext->find(kRoot, "held.bin")->bytes == data);
  ext->releaseOffers();
  EXPECT_TRUE(ext->find(kRoot, "held.bin")->bytes == data);
  EXPECT_EQ(offeredLengths(), (std::vector<std::uint64_t>{kStep})) << "none after the hand-over began";
}

// What ends the offers of a writing: the hand-over then sends the file as it is.
TEST_F(FuseHostAheadTest, AWriteIntoWhatWasOfferedATruncationOrAFailedOfferEndsTheOffers) {
  const std::string rest = data.substr(kStep, 3 * kStep);
  std::string rewritten = data.substr(0, kStep);
  rewritten[10] = 'Z';
  struct Case {
    std::string name;
    std::function<void(int fd)> after;  // done once the first offer came
    std::string expected;
  } cases[] = {
      {"rewritten.bin", [](int fd) { ASSERT_EQ(::pwrite(fd, "Z", 1, 10), 1); }, rewritten + rest},
      {"truncated.bin", [](int fd) { ASSERT_EQ(::ftruncate(fd, kStep / 2), 0); },
       data.substr(0, kStep / 2) + std::string(kStep / 2, '\0') + rest},
      {"failed.bin", [](int) {}, data.substr(0, 4 * kStep)},
  };
  for (auto& c : cases) {
    const std::size_t before = ext->offers().size();
    if (c.name == "failed.bin") ext->failNext("ahead", fileProviderError(NSFileProviderErrorNotAuthenticated));
    int fd = openFile(mnt / c.name, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeRange(fd, 0, kStep));
    ASSERT_TRUE(offersCame(before + 1)) << c.name;
    c.after(fd);
    ASSERT_TRUE(writeRange(fd, kStep, 4 * kStep));
    ASSERT_EQ(closeFile(fd), 0);
    EXPECT_EQ(ext->offers().size(), before + 1) << c.name;
    EXPECT_TRUE(ext->find(kRoot, c.name)->bytes == c.expected) << c.name;
  }
}

TEST_F(FuseHostTest, AnEditorStyleSaveReplacesTheTargetByRename) {
  mount();
  ASSERT_EQ(slurp(mnt / "a.txt"), "abc");
  ASSERT_EQ(spill(mnt / ".a.txt.swp", "saved by editor"), 0);
  ASSERT_EQ(::rename((mnt / ".a.txt.swp").c_str(), (mnt / "a.txt").c_str()), 0);
  EXPECT_EQ(slurp(mnt / "a.txt"), "saved by editor");
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  auto saved = ext->find(kRoot, "a.txt");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->bytes, "saved by editor");
  EXPECT_FALSE(ext->find(kRoot, ".a.txt.swp"));
  EXPECT_EQ(ext->deletes, 0);  // the rename replaced the old file; nothing was deleted first
}

TEST_F(FuseHostTest, MkdirRenameAndRemoveFollowPosixRules) {
  mount();
  ASSERT_EQ(::mkdir((mnt / "new").c_str(), 0755), 0);
  auto dir = ext->find(kRoot, "new");
  ASSERT_TRUE(dir && dir->folder);
  EXPECT_EQ(::mkdir((mnt / "new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  // Within a folder, across folders, and a folder with its contents.
  ASSERT_EQ(::rename((mnt / "a.txt").c_str(), (mnt / "a2.txt").c_str()), 0);
  EXPECT_EQ(ext->entry(a)->name, "a2.txt");
  ASSERT_EQ(::rename((mnt / "a2.txt").c_str(), (mnt / "new" / "a3.txt").c_str()), 0);
  EXPECT_EQ(ext->entry(a)->parent, dir->id);
  EXPECT_EQ(ext->entry(a)->name, "a3.txt");
  ASSERT_EQ(::rename((mnt / "docs").c_str(), (mnt / "new" / "docs2").c_str()), 0);
  EXPECT_EQ(slurp(mnt / "new" / "docs2" / "b.txt"), "bee");
  EXPECT_EQ(names(mnt), (std::set<std::string>{"new"}));
  // A file over a folder, a folder over a file, a folder over a non-empty folder.
  ASSERT_EQ(::mkdir((mnt / "empty").c_str(), 0755), 0);
  EXPECT_EQ(::rename((mnt / "new" / "a3.txt").c_str(), (mnt / "empty").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(::rename((mnt / "empty").c_str(), (mnt / "new" / "a3.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(::rename((mnt / "empty").c_str(), (mnt / "new").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  // rmdir only of an empty folder; rm -r works child by child.
  EXPECT_EQ(::rmdir((mnt / "new").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::rmdir((mnt / "empty").c_str()), 0);
  EXPECT_FALSE(ext->find(kRoot, "empty"));
  ASSERT_EQ(::unlink((mnt / "new" / "a3.txt").c_str()), 0);
  EXPECT_FALSE(ext->entry(a));
  std::error_code ec;
  fs::remove_all(mnt / "new", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(names(mnt), std::set<std::string>{});
  EXPECT_EQ(ext->size(), 0u);
}

TEST_F(FuseHostTest, ExtensionErrorsBecomeErrnoValuesWithTheCauseTraced) {
  mount();
  ASSERT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  struct Case {
    Error error;
    int expected;
  } cases[] = {
      {fileProviderError(NSFileProviderErrorNoSuchItem), ENOENT},
      {fileProviderError(NSFileProviderErrorNotAuthenticated), EACCES},
      {Error("ZemboKit.ZemboError", 1, "ZemboKit.ZemboError.connection(message: \"connection failed: refused\")"), EIO},
      {Error("ZemboKit.ZemboError", 2, "server error 404: no such key"), ENOENT},
  };
  for (const auto& c : cases) {
    ext->failNext("fetch", c.error);
    EXPECT_EQ(slurp(mnt / "a.txt"), "errno:" + std::to_string(c.expected)) << c.error.printedDescription();
    EXPECT_NE(traceLog().find(c.error.printedDescription()), std::string::npos);
    if (c.expected == ENOENT) {
      // An item the extension does not find leaves the folder; a re-import brings this one back.
      EXPECT_EQ(names(mnt), (std::set<std::string>{"docs"})) << c.error.printedDescription();
      ASSERT_TRUE(host->reimport());
    }
  }
  ext->failNext("create", Error("ZemboKit.ZemboError", 1, "connection failed: timed out"));
  EXPECT_EQ(spill(mnt / "up.txt", "data"), EIO);  // close() reports the failed upload
  ext->failNext("delete", fileProviderError(NSFileProviderErrorNotAuthenticated));
  EXPECT_EQ(::unlink((mnt / "a.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(ext->entry(a));
}

TEST_F(FuseHostTest, EveryEntryCarriesItsIdentifierInAReadOnlyAttribute) {
  mount();
  char buf[256];
  ssize_t n = ::getxattr((mnt / "docs" / "b.txt").c_str(), "user.zembo.id", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), b.rawValue);
  n = ::getxattr(mnt.c_str(), "user.zembo.id", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "root");
  EXPECT_EQ(::getxattr((mnt / "a.txt").c_str(), "user.zembo.id", buf, 1), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(::setxattr((mnt / "a.txt").c_str(), "user.zembo.id", "X", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  n = ::listxattr((mnt / "a.txt").c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), std::string("user.zembo.id\0", 14));
}

// An extension that batches the writes of what it shares with other processes (its identifiers) is
// told to before the first request, and writes what it kept back before a program gets an identifier
// and when the folder goes.
TEST_F(FuseHostTest, TheExtensionWritesWhatItKeptBackBeforeAnIdentifierLeavesAndAtTheEnd) {
  mount();
  EXPECT_EQ(ext->requestsBeforeBatching, 0);
  ASSERT_EQ(spill(mnt / "docs" / "new.txt", "new"), 0);
  const int before = ext->writesBatched;
  char buf[256];
  ASSERT_GT(::getxattr((mnt / "docs" / "new.txt").c_str(), "user.zembo.id", buf, sizeof buf), 0);
  EXPECT_EQ(ext->writesBatched, before + 1);
  host->writeBatched();  // what the host does before it answers a control request
  EXPECT_EQ(ext->writesBatched, before + 2);
  host->unmount();
  EXPECT_EQ(ext->writesBatched, before + 3);
}

TEST_F(FuseHostTest, RemoteNamesThatCannotBeLocalNamesStayHiddenAndClashesStayReachable) {
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("x/y"),
                                 std::string("n\0l", 3), std::string(256, 'z')})
    ext->remoteAdd(kRoot, bad, false, "hidden");
  auto fileA = ext->remoteAdd(docs, "same", false, "file bytes");
  auto dirA = ext->remoteAdd(docs, "same", true);
  ext->remoteAdd(dirA, "inner.txt", false, "inner");
  mount();
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  names(mnt);
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt", "same", "same (file)"}));
  EXPECT_EQ(slurp(mnt / "docs" / "same" / "inner.txt"), "inner");
  EXPECT_EQ(slurp(mnt / "docs" / "same (file)"), "file bytes");
  ASSERT_EQ(spill(mnt / "docs" / "same (file)", "rewritten"), 0);
  EXPECT_EQ(ext->entry(fileA)->bytes, "rewritten");
  EXPECT_EQ(ext->entry(fileA)->name, "same");
  // Each hidden name is traced once, however often the folder is listed.
  ASSERT_TRUE(host->reimport());
  std::string log = traceLog();
  std::size_t count = 0;
  for (auto p = log.find("name not shown locally"); p != std::string::npos; p = log.find("name not shown locally", p + 1))
    ++count;
  EXPECT_EQ(count, 6u);
}

// A folder is empty to rmdir only when the server holds nothing under it: not when its listing hid
// names that cannot be local ones, nor when something came into it since it was listed.
TEST_F(FuseHostTest, AFolderThatHidesEntriesOrGainedSomeIsNotEmptyToRmdir) {
  auto longName = ext->remoteAdd(kRoot, "long", true);
  auto longFile = ext->remoteAdd(longName, std::string(300, 'h'), false, "a year of holiday pictures");
  auto dots = ext->remoteAdd(kRoot, "dots", true);
  auto dotsFile = ext->remoteAdd(dots, "..", false, "hidden");
  auto grown = ext->remoteAdd(kRoot, "grown", true);
  auto target = ext->remoteAdd(kRoot, "target", true);
  auto targetFile = ext->remoteAdd(target, std::string(256, 't'), false, "hidden too");
  mount();
  for (const char* name : {"long", "dots", "grown", "target"}) ASSERT_EQ(names(mnt / name), std::set<std::string>{});
  ext->remoteAdd(grown, "late.txt", false, "came from elsewhere");  // not told yet
  for (const char* name : {"long", "dots", "grown"}) {
    EXPECT_EQ(::rmdir((mnt / name).c_str()), -1) << name;
    EXPECT_EQ(errno, ENOTEMPTY) << name;
  }
  ASSERT_EQ(::mkdir((mnt / "src").c_str(), 0755), 0);
  EXPECT_EQ(::rename((mnt / "src").c_str(), (mnt / "target").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(ext->deletes, 0);
  for (const auto& id : {longFile, dotsFile, targetFile}) EXPECT_TRUE(ext->entry(id)) << id.rawValue;
  EXPECT_TRUE(ext->find(grown, "late.txt"));
  // A folder that is empty goes.
  ASSERT_EQ(::rmdir((mnt / "src").c_str()), 0);
  EXPECT_FALSE(ext->find(kRoot, "src"));
}

// A name that could not be shown as a local name is refused before anything reaches the extension.
TEST_F(FuseHostTest, NamesThatCannotBeLocalNamesAreRefusedBeforeAnythingReachesTheExtension) {
  mount();
  const fs::path tooLong = mnt / std::string(256, 'n');
  struct Case {
    std::string what;
    std::function<int()> errnoOf;
  } cases[] = {
      {"create", [&] { return spill(tooLong, "bytes"); }},
      {"mkdir", [&] { return ::mkdir(tooLong.c_str(), 0755) == 0 ? 0 : errno; }},
      {"rename a file", [&] { return ::rename((mnt / "a.txt").c_str(), tooLong.c_str()) == 0 ? 0 : errno; }},
      {"rename a folder", [&] { return ::rename((mnt / "docs").c_str(), tooLong.c_str()) == 0 ? 0 : errno; }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.errnoOf(), ENAMETOOLONG) << c.what;
  EXPECT_EQ(ext->creates, 0);
  EXPECT_EQ(ext->modifies, 0);
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  const std::string longest(255, 'k');
  ASSERT_EQ(spill(mnt / longest, "fits"), 0);
  EXPECT_EQ(ext->find(kRoot, longest)->bytes, "fits");
}

// Several writers of one file: each close but the last leaves the commit to the last; fsync commits
// at once.
TEST_F(FuseHostTest, TwoWritersCommitOnceWhenTheLastClosesAndFsyncCommitsAtOnce) {
  mount();
  int w1 = ::open((mnt / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
  int w2 = ::open((mnt / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w1, 0);
  ASSERT_GE(w2, 0);
  ASSERT_EQ(::pwrite(w1, "X", 1, 0), 1);
  EXPECT_EQ(::close(w1), 0);
  EXPECT_EQ(ext->modifies, 0) << "the other writer is still writing";
  ASSERT_EQ(::pwrite(w2, "Y", 1, 1), 1);
  EXPECT_EQ(::close(w2), 0);
  EXPECT_EQ(ext->modifies, 1);
  EXPECT_EQ(ext->entry(a)->bytes, "XYc");

  int w = ::open((mnt / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::pwrite(w, "Z", 1, 2), 1);
  EXPECT_EQ(::fsync(w), 0);
  EXPECT_EQ(ext->modifies, 2);
  EXPECT_EQ(ext->entry(a)->bytes, "XYZ");
  EXPECT_EQ(::close(w), 0);
  EXPECT_EQ(ext->modifies, 2) << "nothing new to commit";

  // Two copies to one new name at once: both succeed, one file.
  int c1 = ::open((mnt / "n.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int c2 = ::open((mnt / "n.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  ASSERT_EQ(::write(c1, "same", 4), 4);
  ASSERT_EQ(::write(c2, "same", 4), 4);
  EXPECT_EQ(::close(c1), 0);
  EXPECT_EQ(::close(c2), 0);
  EXPECT_EQ(ext->creates, 1);
  EXPECT_EQ(ext->find(kRoot, "n.txt")->bytes, "same");
}

// A file deleted elsewhere while it is written here: the writing reaches the server under its name
// at the close; a file open for writing but left unwritten goes once it is closed.
TEST_F(FuseHostTest, AFileDeletedElsewhereWhileWrittenHereComesBackWithTheWriting) {
  mount();
  ASSERT_EQ(slurp(mnt / "a.txt"), "abc");
  ASSERT_EQ(slurp(mnt / "docs" / "b.txt"), "bee");
  int edited = ::open((mnt / "a.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int untouched = ::open((mnt / "docs" / "b.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(edited, 0);
  ASSERT_GE(untouched, 0);
  ASSERT_EQ(::write(edited, "mine", 4), 4);
  ext->remoteRemove(a);
  ext->remoteRemove(b);
  ASSERT_TRUE(host->signalWorkingSet());
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"})) << "still being written";
  EXPECT_EQ(::close(edited), 0);
  auto back = ext->find(kRoot, "a.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, "mine");
  EXPECT_EQ(slurp(mnt / "a.txt"), "mine");
  EXPECT_EQ(::close(untouched), 0);
  EXPECT_FALSE(ext->find(docs, "b.txt")) << "nothing written, nothing to keep";
  EXPECT_EQ(names(mnt / "docs"), std::set<std::string>{});
}

// A file removed or renamed here while its commit is under way: the removal or rename waits for the
// commit, so that the upload can neither put back a key the removal took nor leave the bytes under
// the name the file had before the rename.
TEST_F(FuseHostTest, ARemovalOrRenameWaitsForTheCommitUnderWay) {
  mount();
  ASSERT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  struct Case {
    std::string file;      // new or existing, in the root
    std::string renameTo;  // empty: unlink
  } cases[] = {{"new1.txt", ""}, {"new2.txt", "renamed2.txt"}, {"a.txt", "renamed-a.txt"}, {"renamed-a.txt", ""}};
  for (const auto& c : cases) {
    const bool existing = ext->find(kRoot, c.file).has_value();
    ext->holdNextChange(existing ? "modify" : "create");
    auto closed = std::async(std::launch::async, [&] { return spill(mnt / c.file, "bytes of " + c.file); });
    ASSERT_TRUE(ext->waitForHeldChange()) << c.file;
    auto changed = std::async(std::launch::async, [&] {
      int r = c.renameTo.empty() ? ::unlink((mnt / c.file).c_str())
                                 : ::rename((mnt / c.file).c_str(), (mnt / c.renameTo).c_str());
      return r == 0 ? 0 : errno;
    });
    EXPECT_EQ(changed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << c.file << ": waits for the commit";
    ext->releaseChange();
    EXPECT_EQ(closed.get(), 0) << c.file;
    EXPECT_EQ(changed.get(), 0) << c.file;
    EXPECT_FALSE(ext->find(kRoot, c.file)) << c.file;
    EXPECT_FALSE(names(mnt).count(c.file)) << c.file;
    if (!c.renameTo.empty()) {
      auto moved = ext->find(kRoot, c.renameTo);
      ASSERT_TRUE(moved) << c.file;
      EXPECT_EQ(moved->bytes, "bytes of " + c.file);
      EXPECT_EQ(slurp(mnt / c.renameTo), "bytes of " + c.file);
    }
  }
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs", "renamed2.txt"}));
}

// A file whose fetch finds no item leaves the folder at once.
TEST_F(FuseHostTest, AFileWhoseFetchFindsNoItemLeavesTheFolder) {
  mount();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt"}));
  ext->remoteRemove(b);  // no change told
  EXPECT_EQ(slurp(mnt / "docs" / "b.txt"), "errno:" + std::to_string(ENOENT));
  EXPECT_EQ(names(mnt / "docs"), std::set<std::string>{});
  // The kernel is told to forget the name right after the failed open.
  struct stat st{};
  int statted = 0;
  for (int i = 0; i < 100 && (statted = ::stat((mnt / "docs" / "b.txt").c_str(), &st)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(statted, -1);
  EXPECT_EQ(errno, ENOENT);
}

// A close that fails leaves no trace of the failed writing: a new file has no name, an existing one
// reads as the server holds it.
TEST_F(FuseHostTest, AFailedFirstUploadLeavesNoNameAndAFailedEditNoLocalChange) {
  mount();
  ext->failNext("create", Error("ZemboKit.ZemboError", 1, "connection failed: timed out"));
  EXPECT_EQ(spill(mnt / "new.txt", "bytes"), EIO);
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(slurp(mnt / "new.txt"), "errno:" + std::to_string(ENOENT));
  EXPECT_EQ(ext->creates, 1);
  EXPECT_FALSE(ext->find(kRoot, "new.txt"));
  ext->failNext("modify", Error("ZemboKit.ZemboError", 1, "connection failed: timed out"));
  EXPECT_EQ(spill(mnt / "a.txt", "edit"), EIO);
  EXPECT_EQ(ext->entry(a)->bytes, "abc");
  EXPECT_EQ(slurp(mnt / "a.txt"), "abc");
}

// open(O_CREAT) without O_EXCL opens a name the kernel took for missing while the folder has it (here:
// made elsewhere and learnt by a re-import while the kernel kept its brief "missing"); links are not
// permitted.
TEST_F(FuseHostTest, CreatingANameTheFolderHasOpensItAndLinksAreNotPermitted) {
  mount();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"b.txt"}));
  ASSERT_EQ(::access((mnt / "docs" / "x.txt").c_str(), F_OK), -1);  // "missing", kept for a second
  ext->remoteAdd(docs, "x.txt", false, "made elsewhere");
  ASSERT_TRUE(host->reimport());
  int fd = ::open((mnt / "docs" / "x.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char buf[64] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 14);
  EXPECT_EQ(std::string(buf), "made elsewhere");
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(ext->creates, 0);
  EXPECT_EQ(::open((mnt / "docs" / "x.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::symlink("a.txt", (mnt / "link").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::link((mnt / "a.txt").c_str(), (mnt / "hard").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
}

// The cache keeps to its limit: files nobody has open go, least recently used first.
TEST_F(FuseHostTest, TheCacheKeepsToItsLimit) {
  cacheLimit = (5 << 20) / 2;
  const std::string f1(1 << 20, '1'), f2(1 << 20, '2'), f3(1 << 20, '3');
  ext->remoteAdd(kRoot, "f1", false, f1);
  ext->remoteAdd(kRoot, "f2", false, f2);
  ext->remoteAdd(kRoot, "f3", false, f3);
  mount();
  auto cached = [&] {
    std::size_t bytes = 0;
    for (const auto& e : fs::directory_iterator(cacheDir)) bytes += fs::file_size(e.path());
    return bytes;
  };
  // Trimming follows a read a moment later.
  auto settled = [&] {
    for (int i = 0; i < 200 && cached() > cacheLimit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cached();
  };
  ASSERT_TRUE(slurp(mnt / "f1") == f1);
  ASSERT_TRUE(slurp(mnt / "f2") == f2);
  ASSERT_TRUE(slurp(mnt / "f1") == f1);  // f2 is now the least recently used
  ASSERT_TRUE(slurp(mnt / "f3") == f3);
  EXPECT_EQ(settled(), 2u << 20);
  EXPECT_EQ(ext->fetches, 3);
  EXPECT_TRUE(slurp(mnt / "f1") == f1);
  EXPECT_TRUE(slurp(mnt / "f3") == f3);
  EXPECT_EQ(ext->fetches, 3) << "f1 and f3 stayed";
  EXPECT_TRUE(slurp(mnt / "f2") == f2);
  EXPECT_EQ(ext->fetches, 4) << "f2 went";
  EXPECT_EQ(settled(), 2u << 20);
}

// The cache on a small file system of its own, where writes and fetches run out of space for real.
class FuseHostSmallDiskTest : public FuseHostTest {
 protected:
  static constexpr std::size_t kMiB = 1 << 20;
  void SetUp() override {
    FuseHostTest::SetUp();
    if (IsSkipped()) return;
    disk = home.home() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=20m,mode=0700") != 0)
      GTEST_SKIP() << "a small file system for the cache needs a tmpfs mount: " << std::strerror(errno);
    mounted = true;
    cacheDir = disk / "cache";
  }
  void TearDown() override {
    FuseHostTest::TearDown();
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }
  static std::string pattern(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 997 + seed * 7) & 0xff);
    return out;
  }
  std::size_t cacheFileCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cacheDir)) ++n;
    return n;
  }
  fs::path disk;
  bool mounted = false;
};

// cp of a file larger than the space left over a good file fails, and the server keeps the good file;
// the refused writing leaves no name for a new file and frees its space for what comes next.
TEST_F(FuseHostSmallDiskTest, ARefusedWriteIsNeverCommittedAndGivesItsSpaceBack) {
  const std::string good = pattern(30 * kMiB, 1), other = pattern(30 * kMiB, 2), later = pattern(8 * kMiB, 3);
  auto big = ext->remoteAdd(kRoot, "big.bin", false, good);
  ext->remoteAdd(kRoot, "later.bin", false, later);
  mount();
  struct Case {
    std::string name;
    int flags;
  } cases[] = {{"big.bin", O_WRONLY | O_TRUNC}, {"new.bin", O_WRONLY | O_CREAT | O_TRUNC}};
  for (const auto& c : cases) {
    int fd = ::open((mnt / c.name).c_str(), c.flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << c.name;
    int failed = 0;
    for (std::size_t at = 0; at < other.size() && !failed; at += kMiB)
      if (::write(fd, other.data() + at, kMiB) != static_cast<ssize_t>(kMiB)) failed = errno;
    EXPECT_EQ(failed, ENOSPC) << c.name;
    EXPECT_EQ(::close(fd), -1) << c.name;
    EXPECT_EQ(errno, ENOSPC) << c.name;
  }
  EXPECT_EQ(ext->modifies, 0);
  EXPECT_EQ(ext->creates, 0);
  EXPECT_TRUE(ext->entry(big)->bytes == good);
  EXPECT_EQ(names(mnt), (std::set<std::string>{"a.txt", "big.bin", "docs", "later.bin"}));
  struct stat st{};
  ASSERT_EQ(::stat((mnt / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), good.size());
  EXPECT_TRUE(slurp(mnt / "later.bin") == later) << "the refused bytes gave their space back";
}

// A fetch that finds no room evicts files nobody has open, least recently used first.
TEST_F(FuseHostSmallDiskTest, AFetchWithoutRoomEvictsUnopenedFilesLeastRecentlyUsedFirst) {
  const std::string f1 = pattern(8 * kMiB, 1), f2 = pattern(8 * kMiB, 2), f3 = pattern(8 * kMiB, 3);
  ext->remoteAdd(kRoot, "f1", false, f1);
  ext->remoteAdd(kRoot, "f2", false, f2);
  ext->remoteAdd(kRoot, "f3", false, f3);
  mount();
  ASSERT_TRUE(slurp(mnt / "f1") == f1);
  ASSERT_TRUE(slurp(mnt / "f2") == f2);
  ASSERT_TRUE(slurp(mnt / "f1") == f1);  // f2 is now the least recently used
  EXPECT_TRUE(slurp(mnt / "f3") == f3);
  EXPECT_EQ(ext->fetches, 3);
  EXPECT_TRUE(slurp(mnt / "f1") == f1);
  EXPECT_EQ(ext->fetches, 3) << "f1 stayed";
  // An open file stays, even the least recently used one.
  int fd = ::open((mnt / "f3").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(slurp(mnt / "f1") == f1);  // f3 is the least recently used from now on
  EXPECT_TRUE(slurp(mnt / "f2") == f2);  // no room: f3 is open, so f1 goes
  EXPECT_EQ(ext->fetches, 4);
  std::string whole(f3.size(), '\0');
  EXPECT_EQ(::pread(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(f3.size()));
  EXPECT_TRUE(whole == f3);
  ::close(fd);
  EXPECT_TRUE(slurp(mnt / "f3") == f3);
  EXPECT_EQ(ext->fetches, 4) << "f3 stayed";
  EXPECT_EQ(cacheFileCount(), 2u);
}

TEST(FuseAvailability, MissingPiecesAreNamedWithTheirFix) {
  auto noDevice = checkFuseAvailable("/nonexistent/fuse", "fusermount3");
  ASSERT_FALSE(noDevice);
  EXPECT_NE(noDevice.error().localizedDescription().find("/nonexistent/fuse"), std::string::npos);
  EXPECT_NE(noDevice.error().localizedDescription().find("modprobe fuse"), std::string::npos);
  if (!testing::fuseMissingReason().empty()) GTEST_SKIP() << testing::fuseMissingReason();
  auto noTool = checkFuseAvailable("/dev/fuse", "no-such-fusermount");
  ASSERT_FALSE(noTool);
  EXPECT_NE(noTool.error().localizedDescription().find("installare il pacchetto fuse3"), std::string::npos);
  EXPECT_TRUE(checkFuseAvailable("/dev/fuse", "fusermount3"));
}

}  // namespace
}  // namespace zembo_fp::host
