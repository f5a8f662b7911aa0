// The writing of a served folder's files: handles and writers, commits, and the offers made while a
// file is written anew (see fuse_host_impl.h for the rules).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fileprovider/host/fuse_host_impl.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_trace.h"

namespace zembo_fp::host {

// ---- uploading ahead ----

// The contents are written anew from their start (on = false: any other change): offers start
// over, or stop until the next writing anew.
void FuseHost::Impl::restartAhead(Node& n, bool on) {
  std::lock_guard<std::mutex> l(n.aheadMu);
  n.aheadOn = on && ahead_;
  if (!on) return;
  n.aheadWriting++;
  n.written = 0;
  n.offered = 0;
}

// len bytes were written at off: offers the written start when it grew by a step.
void FuseHost::Impl::wroteAt(const std::shared_ptr<Node>& n, std::uint64_t off, std::uint64_t len) {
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
    if (inTreeLocked(*n)) t = handOverItemLocked(*n);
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
void FuseHost::Impl::stopAhead(Node& n) {
  std::lock_guard<std::mutex> l(n.aheadMu);
  n.aheadOn = false;
}

// The last writer closed the file: the extension lets go of what it kept for the offers.
void FuseHost::Impl::endAhead(Node& n) {
  {
    std::lock_guard<std::mutex> l(n.aheadMu);
    n.aheadOn = false;
    if (!n.aheadOffered) return;
    n.aheadOffered = false;
  }
  ahead_->contentsEnded(n.cachePath);
}

// ---- writers ----

void FuseHost::Impl::wrote(FileHandle& fh) {
  fh.node->dirty = true;
  if (fh.flushed.exchange(false)) {
    std::lock_guard<std::mutex> l(mu_);
    fh.node->activeWriters++;
  }
}

void FuseHost::Impl::refuseWriting(Node& n, int e) {
  stopAhead(n);
  std::lock_guard<std::mutex> l(mu_);
  if (n.writeError) return;
  n.writeError = e;
  trace("a write into " + (n.pending() ? "new file " + n.name : n.id.rawValue) + " was refused (" +
        std::strerror(e) + "): that writing will not be committed");
}

// Hands the local contents of a written file to the extension. Call with contentMu held.
int FuseHost::Impl::commitLocked(const std::shared_ptr<Node>& n) {
  std::shared_ptr<ItemTemplate> t;
  bool create;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n->writeError) return n->writeError;
    if (!n->dirty) return 0;
    if (n->parent == 0) {
      n->dirty = false;  // removed here: what it held went with it, as a removed file's writes do
      return 0;
    }
    if (!inTreeLocked(*n)) {
      trace("writing " + n->name + " failed: its folder is gone from the server");
      return ENOENT;
    }
    create = n->pending();
    t = handOverItemLocked(*n);
    n->dirty = false;  // writes from now on make it dirty again: they are committed next time
    n->users++;        // its file stays while it is handed over
  }
  stopAhead(*n);
  struct stat st{};
  if (::stat(n->cachePath.c_str(), &st) == 0) t->size = static_cast<std::uint64_t>(st.st_size);
  auto hand = [&]() {
    return create ? createItem(*ext_, t, ItemField::contents | ItemField::filename | ItemField::parentItemIdentifier,
                               n->cachePath)
                  : modifyItem(*ext_, t, ItemField::contents, n->cachePath);
  };
  auto r = hand();
  bool again = false;
  if (!r && !create && errnoForError(r.error()) == ENOENT) {
    // The extension no longer knows the item: the server lost it since it was listed. The writing
    // creates it again under its name.
    trace("writing " + t->identifier.rawValue + " failed: " + r.error().printedDescription() +
          "; creating it again as " + n->name);
    std::lock_guard<std::mutex> l(mu_);
    if (n->parent != 0 && !n->pending() && n->id == t->identifier) {
      becomePendingLocked(*n);
      auto size = t->size;
      t = handOverItemLocked(*n);
      t->size = size;
      create = again = true;
    }
  }
  if (again) r = hand();
  std::shared_ptr<const Item> item = r ? pin(*r) : nullptr;
  std::lock_guard<std::mutex> l(mu_);
  unuseLocked(*n);
  if (!r) {
    n->dirty = true;
    trace(std::string(create ? "creating " : "writing ") + t->name + " failed: " + r.error().printedDescription());
    return errnoForError(r.error());
  }
  if (create) {
    n->id = item->itemIdentifier();
    auto old = byId_.find(n->id);
    if (old != byId_.end() && old->second != n->ino) {
      // The extension answered with an item the tree already shows (the name was taken remotely
      // meanwhile): that entry is this file now.
      auto other = nodes_.at(old->second);
      detachLocked(other, nullptr);
    }
    byId_[n->id] = n->ino;
    changedHereLocked();
  }
  n->item = item;
  n->cachedVersion = item->itemVersion();
  n->cacheValid = true;
  settledLocked(*n);
  return 0;
}

// The writing under way ends without a commit: a new file loses its name (the kernel is told), an
// existing one its local contents, so that it reads as the server holds it. Its cache file is emptied
// at once, so that its space comes back while handles still hold it. Call with contentMu held.
void FuseHost::Impl::discardWritingLocked(const std::shared_ptr<Node>& n) {
  stopAhead(*n);
  Invalidations inv;
  {
    std::lock_guard<std::mutex> l(mu_);
    n->dirty = false;
    n->writeError = 0;
    ::truncate(n->cachePath.c_str(), 0);
    if (n->pending()) {
      detachLocked(n, &inv);
    } else {
      ::unlink(n->cachePath.c_str());
      n->cacheValid = false;
      cache_.removed(n->ino);
      inv.inodes.push_back(n->ino);
    }
  }
  emitLater(std::move(inv));
}

int FuseHost::Impl::flush(FileHandle& fh) {
  if (!fh.writable) return 0;
  const auto& n = fh.node;
  std::lock_guard<std::mutex> c(n->contentMu);
  bool last, gone = false;
  int refused;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!fh.flushed.exchange(true)) n->activeWriters--;
    last = n->activeWriters == 0;
    refused = n->writeError;
    // Deleted elsewhere while open for writing, and nothing written: it goes as the server says.
    gone = last && !refused && !n->dirty && n->pending() && n->parent != 0;
  }
  if (refused) {
    if (last) discardWritingLocked(n);
    return refused;
  }
  if (gone) {
    Invalidations inv;
    {
      std::lock_guard<std::mutex> l(mu_);
      detachLocked(n, &inv);
    }
    emitLater(std::move(inv));
    return 0;
  }
  if (!last) return 0;  // the last writer's close commits
  int e = commitLocked(n);
  if (e) discardWritingLocked(n);  // this close reports it: nothing of the writing stays
  return e;
}

int FuseHost::Impl::fsync(FileHandle& fh) {
  if (!fh.writable) return 0;
  const auto& n = fh.node;
  std::lock_guard<std::mutex> c(n->contentMu);
  if (::fdatasync(fh.fd) != 0) return errno;
  return commitLocked(n);
}

void FuseHost::Impl::release(FileHandle& fh) {
  const auto& n = fh.node;
  bool lastWriter = false;
  if (fh.writable) {
    std::lock_guard<std::mutex> c(n->contentMu);
    bool discard = false, commit = false, gone = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!fh.flushed.exchange(true)) n->activeWriters--;
      lastWriter = --n->writers == 0;
      if (n->activeWriters == 0) {
        discard = n->writeError != 0;
        commit = !discard && n->dirty;
        gone = lastWriter && !discard && !commit && n->pending() && n->parent != 0;
      }
    }
    if (discard) {
      discardWritingLocked(n);
    } else if (commit) {
      // Written after its last flush (through a memory mapping): nobody is left to hear of a failure.
      if (commitLocked(n)) discardWritingLocked(n);
    } else if (gone) {
      Invalidations inv;
      {
        std::lock_guard<std::mutex> l(mu_);
        detachLocked(n, &inv);
      }
      emitLater(std::move(inv));
    }
  }
  ::close(fh.fd);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n->cacheValid && !n->dirty && n->users == 1) settledLocked(*n);
    unuseLocked(*n);
  }
  if (lastWriter && ahead_) endAhead(*n);
}

int FuseHost::Impl::truncate(const std::shared_ptr<Node>& n, FileHandle* fh, off_t size) {
  std::lock_guard<std::mutex> c(n->contentMu);
  if (fh) {
    if (::ftruncate(fh->fd, size) != 0) return errno;
    restartAhead(*n, size == 0);
    wrote(*fh);
    return 0;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n->parent == 0) return ENOENT;
    n->users++;
  }
  restartAhead(*n, false);
  int e = 0;
  if (size != 0) {
    e = ensureContentLocked(n, nullptr);
  } else {
    std::lock_guard<std::mutex> l(mu_);
    n->fetch = nullptr;  // the old contents are not wanted any more
  }
  if (!e && ::truncate(n->cachePath.c_str(), size) != 0) {
    int fd = ::open(n->cachePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) e = errno;
    if (fd >= 0) ::close(fd);
  }
  bool openForWriting = false;
  if (!e) {
    std::lock_guard<std::mutex> l(mu_);
    n->cacheValid = true;
    n->dirty = true;
    openForWriting = n->writers > 0;
  }
  // With writers open the truncation is part of their writing, committed when the last one closes.
  if (!e && !openForWriting) {
    e = commitLocked(n);
    if (e) discardWritingLocked(n);
  }
  std::lock_guard<std::mutex> l(mu_);
  unuseLocked(*n);
  return e;
}

int FuseHost::Impl::setModified(const std::shared_ptr<Node>& n, timespec mtime) {
  std::lock_guard<std::mutex> c(n->contentMu);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n->parent == 0) return ENOENT;
    if (!n->pending() && !n->dirty) {
      // The server keeps whole seconds from 1970 on (an earlier time becomes none): a time it
      // already holds needs no commit, and no fetch of contents that are not here.
      auto held = n->item->contentModificationDate();
      if ((held ? held->time_since_epoch().count() : 0) == std::max<std::int64_t>(mtime.tv_sec, 0)) return 0;
    }
    n->users++;
  }
  int e = ensureContentLocked(n, nullptr);
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (!e && ::utimensat(AT_FDCWD, n->cachePath.c_str(), times, 0) != 0) e = errno;
  bool commit = false;
  if (!e) {
    std::lock_guard<std::mutex> l(mu_);
    n->cacheValid = true;
    n->dirty = true;
    // A writer still to flush commits the time with its bytes; else it is committed now (also
    // while a flushed handle waits for its release, which would commit it unheard).
    commit = n->activeWriters == 0;
  }
  if (commit) {
    e = commitLocked(n);
    if (e) discardWritingLocked(n);
  }
  std::lock_guard<std::mutex> l(mu_);
  unuseLocked(*n);
  return e;
}

}  // namespace zembo_fp::host
