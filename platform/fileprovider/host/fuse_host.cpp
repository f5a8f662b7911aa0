// The FUSE operations of a served folder, as thin adapters over its namespace, contents and writing
// (fuse_host_impl.h), and the mounting and unmounting of the session.
#include "platform/fileprovider/host/fuse_host.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <spawn.h>

#include "platform/fileprovider/host/fuse_host_impl.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_trace.h"
#include "platform/fileprovider/host/local_names.h"

extern char** environ;

namespace zembo_fp::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdAttribute = "user.zembo.id";

// The preferred I/O size the folder's entries give: 1 MiB, the power of two (the kernel passes on
// only those) nearest our largest write requests, which are one page short of it (see opInit).
constexpr blksize_t kPreferredIo = 1 << 20;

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

// 0 when `name` may be a new entry's name, else why not: a name that the folder could not show is
// refused before anything reaches the extension.
int nameError(const char* name) {
  if (isUsableLocalName(name)) return 0;
  return std::strlen(name) > 255 ? ENAMETOOLONG : EINVAL;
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

FuseHost::Impl::Impl(HostOptions o, std::shared_ptr<ReplicatedExtension> e)
    : opt_(std::move(o)),
      ext_(std::move(e)),
      incremental_(std::dynamic_pointer_cast<IncrementalFetching>(ext_)),
      ahead_(std::dynamic_pointer_cast<UploadingAhead>(ext_)),
      batching_(std::dynamic_pointer_cast<BatchingWrites>(ext_)),
      link_(std::make_shared<HostLink>()),
      cache_(opt_.cacheDir, opt_.cacheLimit) {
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

// Fetches that end from now on find no host: they remove their files and fail their readers.
FuseHost::Impl::~Impl() {
  stopHousekeeping();
  std::lock_guard<std::mutex> l(link_->mu);
  link_->impl = nullptr;
}

void FuseHost::Impl::freeLeftoverHandles() {
  std::lock_guard<std::mutex> l(handlesMu_);
  for (auto* f : files_) {
    ::close(f->fd);
    delete f;
  }
  for (auto* d : dirs_) delete d;
  files_.clear();
  dirs_.clear();
}

void FuseHost::Impl::startHousekeeping() {
  housekeeper_ = std::thread([this] {
    std::unique_lock<std::mutex> l(hkMu_);
    for (;;) {
      hkCv_.wait(l, [&] { return hkStop_ || !hkTasks_.empty(); });
      if (hkStop_) return;
      auto task = std::move(hkTasks_.front());
      hkTasks_.pop_front();
      l.unlock();
      task();
      l.lock();
    }
  });
}

void FuseHost::Impl::stopHousekeeping() {
  {
    std::lock_guard<std::mutex> l(hkMu_);
    hkStop_ = true;
    hkTasks_.clear();
  }
  hkCv_.notify_all();
  if (housekeeper_.joinable()) housekeeper_.join();
}

void FuseHost::Impl::later(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(hkMu_);
    if (hkStop_) return;
    hkTasks_.push_back(std::move(task));
  }
  hkCv_.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Attributes.

namespace {

FuseHost::Impl* implOf(fuse_req_t req) { return static_cast<FuseHost::Impl*>(fuse_req_userdata(req)); }

// Call with the tree lock held.
struct stat attrOf(const FuseHost::Impl& h, const Node& n) {
  struct stat st{};
  st.st_ino = n.ino;
  st.st_uid = h.uid_;
  st.st_gid = h.gid_;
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
      // What the commit gives the server, and so every later look at the file: whole seconds, none
      // before 1970. A time that changed by itself after the close would tell an editor that the
      // file changed under it.
      st.st_mtim = timespec{std::max<time_t>(local.st_mtim.tv_sec, 0), 0};
      st.st_ctim = st.st_mtim;
      st.st_atim = st.st_mtim;
    }
  }
  st.st_blocks = (st.st_size + 511) / 512;
  return st;
}

// Call with the tree lock held.
fuse_entry_param entryOf(const FuseHost::Impl& h, const Node& n) {
  fuse_entry_param e{};
  e.ino = n.ino;
  e.attr = attrOf(h, n);
  e.attr_timeout = h.opt_.attrTimeout;
  e.entry_timeout = h.opt_.entryTimeout;
  return e;
}

// ---------------------------------------------------------------------------------------------
// The FUSE operations.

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
  if (int e = nameError(name); e == ENAMETOOLONG) return (void)fuse_reply_err(req, e);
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
  auto e = entryOf(*h, *n);
  l.unlock();
  fuse_reply_entry(req, &e);
}

void opForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  std::unique_lock<std::mutex> l(h->mu_);
  auto st = attrOf(*h, *n);
  l.unlock();
  fuse_reply_attr(req, &st, h->opt_.attrTimeout);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if ((toSet & FUSE_SET_ATTR_SIZE) && !n->dir) {
    auto* fh = fi && fi->fh ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
    if (int e = h->truncate(n, fh, attr->st_size)) return (void)fuse_reply_err(req, e);
  }
  // A file's modification time is kept on the server. A truncation asks for the current time with
  // it, which its own commit gave the file already.
  const bool truncatedNow = (toSet & FUSE_SET_ATTR_SIZE) && (toSet & FUSE_SET_ATTR_MTIME_NOW);
  if ((toSet & FUSE_SET_ATTR_MTIME) && !n->dir && !truncatedNow) {
    timespec mtime = attr->st_mtim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &mtime);
    if (int e = h->setModified(n, mtime)) return (void)fuse_reply_err(req, e);
  }
  // Modes, owners, access times and a folder's time have no place on the server: changing them is
  // accepted and has no effect, so that copies that keep them (cp -a, tar, rsync -a) work.
  std::unique_lock<std::mutex> l(h->mu_);
  auto st = attrOf(*h, *n);
  l.unlock();
  fuse_reply_attr(req, &st, h->opt_.attrTimeout);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto* h = implOf(req);
  if (int e = nameError(name)) return (void)fuse_reply_err(req, e);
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
  auto r = createItem(*h->ext_, t, ItemField::filename | ItemField::parentItemIdentifier);
  if (!r) {
    trace(std::string("creating folder ") + name + " failed: " + r.error().printedDescription());
    return (void)fuse_reply_err(req, errnoForError(r.error()));
  }
  auto item = FuseHost::Impl::pin(*r);
  std::unique_lock<std::mutex> l(h->mu_);
  auto b = h->byId_.find(item->itemIdentifier());
  if (b != h->byId_.end()) h->detachLocked(h->nodes_.at(b->second), nullptr);
  auto n = h->newNodeLocked(dir->ino, name, true);
  n->id = item->itemIdentifier();
  n->item = item;
  n->listed = true;
  h->byId_[n->id] = n->ino;
  dir->children[name] = n->ino;
  h->changedHereLocked();
  auto e = entryOf(*h, *n);
  l.unlock();
  fuse_reply_entry(req, &e);
}

// The entry `name` of dir, with the content lock of a file held: a removal or rename of a file waits
// for a commit of it under way, so that the upload cannot put back the key the removal or rename
// takes away, nor make a new file's key after its name went. Null (and no lock) when there is no
// such entry.
std::pair<std::shared_ptr<Node>, std::unique_lock<std::mutex>> lockedChild(FuseHost::Impl* h,
                                                                           const std::shared_ptr<Node>& dir,
                                                                           const std::string& name) {
  for (;;) {
    std::shared_ptr<Node> n;
    {
      std::lock_guard<std::mutex> l(h->mu_);
      n = h->childLocked(*dir, name);
    }
    if (!n || n->dir) return {n, std::unique_lock<std::mutex>()};
    std::unique_lock<std::mutex> content(n->contentMu);
    std::lock_guard<std::mutex> l(h->mu_);
    if (h->childLocked(*dir, name) == n) return {n, std::move(content)};
  }
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool wantDir) {
  auto* h = implOf(req);
  auto dir = h->get(parent);
  if (!dir || !dir->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(dir)) return (void)fuse_reply_err(req, e);
  auto [n, content] = lockedChild(h, dir, name);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (wantDir && !n->dir) return (void)fuse_reply_err(req, ENOTDIR);
  if (!wantDir && n->dir) return (void)fuse_reply_err(req, EISDIR);
  if (wantDir)
    if (int e = h->holdsNothing(n)) return (void)fuse_reply_err(req, e);
  std::optional<ItemVersion> version;
  {
    std::lock_guard<std::mutex> l(h->mu_);
    if (!n->pending()) version = n->item->itemVersion();
  }
  if (version) {
    if (auto err = deleteItem(*h->ext_, n->id, *version)) {
      trace(std::string("deleting ") + name + " failed: " + err->printedDescription());
      return (void)fuse_reply_err(req, errnoForError(*err));
    }
  }
  {
    std::lock_guard<std::mutex> l(h->mu_);
    h->detachLocked(n, nullptr);
  }
  if (content) content.unlock();
  h->keepEmptiedFolder(dir);
  fuse_reply_err(req, 0);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  auto* h = implOf(req);
  if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
  if (int e = nameError(newname)) return (void)fuse_reply_err(req, e);
  auto from = h->get(parent);
  auto to = h->get(newparent);
  if (!from || !to || !from->dir || !to->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(from)) return (void)fuse_reply_err(req, e);
  if (int e = h->ensureListed(to)) return (void)fuse_reply_err(req, e);
  // Files' content locks held, as in lockedChild: the rename waits for commits of either file under
  // way.
  std::shared_ptr<Node> src, target;
  std::unique_lock<std::mutex> srcContent, targetContent;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(h->mu_);
      src = h->childLocked(*from, name);
      target = h->childLocked(*to, newname);
    }
    if (!src) return (void)fuse_reply_err(req, ENOENT);
    if (!src->dir) srcContent = std::unique_lock<std::mutex>(src->contentMu, std::defer_lock);
    if (target && target != src && !target->dir)
      targetContent = std::unique_lock<std::mutex>(target->contentMu, std::defer_lock);
    if (srcContent.mutex() && targetContent.mutex()) std::lock(srcContent, targetContent);
    else if (srcContent.mutex()) srcContent.lock();
    else if (targetContent.mutex()) targetContent.lock();
    std::lock_guard<std::mutex> l(h->mu_);
    if (h->childLocked(*from, name) == src && h->childLocked(*to, newname) == target) break;
    srcContent = {};
    targetContent = {};
  }
  if (target == src) return (void)fuse_reply_err(req, 0);
  if (target) {
    if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
    if (src->dir && !target->dir) return (void)fuse_reply_err(req, ENOTDIR);
    if (!src->dir && target->dir) return (void)fuse_reply_err(req, EISDIR);
    if (target->dir)
      if (int e = h->holdsNothing(target)) return (void)fuse_reply_err(req, e);
  }
  std::shared_ptr<const Item> moved;
  if (!src->pending()) {
    std::shared_ptr<ItemTemplate> t;
    ItemFields fields = 0;
    {
      std::lock_guard<std::mutex> l(h->mu_);
      t = h->handOverItemLocked(*src);
      if (from != to) fields |= ItemField::parentItemIdentifier;
      if (std::string(name) != newname || src->item->filename() != newname) fields |= ItemField::filename;
      t->parent = to->id;
      t->name = newname;
    }
    if (target && !target->pending() && target->dir) {
      // An empty folder in the way goes first: a key store renames a folder key by key and would
      // leave the target's own marker beside the moved ones.
      ItemVersion version;
      {
        std::lock_guard<std::mutex> l(h->mu_);
        version = target->item->itemVersion();
      }
      if (auto err = deleteItem(*h->ext_, target->id, version)) {
        trace(std::string("replacing ") + newname + " failed: " + err->printedDescription());
        return (void)fuse_reply_err(req, errnoForError(*err));
      }
    }
    // A file in the way is replaced by the rename itself (the new name's key is overwritten), so
    // the target never disappears before the new contents are in place.
    auto r = modifyItem(*h->ext_, t, fields);
    if (!r) {
      trace(std::string("renaming ") + name + " to " + newname + " failed: " + r.error().printedDescription());
      // A folder is renamed key by key, and a file's rename that fails after its commit leaves both
      // keys: what the server holds now may be neither the old state nor the new.
      h->refreshLater();
      return (void)fuse_reply_err(req, errnoForError(r.error()));
    }
    moved = FuseHost::Impl::pin(*r);
  }
  {
    std::lock_guard<std::mutex> l(h->mu_);
    h->moveLocked(src, target, to, newname, moved);
  }
  srcContent = {};
  targetContent = {};
  if (from != to) h->keepEmptiedFolder(from);
  fuse_reply_err(req, 0);
}

void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// Opens n for a request and answers it, with `created` for a create that found the name taken.
void openAndReply(fuse_req_t req, FuseHost::Impl* h, const std::shared_ptr<Node>& n, fuse_file_info* fi,
                  bool created) {
  const bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
  bool fetched = false;
  int fd = -1;
  std::shared_ptr<PartialFetch> fetch;
  if (int e = h->openContents(n, fi->flags, &fd, &fetch, &fetched)) return (void)fuse_reply_err(req, e);
  auto* fh = new FileHandle(n, fd, writable, std::move(fetch));
  h->keep(h->files_, fh);
  fi->fh = reinterpret_cast<uint64_t>(fh);
  // The kernel drops what it cached of the file at an open without keep_cache. Pages read while a
  // fetch fills the file hold final bytes only (a read waits for its bytes), so the opens after it
  // keep them.
  fi->keep_cache = !fetched && !writable;
  int sent;
  if (created) {
    fuse_entry_param e;
    {
      std::lock_guard<std::mutex> l(h->mu_);
      e = entryOf(*h, *n);
    }
    sent = fuse_reply_create(req, &e, fi);
  } else {
    sent = fuse_reply_open(req, fi);
  }
  if (sent != 0) {
    // The opener went away: nothing will release this handle.
    h->forgetHandle(h->files_, fh);
    h->release(*fh);
    delete fh;
  }
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto n = h->get(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (n->dir) return (void)fuse_reply_err(req, EISDIR);
  openAndReply(req, h, n, fi, false);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  auto* h = implOf(req);
  if (int e = nameError(name)) return (void)fuse_reply_err(req, e);
  auto dir = h->get(parent);
  if (!dir || !dir->dir) return (void)fuse_reply_err(req, ENOENT);
  if (int e = h->ensureListed(dir)) return (void)fuse_reply_err(req, e);
  std::unique_lock<std::mutex> l(h->mu_);
  if (auto existing = h->childLocked(*dir, name)) {
    // Another opener made it a moment ago (the kernel asked both to create it): without O_EXCL this
    // opener opens it, as open(2) promises.
    l.unlock();
    if (fi->flags & O_EXCL) return (void)fuse_reply_err(req, EEXIST);
    if (existing->dir) return (void)fuse_reply_err(req, EISDIR);
    return openAndReply(req, h, existing, fi, true);
  }
  auto n = h->newNodeLocked(dir->ino, name, false);
  int fd = ::open(n->cachePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    h->nodes_.erase(n->ino);
    return (void)fuse_reply_err(req, e);
  }
  n->cacheValid = true;
  n->dirty = true;
  n->users = 1;
  n->writers = 1;
  n->activeWriters = 1;
  dir->children[name] = n->ino;
  h->cache_.used(n->ino);
  auto e = entryOf(*h, *n);
  l.unlock();
  h->restartAhead(*n, true);
  auto* fh = new FileHandle(n, fd, true, nullptr);
  h->keep(h->files_, fh);
  fi->fh = reinterpret_cast<uint64_t>(fh);
  if (fuse_reply_create(req, &e, fi) != 0) {
    h->forgetHandle(h->files_, fh);
    h->release(*fh);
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
  const size_t size = fuse_buf_size(in);
  fuse_bufvec out = FUSE_BUFVEC_INIT(size);
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = fh->fd;
  out.buf[0].pos = off;
  ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  int e = 0;
  if (n < 0) {
    e = static_cast<int>(-n);
  } else if (static_cast<size_t>(n) < size) {
    // A copy that stopped short met an error it does not pass on: most likely a full disk.
    e = freeSpace(h->opt_.cacheDir) < size - static_cast<size_t>(n) ? ENOSPC : EIO;
  }
  if (e) {
    h->refuseWriting(*fh->node, e);
    return (void)fuse_reply_err(req, e);
  }
  h->wrote(*fh);
  // Before the reply, which lets a writer's next write come (maybe to another thread): the written
  // start is counted in the order of the writes. An offer only starts here and goes on meanwhile.
  h->wroteAt(fh->node, static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(n));
  fuse_reply_write(req, static_cast<size_t>(n));
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fuse_reply_err(req, implOf(req)->flush(*reinterpret_cast<FileHandle*>(fi->fh)));
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  fuse_reply_err(req, implOf(req)->fsync(*reinterpret_cast<FileHandle*>(fi->fh)));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* h = implOf(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  h->release(*fh);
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
          e = entryOf(*h, *node);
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
  // The program that reads it may look it up in the extension's files next.
  h->writeBatched();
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
  o.symlink = opSymlink;
  o.rename = opRename;
  o.link = opLink;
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
  if (impl->batching_) impl->batching_->batchWrites();  // before the first request: see unmount()
  impl->startHousekeeping();
  Impl* raw = impl.get();
  impl->loop_ = std::thread([raw] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 32);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_session_loop_mt(raw->se_, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  trace("serving domain " + raw->opt_.domain.identifier + " at " + raw->opt_.mountpoint.string() +
        " (cache limit " + std::to_string(raw->opt_.cacheLimit >> 20) + " MiB)");
  return std::unique_ptr<FuseHost>(new FuseHost(std::move(impl)));
}

void FuseHost::unmount() {
  if (!impl_) return;
  {
    // Notices to the kernel (emit) check mounted_ under this lock, so none uses the session after.
    std::lock_guard<std::mutex> l(impl_->unmountMu_);
    if (!impl_->mounted_) return;
    impl_->mounted_ = false;
    fuse_session_exit(impl_->se_);
    fuse_session_unmount(impl_->se_);
  }
  if (impl_->loop_.joinable()) impl_->loop_.join();
  impl_->stopHousekeeping();
  fuse_session_destroy(impl_->se_);
  impl_->se_ = nullptr;
  impl_->freeLeftoverHandles();
  {
    std::lock_guard<std::mutex> l(impl_->link_->mu);
    impl_->link_->impl = nullptr;
  }
  // No request is served any more: what the extension kept back is all it will have to write.
  impl_->writeBatched();
  std::error_code ec;
  fs::remove_all(impl_->opt_.cacheDir, ec);
  trace("unmounted " + impl_->opt_.mountpoint.string());
}

Result<void, Error> FuseHost::signalWorkingSet() { return impl_->signal(); }

void FuseHost::writeBatched() { impl_->writeBatched(); }

Result<void, Error> FuseHost::reimport() { return impl_->reimportAll(); }

}  // namespace zembo_fp::host
