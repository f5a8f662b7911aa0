#include "kit/item_map.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cassert>
#include <nlohmann/json.hpp>
#include <vector>

#include "kit/config.h"
#include "kit/json_text.h"
#include "kit/local_files.h"

namespace zembo_kit {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::map<std::string, ItemMap::Entry> readItemIds(const std::filesystem::path& url) {
  auto bytes = readWholeFile(url);
  if (!bytes.ok()) return {};
  auto decoded = decodeItemIds(*bytes);
  return decoded ? std::move(*decoded) : std::map<std::string, ItemMap::Entry>{};
}

}  // namespace

// The file is rewritten on every change, so it is sized in one pass and written in a second, with no
// per-character growth checks.
void encodeItemIds(const std::map<std::string, ItemMap::Entry>& byId, std::string& out) {
  static constexpr std::string_view kOpen = "{\"byId\":{", kPath = ":{\"path\":", kTrue = ",\"folder\":true}",
                                    kFalse = ",\"folder\":false}", kClose = "}}";
  size_t size = kOpen.size() + kClose.size() + (byId.empty() ? 0 : byId.size() - 1);  // commas
  for (const auto& [id, entry] : byId) {
    size += json::quotedSize(id) + kPath.size() + json::quotedSize(entry.path) +
            (entry.folder ? kTrue : kFalse).size();
  }
  out.resize(size);
  char* p = out.data();
  auto put = [&p](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  put(kOpen);
  bool first = true;
  for (const auto& [id, entry] : byId) {
    if (!first) *p++ = ',';
    first = false;
    p = json::writeQuoted(p, id);
    put(kPath);
    p = json::writeQuoted(p, entry.path);
    put(entry.folder ? kTrue : kFalse);
  }
  put(kClose);
  assert(p == out.data() + out.size());
}

std::string encodeItemIds(const std::map<std::string, ItemMap::Entry>& byId) {
  std::string out;
  encodeItemIds(byId, out);
  return out;
}

std::optional<std::map<std::string, ItemMap::Entry>> decodeItemIds(std::string_view bytes) {
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // a discarded parse is not an object either
  const auto byId = doc.find("byId");
  if (byId == doc.end() || !byId->is_object()) return std::nullopt;
  std::map<std::string, ItemMap::Entry> out;
  for (const auto& [id, value] : byId->items()) {
    if (!value.is_object()) return std::nullopt;
    const auto path = value.find("path");
    const auto folder = value.find("folder");
    if (path == value.end() || !path->is_string() || folder == value.end() || !folder->is_boolean())
      return std::nullopt;
    out[id] = ItemMap::Entry{path->get<std::string>(), folder->get<bool>()};
  }
  return out;
}

ItemMap& ItemMap::shared() {
  static ItemMap* const instance = new ItemMap(stateDirectory());
  return *instance;
}

ItemMap::ItemMap(const std::filesystem::path& stateDir)
    : url_(stateDir / config::kItemIdsFileName), byId_(readItemIds(url_)) {
  for (const auto& [id, entry] : byId_) byPath_[key(entry.path, entry.folder)] = id;
}

ItemMap::~ItemMap() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  writeNow();
}

std::string ItemMap::key(std::string_view path, bool folder) {
  std::string k = folder ? "d:" : "f:";
  k += path;
  return k;
}

std::string ItemMap::newIdentifier() {
  // A version 4 UUID from the kernel's random source: libuuid's own generator costs several times a
  // getrandom call, which shows when an enumeration makes thousands of identifiers.
  uuid_t raw;
  if (::getrandom(raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw)) {
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(raw);
  }
  char text[37];
  uuid_unparse_upper(raw, text);
  return text;
}

std::string ItemMap::identifier(std::string_view path, bool folder, Persist persist) {
  std::string id;
  {
    std::lock_guard guard(lock_);
    std::string k = key(path, folder);
    if (auto it = byPath_.find(k); it != byPath_.end()) {
      // Made earlier by a batch that has not flushed yet: asked for "now", it must be in the file
      // before it leaves this call, like a new one.
      if (persist == Persist::later || changes_ == written_.load(std::memory_order_acquire)) return it->second;
      id = it->second;
    } else {
      id = newIdentifier();
      while (byId_.count(id)) id = newIdentifier();  // a 122-bit collision, or a file written by hand
      byId_[id] = Entry{std::string(path), folder};
      byPath_[std::move(k)] = id;
      ++changes_;
    }
  }
  if (persist == Persist::now) flush();
  return id;
}

std::optional<ItemMap::Entry> ItemMap::resolve(std::string_view id) const {
  std::lock_guard guard(lock_);
  if (auto it = byId_.find(std::string(id)); it != byId_.end()) return it->second;
  return std::nullopt;
}

void ItemMap::adopt(const std::string& id, std::string_view path, bool folder) {
  {
    std::lock_guard guard(lock_);
    if (byId_.count(id)) return;
    std::string k = key(path, folder);
    if (byPath_.count(k)) return;
    byId_[id] = Entry{std::string(path), folder};
    byPath_[std::move(k)] = id;
    ++changes_;
  }
  flush();
}

void ItemMap::rename(std::string_view from, std::string_view to, bool folder) {
  std::unique_lock guard(lock_);
  const std::string beneath = std::string(from) + "/";
  struct Move {
    std::string id;
    Entry before;
    std::string newPath;
  };
  std::vector<Move> moves;  // decided on the map as it stood when the call began
  if (!folder && indexCoversAllLocked()) {
    if (auto it = byPath_.find(key(from, false)); it != byPath_.end())
      moves.push_back({it->second, byId_.at(it->second), std::string(to)});
  } else {
    for (const auto& [id, entry] : byId_) {
      if (entry.path == from && entry.folder == folder) {
        moves.push_back({id, entry, std::string(to)});
      } else if (folder && startsWith(entry.path, beneath)) {
        moves.push_back({id, entry, std::string(to) + entry.path.substr(from.size())});
      }
    }
  }
  for (auto& m : moves) {
    byPath_.erase(key(m.before.path, m.before.folder));
    byPath_[key(m.newPath, m.before.folder)] = m.id;
    byId_[m.id] = Entry{std::move(m.newPath), m.before.folder};
  }
  ++changes_;
  guard.unlock();
  flush();
}

void ItemMap::remove(std::string_view path, bool folder, Persist persist) {
  std::unique_lock guard(lock_);
  const std::string beneath = std::string(path) + "/";
  if (!folder && indexCoversAllLocked()) {
    // A removal per deleted file: on a map of many thousands a walk would cost more than the deletion
    // on the server.
    if (auto at = byPath_.find(key(path, false)); at != byPath_.end()) {
      byId_.erase(at->second);
      byPath_.erase(at);
    }
    ++changes_;
    guard.unlock();
    if (persist == Persist::now) flush();
    return;
  }
  for (auto it = byId_.begin(); it != byId_.end();) {
    const Entry& e = it->second;
    if ((e.path == path && e.folder == folder) || (folder && startsWith(e.path, beneath))) {
      byPath_.erase(key(e.path, e.folder));
      it = byId_.erase(it);
    } else {
      ++it;
    }
  }
  ++changes_;
  guard.unlock();
  if (persist == Persist::now) flush();
}

size_t ItemMap::size() const {
  std::lock_guard guard(lock_);
  return byId_.size();
}

void ItemMap::flush() {
  const std::chrono::milliseconds window(windowMs_.load(std::memory_order_acquire));
  if (window.count() == 0) return writeNow();
  std::lock_guard guard(lock_);
  if (due_ || changes_ == written_.load(std::memory_order_acquire)) return;
  due_ = true;
  dueAt_ = std::chrono::steady_clock::now() + window;
  wake_.notify_all();
}

void ItemMap::sync() { writeNow(); }

void ItemMap::writeBehind(std::chrono::milliseconds window) {
  if (window.count() <= 0 || writer_.joinable()) return;
  writer_ = std::thread([this] { writeBehindLoop(); });
  windowMs_.store(window.count(), std::memory_order_release);
}

// A write of a large map costs milliseconds (the whole file is encoded and replaced), and a burst of
// creates or removals makes one change each; the window gathers them into one write.
void ItemMap::writeBehindLoop() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || due_; });
    if (stopping_) return;
    if (wake_.wait_until(guard, dueAt_, [&] { return stopping_; })) return;
    due_ = false;  // a change from now on starts the next window
    guard.unlock();
    writeNow();
    guard.lock();
  }
}

// Lookups and every request of the extension write the file, several times a second under load; a
// flush to disk per write would cost ~10 ms each. Left to the page cache the replace is still atomic
// for readers, and what a power cut can lose is recoverable: identifiers are made afresh for paths
// that lost theirs.
void ItemMap::writeNow() {
  std::lock_guard writing(writeLock_);
  uint64_t state;
  {
    std::lock_guard guard(lock_);
    state = changes_;
    if (state == written_.load(std::memory_order_relaxed)) return;  // a concurrent flush already wrote this state or a newer one
    encodeItemIds(byId_, encoded_);
  }
  // A failed write is ignored: memory keeps the change and the next flush tries again.
  if (writeFileAtomically(url_, encoded_, Durability::cached).ok()) written_.store(state, std::memory_order_release);
}

}  // namespace zembo_kit
