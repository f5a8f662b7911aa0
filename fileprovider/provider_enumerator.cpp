#include "fileprovider/provider_enumerator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fileprovider/provider_error.h"
#include "fileprovider/text_order.h"
#include "kit/drive_config.h"

namespace zembo_fileprovider {

using zembo_fp::ItemList;
using zembo_kit::Task;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

void trace(const std::string& line) { zembo_kit::DriveConfig::debugTrace(line); }

// The JSON string form the platform's encoder writes: quote, backslash and "/" escaped, control
// characters as their short escapes or \u00XX, everything else as it stands.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::vector<std::string> keysOf(const SyncSnapshot::Listing& listing) {
  std::vector<std::string> keys;
  keys.reserve(listing.size());
  for (const auto& [k, e] : listing) keys.push_back(k);
  return keys;
}

std::vector<std::string> sortedFolders(const std::set<std::string>& folders, const std::string& home) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders)
    if (f != home) out.push_back(f);
  sortTexts(out);
  return out;
}

}  // namespace

// ---- Snapshot file ----------------------------------------------------------------------------------

std::string encodeSnapshot(const SyncSnapshot& snapshot) {
  std::string out = "{\"anchor\":";
  appendJsonString(out, snapshot.anchor);
  out += ",\"entries\":{";
  bool first = true;
  for (const auto& [key, e] : snapshot.entries) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ":{\"size\":" + std::to_string(e.size) + ",\"mtime\":" + std::to_string(e.mtime) + "}";
  }
  out += "}}";
  return out;
}

std::optional<SyncSnapshot> decodeSnapshot(std::string_view bytes) {
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto anchor = doc.find("anchor");
  const auto entries = doc.find("entries");
  if (anchor == doc.end() || !anchor->is_string() || entries == doc.end() || !entries->is_object()) return std::nullopt;
  SyncSnapshot out;
  out.anchor = anchor->get<std::string>();
  for (const auto& [key, value] : entries->items()) {
    if (!value.is_object()) return std::nullopt;
    const auto size = value.find("size");
    const auto mtime = value.find("mtime");
    if (size == value.end() || mtime == value.end()) return std::nullopt;
    SyncSnapshot::Entry e;
    if (size->is_number_unsigned()) e.size = size->get<std::uint64_t>();
    else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) e.size = size->get<std::uint64_t>();
    else return std::nullopt;
    if (mtime->is_number_integer() && !mtime->is_number_unsigned()) e.mtime = mtime->get<std::int64_t>();
    else if (mtime->is_number_unsigned() &&
             mtime->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      e.mtime = static_cast<std::int64_t>(mtime->get<std::uint64_t>());
    else return std::nullopt;
    out.entries[key] = e;
  }
  return out;
}

std::optional<SyncSnapshot> readSnapshot(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return decodeSnapshot(ss.str());
}

bool writeSnapshot(const std::filesystem::path& file, const SyncSnapshot& snapshot) {
  const std::string bytes = encodeSnapshot(snapshot);
  const std::filesystem::path dir = file.parent_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  std::string tmpl = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());  // created 0600, exclusively
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == bytes.size() && ::close(fd) == 0;
  if (!written || ::rename(tmpl.c_str(), file.c_str()) != 0) {
    if (done != bytes.size()) ::close(fd);
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

// ---- Listing helpers ---------------------------------------------------------------------------------

std::string contentAnchor(const SyncSnapshot::Listing& listing) {
  std::vector<std::string> keys = keysOf(listing);
  sortTexts(keys);
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& e = listing.at(keys[i]);
    if (i) text += '\n';
    text += keys[i];
    text += '|';
    text += std::to_string(e.size);
    text += '|';
    text += std::to_string(e.mtime);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::set<std::string> impliedFolders(const std::vector<std::string>& keys) {
  std::set<std::string> out;
  for (const auto& key : keys) {
    std::vector<std::string_view> pieces;
    std::string_view rest = key;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (!piece.empty()) pieces.push_back(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    const bool marker = endsWith(key, "/");
    const size_t counted = marker ? pieces.size() : (pieces.empty() ? 0 : pieces.size() - 1);
    std::string path;
    for (size_t i = 0; i < counted; ++i) {
      if (i) path += '/';
      path += pieces[i];
      out.insert(path);
    }
  }
  return out;
}

Task<SyncSnapshot::Listing> fetchFullListing(Connection connection) {
  std::vector<std::string> keys = co_await connection->list("");
  SyncSnapshot::Listing listing;
  for (auto& key : keys) {
    bool vanished = false;
    try {
      zembo_kit::ObjectStat st = co_await connection->stat(key);
      listing[key] = SyncSnapshot::Entry{st.size, st.mtime};
    } catch (...) {
      if (describe(std::current_exception()).find("no such key") == std::string::npos) throw;
      vanished = true;  // deleted between the listing and its stat
    }
    (void)vanished;
  }
  co_return listing;
}

Task<ItemList> children(std::shared_ptr<const ProviderContext> ctx, ItemID container, Connection connection) {
  std::string prefix;
  if (container.kind == ItemID::Kind::root) prefix = ctx->home->prefix();
  else if (!container.path.empty()) prefix = container.path + "/";
  std::vector<std::string> keys = co_await connection->list(prefix);

  std::vector<std::string> files, markers;
  std::set<std::string> subfolders;
  for (auto& key : keys) {
    if (!startsWith(key, prefix)) continue;  // a listing by prefix holds nothing else
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (!rest.empty()) files.push_back(key);  // an empty rest is the folder's own marker
      continue;
    }
    const std::string folder = prefix + std::string(rest.substr(0, slash));
    subfolders.insert(folder);
    if (slash == rest.size() - 1) markers.push_back(key);
  }

  std::map<std::string, std::int64_t> markerTimes;
  for (const auto& marker : markers) {
    try {
      zembo_kit::ObjectStat st = co_await connection->stat(marker);
      markerTimes[marker.substr(0, marker.size() - 1)] = st.mtime;
    } catch (...) {
      // A marker that cannot be read only costs its folder the time.
    }
  }

  ItemList items;
  std::vector<std::string> folderList(subfolders.begin(), subfolders.end());
  sortTexts(folderList);
  for (auto& path : folderList) {
    auto t = markerTimes.find(path);
    items.push_back(std::make_shared<ProviderItem>(ctx, ItemID::folder(path), 0, t == markerTimes.end() ? 0 : t->second));
  }
  sortTexts(files);
  for (auto& key : files) {
    zembo_kit::ObjectStat st = co_await connection->stat(key);
    items.push_back(std::make_shared<ProviderItem>(ctx, ItemID::file(key), st.size, st.mtime));
  }
  co_return items;
}

ItemList allItems(const std::shared_ptr<const ProviderContext>& ctx, const SyncSnapshot::Listing& listing) {
  const std::string home = ctx->home->path();
  std::map<std::string, std::int64_t> markerTimes;
  for (const auto& [key, e] : listing)
    if (endsWith(key, "/")) markerTimes[key.substr(0, key.size() - 1)] = e.mtime;

  ItemList items;
  for (auto& path : sortedFolders(impliedFolders(keysOf(listing)), home)) {
    auto t = markerTimes.find(path);
    items.push_back(std::make_shared<ProviderItem>(ctx, ItemID::folder(path), 0, t == markerTimes.end() ? 0 : t->second));
  }
  std::vector<std::string> files;
  for (const auto& [key, e] : listing)
    if (!endsWith(key, "/")) files.push_back(key);
  sortTexts(files);
  for (auto& key : files) {
    const auto& e = listing.at(key);
    items.push_back(std::make_shared<ProviderItem>(ctx, ItemID::file(key), e.size, e.mtime));
  }
  return items;
}

// ---- Enumerator --------------------------------------------------------------------------------------

ProviderEnumerator::ProviderEnumerator(std::shared_ptr<const ProviderContext> ctx, ItemID container,
                                       ConnectFunction connect)
    : ctx_(std::move(ctx)), container_(std::move(container)), connect_(std::move(connect)) {}

void ProviderEnumerator::invalidate() {}

void ProviderEnumerator::enumerateItems(std::shared_ptr<zembo_fp::EnumerationObserver> observer, zembo_fp::Page) {
  zembo_kit::startDetached(runItems(shared_from_this(), std::move(observer)), [](std::exception_ptr, void*) {});
}

Task<void> ProviderEnumerator::runItems(std::shared_ptr<ProviderEnumerator> self,
                                        std::shared_ptr<zembo_fp::EnumerationObserver> observer) {
  const ProviderContext& ctx = *self->ctx_;
  ItemList items;
  std::exception_ptr failure;
  try {
    Connection connection = co_await self->connect_();
    switch (self->container_.kind) {
      case ItemID::Kind::file: {
        zembo_kit::ObjectStat st = co_await connection->stat(self->container_.path);
        items.push_back(std::make_shared<ProviderItem>(self->ctx_, self->container_, st.size, st.mtime));
        break;
      }
      case ItemID::Kind::workingSet: {
        SyncSnapshot::Listing listing = co_await fetchFullListing(connection);
        items = allItems(self->ctx_, listing);
        std::string anchor = contentAnchor(listing);
        auto stored = readSnapshot(ctx.snapshotFile);
        if (!stored || stored->anchor != anchor) {
          (void)writeSnapshot(ctx.snapshotFile, SyncSnapshot{std::move(anchor), std::move(listing)});  // ignored
        }
        break;
      }
      case ItemID::Kind::folder:
      case ItemID::Kind::root:
        items = co_await children(self->ctx_, self->container_, connection);
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    trace("enumeration FAILED: " + describe(failure));
    observer->finishEnumeratingWithError(errorFrom(failure));
    co_return;
  }
  const zembo_fp::ItemIdentifier container = self->container_.identifier(ctx, zembo_kit::ItemMap::Persist::later);
  handOn(ctx, items);
  trace("enumerated " + std::to_string(items.size()) + " items in " + container.rawValue);
  observer->didEnumerateItems(std::move(items));
  observer->finishEnumeratingUpToPage(std::nullopt);
}

void ProviderEnumerator::enumerateChanges(std::shared_ptr<zembo_fp::ChangeObserver> observer,
                                          zembo_fp::SyncAnchor from) {
  if (container_.kind != ItemID::Kind::workingSet) {
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(from), false);
    return;
  }
  zembo_kit::startDetached(runChanges(shared_from_this(), std::move(observer), std::move(from)),
                           [](std::exception_ptr, void*) {});
}

Task<void> ProviderEnumerator::runChanges(std::shared_ptr<ProviderEnumerator> self,
                                          std::shared_ptr<zembo_fp::ChangeObserver> observer,
                                          zembo_fp::SyncAnchor from) {
  const ProviderContext& ctx = *self->ctx_;
  auto old = readSnapshot(ctx.snapshotFile);
  if (!old || zembo_fp::dataFromText(old->anchor) != from.rawValue) {
    observer->finishEnumeratingWithError(zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorSyncAnchorExpired));
    co_return;
  }
  SyncSnapshot::Listing now;
  std::exception_ptr failure;
  try {
    Connection connection = co_await self->connect_();
    now = co_await fetchFullListing(connection);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    trace("change enumeration FAILED: " + describe(failure));
    observer->finishEnumeratingWithError(errorFrom(failure));
    co_return;
  }

  using zembo_kit::ItemMap;
  ItemList updated;
  for (const auto& [key, e] : now) {
    auto it = old->entries.find(key);
    if (it != old->entries.end() && it->second == e) continue;
    if (endsWith(key, "/")) continue;
    updated.push_back(std::make_shared<ProviderItem>(self->ctx_, ItemID::file(key), e.size, e.mtime));
  }
  const std::string home = ctx.home->path();
  std::set<std::string> oldFolders = impliedFolders(keysOf(old->entries));
  std::set<std::string> newFolders = impliedFolders(keysOf(now));
  oldFolders.erase(home);
  newFolders.erase(home);
  std::vector<std::string> added;
  for (const auto& f : newFolders)
    if (!oldFolders.count(f)) added.push_back(f);
  sortTexts(added);
  for (auto& path : added) updated.push_back(std::make_shared<ProviderItem>(self->ctx_, ItemID::folder(path), 0, 0));

  // Identifiers of vanished items are reported and forgotten; the map is written once, below.
  std::vector<zembo_fp::ItemIdentifier> deleted;
  for (const auto& [key, e] : old->entries) {
    if (now.count(key) || endsWith(key, "/")) continue;
    deleted.push_back({ctx.itemMap->identifier(key, false, ItemMap::Persist::later)});
    ctx.itemMap->remove(key, false, ItemMap::Persist::later);
  }
  for (const auto& path : oldFolders) {
    if (newFolders.count(path)) continue;
    deleted.push_back({ctx.itemMap->identifier(path, true, ItemMap::Persist::later)});
    ctx.itemMap->remove(path, true, ItemMap::Persist::later);
  }

  if (updated.empty() && deleted.empty()) {
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(from), false);
    co_return;
  }
  std::string anchor = contentAnchor(now);
  (void)writeSnapshot(ctx.snapshotFile, SyncSnapshot{anchor, std::move(now)});  // ignored
  handOn(ctx, updated);  // also writes the forgotten identifiers' removal
  const size_t u = updated.size(), d = deleted.size();
  if (!updated.empty()) observer->didUpdateItems(std::move(updated));
  if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
  trace("changes: " + std::to_string(u) + " updated, " + std::to_string(d) + " deleted");
  observer->finishEnumeratingChangesUpToSyncAnchor(zembo_fp::SyncAnchor{zembo_fp::dataFromText(anchor)}, false);
}

void ProviderEnumerator::currentSyncAnchor(std::function<void(std::optional<zembo_fp::SyncAnchor>)> completionHandler) {
  auto stored = readSnapshot(ctx_->snapshotFile);
  if (!stored) {
    completionHandler(std::nullopt);
    return;
  }
  completionHandler(zembo_fp::SyncAnchor{zembo_fp::dataFromText(stored->anchor)});
}

}  // namespace zembo_fileprovider
