// Stable identifiers for remote items: each path key ("d:" + path for a folder, "f:" + path for a
// file) gets one identifier, an upper-case UUID text of 36 characters, kept across restarts in
// ~/.zembo/fp-ids.json. The file holds only the identifier-to-entry half; the path index is rebuilt
// when the file is read, which happens once, when the instance is made.
//
// Changes are written by rewriting the whole file atomically (0600); a failed write is ignored and
// memory keeps the change (the next write carries it). The file is encoded under the map's lock but
// written outside it, so lookups never wait for the disk. Callers that make many identifiers at once
// (an enumeration of a large folder) make them with Persist::later and write them with one flush()
// before they hand any of them on, so that the file never lacks an identifier that another process
// or a restart may be given. No operation fails or reports an error.
//
// A process that knows every point where an identifier can leave it (the folder's host: the
// attribute that shows it, a control request, its end) puts the map in write-behind (writeBehind()):
// then what would be written at once is written by a thread of the map's, once for all the changes of
// a short window, and the process calls sync() at each of those points. The guarantee stays that of
// the file's readers: an identifier that another process can have is in the file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace zembo_kit {

class ItemMap {
 public:
  struct Entry {
    std::string path;  // a folder's path without the final "/", or a file's key
    bool folder = false;
    bool operator==(const Entry&) const = default;
  };

  static ItemMap& shared();
  // The process's instance over stateDirectory()/fp-ids.json, made on first use (thread-safe) and
  // never destroyed.

  explicit ItemMap(const std::filesystem::path& stateDir);
  // Reads stateDir/fp-ids.json. A missing or malformed file (not JSON, "byId", "path" or "folder"
  // missing or of the wrong type) gives an empty map, is not reported and stays untouched until the
  // first change overwrites it.

  ~ItemMap();
  // In write-behind, writes what it held back and stops its thread. The shared instance is never
  // destroyed: its process calls sync() before it ends.

  ItemMap(const ItemMap&) = delete;
  ItemMap& operator=(const ItemMap&) = delete;

  static std::string key(std::string_view path, bool folder);  // "d:"/"f:" + path

  static std::string newIdentifier();  // a fresh random UUID, upper case: 8-4-4-4-12 hex digits

  enum class Persist {
    now,    // a change is in the file when the call returns (in write-behind: by the next sync(), or
            // within the window)
    later,  // a change is only in memory until the next flush() (or the next change made `now`)
  };

  std::string identifier(std::string_view path, bool folder, Persist persist = Persist::now);
  // The identifier of the path key; a new one is made only on first use, and only then is the file
  // written (at once or later, as `persist` says). With `now` the identifier is in the file when the
  // call returns, also when an earlier call made it with `later` and no flush has written it yet.

  void flush();
  // Writes the file when a change made before the call is not in it yet; otherwise does nothing.
  // When it returns, every such change is in the file (unless the write failed). Concurrent flushes
  // never write an older state over a newer one. In write-behind, only makes sure the write comes
  // within the window (see writeBehind()).

  void writeBehind(std::chrono::milliseconds window);
  // From now on the writes that a change made `now` or a flush() would make at once are left to a
  // thread of the map's: the first change not in the file starts a window of `window`, at whose end
  // one write carries every change made until then. For a process whose identifiers reach no other
  // process before it calls sync() (it calls it before showing one, before answering another process
  // and before it ends). Called once; a window of 0 leaves the map writing at once.

  void sync();
  // Writes every change made before the call that the file lacks, at once, whatever the mode; when it
  // returns they are in the file (unless the write failed).

  std::optional<Entry> resolve(std::string_view id) const;  // the entry of `id`; never writes

  void adopt(const std::string& id, std::string_view path, bool folder);
  // Records `id` for the path when neither the identifier nor the path key is mapped yet, and rewrites
  // the file; otherwise changes and writes nothing (the existing mapping wins).

  void rename(std::string_view from, std::string_view to, bool folder);
  // Moves the entry (from, folder) to `to`, keeping its identifier; for a folder also every entry
  // beneath from + "/" (from/x/y becomes to/x/y), each keeping its own folder flag. A file rename never
  // moves a folder entry of the same path. A moved identifier takes its new path key even when another
  // identifier held it; that one's entry stays. Rewrites the file once, even when nothing moved.

  void remove(std::string_view path, bool folder, Persist persist = Persist::now);
  // Forgets the entry (path, folder) and, for a folder, every entry beneath path + "/". Writes the
  // file once (at once or later, as `persist` says), even when nothing was removed. A file's entry is
  // found through the path index, without a walk of the map, unless two identifiers claim one key.

  size_t size() const;  // the number of identifiers held

 private:
  std::string insertLocked(std::string_view path, bool folder);  // lock_ held
  void writeNow();      // writes the file unless it holds every change made so far
  void writeBehindLoop();
  // Every entry of byId_ is indexed by byPath_ (no two identifiers claim one key), so a file's entry
  // is byPath_'s. lock_ held.
  bool indexCoversAllLocked() const { return byId_.size() == byPath_.size(); }

  mutable std::mutex lock_;
  std::mutex writeLock_;  // serialises flushes; taken before lock_, never after it
  uint64_t changes_ = 0;  // lock_: counts changes made so far
  // The count of changes that the file holds: written under writeLock_, read anywhere.
  std::atomic<uint64_t> written_{0};
  const std::filesystem::path url_;
  std::map<std::string, Entry> byId_;  // ordered: the file lists identifiers in a stable order
  std::unordered_map<std::string, std::string> byPath_;
  std::string encoded_;  // writeLock_: the last file written; its buffer is reused so a large map is
                         // not reallocated (and its pages faulted in again) on every write

  // Write-behind; guarded by lock_ but for the window, set once (0: writing at once).
  std::atomic<std::chrono::milliseconds::rep> windowMs_{0};
  bool due_ = false;  // a write is to come at dueAt_
  std::chrono::steady_clock::time_point dueAt_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread writer_;
};

void encodeItemIds(const std::map<std::string, ItemMap::Entry>& byId, std::string& out);
std::string encodeItemIds(const std::map<std::string, ItemMap::Entry>& byId);
// The bytes of fp-ids.json: {"byId":{"<id>":{"path":"...","folder":true},...}}, compact, "/" as "\/". The first form
// replaces the content of `out`.

std::optional<std::map<std::string, ItemMap::Entry>> decodeItemIds(std::string_view bytes);
// The map of an fp-ids.json, or nullopt when it is not one.

}  // namespace zembo_kit
