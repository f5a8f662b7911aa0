// The contents of a served folder's files: their cache files, the fetches that fill them and the
// bound on the cache (see content_cache.h and fuse_host_impl.h for the rules).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileprovider/host/fuse_host_impl.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_trace.h"

namespace zembo_fp::host {

namespace fs = std::filesystem;

bool FuseHost::Impl::cacheCurrentLocked(const Node& n) {
  // While the file is written here its cache file is what it holds, whatever the server has since.
  return n.pending() || (n.cacheValid && (n.dirty || n.writers > 0 || n.cachedVersion == n.item->itemVersion()));
}

int FuseHost::Impl::openContents(const std::shared_ptr<Node>& n, int flags, int* fd,
                                 std::shared_ptr<PartialFetch>* fetch, bool* fetched) {
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n->parent == 0) return ENOENT;  // gone: the kernel is being told
    n->users++;  // from here on its cache file stays
    cache_.used(n->ino);
  }
  int e = 0;
  {
    std::lock_guard<std::mutex> c(n->contentMu);
    if (writable && (flags & O_TRUNC)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        n->fetch = nullptr;  // the old contents are not wanted any more
      }
      *fd = ::open(n->cachePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (*fd < 0) {
        e = errno;
      } else {
        restartAhead(*n, true);
        std::lock_guard<std::mutex> l(mu_);
        n->cacheValid = true;
        n->dirty = true;
      }
    } else if (!writable && incremental_) {
      e = openForReadingLocked(n, fd, fetch, fetched);
    } else {
      e = ensureContentLocked(n, fetched);
      if (!e) {
        *fd = ::open(n->cachePath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (*fd < 0) e = errno;
      }
    }
    if (!e && writable) {
      std::lock_guard<std::mutex> l(mu_);
      n->writers++;
      n->activeWriters++;
    }
  }
  if (e) {
    std::lock_guard<std::mutex> l(mu_);
    unuseLocked(*n);
  }
  return e;
}

// Makes the cache file hold the contents of the node's current version. Call with contentMu held.
int FuseHost::Impl::ensureContentLocked(const std::shared_ptr<Node>& n, bool* fetched) {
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
    if (auto size = item->documentSize(); size && !makeRoomLocked(*size)) return ENOSPC;
  }
  auto r = fetchContents(*ext_, n->id, item->itemVersion());
  if (r.error || !r.contents) {
    Error e = r.error ? *r.error : fileProviderError(NSFileProviderErrorNoSuchItem);
    trace("fetching " + n->id.rawValue + " failed: " + e.printedDescription());
    fetchFailed(n, errnoForError(e));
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
  auto fetchedItem = pin(r.item);
  std::lock_guard<std::mutex> l(mu_);
  if (fetchedItem && fetchedItem->itemIdentifier() == n->id) n->item = fetchedItem;
  n->cachedVersion = n->item->itemVersion();
  n->cacheValid = true;
  settledLocked(*n);
  if (fetched) *fetched = true;
  return 0;
}

// Starts a fetch of the node's contents into a new file of the cache directory, which becomes the
// node's cache file when the fetch succeeds and the node still wants it. Call with contentMu held.
Result<std::shared_ptr<PartialFetch>, int> FuseHost::Impl::startFetchLocked(const std::shared_ptr<Node>& n,
                                                                            const std::shared_ptr<const Item>& item) {
  auto f = std::make_shared<PartialFetch>();
  f->version = item->itemVersion();
  if (auto size = item->documentSize()) f->expected = *size;
  {
    std::lock_guard<std::mutex> l(mu_);
    f->part = cache_.newPartOf(n->ino);
    if (f->expected != UINT64_MAX && !makeRoomLocked(f->expected)) {
      trace("fetching " + n->id.rawValue + " failed: no room in the cache for " + std::to_string(f->expected) +
            " bytes");
      return Err{ENOSPC};
    }
  }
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
        auto pinned = pin(fetchedItem);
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
            e = link->impl->endFetch(n, f, e, std::move(pinned));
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
Result<std::shared_ptr<PartialFetch>, int> FuseHost::Impl::currentFetchLocked(const std::shared_ptr<Node>& n,
                                                                              std::shared_ptr<PartialFetch> f,
                                                                              const std::shared_ptr<const Item>& item) {
  if (f && f->version == item->itemVersion()) return f;
  return startFetchLocked(n, item);
}

// A fetch ended (e: its errno, 0 on success): its file becomes the node's cache file while the node
// still wants it (still in the tree, at the version fetched, not written meanwhile), else it goes.
// Readers keep their descriptors either way. The errno for readers.
int FuseHost::Impl::endFetch(const std::shared_ptr<Node>& n, const std::shared_ptr<PartialFetch>& f, int e,
                             std::shared_ptr<const Item> item) {
  if (e) fetchFailed(n, e);
  std::lock_guard<std::mutex> l(mu_);
  const bool wanted = n->fetch == f && n->parent != 0 && !n->pending() && n->item->itemVersion() == f->version &&
                      !n->dirty && n->writers == 0;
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
  settledLocked(*n);
  return 0;
}

// Opens the node's contents for reading: its cache file when that holds the current version,
// else the file a fetch fills (the one under way for this version, or a new one) once its first
// bytes are final or the fetch ended. Call with contentMu held.
int FuseHost::Impl::openForReadingLocked(const std::shared_ptr<Node>& n, int* fd, std::shared_ptr<PartialFetch>* fetch,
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

void FuseHost::Impl::fetchFailed(const std::shared_ptr<Node>& n, int e) {
  if (e != ENOENT) return;
  Invalidations inv;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n->pending() || n->parent == 0 || keepsWritingLocked(*n)) return;
    goneLocked(n, &inv);
  }
  emitLater(std::move(inv));
}

bool FuseHost::Impl::letGoLocked(ContentCache::Key key) {
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return ::unlink(cache_.fileOf(key).c_str()) == 0 || errno == ENOENT;
  Node& n = *it->second;
  if (n.pending() || n.dirty || n.users > 0 || n.writers > 0) return false;
  ::unlink(n.cachePath.c_str());
  n.cacheValid = false;
  return true;
}

void FuseHost::Impl::dropCacheLocked(Node& n) {
  n.fetch = nullptr;  // a fetch under way removes its file when it ends
  if (n.cacheValid || n.pending()) {
    ::unlink(n.cachePath.c_str());
    n.cacheValid = false;
  }
  cache_.removed(n.ino);
}

void FuseHost::Impl::settledLocked(const Node& n) {
  struct stat st{};
  if (n.cacheValid && ::stat(n.cachePath.c_str(), &st) == 0) cache_.sized(n.ino, static_cast<std::uint64_t>(st.st_size));
  else cache_.removed(n.ino);
  trimLaterLocked();
}

void FuseHost::Impl::trimLaterLocked() {
  if (cache_.bytes() <= cache_.limit()) return;
  later([this] {
    std::lock_guard<std::mutex> l(mu_);
    cache_.trim([this](ContentCache::Key key) { return letGoLocked(key); });
  });
}

bool FuseHost::Impl::makeRoomLocked(std::uint64_t bytes) {
  return cache_.makeRoom(bytes, [this](ContentCache::Key key) { return letGoLocked(key); });
}

void FuseHost::Impl::unuseLocked(Node& n) {
  if (--n.users > 0) return;
  if (n.parent == 0) dropCacheLocked(n);
  else trimLaterLocked();
}

}  // namespace zembo_fp::host
