// The contents cache of a served folder: one file per entry in a private directory (0700, files
// 0600), the fetches that fill them, and the bound on what they take.
//
// The rule of the bound: files the cache may let go of never keep it above its limit. A file may go
// when it is clean (its contents are what the server holds) and unused (no handle open on it, no
// request reading or writing it); such files go least recently used first. Files in use never go,
// and while they are in use they may take the cache past its limit. A fetch makes room for what it
// brings before it starts: it lets files go until the file system has room for the whole file.
//
// The limit is a setting: the environment variable ZEMBO_CACHE_LIMIT (bytes, or a number followed by
// K, M, G or T for binary multiples: "512M", "10G"), else kDefaultCacheLimit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/unique_fd.h"
#include "platform/fileprovider/item.h"

namespace zembo_fp::host {

inline constexpr std::uint64_t kDefaultCacheLimit = 4ull << 30;  // 4 GiB
inline constexpr const char* kCacheLimitVariable = "ZEMBO_CACHE_LIMIT";

std::optional<std::uint64_t> parseByteCount(std::string_view text);
// "1048576", "512K", "512M", "4G", "1T" (binary multiples; "k", "m", "g", "t" too); nullopt for
// anything else, for 0 and for a count beyond 64 bits.

std::uint64_t cacheLimitSetting();
// parseByteCount of $ZEMBO_CACHE_LIMIT when it is set and valid, else kDefaultCacheLimit. An
// invalid value is traced once.

std::uint64_t freeSpace(const std::filesystem::path& dir);
// Bytes an unprivileged writer may still write on dir's file system; UINT64_MAX when unknown.

// The bookkeeping of the bound: the size of each entry's file and the order they were used in. It
// decides which files go; removing them is the caller's (letGo), who knows whether one is in use.
// Not thread-safe: the folder calls it under its tree lock.
class ContentCache {
 public:
  using Key = std::uint64_t;  // the entry's inode number
  using LetGo = std::function<bool(Key key)>;
  // Removes the entry's file and returns true when it may go (clean and unused), else false.

  ContentCache(std::filesystem::path dir, std::uint64_t limit);

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t limit() const { return limit_; }
  std::filesystem::path fileOf(Key key) const;  // dir/c<key>
  std::filesystem::path newPartOf(Key key);     // dir/c<key>.part<n>, a new name at each call

  void used(Key key);                           // the entry's file is the most recently used now
  void sized(Key key, std::uint64_t bytes);     // the entry's file holds `bytes` now
  void removed(Key key);                        // the entry's file is gone
  std::uint64_t bytes() const { return total_; }  // what the files of the entries known hold

  std::uint64_t trim(const LetGo& letGo);
  // Lets files go, least recently used first, until bytes() is within the limit or none that may go
  // is left. The bytes let go.

  bool makeRoom(std::uint64_t needed, const LetGo& letGo);
  // Lets files go, least recently used first, until the file system has `needed` bytes free and
  // bytes() + needed is within the limit (or none that may go is left). Whether the file system has
  // `needed` bytes free afterwards.

 private:
  struct Entry {
    std::uint64_t bytes = 0;
    std::list<Key>::iterator place;  // in order_
  };
  Entry& entry(Key key);
  bool letOneGo(const LetGo& letGo);  // lets the least recently used file that may go go; whether one did

  const std::filesystem::path dir_;
  const std::uint64_t limit_;
  std::uint64_t partCounter_ = 0;
  std::uint64_t total_ = 0;
  std::list<Key> order_;  // least recently used first
  std::unordered_map<Key, Entry> entries_;
};

// A fetch that fills a file of the cache directory while readers read the part of it that is final.
struct PartialFetch {
  std::filesystem::path part;  // the file being filled, until it becomes the entry's cache file
  zembo_core::UniqueFd fd;     // read-only, opened before the fetch starts; every reader has a dup of it
  ItemVersion version;         // the version asked for
  std::uint64_t expected = UINT64_MAX;  // the item's size as listed, when known

  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void arrived(std::uint64_t n);  // the first n bytes are final
  std::string timing();
  // "<n> bytes in <s> s, the first part after <ms> ms": what a fetch that ended took, for the trace.
  void finish(int e);  // the fetch ended: 0, or its errno

  int waitFor(std::uint64_t end);
  // 0 once the bytes below end are final (after a successful fetch: all there are), else the failed
  // fetch's errno. A read that reaches the expected end waits for the fetch to end as well, so that a
  // file read to its end is the cache file by then.
  int waitForStart();  // 0 once something is final or the fetch succeeded, else the failed fetch's errno
  int waitForEnd();    // 0 once the fetch succeeded, else its errno

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t length_ = 0;  // bytes at the start of the file that are final
  bool finished_ = false;
  int error_ = 0;
  std::chrono::steady_clock::time_point firstPart_;  // when length_ first became more than 0
};

}  // namespace zembo_fp::host
