#define FUSE_USE_VERSION 314
#include "platform/fileprovider/host/fuse_host.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "kit/trace_log.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/local_names.h"

extern char** environ;

namespace zembo_fp::host {

namespace fs = std::filesystem;
using zembo_core::Err;
using zembo_core::Result;

namespace {

constexpr const char* kIdAttribute = "user.zembo.id";

void trace(const std::string& line) { zembo_kit::appendHostTrace(line); }

// The preferred I/O size the folder's entries give: 1 MiB, the power of two (the kernel passes on
// only those) nearest our largest write requests, which are one page short of it (see opInit).
constexpr blksize_t kPreferredIo = 1 << 20;

// Waits for one completion handler of the extension.
template <class T>
class Completion {
 public:
  void set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

struct ItemOutcome {
  std::shared_ptr<const Item> item;
  std::optional<Error> error;
};

struct FetchOutcome {
  std::optional<fs::path> contents;
  std::shared_ptr<const Item> item;
  std::optional<Error> error;
};

// Collects every page of one enumeration.
class ListObserver final : public EnumerationObserver {
 public:
  explicit ListObserver(std::shared_ptr<Enumerator> e) : enumerator_(std::move(e)) {}
  void didEnumerateItems(ItemList items) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& i : items) items_.push_back(std::move(i));
  }
  void finishEnumeratingUpToPage(std::optional<Page> next) override {
    if (next) {
      enumerator_->enumerateItems(self_.lock(), *next);
      return;
    }
    finish(std::nullopt);
  }
  void finishEnumeratingWithError(Error e) override { finish(std::move(e)); }

  Result<ItemList, Error> run(std::shared_ptr<ListObserver> self) {
    self_ = self;
    enumerator_->enumerateItems(self, Page{});
    auto err = done_.wait();
    enumerator_->invalidate();
    if (err) return Err{*err};
    std::lock_guard<std::mutex> l(mu_);
    return std::move(items_);
  }

 private:
  void finish(std::optional<Error> e) { done_.set(std::move(e)); }
  std::shared_ptr<Enumerator> enumerator_;
  std::weak_ptr<ListObserver> self_;
  std::mutex mu_;
  ItemList items_;
  Completion<std::optional<Error>> done_;
};

Result<ItemList, Error> listAll(ReplicatedExtension& ext, const ItemIdentifier& container) {
  auto obs = std::make_shared<ListObserver>(ext.enumerator(container, Request{}));
  return obs->run(obs);
}

struct ChangeBatch {
  ItemList updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool moreComing = false;
};

class ChangesObserver final : public ChangeObserver {
 public:
  void didUpdateItems(ItemList items) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& i : items) batch_.updated.push_back(std::move(i));
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& i : ids) batch_.deleted.push_back(std::move(i));
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool more) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      batch_.anchor = std::move(anchor);
      batch_.moreComing = more;
    }
    done_.set(std::nullopt);
  }
  void finishEnumeratingWithError(Error e) override { done_.set(std::move(e)); }
  Result<ChangeBatch, Error> wait() {
    auto err = done_.wait();
    if (err) return Err{*err};
    std::lock_guard<std::mutex> l(mu_);
    return std::move(batch_);
  }

 private:
  std::mutex mu_;
  ChangeBatch batch_;
  Completion<std::optional<Error>> done_;
};

std::shared_ptr<ItemTemplate> copyOf(const Item& item) {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = item.itemIdentifier();
  t->parent = item.parentItemIdentifier();
  t->name = item.filename();
  t->type = item.contentType();
  t->size = item.documentSize();
  t->modified = item.contentModificationDate();
  t->version = item.itemVersion();
  t->caps = item.capabilities();
  return t;
}

bool findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int runCommand(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<void, Error> checkFuseAvailable(const fs::path& fuseDevice, const std::string& fusermount) {
  struct stat st{};
  if (::stat(fuseDevice.c_str(), &st) != 0) {
    return Err{hostError(HostErrorCode::fuseUnavailable,
                         "FUSE non disponibile: manca " + fuseDevice.string() +
                             " (caricare il modulo del kernel con \"modprobe fuse\"; in un container avviarlo con "
                             "--device /dev/fuse)")};
  }
  int fd = ::open(fuseDevice.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Err{hostError(HostErrorCode::fuseUnavailable, "FUSE non disponibile: " + fuseDevice.string() +
                                                             " non si apre (" + std::strerror(e) +
                                                             "); serve il permesso di lettura e scrittura")};
  }
  ::close(fd);
  if (!findInPath(fusermount)) {
    return Err{hostError(HostErrorCode::fuseUnavailable,
                         "FUSE non disponibile: " + fusermount + " non trovato (installare il pacchetto fuse3)")};
  }
  return {};
}

bool recoverStaleMount(const fs::path& mountpoint, const std::string& fusermount) {
  // A FUSE mount whose server died answers ENOTCONN (or ECONNABORTED while the kernel tears the
  // connection down).
  auto stale = [&] {
    struct stat st{};
    return ::stat(mountpoint.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
  };
  if (!stale()) return true;
  trace("stale mount at " + mountpoint.string() + ", unmounting it");
  if (runCommand({fusermount, "-u", "-z", mountpoint.string()}) != 0) {
    if (::umount2(mountpoint.c_str(), MNT_DETACH) != 0) {
      trace("unmounting the stale mount failed: " + std::string(std::strerror(errno)));
      return false;
    }
  }
  return !stale();
}

// ---------------------------------------------------------------------------------------------

// A fetch that fills a file of the cache directory while readers read the part of it that is final.
struct PartialFetch {
  fs::path part;               // the file being filled, until it becomes the node's cache file
  zembo_core::UniqueFd fd;     // read-only, opened before the fetch starts; every reader has a dup of it
  ItemVersion version;         // the version asked for
  std::uint64_t expected = UINT64_MAX;  // the item's size as listed, when known

  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t length = 0;  // bytes at the start of the file that are final
  bool finished = false;
  int error = 0;             // errno of a failed fetch
  std::chrono::steady_clock::time_point firstPart;  // when length first became more than 0

  void arrived(std::uint64_t n) {
    std::lock_guard<std::mutex> l(mu);
    if (length == 0 && n > 0) firstPart = std::chrono::steady_clock::now();
    if (n > length) length = n;
    cv.notify_all();
  }
  // "<n> bytes in <s> s, the first part after <ms> ms": what a fetch that ended took, for the trace.
  std::string timing() {
    std::lock_guard<std::mutex> l(mu);
    using Ms = std::chrono::duration<double, std::milli>;
    char text[128];
    std::snprintf(text, sizeof text, "%llu bytes in %.3f s, the first part after %.1f ms",
                  static_cast<unsigned long long>(length),
                  Ms(std::chrono::steady_clock::now() - started).count() / 1000,
                  length ? Ms(firstPart - started).count() : 0.0);
    return text;
  }
  void finish(int e) {
    std::lock_guard<std::mutex> l(mu);
    finished = true;
    error = e;
    cv.notify_all();
  }
  // 0 once the bytes below end are final (after a successful fetch: all there are), else the failed
  // fetch's errno. A read that reaches the expected end waits for the fetch to end as well, so that a
  // file read to its end is the cache file by then.
  int waitFor(std::uint64_t end) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished || (length >= end && end < expected); });
    return length >= end || error == 0 ? 0 : error;
  }
  // 0 once something is final or the fetch succeeded, else the failed fetch's errno.
  int waitForStart() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return length > 0 || finished; });
    return finished ? error : 0;
  }
  // 0 once the fetch succeeded, else its errno.
  int waitForEnd() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished; });
    return error;
  }
};

struct Node {
  fuse_ino_t ino = 0;
  ItemIdentifier id;                  // empty while a local creation is not uploaded yet
  std::shared_ptr<const Item> item;   // null while pending
  fuse_ino_t parent = 0;              // 0 once the node left the tree
  std::string name;
  bool dir = false;
  bool listed = false;
  bool stale = false;  // listed, but a re-import dropped the listing: listed again when next visited
  // The listing under way, guarded by the tree lock: requests that need the folder listed meanwhile
  // wait for it and take its outcome (0 or its errno) instead of listing the folder once each.
  std::shared_ptr<Completion<int>> listing;
  std::map<std::string, fuse_ino_t> children;

  // Contents, guarded by contentMu.
  std::mutex contentMu;
  fs::path cachePath;
  bool cacheValid = false;
  ItemVersion cachedVersion;
  std::atomic<bool> dirty{false};
  // The fetch under way, guarded by the tree lock: its end makes it the cache file unless the node
  // let go of it (cleared here) meanwhile.
  std::shared_ptr<PartialFetch> fetch;
  int handles = 0;  // open file handles; guarded by the tree lock
  int writers = 0;

  // Offering the contents to the extension while they are written anew; guarded by aheadMu.
  std::mutex aheadMu;
  bool aheadOn = false;        // written anew from the start, no write into what was offered
  bool aheadInFlight = false;
  bool aheadOffered = false;   // this writing made an offer: the extension hears of its end
  std::uint64_t aheadWriting = 0;  // counts the writings anew, so that a late failure ends only its own
  std::uint64_t written = 0;   // bytes written from the start without a gap
  std::uint64_t offered = 0;   // the length of the last offer

  bool pending() const { return !item; }
};

struct FileHandle {
  std::shared_ptr<Node> node;
  int fd = -1;
  bool writable = false;
  std::shared_ptr<PartialFetch> fetch;  // reads wait for their bytes while it fills fd's file
};

struct DirEntry {
  std::string name;
  fuse_ino_t ino;
  bool dir;
};

struct DirHandle {
  std::vector<DirEntry> entries;
};

struct Invalidations {
  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  std::vector<fuse_ino_t> inodes;
};

// What a fetch that outlives the request that started it reaches the host through: null once the
// host stopped serving.
struct HostLink {
  std::mutex mu;
  FuseHost::Impl* impl = nullptr;
};

class FuseHost::Impl {
 public:
  Impl(HostOptions o, std::shared_ptr<ReplicatedExtension> e)
      : opt_(std::move(o)),
        ext_(std::move(e)),
        incremental_(std::dynamic_pointer_cast<IncrementalFetching>(ext_)),
        ahead_(std::dynamic_pointer_cast<UploadingAhead>(ext_)),
        link_(std::make_shared<HostLink>()) {
    link_->impl = this;
    auto root = std::make_shared<Node>();
    root->ino = FUSE_ROOT_ID;
    root->id = ItemIdentifier::rootContainer();
    auto t = std::make_shared<ItemTemplate>();
    t->identifier = root->id;
    t->parent = root->id;
    t->name = opt_.domain.displayName;
    t->type = ContentType::folder();
    root->item = t;
    root->parent = FUSE_ROOT_ID;
    root->dir = true;
    nodes_[FUSE_ROOT_ID] = root;
    byId_[root->id] = FUSE_ROOT_ID;
    uid_ = ::geteuid();
    gid_ = ::getegid();
  }
  ~Impl() { disconnectFetches(); }

  // Fetches that end from now on find no host: they remove their files and fail their readers.
  void disconnectFetches() {
    std::lock_guard<std::mutex> l(link_->mu);
    link_->impl = nullptr;
  }

  HostOptions opt_;
  std::shared_ptr<ReplicatedExtension> ext_;
  std::shared_ptr<IncrementalFetching> incremental_;  // null when the extension fetches whole files only
  std::shared_ptr<UploadingAhead> ahead_;             // null when the extension cannot upload ahead
  std::shared_ptr<HostLink> link_;
  std::atomic<std::uint64_t> fetchCounter_{0};
  fuse_session* se_ = nullptr;
  std::thread loop_;
  bool mounted_ = false;
  std::mutex unmountMu_;
  std::mutex syncMu_;  // one signal or re-import at a time

  std::mutex mu_;  // the tree
  std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes_;
  std::unordered_map<ItemIdentifier, fuse_ino_t> byId_;
  fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;
  std::set<std::string> tracedNames_;
  uid_t uid_;
  gid_t gid_;

  // Handles the kernel holds; those it never released by the time the session ends are freed then.
  std::mutex handlesMu_;
  std::set<FileHandle*> files_;
  std::set<DirHandle*> dirs_;
  template <class H>
  void keep(std::set<H*>& set, H* h) {
    std::lock_guard<std::mutex> l(handlesMu_);
    set.insert(h);
  }
  template <class H>
  void forgetHandle(std::set<H*>& set, H* h) {
    std::lock_guard<std::mutex> l(handlesMu_);
    set.erase(h);
  }
  void freeLeftoverHandles() {
    std::lock_guard<std::mutex> l(handlesMu_);
    for (auto* f : files_) {
      ::close(f->fd);
      delete f;
    }
    for (auto* d : dirs_) delete d;
    files_.clear();
    dirs_.clear();
  }

  // ---- tree ----
  std::shared_ptr<Node> get(fuse_ino_t ino) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Node> childLocked(const Node& dir, const std::string& name) {
    auto it = dir.children.find(name);
    if (it == dir.children.end()) return nullptr;
    auto n = nodes_.find(it->second);
    return n == nodes_.end() ? nullptr : n->second;
  }

  std::shared_ptr<Node> newNodeLocked(fuse_ino_t parent, const std::string& name, bool dir) {
    auto n = std::make_shared<Node>();
    n->ino = nextIno_++;
    n->parent = parent;
    n->name = name;
    n->dir = dir;
    n->cachePath = opt_.cacheDir / ("c" + std::to_string(n->ino));
    nodes_[n->ino] = n;
    return n;
  }

  // Takes a node out of the tree: its name goes, its cached contents go once no handle uses them.
  void detachLocked(const std::shared_ptr<Node>& n, Invalidations* inv) {
    if (n->parent != 0) {
      auto p = nodes_.find(n->parent);
      if (p != nodes_.end()) {
        auto c = p->second->children.find(n->name);
        if (c != p->second->children.end() && c->second == n->ino) p->second->children.erase(c);
        if (inv) inv->entries.emplace_back(n->parent, n->name);
      }
    }
    n->parent = 0;
    if (!n->pending()) {
      auto b = byId_.find(n->id);
      if (b != byId_.end() && b->second == n->ino) byId_.erase(b);
    }
    if (n->handles == 0) dropCacheLocked(*n);
  }

  void dropCacheLocked(Node& n) {
    n.fetch = nullptr;  // a fetch under way removes its file when it ends
    if (n.cacheValid || n.pending()) {
      ::unlink(n.cachePath.c_str());
      n.cacheValid = false;
    }
  }

  void traceRejected(const Item& item) {
    std::string key = item.itemIdentifier().rawValue;
    if (!tracedNames_.insert(key).second) return;
    std::string shown;
    for (char c : item.filename().substr(0, 80)) shown += (c == '\0' || c == '\n') ? '?' : c;
    trace("name not shown locally (item " + key + "): \"" + shown + "\"");
  }

  // Makes `dir`'s children exactly `items` (locally created files not yet uploaded stay), keeping
  // the inode of every item it already knows; records what the kernel must forget.
  void applyListingLocked(const std::shared_ptr<Node>& dir, std::vector<std::shared_ptr<const Item>> items,
                          Invalidations* inv) {
    std::vector<std::string> taken;
    for (const auto& [name, ino] : dir->children) {
      auto n = nodes_.find(ino);
      if (n != nodes_.end() && n->second->pending()) taken.push_back(name);
    }
    std::erase_if(items, [](const auto& i) {
      return i->itemIdentifier() == ItemIdentifier::rootContainer() ||
             i->itemIdentifier() == ItemIdentifier::workingSetContainer();
    });
    FolderNames names = assignLocalNames(std::move(items), taken);
    for (const auto& r : names.rejected) traceRejected(*r);

    std::map<std::string, fuse_ino_t> next;
    for (const auto& name : taken) next[name] = dir->children[name];
    std::set<fuse_ino_t> kept;
    for (auto& [name, item] : names.shown) {
      std::shared_ptr<Node> n;
      auto b = byId_.find(item->itemIdentifier());
      if (b != byId_.end()) n = nodes_.at(b->second);
      bool isDir = isFolderItem(*item);
      if (n && n->dir != isDir) {  // the identifier now names another kind of item
        detachLocked(n, inv);
        n = nullptr;
      }
      if (n) {
        if (n->parent != dir->ino || n->name != name) {
          if (n->parent != 0) {
            auto op = nodes_.find(n->parent);
            if (op != nodes_.end()) {
              auto c = op->second->children.find(n->name);
              if (c != op->second->children.end() && c->second == n->ino) op->second->children.erase(c);
              if (inv) inv->entries.emplace_back(n->parent, n->name);
            }
          }
          n->parent = dir->ino;
          n->name = name;
          if (inv) inv->entries.emplace_back(dir->ino, name);
        }
        if (n->item && !(n->item->itemVersion() == item->itemVersion())) {
          if (n->handles == 0 && !n->dirty) dropCacheLocked(*n);
          if (inv) inv->inodes.push_back(n->ino);
        }
        n->item = item;
      } else {
        n = newNodeLocked(dir->ino, name, isDir);
        n->id = item->itemIdentifier();
        n->item = item;
        byId_[n->id] = n->ino;
        if (inv) inv->entries.emplace_back(dir->ino, name);
      }
      next[name] = n->ino;
      kept.insert(n->ino);
    }
    for (const auto& [name, ino] : dir->children) {
      if (next.count(name) && next[name] == ino) continue;
      auto n = nodes_.find(ino);
      if (n == nodes_.end()) continue;
      if (kept.count(ino)) continue;  // renamed within the folder
      if (n->second->pending()) continue;
      if (n->second->parent != dir->ino) continue;  // moved to a folder applied earlier
      // Gone from the folder: the kernel forgets the name; the node stays for open handles only.
      auto node = n->second;
      if (inv) inv->entries.emplace_back(dir->ino, name);
      node->parent = 0;
      auto b = byId_.find(node->id);
      if (b != byId_.end() && b->second == node->ino) byId_.erase(b);
      if (node->handles == 0) dropCacheLocked(*node);
    }
    dir->children = std::move(next);
    dir->listed = true;
  }

  // Called from the file system's own requests, so it tells the kernel nothing (that would wait for
  // the request itself); the kernel holds no names below a folder that was never listed, and a
  // re-import made it forget those of a stale one. Requests that come while the folder is being
  // listed wait for that listing (the first accesses to a folder come in bursts: a file manager asks
  // for the folder and each of its entries at once).
  int ensureListed(const std::shared_ptr<Node>& dir) {
    std::shared_ptr<Completion<int>> flight;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (dir->listed && !dir->stale) return 0;
      if (dir->listing) {
        flight = dir->listing;
      } else {
        dir->listing = std::make_shared<Completion<int>>();
      }
    }
    if (flight) return flight->wait();
    auto items = listAll(*ext_, dir->id);
    int e = 0;
    if (!items) {
      trace("listing " + dir->id.rawValue + " failed: " + items.error().printedDescription());
      e = errnoForError(items.error());
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (items && (!dir->listed || dir->stale)) {
        applyListingLocked(dir, std::move(*items), nullptr);
        dir->stale = false;
      }
      flight = std::exchange(dir->listing, nullptr);
    }
    flight->set(e);
    return e;
  }

  void emit(const Invalidations& inv) {
    std::lock_guard<std::mutex> u(unmountMu_);  // the session lives while we notify it
    if (!mounted_ || !se_) return;
    for (const auto& [parent, name] : inv.entries)
      fuse_lowlevel_notify_inval_entry(se_, parent, name.c_str(), name.size());
    for (fuse_ino_t ino : inv.inodes) fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
  }

  // ---- attributes ----
  struct stat attrOf(const Node& n) {
    struct stat st{};
    st.st_ino = n.ino;
    st.st_uid = uid_;
    st.st_gid = gid_;
    // The preferred I/O size, from which tools such as cp and cat size their buffers: each write
    // through the folder is a round trip to this process, and 128 KiB writes (what 4 KiB gives)
    // took half as long again to copy a gigabyte in as 1 MiB ones.
    st.st_blksize = kPreferredIo;
    if (n.dir) {
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
    } else {
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      if (n.item && n.item->documentSize()) st.st_size = static_cast<off_t>(*n.item->documentSize());
    }
    if (n.item) {
      if (auto d = n.item->contentModificationDate()) {
        st.st_mtim.tv_sec = d->time_since_epoch().count();
        st.st_ctim = st.st_mtim;
        st.st_atim = st.st_mtim;
      }
    }
    if (!n.dir && (n.pending() || n.dirty || n.writers > 0)) {
      struct stat local{};
      if (::stat(n.cachePath.c_str(), &local) == 0) {
        st.st_size = local.st_size;
        st.st_mtim = local.st_mtim;
        st.st_ctim = local.st_ctim;
      }
    }
    st.st_blocks = (st.st_size + 511) / 512;
    return st;
  }

  fuse_entry_param entryOf(const Node& n) {
    fuse_entry_param e{};
    e.ino = n.ino;
    e.attr = attrOf(n);
    e.attr_timeout = opt_.attrTimeout;
    e.entry_timeout = opt_.entryTimeout;
    return e;
  }

  // ---- contents ----
  bool cacheCurrentLocked(const Node& n) {
    return n.pending() || (n.cacheValid && (n.dirty || n.cachedVersion == n.item->itemVersion()));
  }

  // Makes the cache file hold the contents of the node's current version. Call with contentMu held.
  int ensureContentLocked(const std::shared_ptr<Node>& n, bool* fetched) {
    if (incremental_) {
      // A fetch that ends is the cache file or gone; a node that let go of it meanwhile (a newer
      // version listed) needs another. Bounded, as a listing could change the version at every turn.
      for (int attempt = 0; attempt < 3; ++attempt) {
        std::shared_ptr<PartialFetch> f;
        std::shared_ptr<const Item> item;
        {
          std::lock_guard<std::mutex> l(mu_);
          if (cacheCurrentLocked(*n)) return 0;
          f = n->fetch;
          item = n->item;
        }
        auto current = currentFetchLocked(n, std::move(f), item);
        if (!current) return current.error();
        f = *current;
        if (fetched) *fetched = true;
        if (int e = f->waitForEnd()) return e;
      }
      std::lock_guard<std::mutex> l(mu_);
      return cacheCurrentLocked(*n) ? 0 : EIO;
    }
    std::shared_ptr<const Item> item;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (cacheCurrentLocked(*n)) return 0;
      item = n->item;
    }
    Completion<FetchOutcome> c;
    ext_->fetchContents(n->id, item->itemVersion(), Request{},
                        [&c](std::optional<fs::path> p, std::shared_ptr<const Item> i, std::optional<Error> e) {
                          c.set({std::move(p), std::move(i), std::move(e)});
                        });
    auto r = c.wait();
    if (r.error || !r.contents) {
      Error e = r.error ? *r.error : fileProviderError(NSFileProviderErrorNoSuchItem);
      trace("fetching " + n->id.rawValue + " failed: " + e.printedDescription());
      return errnoForError(e);
    }
    if (::rename(r.contents->c_str(), n->cachePath.c_str()) != 0) {
      std::error_code ec;
      fs::copy_file(*r.contents, n->cachePath, fs::copy_options::overwrite_existing, ec);
      fs::remove(*r.contents);
      if (ec) {
        trace("keeping fetched contents of " + n->id.rawValue + " failed: " + ec.message());
        return EIO;
      }
    }
    ::chmod(n->cachePath.c_str(), 0600);
    std::lock_guard<std::mutex> l(mu_);
    if (r.item && r.item->itemIdentifier() == n->id) n->item = r.item;
    n->cachedVersion = n->item->itemVersion();
    n->cacheValid = true;
    if (fetched) *fetched = true;
    return 0;
  }

  // Starts a fetch of the node's contents into a new file of the cache directory, which becomes the
  // node's cache file when the fetch succeeds and the node still wants it. Call with contentMu held.
  Result<std::shared_ptr<PartialFetch>, int> startFetchLocked(const std::shared_ptr<Node>& n,
                                                              const std::shared_ptr<const Item>& item) {
    auto f = std::make_shared<PartialFetch>();
    f->part = opt_.cacheDir / ("c" + std::to_string(n->ino) + ".part" + std::to_string(++fetchCounter_));
    f->version = item->itemVersion();
    if (auto size = item->documentSize()) f->expected = *size;
    f->fd = zembo_core::UniqueFd(::open(f->part.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f->fd) {
      int e = errno;
      trace("fetching " + n->id.rawValue + " failed: " + f->part.string() + ": " + std::strerror(e));
      return Err{e};
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      n->fetch = f;
    }
    std::shared_ptr<HostLink> link = link_;
    incremental_->fetchContentsInto(
        n->id, f->version, f->part, Request{}, [f](std::uint64_t length) { f->arrived(length); },
        [link, n, f](std::optional<fs::path> contents, std::shared_ptr<const Item> fetchedItem,
                     std::optional<Error> error) {
          int e = 0;
          {
            std::lock_guard<std::mutex> l(link->mu);
            if (error || !contents) {
              Error why = error ? *error : fileProviderError(NSFileProviderErrorNoSuchItem);
              trace("fetching " + n->id.rawValue + " failed: " + why.printedDescription());
              e = errnoForError(why);
            } else {
              trace("fetched " + n->id.rawValue + ": " + f->timing());
            }
            if (link->impl) {
              e = link->impl->endFetch(n, f, e, std::move(fetchedItem));
            } else {
              ::unlink(f->part.c_str());
              if (!e) e = EIO;
            }
          }
          f->finish(e);
        });
    return f;
  }

  // f when it fetches item's version, else a new fetch of it. Call with contentMu held.
  Result<std::shared_ptr<PartialFetch>, int> currentFetchLocked(const std::shared_ptr<Node>& n,
                                                                std::shared_ptr<PartialFetch> f,
                                                                const std::shared_ptr<const Item>& item) {
    if (f && f->version == item->itemVersion()) return f;
    return startFetchLocked(n, item);
  }

  // A fetch ended (e: its errno, 0 on success): its file becomes the node's cache file while the node
  // still wants it (still in the tree, at the version fetched, not written meanwhile), else it goes.
  // Readers keep their descriptors either way. The errno for readers.
  int endFetch(const std::shared_ptr<Node>& n, const std::shared_ptr<PartialFetch>& f, int e,
               std::shared_ptr<const Item> item) {
    std::lock_guard<std::mutex> l(mu_);
    const bool wanted = n->fetch == f && n->parent != 0 && !n->pending() && n->item->itemVersion() == f->version;
    if (n->fetch == f) n->fetch = nullptr;
    if (e || !wanted) {
      ::unlink(f->part.c_str());
      return e;
    }
    if (::rename(f->part.c_str(), n->cachePath.c_str()) != 0) {
      e = errno;
      trace("keeping fetched contents of " + n->id.rawValue + " failed: " + std::strerror(e));
      ::unlink(f->part.c_str());
      return 0;  // the readers' file is whole; the next open fetches again
    }
    if (item && item->itemIdentifier() == n->id) n->item = std::move(item);
    n->cachedVersion = n->item->itemVersion();
    n->cacheValid = true;
    return 0;
  }

  // Opens the node's contents for reading: its cache file when that holds the current version,
  // else the file a fetch fills (the one under way for this version, or a new one) once its first
  // bytes are final or the fetch ended. Call with contentMu held.
  int openForReadingLocked(const std::shared_ptr<Node>& n, int* fd, std::shared_ptr<PartialFetch>* fetch,
                           bool* fetched) {
    std::shared_ptr<PartialFetch> f;
    std::shared_ptr<const Item> item;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cacheCurrentLocked(*n)) {
        f = n->fetch;
        item = n->item;
      }
    }
    if (item) {
      auto current = currentFetchLocked(n, std::move(f), item);
      if (!current) return current.error();
      f = *current;
      *fetched = true;
      if (int e = f->waitForStart()) return e;
      *fd = ::fcntl(f->fd.get(), F_DUPFD_CLOEXEC, 0);
      if (*fd < 0) return errno;
      *fetch = std::move(f);
      return 0;
    }
    *fd = ::open(n->cachePath.c_str(), O_RDONLY | O_CLOEXEC);
    return *fd < 0 ? errno : 0;
  }

  // The item a hand-over of n's contents names: for a file not created yet, a template with its
  // parent and name. Call with the tree lock held, for a node in the tree.
  std::shared_ptr<ItemTemplate> handOverItemLocked(const Node& n) {
    if (!n.pending()) return copyOf(*n.item);
    auto t = std::make_shared<ItemTemplate>();
    t->parent = nodes_.at(n.parent)->id;
    t->name = n.name;
    t->type = ContentType::data();
    return t;
  }

  // ---- uploading ahead ----

  // The contents are written anew from their start (on = false: any other change): offers start
  // over, or stop until the next writing anew.
  void restartAhead(Node& n, bool on) {
    std::lock_guard<std::mutex> l(n.aheadMu);
    n.aheadOn = on && ahead_;
    if (!on) return;
    n.aheadWriting++;
    n.written = 0;
    n.offered = 0;
  }

  // len bytes were written at off: offers the written start when it grew by a step.
  void wroteAt(const std::shared_ptr<Node>& n, std::uint64_t off, std::uint64_t len) {
    std::uint64_t length, writing;
    {
      std::lock_guard<std::mutex> l(n->aheadMu);
      if (!n->aheadOn) return;
      if (off < n->offered) {
        n->aheadOn = false;  // what was offered changed: the hand-over sends the file as it is
        return;
      }
      if (off <= n->written) n->written = std::max(n->written, off + len);
      if (n->aheadInFlight || n->written - n->offered < opt_.uploadAheadStep) return;
      length = n->offered = n->written;
      writing = n->aheadWriting;
      n->aheadInFlight = n->aheadOffered = true;
    }
    std::shared_ptr<ItemTemplate> t;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (n->parent != 0) t = handOverItemLocked(*n);
    }
    auto ended = [n, writing](std::optional<Error> e) {
      std::lock_guard<std::mutex> l(n->aheadMu);
      n->aheadInFlight = false;
      if (e && writing == n->aheadWriting) n->aheadOn = false;  // traced by the extension
    };
    if (!t) return ended(fileProviderError(NSFileProviderErrorNoSuchItem));  // deleted meanwhile
    ahead_->contentsGrew(t, n->cachePath, length, ended);
  }

  // No more offers for this writing. An offer under way goes on: the extension orders it before the
  // hand-over, so that the upload's hashing runs meanwhile instead of after it.
  void stopAhead(Node& n) {
    std::lock_guard<std::mutex> l(n.aheadMu);
    n.aheadOn = false;
  }

  // The last writer closed the file: the extension lets go of what it kept for the offers.
  void endAhead(Node& n) {
    {
      std::lock_guard<std::mutex> l(n.aheadMu);
      n.aheadOn = false;
      if (!n.aheadOffered) return;
      n.aheadOffered = false;
    }
    ahead_->contentsEnded(n.cachePath);
  }

  // Hands the local contents of a written file to the extension. Call with contentMu held.
  int commitLocked(const std::shared_ptr<Node>& n) {
    if (!n->dirty.exchange(false)) return 0;
    std::shared_ptr<ItemTemplate> t;
    bool create;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (n->parent == 0) return 0;  // deleted meanwhile: nothing to keep
      create = n->pending();
      t = handOverItemLocked(*n);
    }
    stopAhead(*n);
    struct stat st{};
    if (::stat(n->cachePath.c_str(), &st) == 0) t->size = static_cast<std::uint64_t>(st.st_size);
    Completion<ItemOutcome> c;
    auto handler = [&c](std::shared_ptr<const Item> i, ItemFields, bool, std::optional<Error> e) {
      c.set({std::move(i), std::move(e)});
    };
    if (create) {
      ext_->createItem(t, ItemField::contents | ItemField::filename | ItemField::parentItemIdentifier, n->cachePath, 0,
                       Request{}, handler);
    } else {
      ext_->modifyItem(t, t->version, ItemField::contents, n->cachePath, 0, Request{}, handler);
    }
    auto r = c.wait();
    if (r.error || !r.item) {
      n->dirty = true;
      Error e = r.error ? *r.error : fileProviderError(NSFileProviderErrorNoSuchItem);
      trace(std::string(create ? "creating " : "writing ") + t->name + " failed: " + e.printedDescription());
      return errnoForError(e);
    }
    std::lock_guard<std::mutex> l(mu_);
    if (create) {
      n->id = r.item->itemIdentifier();
      auto old = byId_.find(n->id);
      if (old != byId_.end() && old->second != n->ino) {
        // The extension answered with an item the tree already shows (the name was taken remotely
        // meanwhile): that entry is this file now.
        auto other = nodes_.at(old->second);
        detachLocked(other, nullptr);
      }
      byId_[n->id] = n->ino;
    }
    n->item = r.item;
    n->cachedVersion = r.item->itemVersion();
    n->cacheValid = true;
    return 0;
  }

  // ---- blocking requests ----
  Result<std::shared_ptr<const Item>, Error> create(std::shared_ptr<const Item> t, ItemFields fields) {
    Completion<ItemOutcome> c;
    ext_->createItem(std::move(t), fields, std::nullopt, 0, Request{},
                     [&c](std::shared_ptr<const Item> i, ItemFields, bool, std::optional<Error> e) {
                       c.set({std::move(i), std::move(e)});
                     });
    auto r = c.wait();
    if (r.error) return Err{*r.error};
    if (!r.item) return Err{fileProviderError(NSFileProviderErrorNoSuchItem)};
    return r.item;
  }
  Result<std::shared_ptr<const Item>, Error> modify(std::shared_ptr<const Item> t, ItemFields fields) {
    Completion<ItemOutcome> c;
    auto version = t->itemVersion();
    ext_->modifyItem(std::move(t), version, fields, std::nullopt, 0, Request{},
                     [&c](std::shared_ptr<const Item> i, ItemFields, bool, std::optional<Error> e) {
                       c.set({std::move(i), std::move(e)});
                     });
    auto r = c.wait();
    if (r.error) return Err{*r.error};
    if (!r.item) return Err{fileProviderError(NSFileProviderErrorNoSuchItem)};
    return r.item;
  }
  std::optional<Error> remove(const Node& n) {
    ItemIdentifier id;
    ItemVersion version;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = n.id;
      version = n.item->itemVersion();
    }
    Completion<std::optional<Error>> c;
    ext_->deleteItem(id, version, 0, Request{}, [&c](std::optional<Error> e) { c.set(std::move(e)); });
    return c.wait();
  }

  // ---- sync ----
  Result<void, Error> fullWorkingSet() {
    auto items = listAll(*ext_, ItemIdentifier::workingSetContainer());
    if (!items) return Err{items.error()};
    std::unordered_map<ItemIdentifier, std::vector<std::shared_ptr<const Item>>> byParent;
    for (auto& i : *items) byParent[i->parentItemIdentifier()].push_back(i);
    Invalidations inv;
    {
      std::lock_guard<std::mutex> l(mu_);
      std::vector<std::shared_ptr<Node>> dirs;
      for (const auto& [ino, n] : nodes_)
        if (n->dir && n->listed && (n->parent != 0 || ino == FUSE_ROOT_ID)) dirs.push_back(n);
      for (const auto& d : dirs) {
        if (d->parent == 0 && d->ino != FUSE_ROOT_ID) continue;  // went away with a folder above
        auto it = byParent.find(d->id);
        applyListingLocked(d, it == byParent.end() ? std::vector<std::shared_ptr<const Item>>{} : it->second, &inv);
        d->stale = false;
      }
    }
    emit(inv);
    return {};
  }

  void applyChanges(const ChangeBatch& batch) {
    Invalidations inv;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The current items of every listed folder the batch touches, changed as the batch says,
      // then applied folder by folder.
      std::map<fuse_ino_t, std::map<ItemIdentifier, std::shared_ptr<const Item>>> folders;
      auto touch = [&](fuse_ino_t dirIno) -> std::map<ItemIdentifier, std::shared_ptr<const Item>>* {
        auto d = nodes_.find(dirIno);
        if (d == nodes_.end() || !d->second->dir || !d->second->listed) return nullptr;
        if (d->second->parent == 0 && dirIno != FUSE_ROOT_ID) return nullptr;
        auto [it, fresh] = folders.try_emplace(dirIno);
        if (fresh) {
          for (const auto& [name, ino] : d->second->children) {
            auto& c = nodes_.at(ino);
            if (!c->pending()) it->second[c->id] = c->item;
          }
        }
        return &it->second;
      };
      auto forget = [&](const ItemIdentifier& id) {
        auto b = byId_.find(id);
        if (b == byId_.end()) return;
        auto n = nodes_.at(b->second);
        if (n->parent != 0)
          if (auto m = touch(n->parent)) m->erase(id);
      };
      for (const auto& item : batch.updated) {
        if (item->itemIdentifier() == ItemIdentifier::rootContainer()) continue;
        forget(item->itemIdentifier());
        auto p = byId_.find(item->parentItemIdentifier());
        if (p != byId_.end())
          if (auto m = touch(p->second)) (*m)[item->itemIdentifier()] = item;
      }
      for (const auto& id : batch.deleted) forget(id);
      for (auto& [dirIno, items] : folders) {
        std::vector<std::shared_ptr<const Item>> list;
        for (auto& [id, item] : items) list.push_back(item);
        applyListingLocked(nodes_.at(dirIno), std::move(list), &inv);
      }
      // Items whose new parent is not listed (or unknown) left their old folder above; deleted
      // folders take their subtree with them.
    }
    emit(inv);
  }

  Result<void, Error> signal() {
    std::lock_guard<std::mutex> s(syncMu_);
    auto en = ext_->enumerator(ItemIdentifier::workingSetContainer(), Request{});
    for (int rounds = 0; rounds < 1000; ++rounds) {
      Completion<std::optional<SyncAnchor>> a;
      en->currentSyncAnchor([&a](std::optional<SyncAnchor> v) { a.set(std::move(v)); });
      auto anchor = a.wait();
      if (!anchor) {
        en->invalidate();
        return fullWorkingSet();
      }
      auto obs = std::make_shared<ChangesObserver>();
      en->enumerateChanges(obs, *anchor);
      auto batch = obs->wait();
      if (!batch) {
        if (isFileProviderError(batch.error(), NSFileProviderErrorSyncAnchorExpired)) {
          en->invalidate();
          return fullWorkingSet();
        }
        en->invalidate();
        trace("change enumeration for the folder failed: " + batch.error().printedDescription());
        return Err{batch.error()};
      }
      applyChanges(*batch);
      if (!batch->moreComing) break;
    }
    en->invalidate();
    return {};
  }

  // Drops what is known below the root: every listed folder but the root becomes stale and the kernel
  // forgets the names it holds in them, so each is listed again when it is next visited; the root is
  // listed again now. One enumeration however many folders were visited, where listing them all again
  // at every sign-in would keep the manager waiting past its limit on a large tree.
  Result<void, Error> reimportAll() {
    std::lock_guard<std::mutex> s(syncMu_);
    Invalidations forgotten;
    std::shared_ptr<Node> root;
    {
      std::lock_guard<std::mutex> l(mu_);
      root = nodes_.at(FUSE_ROOT_ID);
      for (const auto& [ino, n] : nodes_) {
        if (ino == FUSE_ROOT_ID || !n->dir || !n->listed || n->parent == 0) continue;
        n->stale = true;
        for (const auto& [name, child] : n->children) forgotten.entries.emplace_back(ino, name);
      }
    }
    emit(forgotten);
    auto items = listAll(*ext_, root->id);
    if (!items) {
      trace("re-import of " + root->id.rawValue + " failed: " + items.error().printedDescription());
      return Err{items.error()};
    }
    Invalidations inv;
    {
      std::lock_guard<std::mutex> l(mu_);
      applyListingLocked(root, std::move(*items), &inv);
      root->stale = false;
    }
    emit(inv);
    return {};
  }
};

// ---------------------------------------------------------------------------------------------
// The FUSE operations.

namespace {

FuseHost::Impl* implOf(fuse_req_t req) { return static_cast<FuseHost::Impl*>(fuse_req_userdata(req)); }

constexpr unsigned kPipeLimit = 1024 * 1024;  // the default pipe-max-size
constexpr unsigned kRequestHeader = 4096;     // libfuse's room for a request's header

void opInit(void* userdata, fuse_conn_info* conn) {
  (void)userdata;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
  // libfuse moves a request or a reply through a pipe only when the whole buffer (the largest write
  // plus one page of header) fits in it, and an unprivileged pipe grows to 1 MiB at most
  // (/proc/sys/fs/pipe-max-size). With 1 MiB writes every buffer missed by one page and each read
  // reply and write request went through a freshly allocated copy instead.
  conn->max_write = kPipeLimit - kRequestHeader;
  conn->max_readahead = std::max<unsigned>(conn->max_readahead, kPipeLimit);
  // A file read again comes from the kernel's page cache without a request to us, yet at about a
  // quarter of the speed of reading our cache file directly: this kernel (6.18) keeps a FUSE file's
  // pages as single 4 KiB pages where ext4 uses folios of up to 2 MiB, so every read walks and
  // copies page by page. Kernels that give FUSE files large folios do so only without the writeback
  // cache, one reason it stays off; direct I/O (each read a request, served from the cache file)
  // measured slower still, and a larger read-ahead changes nothing once the pages are cached.
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* h = implOf(req);
  auto dir = h->get(parent);
  if (!dir || !dir->dir) return (void)fuse_reply_err(req, dir ? ENOTDIR : ENOENT);
  if (int e = h->ensureListed(dir)) return (void)fuse_reply_err(req, e);
  std::unique_lock<std::mutex> l(h->mu_);
  auto n = h->childLocked(*dir, name);
  if (!n) {
    l.unlock();
    // A negative answer the kernel keeps only briefly: a name that appears in a folder that a
    // re-import made stale shows once the folder is listed again, and no notice reaches the kernel
    // then (see ensureListed).
    fuse_entry_param e{};
    e.entry_timeout = h->opt_.attrTimeout;
    return (void)fuse_reply_entry(req, &e);
  }
  auto e = h->entryOf(*n);
  l.unlock();
  fuse_reply_entry(req, &e);
}

void opForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  std::unique_lock<std::mutex> l(h->mu_);
  auto st = h->attrOf(*n);
  l.unlock();
  fuse_reply_attr(req, &st, h->opt_.attrTimeout);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if ((toSet & FUSE_SET_ATTR_SIZE) && !n->dir) {
    std::lock_guard<std::mutex> c(n->contentMu);
    if (fi && fi->fh) {
      auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
      if (::ftruncate(fh->fd, attr->st_size) != 0) return (void)fuse_reply_err(req, errno);
      h->restartAhead(*n, attr->st_size == 0);
      n->dirty = true;
    } else {
      h->restartAhead(*n, false);
      if (attr->st_size != 0) {
        if (int e = h->ensureContentLocked(n, nullptr)) return (void)fuse_reply_err(req, e);
      } else {
        std::lock_guard<std::mutex> l(h->mu_);
        n->fetch = nullptr;  // the old contents are not wanted any more
      }
      if (::truncate(n->cachePath.c_str(), attr->st_size) != 0) {
        int fd = ::open(n->cachePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, attr->st_size) != 0) {
          int e = errno;
          if (fd >= 0) ::close(fd);
          return (void)fuse_reply_err(req, e);
        }
        ::close(fd);
      }
      {
        std::lock_guard<std::mutex> l(h->mu_);
        n->cacheValid = true;
      }
      n->dirty = true;
      bool openForWriting;
      {
        std::lock_guard<std::mutex> l(h->mu_);
        openForWriting = n->writers > 0;
      }
      if (!openForWriting)
        if (int e = h->commitLocked(n)) return (void)fuse_reply_err(req, e);
    }
  }
  // Modes, owners and times are the domain's own; changing them is accepted and has no effect.
  std::unique_lock<std::mutex> l(h->mu_);
  auto st = h->attrOf(*n);
  l.unlock();
  fuse_reply_attr(req, &st, h->opt_.attrTimeout);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto* h = implOf(req);
  auto dir = h->get(parent);
  if (!dir || !dir->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(dir)) return (void)fuse_reply_err(req, e);
  auto t = std::make_shared<ItemTemplate>();
  {
    std::lock_guard<std::mutex> l(h->mu_);
    if (h->childLocked(*dir, name)) return (void)fuse_reply_err(req, EEXIST);
    t->parent = dir->id;
  }
  t->name = name;
  t->type = ContentType::folder();
  auto r = h->create(t, ItemField::filename | ItemField::parentItemIdentifier);
  if (!r) {
    trace(std::string("creating folder ") + name + " failed: " + r.error().printedDescription());
    return (void)fuse_reply_err(req, errnoForError(r.error()));
  }
  std::unique_lock<std::mutex> l(h->mu_);
  auto b = h->byId_.find((*r)->itemIdentifier());
  if (b != h->byId_.end()) h->detachLocked(h->nodes_.at(b->second), nullptr);
  auto n = h->newNodeLocked(dir->ino, name, true);
  n->id = (*r)->itemIdentifier();
  n->item = *r;
  n->listed = true;
  h->byId_[n->id] = n->ino;
  dir->children[name] = n->ino;
  auto e = h->entryOf(*n);
  l.unlock();
  fuse_reply_entry(req, &e);
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool wantDir) {
  auto* h = implOf(req);
  auto dir = h->get(parent);
  if (!dir || !dir->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(dir)) return (void)fuse_reply_err(req, e);
  std::shared_ptr<Node> n;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    n = h->childLocked(*dir, name);
  }
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (wantDir && !n->dir) return (void)fuse_reply_err(req, ENOTDIR);
  if (!wantDir && n->dir) return (void)fuse_reply_err(req, EISDIR);
  if (wantDir) {
    if (int e = h->ensureListed(n)) return (void)fuse_reply_err(req, e);
    std::lock_guard<std::mutex> l(h->mu_);
    if (!n->children.empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
  }
  if (!n->pending()) {
    if (auto err = h->remove(*n)) {
      trace(std::string("deleting ") + name + " failed: " + err->printedDescription());
      return (void)fuse_reply_err(req, errnoForError(*err));
    }
  }
  std::lock_guard<std::mutex> l(h->mu_);
  h->detachLocked(n, nullptr);
  fuse_reply_err(req, 0);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  auto* h = implOf(req);
  if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
  auto from = h->get(parent);
  auto to = h->get(newparent);
  if (!from || !to || !from->dir || !to->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(from)) return (void)fuse_reply_err(req, e);
  if (int e = h->ensureListed(to)) return (void)fuse_reply_err(req, e);
  std::shared_ptr<Node> src, target;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    src = h->childLocked(*from, name);
    target = h->childLocked(*to, newname);
  }
  if (!src) return (void)fuse_reply_err(req, ENOENT);
  if (target == src) return (void)fuse_reply_err(req, 0);
  if (target) {
    if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
    if (src->dir && !target->dir) return (void)fuse_reply_err(req, ENOTDIR);
    if (!src->dir && target->dir) return (void)fuse_reply_err(req, EISDIR);
    if (target->dir) {
      if (int e = h->ensureListed(target)) return (void)fuse_reply_err(req, e);
      std::lock_guard<std::mutex> l(h->mu_);
      if (!target->children.empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
    }
  }
  std::shared_ptr<const Item> moved;
  if (!src->pending()) {
    std::shared_ptr<ItemTemplate> t;
    ItemFields fields = 0;
    {
      std::lock_guard<std::mutex> l(h->mu_);
      t = copyOf(*src->item);
      if (from != to) fields |= ItemField::parentItemIdentifier;
      if (std::string(name) != newname || src->item->filename() != newname) fields |= ItemField::filename;
      t->parent = to->id;
      t->name = newname;
    }
    if (target && !target->pending() && target->dir) {
      // An empty folder in the way goes first: a key store renames a folder key by key and would
      // leave the target's own marker beside the moved ones.
      if (auto err = h->remove(*target)) {
        trace(std::string("replacing ") + newname + " failed: " + err->printedDescription());
        return (void)fuse_reply_err(req, errnoForError(*err));
      }
    }
    // A file in the way is replaced by the rename itself (the new name's key is overwritten), so
    // the target never disappears before the new contents are in place.
    auto r = h->modify(t, fields);
    if (!r) {
      trace(std::string("renaming ") + name + " to " + newname + " failed: " + r.error().printedDescription());
      return (void)fuse_reply_err(req, errnoForError(r.error()));
    }
    moved = *r;
  }
  std::lock_guard<std::mutex> l(h->mu_);
  if (target) h->detachLocked(target, nullptr);
  auto c = from->children.find(src->name);
  if (c != from->children.end() && c->second == src->ino) from->children.erase(c);
  src->parent = to->ino;
  src->name = newname;
  to->children[newname] = src->ino;
  if (moved) {
    if (moved->itemIdentifier() != src->id) {
      auto b = h->byId_.find(src->id);
      if (b != h->byId_.end() && b->second == src->ino) h->byId_.erase(b);
      src->id = moved->itemIdentifier();
      h->byId_[src->id] = src->ino;
    }
    src->item = moved;
  }
  fuse_reply_err(req, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (n->dir) return (void)fuse_reply_err(req, EISDIR);
  bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
  bool fetched = false;
  int fd;
  std::shared_ptr<PartialFetch> fetch;
  {
    std::lock_guard<std::mutex> c(n->contentMu);
    if (writable && (fi->flags & O_TRUNC)) {
      {
        std::lock_guard<std::mutex> l(h->mu_);
        n->fetch = nullptr;  // the old contents are not wanted any more
      }
      fd = ::open(n->cachePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return (void)fuse_reply_err(req, errno);
      h->restartAhead(*n, true);
      std::lock_guard<std::mutex> l(h->mu_);
      n->cacheValid = true;
      n->dirty = true;
    } else if (!writable && h->incremental_) {
      if (int e = h->openForReadingLocked(n, &fd, &fetch, &fetched)) return (void)fuse_reply_err(req, e);
    } else {
      if (int e = h->ensureContentLocked(n, &fetched)) return (void)fuse_reply_err(req, e);
      fd = ::open(n->cachePath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) return (void)fuse_reply_err(req, errno);
    }
  }
  {
    std::lock_guard<std::mutex> l(h->mu_);
    n->handles++;
    if (writable) n->writers++;
  }
  auto* fh = new FileHandle{n, fd, writable, std::move(fetch)};
  h->keep(h->files_, fh);
  fi->fh = reinterpret_cast<uint64_t>(fh);
  // The kernel drops what it cached of the file at an open without keep_cache. Pages read while a
  // fetch fills the file hold final bytes only (a read waits for its bytes), so the opens after it
  // keep them.
  fi->keep_cache = !fetched && !writable;
  if (fuse_reply_open(req, fi) != 0) {
    h->forgetHandle(h->files_, fh);
    // The opener went away: nothing will release this handle.
    std::lock_guard<std::mutex> l(h->mu_);
    n->handles--;
    if (writable) n->writers--;
    ::close(fd);
    delete fh;
  }
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto dir = h->get(parent);
  if (!dir || !dir->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(dir)) return (void)fuse_reply_err(req, e);
  std::unique_lock<std::mutex> l(h->mu_);
  if (h->childLocked(*dir, name)) return (void)fuse_reply_err(req, EEXIST);
  auto n = h->newNodeLocked(dir->ino, name, false);
  int fd = ::open(n->cachePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    h->nodes_.erase(n->ino);
    return (void)fuse_reply_err(req, e);
  }
  n->cacheValid = true;
  n->dirty = true;
  n->handles = 1;
  n->writers = 1;
  dir->children[name] = n->ino;
  auto e = h->entryOf(*n);
  l.unlock();
  h->restartAhead(*n, true);
  auto* fh = new FileHandle{n, fd, true, nullptr};
  h->keep(h->files_, fh);
  fi->fh = reinterpret_cast<uint64_t>(fh);
  if (fuse_reply_create(req, &e, fi) != 0) {
    h->forgetHandle(h->files_, fh);
    std::lock_guard<std::mutex> g(h->mu_);
    n->handles--;
    n->writers--;
    ::close(fd);
    delete fh;
  }
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  // Never a short answer while the file fills: the kernel would take it for the end of the file.
  if (fh->fetch)
    if (int e = fh->fetch->waitFor(static_cast<std::uint64_t>(off) + size)) return (void)fuse_reply_err(req, e);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = fh->fd;
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void opWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = fh->fd;
  out.buf[0].pos = off;
  ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (n < 0) return (void)fuse_reply_err(req, static_cast<int>(-n));
  fh->node->dirty = true;
  // Before the reply, which lets a writer's next write come (maybe to another thread): the written
  // start is counted in the order of the writes. An offer only starts here and goes on meanwhile.
  h->wroteAt(fh->node, static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(n));
  fuse_reply_write(req, static_cast<size_t>(n));
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  if (!fh->writable || !fh->node->dirty) return (void)fuse_reply_err(req, 0);
  std::lock_guard<std::mutex> c(fh->node->contentMu);
  fuse_reply_err(req, h->commitLocked(fh->node));
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  if (!fh->writable) return (void)fuse_reply_err(req, 0);
  std::lock_guard<std::mutex> c(fh->node->contentMu);
  if (::fdatasync(fh->fd) != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_err(req, h->commitLocked(fh->node));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  auto n = fh->node;
  if (fh->writable) {
    std::lock_guard<std::mutex> c(n->contentMu);
    h->commitLocked(n);  // a failure was traced; close() already saw it through flush
  }
  ::close(fh->fd);
  bool lastWriter = false;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    n->handles--;
    if (fh->writable) lastWriter = --n->writers == 0;
    if (n->parent == 0 && n->handles == 0) h->dropCacheLocked(*n);
  }
  if (lastWriter && h->ahead_) h->endAhead(*n);
  h->forgetHandle(h->files_, fh);
  delete fh;
  fuse_reply_err(req, 0);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (!n->dir) return (void)fuse_reply_err(req, ENOTDIR);
  if (int e = h->ensureListed(n)) return (void)fuse_reply_err(req, e);
  auto* dh = new DirHandle;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    dh->entries.push_back({".", n->ino, true});
    dh->entries.push_back({"..", n->parent ? n->parent : FUSE_ROOT_ID, true});
    for (const auto& [name, cino] : n->children) {
      auto c = h->nodes_.find(cino);
      if (c != h->nodes_.end()) dh->entries.push_back({name, cino, c->second->dir});
    }
  }
  h->keep(h->dirs_, dh);
  fi->fh = reinterpret_cast<uint64_t>(dh);
  if (fuse_reply_open(req, fi) != 0) {
    h->forgetHandle(h->dirs_, dh);
    delete dh;
  }
}

void readdirCommon(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  auto* h = implOf(req);
  auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < dh->entries.size(); ++i) {
    const auto& d = dh->entries[i];
    size_t n;
    if (plus) {
      fuse_entry_param e{};
      if (i >= 2) {
        auto node = h->get(d.ino);
        if (node) {
          std::lock_guard<std::mutex> l(h->mu_);
          e = h->entryOf(*node);
        }
      } else {
        e.attr.st_ino = d.ino;
        e.attr.st_mode = S_IFDIR;
      }
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, d.name.c_str(), &e, static_cast<off_t>(i + 1));
    } else {
      struct stat st{};
      st.st_ino = d.ino;
      st.st_mode = d.dir ? S_IFDIR : S_IFREG;
      n = fuse_add_direntry(req, buf.data() + used, size - used, d.name.c_str(), &st, static_cast<off_t>(i + 1));
    }
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdirCommon(req, ino, size, off, fi, false);
}
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdirCommon(req, ino, size, off, fi, true);
}
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
  implOf(req)->forgetHandle(implOf(req)->dirs_, dh);
  delete dh;
  fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st{};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = st.f_bfree = st.f_bavail = 1ull << 32;
  st.f_files = st.f_ffree = st.f_favail = 1ull << 32;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (std::strcmp(name, kIdAttribute) != 0) return (void)fuse_reply_err(req, ENODATA);
  std::string id;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    if (n->pending()) return (void)fuse_reply_err(req, ENODATA);
    id = n->id.rawValue;
  }
  if (size == 0) return (void)fuse_reply_xattr(req, id.size());
  if (size < id.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, id.data(), id.size());
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  std::string list;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    if (!n->pending()) list.assign(kIdAttribute, std::strlen(kIdAttribute) + 1);
  }
  if (size == 0) return (void)fuse_reply_xattr(req, list.size());
  if (size < list.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, list.data(), list.size());
}

void opSetxattr(fuse_req_t req, fuse_ino_t, const char* name, const char*, size_t, int) {
  fuse_reply_err(req, std::strcmp(name, kIdAttribute) == 0 ? EPERM : ENOTSUP);
}
void opRemovexattr(fuse_req_t req, fuse_ino_t, const char* name) {
  fuse_reply_err(req, std::strcmp(name, kIdAttribute) == 0 ? EPERM : ENOTSUP);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops o{};
  o.init = opInit;
  o.lookup = opLookup;
  o.forget = opForget;
  o.getattr = opGetattr;
  o.setattr = opSetattr;
  o.mkdir = opMkdir;
  o.unlink = opUnlink;
  o.rmdir = opRmdir;
  o.rename = opRename;
  o.open = opOpen;
  o.create = opCreate;
  o.read = opRead;
  o.write_buf = opWriteBuf;
  o.flush = opFlush;
  o.fsync = opFsync;
  o.release = opRelease;
  o.opendir = opOpendir;
  o.readdir = opReaddir;
  o.readdirplus = opReaddirplus;
  o.releasedir = opReleasedir;
  o.statfs = opStatfs;
  o.getxattr = opGetxattr;
  o.listxattr = opListxattr;
  o.setxattr = opSetxattr;
  o.removexattr = opRemovexattr;
  return o;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------

FuseHost::FuseHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FuseHost::~FuseHost() { unmount(); }

const fs::path& FuseHost::mountpoint() const { return impl_->opt_.mountpoint; }

Result<std::unique_ptr<FuseHost>, Error> FuseHost::mount(HostOptions options, std::shared_ptr<ReplicatedExtension> extension) {
  if (auto r = checkFuseAvailable(options.fuseDevice, options.fusermount); !r) return Err{r.error()};
  if (!recoverStaleMount(options.mountpoint, options.fusermount)) {
    return Err{hostError(HostErrorCode::mountRefused, "la cartella " + options.mountpoint.string() +
                                                          " è ancora montata da un processo terminato e non si "
                                                          "riesce a smontarla (provare \"fusermount3 -u -z\")")};
  }
  std::error_code ec;
  fs::create_directories(options.mountpoint, ec);
  if (ec) {
    return Err{hostError(HostErrorCode::localFailure,
                         "impossibile creare la cartella " + options.mountpoint.string() + ": " + ec.message())};
  }
  fs::remove_all(options.cacheDir, ec);
  if (::mkdir(options.cacheDir.c_str(), 0700) != 0) {
    return Err{hostError(HostErrorCode::localFailure, "impossibile creare la cache " + options.cacheDir.string() +
                                                          ": " + std::strerror(errno))};
  }

  auto impl = std::make_unique<Impl>(std::move(options), std::move(extension));
  std::string fsname = "fsname=zembo:" + impl->opt_.domain.identifier;
  std::vector<std::string> argvText = {"ZemboFileProvider", "-o", fsname + ",subtype=zembo,default_permissions"};
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  impl->se_ = fuse_session_new(&args, &kOps, sizeof kOps, impl.get());
  fuse_opt_free_args(&args);
  if (!impl->se_) {
    return Err{hostError(HostErrorCode::mountRefused, "FUSE non disponibile: la sessione non si crea")};
  }
  if (fuse_session_mount(impl->se_, impl->opt_.mountpoint.c_str()) != 0) {
    fuse_session_destroy(impl->se_);
    impl->se_ = nullptr;
    return Err{hostError(HostErrorCode::mountRefused,
                         "montaggio di " + impl->opt_.mountpoint.string() +
                             " rifiutato (serve il permesso di usare FUSE: utente nel gruppo fuse o "
                             "\"user_allow_other\" non richiesto; vedere il log di sistema)")};
  }
  impl->mounted_ = true;
  Impl* raw = impl.get();
  impl->loop_ = std::thread([raw] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 32);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_session_loop_mt(raw->se_, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  trace("serving domain " + raw->opt_.domain.identifier + " at " + raw->opt_.mountpoint.string());
  return std::unique_ptr<FuseHost>(new FuseHost(std::move(impl)));
}

void FuseHost::unmount() {
  if (!impl_) return;
  std::lock_guard<std::mutex> l(impl_->unmountMu_);
  if (!impl_->mounted_) return;
  impl_->mounted_ = false;
  fuse_session_exit(impl_->se_);
  fuse_session_unmount(impl_->se_);
  if (impl_->loop_.joinable()) impl_->loop_.join();
  fuse_session_destroy(impl_->se_);
  impl_->se_ = nullptr;
  impl_->freeLeftoverHandles();
  impl_->disconnectFetches();
  std::error_code ec;
  fs::remove_all(impl_->opt_.cacheDir, ec);
  trace("unmounted " + impl_->opt_.mountpoint.string());
}

Result<void, Error> FuseHost::signalWorkingSet() { return impl_->signal(); }

Result<void, Error> FuseHost::reimport() { return impl_->reimportAll(); }

}  // namespace zembo_fp::host
