// The domain as a folder: a FUSE file system (libfuse3, low-level interface) served from one
// replicated extension.
//
//   - Folder listings come from the extension's enumerators and are kept until a change
//     enumeration or a re-import says otherwise (requests that come while a folder is being listed
//     wait for that listing and share its outcome); lookups and attributes come from the items
//     (files 0644, folders 0755, owned by the host's user; times in whole seconds, as the server
//     keeps them, also while a file is written here). Setting a file's modification time commits
//     it like new contents (the server holds the bytes already); modes, owners, access times and
//     folders' times are accepted and not kept.
//   - Opening a file fetches its contents into the cache directory, where they stay while the
//     item's version is unchanged; reads are served from that file. With an extension that can
//     fetch incrementally, the open returns once the first part is there and each read waits only
//     for its own bytes (a failed fetch fails the reads still waiting, with the fetch's errno). The
//     cache keeps to HostOptions::cacheLimit: files nobody has open and whose contents are on the
//     server go, least recently used first, and a fetch first makes room on the disk for the whole
//     file (see content_cache.h).
//   - Writes go to the local file; when the last writer closes it (or on fsync) a new file becomes
//     createItem and an existing one modifyItem with the contents field, so that a close that returns
//     0 means the bytes are on the server under the name the writer used. A writing with a refused
//     write, or whose hand-over failed, is never committed: the close reports the error and nothing
//     of the writing stays (a new file's name goes; an existing file reads as the server holds it).
//     A file deleted or renamed elsewhere while it is written keeps its name here, and the writing
//     creates it again. mkdir is createItem of a folder, rename modifyItem of the name and parent
//     (an existing target is replaced, as POSIX says), unlink deleteItem, rmdir deleteItem of a folder
//     under which the server holds nothing (listed afresh; a folder whose listing hid names that
//     cannot be local ones is never empty). A name that cannot be a local name is refused
//     (ENAMETOOLONG for more than 255 bytes) before anything reaches the extension; symbolic and hard
//     links are not permitted (EPERM).
//     With an extension that can upload ahead, a file written anew (created, or opened with O_TRUNC)
//     from its start is offered to it while it is written: each time the part written without a gap
//     from the start has grown by uploadAheadStep bytes since the last offer, and no offer is under
//     way, it is offered in the background. A write into what was offered, a truncation or a failed
//     offer ends the offers of that writing. The hand-over does not wait for an offer under way (the
//     extension orders the two), and the extension hears when the last writer closes the file.
//   - Extension errors reach programs as errno values (see host_error.h); the cause goes to the
//     trace log.
//   - Every entry carries the read-only extended attribute user.zembo.id: its item identifier. An
//     extension that batches its writes (BatchingWrites) is told to at mount, and writes what it
//     kept back before an identifier is read from the attribute and when the folder is unmounted.
//   - signalWorkingSet() runs the anchor cycle and invalidates exactly what changed in the kernel's
//     caches; reimport() lists the root again at once and every other listed folder when it is next
//     visited. What is gone from the server leaves the folder: what a listing or change batch no
//     longer has, a file whose fetch finds no item, and what a signal's fresh listing of every folder
//     something was made or moved into here since the previous signal no longer has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/host/content_cache.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/extension.h"

namespace zembo_fp::host {

struct HostOptions {
  Domain domain;
  std::filesystem::path mountpoint;  // created when missing
  std::filesystem::path cacheDir;    // created 0700; emptied at mount and at unmount
  std::filesystem::path fuseDevice = "/dev/fuse";
  std::string fusermount = "fusermount3";  // a name looked up in PATH, or a path
  double attrTimeout = 1.0;                // seconds the kernel may keep attributes and missing names
  double entryTimeout = 86400.0;           // names: kept until we invalidate them
  std::uint64_t uploadAheadStep = 16ull << 20;  // see "Writes" above
  std::uint64_t cacheLimit = cacheLimitSetting();  // bytes; $ZEMBO_CACHE_LIMIT or 4 GiB (content_cache.h)
};

class FuseHost {
 public:
  static zembo_core::Result<std::unique_ptr<FuseHost>, Error> mount(HostOptions options,
                                                                    std::shared_ptr<ReplicatedExtension> extension);
  // Checks that FUSE can be used (the errors name the cause and the fix), recovers a stale mount
  // left at the mount point by a host that died, mounts, and serves requests on threads of its own
  // until unmount() or destruction.

  ~FuseHost();  // unmounts
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  zembo_core::Result<void, Error> signalWorkingSet();
  // currentSyncAnchor → enumerateChanges, applied to the tree; an expired anchor (or none) runs a
  // full working-set enumeration instead. Serialised with reimport(); safe from any thread but the
  // file system's own.

  zembo_core::Result<void, Error> reimport();
  // Drops what is known below the root: the kernel forgets the names of every listed folder, each
  // of which is listed again when it is next visited, and the root is listed again now (one
  // enumeration). Serialised with signalWorkingSet().

  void unmount();  // idempotent; waits for the request threads to end, then has the extension write
                   // what it kept back (writeBatched below)

  void writeBatched();
  // An extension that batches its writes (BatchingWrites) writes what it kept back, before the host
  // answers another process (a control request): what that process then reads is up to date.

  const std::filesystem::path& mountpoint() const;

  class Impl;

 private:
  explicit FuseHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

zembo_core::Result<void, Error> checkFuseAvailable(const std::filesystem::path& fuseDevice, const std::string& fusermount);
// nullopt-like success when the device can be opened and fusermount3 exists; otherwise an error
// whose description names what is missing and how to get it.

bool recoverStaleMount(const std::filesystem::path& mountpoint, const std::string& fusermount);
// When the mount point is a FUSE mount whose server is gone (ENOTCONN, ECONNABORTED), detaches it. True when the
// mount point is usable afterwards.

}  // namespace zembo_fp::host
