// Inside the FUSE host: the state of a served folder and the rules that keep it true to the server.
// The FUSE operations (fuse_host.cpp) are thin adapters over the three parts declared here:
//
// The namespace (folder_tree.cpp). Each entry the kernel knows is a Node: an inode with a name under
// a parent folder node. An entry's identity is the identifier its item had when the extension handed
// the item over: items are pinned when they arrive (pin() copies them, reading their identifier and
// parent once), and what the host tells the extension about an entry is built from the node's own
// identifier and its parent node's (handOverItemLocked), never from an item again: an extension may
// work an item's identifier out from a path that a rename has changed since. What is gone on the
// server leaves the folder: a listing or change batch without it, a fetch that finds no item, and,
// after a signal, a fresh listing of every folder changed here since the signal before. A folder that
// hides entries it cannot show (names that cannot be local names) is never empty to rmdir.
//
// The contents (folder_contents.cpp). Each file's contents live in one file of the cache (see
// content_cache.h for its bound): fetched on demand while the item's version holds, or written here.
//
// The writing (folder_writes.cpp). A close that returns 0 means the bytes are on the server under the
// name the writer used: the close of the last writer commits (so does fsync), and while the entry is
// written another client's rename or deletion of it does not take its name away. A refused write is
// never committed: a writing with a refused write, or whose commit failed, ends at the close that
// reports it, and nothing of it stays (a new file's name goes; an existing file reads as the server
// holds it). A file's time is what the server keeps, whole seconds, also while it is written here,
// so that the time seen at close stays; a time set here is committed like new contents.
//
// Locks, always taken in this order: a node's contentMu (one content operation on the node at a time:
// an open that fetches or truncates, a truncation, a commit), then the tree lock mu_ (every field not
// marked otherwise, of every node, and the cache's bookkeeping), then a node's aheadMu.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/fileprovider/host/content_cache.h"
#include "platform/fileprovider/host/extension_calls.h"
#include "platform/fileprovider/host/fuse_host.h"

namespace zembo_fp::host {

using zembo_core::Err;
using zembo_core::Result;

struct Node {
  fuse_ino_t ino = 0;
  ItemIdentifier id;                  // empty while pending (a file made here and not created yet)
  std::shared_ptr<const Item> item;   // pinned; null while pending
  fuse_ino_t parent = 0;              // 0 once the node left the tree
  std::string name;
  bool dir = false;

  // Folders.
  bool listed = false;
  bool stale = false;  // listed, but a re-import dropped the listing: listed again when next visited
  // The listing under way: requests that need the folder listed meanwhile wait for it and take its
  // outcome (0 or its errno) instead of listing the folder once each.
  std::shared_ptr<Completion<int>> listing;
  std::map<std::string, fuse_ino_t> children;
  std::size_t hidden = 0;  // items of the last listing that have no local name

  // Contents.
  std::mutex contentMu;
  std::filesystem::path cachePath;  // its file in the cache directory, whether it exists or not
  bool cacheValid = false;  // the cache file holds contents: cachedVersion's, or written here
  ItemVersion cachedVersion;
  // The fetch under way: its end makes it the cache file unless the node let go of it (cleared here)
  // meanwhile.
  std::shared_ptr<PartialFetch> fetch;
  int users = 0;  // open handles and requests using the cache file: while any, it never goes

  // Writing.
  int writers = 0;        // open writable handles
  int activeWriters = 0;  // writable handles that wrote (or opened) since their last flush
  std::atomic<bool> dirty{false};  // the cache file holds bytes written here and not committed yet
  int writeError = 0;     // errno of a refused write or a failed commit of the writing under way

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
  FileHandle(std::shared_ptr<Node> n, int f, bool w, std::shared_ptr<PartialFetch> p)
      : node(std::move(n)), fd(f), writable(w), fetch(std::move(p)) {}
  std::shared_ptr<Node> node;
  int fd = -1;
  bool writable = false;
  std::atomic<bool> flushed{false};     // writable, flushed since its last write: holds no commit back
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

// What the kernel must forget: names in folders, and the cached pages and attributes of inodes.
struct Invalidations {
  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  std::vector<fuse_ino_t> inodes;
  bool empty() const { return entries.empty() && inodes.empty(); }
};

// What a fetch that outlives the request that started it reaches the host through: null once the
// host stopped serving.
struct HostLink {
  std::mutex mu;
  FuseHost::Impl* impl = nullptr;
};

class FuseHost::Impl {
 public:
  Impl(HostOptions o, std::shared_ptr<ReplicatedExtension> e);
  ~Impl();

  HostOptions opt_;
  std::shared_ptr<ReplicatedExtension> ext_;
  std::shared_ptr<IncrementalFetching> incremental_;  // null when the extension fetches whole files only
  std::shared_ptr<UploadingAhead> ahead_;             // null when the extension cannot upload ahead
  // Null when the extension writes its shared state at every request; else it is told to batch, and
  // writeBatched() comes before an identifier reaches another process and at the end.
  std::shared_ptr<BatchingWrites> batching_;
  std::shared_ptr<HostLink> link_;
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
  // The host changed the server's namespace (made, moved or kept a folder of an entry) since the last
  // signal began, or no signal has run since the host started: the working set a change enumeration
  // would be told against may name moved entries by their old paths, and knows nothing of what was
  // made here, so the next signal enumerates the whole working set instead.
  bool changedHere_ = true;
  ContentCache cache_;
  uid_t uid_;
  gid_t gid_;

  // ---- handles the kernel holds; those it never released by the time the session ends are freed then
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
  void freeLeftoverHandles();
  void writeBatched() {
    if (batching_) batching_->writeBatched();
  }

  // ---- housekeeping: work that must not run inside a request (telling the kernel to forget names in
  // a folder the request may hold locked) or need not hold one up (trimming the cache), on a thread of
  // its own, in order.
  std::thread housekeeper_;
  std::mutex hkMu_;
  std::condition_variable hkCv_;
  std::deque<std::function<void()>> hkTasks_;
  bool hkStop_ = false;
  void startHousekeeping();
  void stopHousekeeping();  // after the session stopped serving; drops what is still queued
  void later(std::function<void()> task);

  // ---- namespace (folder_tree.cpp) ----
  static std::shared_ptr<const Item> pin(const std::shared_ptr<const Item>& item);
  // A copy of the item, its identifier and parent read once, now.
  std::shared_ptr<Node> get(fuse_ino_t ino);
  std::shared_ptr<Node> childLocked(const Node& dir, const std::string& name);
  std::shared_ptr<Node> newNodeLocked(fuse_ino_t parent, const std::string& name, bool dir);
  bool inTreeLocked(const Node& n);  // n and every folder above it are in the tree
  void leaveNameLocked(const Node& n, Invalidations* inv);  // n's name in its folder goes (when it is still n's)
  void detachLocked(const std::shared_ptr<Node>& n, Invalidations* inv);
  // Takes a node out of the tree: its name goes, its cached contents once no one uses them.
  void goneLocked(const std::shared_ptr<Node>& n, Invalidations* inv);
  // The server no longer holds n: it leaves the tree, unless it is a file written here whose
  // writing is not on the server yet, which keeps its name and becomes pending, so that the writing
  // creates it again.
  void becomePendingLocked(Node& n);
  bool keepsWritingLocked(const Node& n);  // a file with bytes written here that are not on the server
  void applyListingLocked(const std::shared_ptr<Node>& dir, ItemList items, Invalidations* inv,
                          std::vector<std::pair<fuse_ino_t, std::shared_ptr<Node>>>* leaving = nullptr);
  // Makes `dir`'s children exactly `items` (pinned already), keeping pending files, files written here
  // and the inode of every item it already knows; records what the kernel must forget. Children that
  // are not among the items go at once, or, given `leaving`, are put there (with dir) for
  // settleLeavingLocked once every folder of a batch is applied, as they may turn up in another one.
  void settleLeavingLocked(const std::vector<std::pair<fuse_ino_t, std::shared_ptr<Node>>>& leaving,
                           Invalidations* inv);
  int ensureListed(const std::shared_ptr<Node>& dir);  // 0 or the listing's errno
  int holdsNothing(const std::shared_ptr<Node>& dir);
  // 0 when the server holds nothing under dir (listed afresh), else ENOTEMPTY or the listing's errno.
  std::shared_ptr<ItemTemplate> handOverItemLocked(const Node& n);
  // The item a hand-over, rename or offer of n names: n's identifier (none for a pending file), its
  // parent node's, its remote name, version and properties. For a node in the tree.
  void changedHereLocked();  // the host changed the server's namespace (see changedHere_)
  void moveLocked(const std::shared_ptr<Node>& src, const std::shared_ptr<Node>& target,
                  const std::shared_ptr<Node>& to, const std::string& name, const std::shared_ptr<const Item>& moved);
  // A rename done: src takes `name` in folder `to` in place of target (if any), as the item `moved`
  // the extension answered with (null for a file not created yet, which was renamed here alone).
  void keepEmptiedFolder(const std::shared_ptr<Node>& dir);
  // An unlink, rmdir or rename here took the last entry out of dir: a folder the server held only
  // through the keys beneath it would be gone there with them while it stays here (an emptied folder
  // stays), so it gets a key of its own. No lock held; a failure is traced and leaves the folder to
  // the next signal.
  void refreshLater();
  // A change here failed part-way and the server may hold neither the old state nor the new: the
  // housekeeping thread enumerates the whole working set, as the next signal would.
  void traceRejected(const Item& item);
  void emit(const Invalidations& inv);       // tells the kernel now; not from a request about those names
  void emitLater(Invalidations inv);         // tells the kernel from the housekeeping thread
  Result<void, Error> fullWorkingSet();
  void applyChanges(const ChangeBatch& batch);
  Result<void, Error> signal();
  Result<void, Error> reimportAll();

  // ---- contents (folder_contents.cpp) ----
  bool cacheCurrentLocked(const Node& n);
  int openContents(const std::shared_ptr<Node>& n, int flags, int* fd, std::shared_ptr<PartialFetch>* fetch,
                   bool* fetched);
  // Opens n's contents as an open(2) with flags asks (O_TRUNC included) and counts the handle: its
  // cache file when current, else what a fetch fills. 0 or an errno.
  int ensureContentLocked(const std::shared_ptr<Node>& n, bool* fetched);  // contentMu held
  Result<std::shared_ptr<PartialFetch>, int> startFetchLocked(const std::shared_ptr<Node>& n,
                                                              const std::shared_ptr<const Item>& item);
  Result<std::shared_ptr<PartialFetch>, int> currentFetchLocked(const std::shared_ptr<Node>& n,
                                                                std::shared_ptr<PartialFetch> f,
                                                                const std::shared_ptr<const Item>& item);
  int endFetch(const std::shared_ptr<Node>& n, const std::shared_ptr<PartialFetch>& f, int e,
               std::shared_ptr<const Item> item);
  int openForReadingLocked(const std::shared_ptr<Node>& n, int* fd, std::shared_ptr<PartialFetch>* fetch,
                           bool* fetched);
  void fetchFailed(const std::shared_ptr<Node>& n, int e);
  // A fetch of n failed with e: an item the extension does not find leaves the folder.
  bool letGoLocked(ContentCache::Key key);  // the cache's LetGo
  void dropCacheLocked(Node& n);            // n's cache file goes
  void settledLocked(const Node& n);        // n's cache file may have changed size
  void trimLaterLocked();  // trims the cache from the housekeeping thread when it is past its limit
  bool makeRoomLocked(std::uint64_t bytes);
  void unuseLocked(Node& n);  // one user less; a node out of the tree loses its cache with the last

  // ---- writing (folder_writes.cpp) ----
  void restartAhead(Node& n, bool on);
  void wroteAt(const std::shared_ptr<Node>& n, std::uint64_t off, std::uint64_t len);
  void stopAhead(Node& n);
  void endAhead(Node& n);
  void wrote(FileHandle& fh);             // a write or truncation through fh succeeded
  void refuseWriting(Node& n, int e);     // a write of n's writing failed: it is never committed
  int commitLocked(const std::shared_ptr<Node>& n);  // contentMu held
  void discardWritingLocked(const std::shared_ptr<Node>& n);  // contentMu held
  int flush(FileHandle& fh);
  int fsync(FileHandle& fh);
  void release(FileHandle& fh);
  int truncate(const std::shared_ptr<Node>& n, FileHandle* fh, off_t size);
  int setModified(const std::shared_ptr<Node>& n, timespec mtime);
  // The file's modification time becomes mtime: the server keeps it, in whole seconds, with the
  // contents (committed again: the server already holds them, so no byte of them is sent; fetched
  // first when they are not here). With a writer yet to flush it is part of that writing; a time the
  // server already holds changes nothing. 0 or an errno, as truncate.
};

}  // namespace zembo_fp::host
