// The devserver's object store on disk.
//
// Layout under the data directory:
//   chunks/ab/<64 hex digits>   one file per chunk, named by its SHA-256 digest, written through
//                               chunks/tmp/ and renamed into place only after its digest was checked
//   manifests.log               journal of committed and deleted manifests, one JSON line per change,
//                               replayed (and compacted when mostly dead) on open; a torn last line is
//                               dropped, any other damage refuses to open
//   meta.json                   S3 bucket bindings, transfer-page settings and share links, rewritten
//                               atomically on every change; a link goes when its key is deleted (links
//                               to keys deleted before that rule are dropped on open)
// Durability: with `sync` on (the default), every chunk file, the journal line of every commit or delete
// and every meta.json are fsynced before the answer, and the store reports `Durable`; with `sync` off
// (benchmarks) nothing is fsynced and it reports `Cached`.
//
// Keys are opaque texts here; which account may reach which keys is the session's business (a key's
// home is the text before its first "/").
//
// Chunks are shared by every account (one file per digest). A chunk that no object refers to is
// reclaimed (its file removed) by reclaim(), unless it is pinned or being written: uploads pin the
// chunks of the manifests they announce (announce()) until the announcement is gone, so a chunk an
// upload under way was told it need not send, or has sent and not yet committed, stays. A chunk
// stored with put_chunk() and never pinned may go before its commit. Reclamation runs on a thread of
// the store's own when StorageOptions::reclaim_interval says so, and holds the index and the chunks
// only a few hundred files at a time.
//
// Thread-safe: every member may be called from any thread; chunk writes run outside the index lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/chunk.h"
#include "core/durability.h"
#include "core/manifest.h"
#include "core/result.h"
#include "devserver/accounts.h"

namespace zembo_devserver {

struct StorageOptions {
  bool sync = true;
  size_t list_page_size = 1000;  // keys per ListOk; at least 1
  // A share link is this followed by a random id. The devserver sets it to the port it serves on.
  std::string link_base = "https://localhost:7443/s/";
  // When non-zero, reclaim() runs on a thread of the store's own right after open and then at this
  // interval; zero leaves it to callers.
  std::chrono::milliseconds reclaim_interval{0};
};

// What one reclamation removed.
struct Reclaimed {
  size_t chunks = 0;
  uint64_t bytes = 0;
};

struct ObjectStat {
  uint64_t size = 0;
  int64_t mtime = 0;
  zembo_core::DurabilityClass durability = zembo_core::DurabilityClass::Durable;
};

struct ListPage {
  std::vector<std::string> keys;      // in byte order of the keys
  std::optional<std::string> cursor;  // present when more keys follow: pass it back to continue
};

struct ShareLink {
  std::string url;
  int64_t expires_at = 0;
};

struct Binding {
  std::string folder;  // path below the home folder, no leading or final "/"
  std::string bucket;
};

struct PageSettings {
  std::string handle, title;
  int64_t scene = 0;
};

using ChunkSet = std::unordered_set<zembo_core::ChunkHash>;

// A stored chunk open for reading (closed when destroyed). Reads are positional: several may run at
// once, from any threads.
class ChunkFile {
 public:
  ChunkFile(int fd, const zembo_core::ChunkHash& hash, uint64_t len) : fd_(fd), hash_(hash), len_(len) {}
  ~ChunkFile();
  ChunkFile(ChunkFile&& o) noexcept;
  ChunkFile& operator=(ChunkFile&&) = delete;

  uint64_t size() const { return len_; }
  // The chunk's bytes [offset, offset + n), n clamped to what the chunk holds; 500 when the file is
  // shorter than the store recorded. With `header`, the 41-byte chunk header comes first.
  zembo_core::Result<std::vector<uint8_t>, Refusal> read(uint64_t offset, uint64_t n, bool header = false) const;

 private:
  int fd_;
  zembo_core::ChunkHash hash_;
  uint64_t len_;
};

class Storage {
 public:
  static zembo_core::Result<std::unique_ptr<Storage>, std::string> open(const std::filesystem::path& data_dir,
                                                                        StorageOptions options = {});

  zembo_core::DurabilityClass durability() const;  // what this store promises for what it acknowledges
  size_t list_page_size() const;

  // --- chunks ---
  // The digests of `m`'s chunks that its account does not hold yet, each once, in order of first
  // appearance. An account holds a chunk that a committed manifest under its home refers to, or one in
  // `proven` (chunks its connection has uploaded itself). A chunk stored only for another account counts
  // as missing: an account never gains another's data by naming its digest, and never learns whether
  // another account stores some content.
  std::vector<zembo_core::ChunkHash> missing(const zembo_core::Manifest& m, const ChunkSet& proven = {}) const;
  // The same without waiting: false, with `out` untouched, while a change holds the index or the chunks.
  bool try_missing(const zembo_core::Manifest& m, const ChunkSet& proven, std::vector<zembo_core::ChunkHash>& out) const;
  // missing(), with the chunks in `pin` pinned against reclamation in the same step, so that a chunk
  // the answer does not ask for is still there at the commit. Each pin is undone by one unpin().
  std::vector<zembo_core::ChunkHash> announce(const zembo_core::Manifest& m, const ChunkSet& proven,
                                              std::span<const zembo_core::ChunkHash> pin);
  // The same without waiting: false, having pinned nothing and with `out` untouched, where it would wait.
  bool try_announce(const zembo_core::Manifest& m, const ChunkSet& proven, std::span<const zembo_core::ChunkHash> pin,
                    std::vector<zembo_core::ChunkHash>& out);
  void unpin(std::span<const zembo_core::ChunkHash> pinned);
  // Removes every chunk that no object refers to, that is not pinned and not being written.
  Reclaimed reclaim();
  // Stores a chunk after checking its length (1 to CHUNK_SIZE bytes; else 400) and that its SHA-256
  // digest is `hash` (else 400). Storing a chunk already present succeeds without writing.
  zembo_core::Result<zembo_core::DurabilityClass, Refusal> put_chunk(const zembo_core::ChunkHash& hash,
                                                                     std::span<const uint8_t> data);
  // The same without waiting for the disk or a lock, for a store that does not sync: nullopt where it
  // would wait (a syncing store, a busy chunk index); put_chunk then does all of it. A chunk file may
  // already be in place then, which put_chunk replaces by the same bytes.
  std::optional<zembo_core::Result<zembo_core::DurabilityClass, Refusal>> try_put_chunk(
      const zembo_core::ChunkHash& hash, std::span<const uint8_t> data);
  // The 41-byte chunk header (version 0, digest, length little-endian) followed by the chunk's bytes;
  // 404 "no such chunk" when absent.
  zembo_core::Result<std::vector<uint8_t>, Refusal> read_chunk(const zembo_core::ChunkHash& hash) const;
  // The stored chunk, opened to be read in parts (so that an answer can start before all of it is
  // read, and to the end even when it is reclaimed meanwhile); 404 "no such chunk" when absent.
  zembo_core::Result<ChunkFile, Refusal> open_chunk(const zembo_core::ChunkHash& hash) const;
  // True when a committed manifest under `home` + "/" refers to the chunk.
  bool chunk_in_home(const std::string& home, const zembo_core::ChunkHash& hash) const;

  // --- manifests ---
  // Makes `m` the current object of its key. Refused (409) while any chunk is missing (as missing()
  // counts it, with the same `proven`) or stored with another length than the manifest gives; `m` must
  // already be checked for layout by the caller.
  zembo_core::Result<zembo_core::DurabilityClass, Refusal> commit(const zembo_core::Manifest& m,
                                                                  const ChunkSet& proven = {});
  // The same without waiting for the disk or a lock: nullopt, changing nothing, for a store that
  // syncs, while the index or the chunks are busy, or when the journal is due to be compacted.
  std::optional<zembo_core::Result<zembo_core::DurabilityClass, Refusal>> try_commit(const zembo_core::Manifest& m,
                                                                                    const ChunkSet& proven = {});
  std::optional<zembo_core::Manifest> get(const std::string& key) const;
  std::optional<ObjectStat> stat(const std::string& key) const;
  // The same without waiting: false, with `out` untouched, while a change of the index holds it.
  bool try_get(const std::string& key, std::optional<zembo_core::Manifest>& out) const;
  bool try_stat(const std::string& key, std::optional<ObjectStat>& out) const;
  // 404 "no such key" when absent. The key's share links go with it.
  zembo_core::Result<zembo_core::DurabilityClass, Refusal> remove(const std::string& key);
  // Stored keys that begin with `prefix`, in byte order, after `cursor` when given, at most
  // list_page_size() of them.
  ListPage list(const std::string& prefix, const std::optional<std::string>& cursor) const;
  // Removes every object, binding, page setting and link of an account (when the account is deleted).
  zembo_core::Result<void, Refusal> drop_home(const std::string& home);

  // --- share links ---
  // 404 "no such key" when the key holds no object; 400 for a lifetime of 0 or above 100 years.
  zembo_core::Result<ShareLink, Refusal> make_link(const std::string& key, uint64_t ttl_secs);
  // Replaces the options' link base for links made from now on.
  void set_link_base(std::string base);

  // --- S3 bucket bindings (bucket names are unique over all accounts) ---
  std::vector<Binding> bindings(const std::string& home) const;  // sorted by folder
  // Binds `folder` to the bucket `name`, or to a fresh name made from the folder's name when `name` is
  // empty. A folder already bound is re-bound (its old bucket released). 400 for a malformed folder or
  // bucket name, 409 when the bucket belongs to another binding.
  zembo_core::Result<Binding, Refusal> bind(const std::string& home, const std::string& folder,
                                            const std::string& name);
  // 404 "no such bucket" unless the bucket is bound by this account.
  zembo_core::Result<void, Refusal> unbind(const std::string& home, const std::string& bucket);

  // --- transfer page (handles are unique over all accounts; empty means no page) ---
  PageSettings page(const std::string& home) const;  // empty settings when never set
  // 400 for a malformed handle (lower-case letters, digits and inner '-', at most 63) or a title over
  // 1000 bytes; 409 when another account holds the handle.
  zembo_core::Result<void, Refusal> set_page(const std::string& home, const PageSettings& settings);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

 private:
  struct Impl;
  explicit Storage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembo_devserver
