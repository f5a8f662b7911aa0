#include "devserver/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/unique_fd.h"
#include "devserver/util.h"

namespace zembo_devserver {

using zembo_core::ChunkHash;
using zembo_core::ChunkRef;
using zembo_core::DurabilityClass;
using zembo_core::Err;
using zembo_core::Manifest;
using zembo_core::Result;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournal = "manifests.log";
constexpr const char* kMeta = "meta.json";
constexpr size_t kHeaderSize = 41;
constexpr uint64_t kMaxTtl = 100ull * 366 * 24 * 3600;
// Chunk files removed per hold of the chunk index: each hold keeps uploads and commits waiting.
constexpr size_t kReclaimBatch = 256;

int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string home_of(const std::string& key) { return key.substr(0, key.find('/')); }

bool parse_hash(std::string_view hex, ChunkHash& out) {
  std::vector<uint8_t> bytes;
  if (hex.size() != 64 || !from_hex(hex, bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return true;
}

json manifest_to_json(const Manifest& m) {
  json chunks = json::array();
  for (const ChunkRef& c : m.chunks) chunks.push_back(json::array({c.hash.to_hex(), c.offset, c.len}));
  json j{{"version", m.version}, {"key", m.key}, {"size", m.size}, {"mtime", m.mtime}, {"chunks", chunks}};
  if (m.content_type) j["content_type"] = *m.content_type;
  if (m.expires_at) j["expires_at"] = *m.expires_at;
  return j;
}

Manifest manifest_from_json(const json& j) {
  Manifest m;
  m.version = j.at("version").get<uint8_t>();
  m.key = j.at("key").get<std::string>();
  m.size = j.at("size").get<uint64_t>();
  m.mtime = j.at("mtime").get<int64_t>();
  if (j.contains("content_type")) m.content_type = j.at("content_type").get<std::string>();
  if (j.contains("expires_at")) m.expires_at = j.at("expires_at").get<int64_t>();
  for (const json& c : j.at("chunks")) {
    ChunkRef ref;
    if (!parse_hash(c.at(0).get<std::string>(), ref.hash)) throw std::runtime_error("bad chunk digest");
    ref.offset = c.at(1).get<uint64_t>();
    ref.len = c.at(2).get<uint64_t>();
    m.chunks.push_back(ref);
  }
  return m;
}

bool valid_bucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  if (!std::all_of(b.begin(), b.end(), [&](char c) { return alnum(c) || c == '-' || c == '.'; })) return false;
  if (b.find("..") != std::string::npos || b.find(".-") != std::string::npos || b.find("-.") != std::string::npos) {
    return false;
  }
  // Not shaped like an IPv4 address.
  return !std::all_of(b.begin(), b.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool valid_folder(const std::string& f) {
  if (f.empty() || f.size() > 1024) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = f.find('/', start);
    std::string_view part = std::string_view(f).substr(start, slash == std::string::npos ? f.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool valid_handle(const std::string& h) {
  if (h.empty()) return true;
  if (h.size() > 63 || h.front() == '-' || h.back() == '-') return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A bucket name made from the folder's last component: lower-case letters and digits kept, runs of
// anything else become one '-', plus a random suffix so that two folders of one name stay apart.
std::string bucket_from_folder(const std::string& folder) {
  std::string last = folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  std::string base;
  for (char c : ascii_lower(last)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      base.push_back(c);
    } else if (!base.empty() && base.back() != '-') {
      base.push_back('-');
    }
    if (base.size() >= 40) break;
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "bucket";
  return base + "-" + random_hex(3);
}

// The reason (paths, system error) goes to the operator's log, not to the client.
Refusal disk_failure(const std::string& detail) {
  std::fprintf(stderr, "zembo-devserver: storage failure: %s\n", detail.c_str());
  return Refusal{500, "storage failure"};
}

}  // namespace

struct Storage::Impl {
  // Held for the store's whole life: declared first, so it is let go after everything else.
  zembo_core::UniqueFd lock_fd;
  fs::path dir;
  StorageOptions options;

  // Chunks: digest -> length. Guarded by chunks_mu.
  mutable std::shared_mutex chunks_mu;
  std::unordered_map<ChunkHash, uint64_t> chunks;
  // Chunks whose files are being written (not in `chunks` yet, or written again): never reclaimed.
  // Guarded by chunks_mu.
  std::unordered_map<ChunkHash, uint32_t> writing;
  // Chunks that announcements of uploads under way name, with how many pins each. Pinned only with
  // chunks_mu held (shared), so a reclamation, which holds it exclusively, sees every pin made
  // before the announcement's answer. Guarded by pins_mu, taken after chunks_mu.
  std::mutex pins_mu;
  std::unordered_map<ChunkHash, uint32_t> pins;

  // Objects. Guarded by index_mu; the journal is written under it too.
  struct Object {
    Manifest manifest;
    DurabilityClass durability;
  };
  mutable std::shared_mutex index_mu;
  std::map<std::string, Object> objects;
  std::unordered_map<std::string, std::unordered_map<ChunkHash, uint32_t>> refs_by_home;
  std::unordered_map<ChunkHash, uint32_t> homes_referring;  // chunk -> homes with an object naming it
  zembo_core::UniqueFd journal_fd;
  size_t journal_records = 0;  // lines in the journal

  // Bindings, pages and links. Guarded by meta_mu.
  struct BindingEntry {
    std::string home, folder;
  };
  struct LinkEntry {
    std::string key;
    int64_t expires_at;
  };
  // Taken before index_mu where both are held: a key's deletion and its links' go together.
  mutable std::mutex meta_mu;
  std::map<std::string, BindingEntry> buckets;  // bucket -> owner
  std::map<std::string, PageSettings> pages;    // home -> settings
  std::map<std::string, LinkEntry> links;       // id -> link


  std::atomic<uint64_t> tmp_names{0};  // names of chunk files being written

  // Reclamation: one pass at a time; the store's own thread when reclaim_interval is set.
  std::mutex reclaim_mu;
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  std::thread reclaimer;

  ~Impl() { stop_reclaimer(); }
  void stop_reclaimer() {
    {
      std::lock_guard lock(stop_mu);
      stopping.store(true);
    }
    stop_cv.notify_all();
    if (reclaimer.joinable()) reclaimer.join();
  }
  void start_reclaimer() {
    reclaimer = std::thread([this] {
      std::unique_lock lock(stop_mu);
      while (!stopping.load()) {
        lock.unlock();
        reclaim_and_log();
        lock.lock();
        stop_cv.wait_for(lock, options.reclaim_interval, [&] { return stopping.load(); });
      }
    });
  }
  void reclaim_and_log() {
    auto start = std::chrono::steady_clock::now();
    Reclaimed r = reclaim();
    if (r.chunks == 0) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "zembo-devserver: reclaimed %zu chunks (%llu bytes) no object refers to, in %lld ms\n",
                 r.chunks, static_cast<unsigned long long>(r.bytes), static_cast<long long>(ms));
  }

  // With chunks_mu and pins_mu held, and index_mu (shared) for homes_referring.
  bool unused(const ChunkHash& h) const {
    return !homes_referring.count(h) && !pins.count(h) && !writing.count(h);
  }

  Reclaimed reclaim() {
    std::lock_guard one(reclaim_mu);
    // Pins are left to the batches below, so announcements go on while this looks through every chunk.
    std::vector<ChunkHash> candidates;
    {
      std::shared_lock index_lock(index_mu);
      std::shared_lock chunks_lock(chunks_mu);
      for (const auto& [h, _] : chunks) {
        if (!homes_referring.count(h) && !writing.count(h)) candidates.push_back(h);
      }
    }
    Reclaimed done;
    for (size_t i = 0; i < candidates.size() && !stopping.load(); i += kReclaimBatch) {
      // Checked again: a commit, a pin or a write may have come since. Holding chunks_mu exclusively
      // keeps new pins and writes out until the batch's files are gone, so a chunk wanted again
      // after this is written anew.
      std::shared_lock index_lock(index_mu);
      std::unique_lock chunks_lock(chunks_mu);
      settle_writes();
      std::vector<std::pair<ChunkHash, uint64_t>> batch;
      {
        std::lock_guard pins_lock(pins_mu);
        for (size_t j = i; j < std::min(candidates.size(), i + kReclaimBatch); ++j) {
          auto it = chunks.find(candidates[j]);
          if (it != chunks.end() && unused(it->first)) batch.emplace_back(*it);
        }
      }
      for (const auto& [h, len] : batch) {
        fs::path path = chunk_path(h);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          std::fprintf(stderr, "zembo-devserver: reclaiming %s: %s\n", path.c_str(), std::strerror(errno));
          continue;
        }
        chunks.erase(h);
        ++done.chunks;
        done.bytes += len;
      }
    }
    return done;
  }

  DurabilityClass durability() const { return options.sync ? DurabilityClass::Durable : DurabilityClass::Cached; }

  // Writes a checked chunk's file into place (not into the index).
  Result<void, Refusal> write_chunk(const ChunkHash& hash, std::span<const uint8_t> data);
  // After write_chunk, with chunks_mu held exclusively: the chunk in the index when stored_len is
  // given, and one mark of its writing gone.
  void end_write(const ChunkHash& hash, std::optional<uint64_t> stored_len);
  // Writes that ended while the index was busy (try_put_chunk), for the next holder to finish;
  // guarded by ended_writes_mu, which is held for nothing else.
  std::mutex ended_writes_mu;
  std::vector<std::pair<ChunkHash, std::optional<uint64_t>>> ended_writes;
  // Finishes them; with chunks_mu held exclusively.
  void settle_writes() {
    std::vector<std::pair<ChunkHash, std::optional<uint64_t>>> ended;
    {
      std::lock_guard lock(ended_writes_mu);
      ended.swap(ended_writes);
    }
    for (const auto& [h, len] : ended) end_write(h, len);
  }
  Result<DurabilityClass, Refusal> commit_locked(const Manifest& m, const ChunkSet& proven);

  fs::path chunk_path(const ChunkHash& h) const {
    std::string hex = h.to_hex();
    return dir / "chunks" / hex.substr(0, 2) / hex;
  }

  const std::unordered_map<ChunkHash, uint32_t>* home_refs(const std::string& home) const {
    auto it = refs_by_home.find(home);
    return it == refs_by_home.end() ? nullptr : &it->second;
  }

  // Storage::missing with index_mu and chunks_mu held (shared).
  std::vector<ChunkHash> missing(const Manifest& m, const ChunkSet& proven) const {
    std::vector<ChunkHash> out;
    std::unordered_set<ChunkHash> seen;
    const auto* refs = home_refs(home_of(m.key));
    for (const ChunkRef& r : m.chunks) {
      bool held = chunks.count(r.hash) && ((refs && refs->count(r.hash)) || proven.count(r.hash));
      if (!held && seen.insert(r.hash).second) out.push_back(r.hash);
    }
    return out;
  }

  void add_refs(const Manifest& m, int delta) {
    auto& refs = refs_by_home[home_of(m.key)];
    for (const ChunkRef& c : m.chunks) {
      if (delta > 0) {
        if (++refs[c.hash] == 1) ++homes_referring[c.hash];
      } else if (auto it = refs.find(c.hash); it != refs.end() && --it->second == 0) {
        refs.erase(it);
        if (auto h = homes_referring.find(c.hash); h != homes_referring.end() && --h->second == 0) {
          homes_referring.erase(h);
        }
      }
    }
  }

  void apply_put(const Manifest& m, DurabilityClass d) {
    if (auto it = objects.find(m.key); it != objects.end()) {
      add_refs(it->second.manifest, -1);
      it->second = Object{m, d};
    } else {
      objects.emplace(m.key, Object{m, d});
    }
    add_refs(m, +1);
  }

  bool apply_delete(const std::string& key) {
    auto it = objects.find(key);
    if (it == objects.end()) return false;
    add_refs(it->second.manifest, -1);
    objects.erase(it);
    return true;
  }

  // Appends one journal line; the caller holds index_mu exclusively.
  Result<void, Refusal> append(const json& record) {
    std::string line = record.dump(-1, ' ', false, json::error_handler_t::strict) + "\n";
    size_t done = 0;
    // A record that did not fully reach the disk is cut off again, so that the next one does not follow
    // a partial line (which would read as damage on the next open) and the journal matches memory. Only
    // this store writes the journal, so the record began `done` bytes before the journal's end.
    auto undo = [&](const char* what) -> Result<void, Refusal> {
      std::string reason = std::string(what) + ": " + std::strerror(errno);
      struct stat st {};
      if (::fstat(journal_fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(done) ||
          ::ftruncate(journal_fd.get(), st.st_size - static_cast<off_t>(done)) != 0) {
        reason += " (and the journal could not be cut back)";
      }
      return Err{disk_failure(reason)};
    };
    while (done < line.size()) {
      ssize_t n = ::write(journal_fd.get(), line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return undo("appending to the journal");
      }
      done += static_cast<size_t>(n);
    }
    if (options.sync && ::fdatasync(journal_fd.get()) != 0) return undo("syncing the journal");
    ++journal_records;
    return {};
  }

  Result<void, std::string> load_chunks() {
    fs::path root = dir / "chunks";
    if (auto r = ensure_dir(root / "tmp"); !r) return r;
    // All 256 fan-out folders exist before any chunk is stored, so storing one only adds a name to a
    // folder that is already durable.
    for (int i = 0; i < 256; ++i) {
      if (auto r = ensure_dir(root / to_hex(std::array<uint8_t, 1>{static_cast<uint8_t>(i)})); !r) return r;
    }
    if (options.sync) {
      if (auto r = fsync_dir(root); !r) return r;
      if (auto r = fsync_dir(dir); !r) return r;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "tmp", ec)) fs::remove(e.path(), ec);  // unfinished writes
    for (const auto& sub : fs::directory_iterator(root, ec)) {
      if (!sub.is_directory() || sub.path().filename() == "tmp") continue;
      for (const auto& f : fs::directory_iterator(sub.path(), ec)) {
        ChunkHash h;
        if (!f.is_regular_file() || !parse_hash(f.path().filename().string(), h)) continue;
        uint64_t len = f.file_size(ec);
        if (ec || len == 0 || len > zembo_core::CHUNK_SIZE) continue;
        chunks.emplace(h, len);
      }
    }
    if (ec) return Err{"scanning " + root.string() + ": " + ec.message()};
    return {};
  }

  Result<void, std::string> load_journal() {
    fs::path path = dir / kJournal;
    size_t records = 0;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      auto text = read_file(path);
      if (!text) return Err{text.error()};
      size_t pos = 0, good_end = 0;
      while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) break;  // a torn last line: the write never completed
        try {
          json rec = json::parse(std::string_view(*text).substr(pos, nl - pos));
          std::string op = rec.at("op").get<std::string>();
          if (op == "put") {
            const auto index = rec.at("class").get<uint64_t>();
            const auto durability = zembo_core::durability_from_index(index);
            if (!durability) throw std::runtime_error("unknown durability class " + std::to_string(index));
            apply_put(manifest_from_json(rec.at("manifest")), *durability);
          } else if (op == "delete") {
            apply_delete(rec.at("key").get<std::string>());
          } else {
            throw std::runtime_error("unknown record " + op);
          }
        } catch (const std::exception& e) {
          return Err{path.string() + ": damaged record at byte " + std::to_string(pos) + ": " + e.what()};
        }
        ++records;
        pos = nl + 1;
        good_end = pos;
      }
      if (good_end < text->size() && ::truncate(path.c_str(), static_cast<off_t>(good_end)) != 0) {
        return Err{"truncating " + path.string() + ": " + std::strerror(errno)};
      }
    }
    journal_records = records;
    if (journal_records > compaction_threshold()) {
      if (auto r = compact(); !r) return r;
      return {};
    }
    journal_fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!journal_fd) return Err{"opening " + path.string() + ": " + std::strerror(errno)};
    if (options.sync) return fsync_dir(dir);  // the journal's name itself must survive a crash
    return {};
  }

  size_t compaction_threshold() const { return 2 * objects.size() + 1024; }

  // Replaces the journal by one put record per live object. The new journal is complete and open
  // before it takes the old one's name, so a failure at any step leaves a usable journal behind.
  // Caller holds index_mu exclusively (or is still opening).
  Result<void, std::string> compact() {
    std::string text;
    for (const auto& [_, o] : objects) {
      text += json{{"op", "put"}, {"manifest", manifest_to_json(o.manifest)}, {"class", static_cast<int>(o.durability)}}
                  .dump(-1, ' ', false, json::error_handler_t::strict) +
              "\n";
    }
    fs::path path = dir / kJournal;
    fs::path tmp = dir / (std::string(kJournal) + ".compact-" + random_hex(6));
    if (auto r = write_new_file(tmp, text, options.sync); !r) return r;
    zembo_core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd || ::rename(tmp.c_str(), path.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      fd.reset();
      ::unlink(tmp.c_str());
      return Err{"compacting " + path.string() + ": " + reason};
    }
    journal_fd = std::move(fd);
    journal_records = objects.size();
    if (options.sync) return fsync_dir(dir);
    return {};
  }

  // After a change: compacts when most of the journal is history. A failed compaction is only logged;
  // the change itself is already durable in the old journal.
  void maybe_compact() {
    if (journal_records <= compaction_threshold()) return;
    if (auto r = compact(); !r) std::fprintf(stderr, "zembo-devserver: %s\n", r.error().c_str());
  }

  Result<void, std::string> load_meta() {
    fs::path path = dir / kMeta;
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    auto text = read_file(path);
    if (!text) return Err{text.error()};
    try {
      json doc = json::parse(*text);
      for (const json& b : doc.at("bindings")) {
        buckets[b.at("bucket").get<std::string>()] =
            BindingEntry{b.at("home").get<std::string>(), b.at("folder").get<std::string>()};
      }
      for (const auto& [home, p] : doc.at("pages").items()) {
        pages[home] = PageSettings{p.at("handle").get<std::string>(), p.at("title").get<std::string>(),
                                   p.at("scene").get<int64_t>()};
      }
      for (const json& l : doc.at("links")) {
        links[l.at("id").get<std::string>()] = LinkEntry{l.at("key").get<std::string>(), l.at("expires_at").get<int64_t>()};
      }
    } catch (const json::exception& e) {
      return Err{path.string() + ": malformed: " + e.what()};
    }
    return {};
  }

  // Links whose key is gone, left by versions that kept them; on open, so nothing else runs.
  void drop_orphan_links() {
    size_t before = links.size();
    std::erase_if(links, [&](const auto& kv) { return !objects.count(kv.second.key); });
    if (links.size() == before) return;
    // Only logged when it fails: the links are gone from memory and go from the disk with the next change.
    if (auto r = save_meta(); !r) std::fprintf(stderr, "zembo-devserver: dropping links of deleted keys failed\n");
  }

  // Persists bindings, pages and links; the caller holds meta_mu. Expired links are dropped on the way.
  Result<void, Refusal> save_meta() {
    int64_t now = now_secs();
    std::erase_if(links, [&](const auto& kv) { return kv.second.expires_at <= now; });
    json doc{{"bindings", json::array()}, {"pages", json::object()}, {"links", json::array()}};
    for (const auto& [bucket, b] : buckets) doc["bindings"].push_back({{"bucket", bucket}, {"home", b.home}, {"folder", b.folder}});
    for (const auto& [home, p] : pages) doc["pages"][home] = {{"handle", p.handle}, {"title", p.title}, {"scene", p.scene}};
    for (const auto& [id, l] : links) doc["links"].push_back({{"id", id}, {"key", l.key}, {"expires_at", l.expires_at}});
    std::string text;
    try {
      text = doc.dump(1, ' ', false, json::error_handler_t::strict) + "\n";
    } catch (const json::exception&) {
      return Err{Refusal{400, "text is not valid UTF-8"}};
    }
    if (auto r = atomic_write(dir / kMeta, text, options.sync); !r) return Err{disk_failure(r.error())};
    return {};
  }

  // Runs `change` on the meta tables and persists them; the tables are restored when saving fails.
  template <class F>
  auto mutate_meta(F&& change) -> decltype(change()) {
    auto saved_buckets = buckets;
    auto saved_pages = pages;
    auto saved_links = links;
    auto result = change();
    if (!result) return result;
    if (auto s = save_meta(); !s) {
      buckets = std::move(saved_buckets);
      pages = std::move(saved_pages);
      links = std::move(saved_links);
      return Err{s.error()};
    }
    return result;
  }
};

Storage::Storage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Storage::~Storage() = default;

Result<std::unique_ptr<Storage>, std::string> Storage::open(const fs::path& data_dir, StorageOptions options) {
  if (options.list_page_size == 0) return Err{std::string("list page size must be at least 1")};
  if (auto r = ensure_dir(data_dir); !r) return Err{r.error()};
  auto impl = std::make_unique<Impl>();
  auto lock = lock_file(data_dir / "storage.lock");
  if (!lock) return Err{lock.error()};
  impl->lock_fd.reset(*lock);
  impl->dir = data_dir;
  impl->options = std::move(options);
  if (auto r = impl->load_chunks(); !r) return Err{r.error()};
  if (auto r = impl->load_journal(); !r) return Err{r.error()};
  if (auto r = impl->load_meta(); !r) return Err{r.error()};
  impl->drop_orphan_links();
  if (impl->options.reclaim_interval.count() > 0) impl->start_reclaimer();
  return std::unique_ptr<Storage>(new Storage(std::move(impl)));
}

DurabilityClass Storage::durability() const { return impl_->durability(); }
size_t Storage::list_page_size() const { return impl_->options.list_page_size; }

std::vector<ChunkHash> Storage::missing(const Manifest& m, const ChunkSet& proven) const {
  std::shared_lock index_lock(impl_->index_mu);
  std::shared_lock chunks_lock(impl_->chunks_mu);
  return impl_->missing(m, proven);
}

bool Storage::try_missing(const Manifest& m, const ChunkSet& proven, std::vector<ChunkHash>& out) const {
  std::shared_lock index_lock(impl_->index_mu, std::try_to_lock);
  if (!index_lock.owns_lock()) return false;
  std::shared_lock chunks_lock(impl_->chunks_mu, std::try_to_lock);
  if (!chunks_lock.owns_lock()) return false;
  out = impl_->missing(m, proven);
  return true;
}

std::vector<ChunkHash> Storage::announce(const Manifest& m, const ChunkSet& proven, std::span<const ChunkHash> pin) {
  std::shared_lock index_lock(impl_->index_mu);
  std::shared_lock chunks_lock(impl_->chunks_mu);
  std::lock_guard pins_lock(impl_->pins_mu);
  for (const ChunkHash& h : pin) ++impl_->pins[h];
  return impl_->missing(m, proven);
}

bool Storage::try_announce(const Manifest& m, const ChunkSet& proven, std::span<const ChunkHash> pin,
                           std::vector<ChunkHash>& out) {
  std::shared_lock index_lock(impl_->index_mu, std::try_to_lock);
  if (!index_lock.owns_lock()) return false;
  std::shared_lock chunks_lock(impl_->chunks_mu, std::try_to_lock);
  if (!chunks_lock.owns_lock()) return false;
  std::unique_lock pins_lock(impl_->pins_mu, std::try_to_lock);
  if (!pins_lock.owns_lock()) return false;
  for (const ChunkHash& h : pin) ++impl_->pins[h];
  out = impl_->missing(m, proven);
  return true;
}

void Storage::unpin(std::span<const ChunkHash> pinned) {
  if (pinned.empty()) return;
  std::lock_guard lock(impl_->pins_mu);
  for (const ChunkHash& h : pinned) {
    if (auto it = impl_->pins.find(h); it != impl_->pins.end() && --it->second == 0) impl_->pins.erase(it);
  }
}

Reclaimed Storage::reclaim() { return impl_->reclaim(); }

namespace {

std::optional<Refusal> check_chunk(const ChunkHash& hash, std::span<const uint8_t> data) {
  if (data.empty() || data.size() > zembo_core::CHUNK_SIZE) {
    return Refusal{400, "chunk length " + std::to_string(data.size()) + " out of range"};
  }
  if (!zembo_core::verify_chunk(hash, data)) return Refusal{400, "chunk digest does not match its data"};
  return std::nullopt;
}

}  // namespace

Result<void, Refusal> Storage::Impl::write_chunk(const ChunkHash& hash, std::span<const uint8_t> data) {
  fs::path final_path = chunk_path(hash);
  // Written beside the store and renamed in: a concurrent upload of the same chunk renames identical
  // bytes. The folder is this process's alone (the store's lock) and emptied on open, so a counter
  // names the files apart without a trip to the kernel's random source.
  fs::path tmp = dir / "chunks" / "tmp" / std::to_string(tmp_names.fetch_add(1, std::memory_order_relaxed));
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto r = write_new_file(tmp, bytes, options.sync); !r) return Err{disk_failure(r.error())};
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Err{disk_failure(std::strerror(errno))};
  }
  if (options.sync) {
    if (auto r = fsync_dir(final_path.parent_path()); !r) return Err{disk_failure(r.error())};
  }
  return {};
}

// A chunk is marked as being written from before its file is made until it is in the index, so that
// no reclamation removes the file of a chunk that is about to be reported stored.
void Storage::Impl::end_write(const ChunkHash& hash, std::optional<uint64_t> stored_len) {
  if (stored_len) chunks.emplace(hash, *stored_len);
  if (auto it = writing.find(hash); it != writing.end() && --it->second == 0) writing.erase(it);
}

Result<DurabilityClass, Refusal> Storage::put_chunk(const ChunkHash& hash, std::span<const uint8_t> data) {
  if (auto refused = check_chunk(hash, data)) return Err{std::move(*refused)};
  {
    std::unique_lock lock(impl_->chunks_mu);
    impl_->settle_writes();
    if (impl_->chunks.count(hash)) return impl_->durability();
    ++impl_->writing[hash];
  }
  auto written = impl_->write_chunk(hash, data);
  std::unique_lock lock(impl_->chunks_mu);
  impl_->end_write(hash, written ? std::optional<uint64_t>(data.size()) : std::nullopt);
  if (!written) return Err{std::move(written).error()};
  return impl_->durability();
}

std::optional<Result<DurabilityClass, Refusal>> Storage::try_put_chunk(const ChunkHash& hash,
                                                                       std::span<const uint8_t> data) {
  if (impl_->options.sync) return std::nullopt;
  if (auto refused = check_chunk(hash, data)) return Err{std::move(*refused)};
  {
    std::unique_lock lock(impl_->chunks_mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (impl_->chunks.count(hash)) return impl_->durability();
    ++impl_->writing[hash];
  }
  auto written = impl_->write_chunk(hash, data);
  const std::optional<uint64_t> stored = written ? std::optional<uint64_t>(data.size()) : std::nullopt;
  std::unique_lock lock(impl_->chunks_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Left to the next holder of the index (put_chunk, which follows, is one); marked until then.
    std::lock_guard later(impl_->ended_writes_mu);
    impl_->ended_writes.emplace_back(hash, stored);
    return std::nullopt;
  }
  impl_->end_write(hash, stored);
  if (!written) return Err{std::move(written).error()};
  return impl_->durability();
}

ChunkFile::~ChunkFile() {
  if (fd_ >= 0) ::close(fd_);
}

ChunkFile::ChunkFile(ChunkFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), hash_(o.hash_), len_(o.len_) {}

Result<std::vector<uint8_t>, Refusal> ChunkFile::read(uint64_t offset, uint64_t n, bool header) const {
  offset = std::min(offset, len_);
  n = std::min(n, len_ - offset);
  const size_t room = header ? kHeaderSize : 0;
  std::vector<uint8_t> out(room + n);
  if (header) {
    out[0] = 0;
    std::copy(hash_.bytes.begin(), hash_.bytes.end(), out.begin() + 1);
    for (int i = 0; i < 8; ++i) out[33 + i] = static_cast<uint8_t>(len_ >> (8 * i));
  }
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, out.data() + room + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err{disk_failure(std::strerror(errno))};
    if (got == 0) return Err{disk_failure("short chunk file")};
    done += static_cast<size_t>(got);
  }
  return out;
}

Result<ChunkFile, Refusal> Storage::open_chunk(const ChunkHash& hash) const {
  uint64_t len;
  {
    std::shared_lock lock(impl_->chunks_mu);
    auto it = impl_->chunks.find(hash);
    if (it == impl_->chunks.end()) return Err{Refusal{404, "no such chunk"}};
    len = it->second;
  }
  fs::path path = impl_->chunk_path(hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Reclaimed since the look-up: no object refers to it any more.
  if (fd < 0 && errno == ENOENT) return Err{Refusal{404, "no such chunk"}};
  if (fd < 0) return Err{disk_failure(std::strerror(errno))};
  return ChunkFile(fd, hash, len);
}

Result<std::vector<uint8_t>, Refusal> Storage::read_chunk(const ChunkHash& hash) const {
  auto file = open_chunk(hash);
  if (!file) return Err{std::move(file).error()};
  return file->read(0, file->size(), true);
}

bool Storage::chunk_in_home(const std::string& home, const ChunkHash& hash) const {
  std::shared_lock lock(impl_->index_mu);
  auto it = impl_->refs_by_home.find(home);
  return it != impl_->refs_by_home.end() && it->second.count(hash) > 0;
}

// Storage::commit with index_mu held exclusively and chunks_mu shared.
Result<DurabilityClass, Refusal> Storage::Impl::commit_locked(const Manifest& m, const ChunkSet& proven) {
  const auto* refs = home_refs(home_of(m.key));
  size_t absent = 0;
  for (const ChunkRef& c : m.chunks) {
    auto it = chunks.find(c.hash);
    if (it == chunks.end() || !((refs && refs->count(c.hash)) || proven.count(c.hash))) {
      ++absent;
    } else if (it->second != c.len) {
      return Err{Refusal{409, "chunk " + c.hash.to_hex() + " is " + std::to_string(it->second) +
                                  " bytes long, not " + std::to_string(c.len)}};
    }
  }
  if (absent > 0) return Err{Refusal{409, "commit refused: " + std::to_string(absent) + " chunks missing"}};
  DurabilityClass d = durability();
  json record;
  try {
    record = json{{"op", "put"}, {"manifest", manifest_to_json(m)}, {"class", static_cast<int>(d)}};
    if (auto r = append(record); !r) return Err{r.error()};
  } catch (const json::exception&) {
    return Err{Refusal{400, "text is not valid UTF-8"}};
  }
  apply_put(m, d);
  return d;
}

Result<DurabilityClass, Refusal> Storage::commit(const Manifest& m, const ChunkSet& proven) {
  std::unique_lock lock(impl_->index_mu);
  Result<DurabilityClass, Refusal> done = [&] {
    std::shared_lock chunks_lock(impl_->chunks_mu);
    return impl_->commit_locked(m, proven);
  }();
  if (done) impl_->maybe_compact();
  return done;
}

std::optional<Result<DurabilityClass, Refusal>> Storage::try_commit(const Manifest& m, const ChunkSet& proven) {
  if (impl_->options.sync) return std::nullopt;
  std::unique_lock lock(impl_->index_mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // A commit that would set off a compaction (a rewrite of the whole journal) waits for a disk thread.
  if (impl_->journal_records + 1 > impl_->compaction_threshold()) return std::nullopt;
  std::shared_lock chunks_lock(impl_->chunks_mu, std::try_to_lock);
  if (!chunks_lock.owns_lock()) return std::nullopt;
  return impl_->commit_locked(m, proven);
}

std::optional<Manifest> Storage::get(const std::string& key) const {
  std::shared_lock lock(impl_->index_mu);
  auto it = impl_->objects.find(key);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second.manifest;
}

std::optional<ObjectStat> Storage::stat(const std::string& key) const {
  std::shared_lock lock(impl_->index_mu);
  auto it = impl_->objects.find(key);
  if (it == impl_->objects.end()) return std::nullopt;
  return ObjectStat{it->second.manifest.size, it->second.manifest.mtime, it->second.durability};
}

bool Storage::try_get(const std::string& key, std::optional<Manifest>& out) const {
  std::shared_lock lock(impl_->index_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto it = impl_->objects.find(key);
  out = it == impl_->objects.end() ? std::nullopt : std::optional<Manifest>(it->second.manifest);
  return true;
}

bool Storage::try_stat(const std::string& key, std::optional<ObjectStat>& out) const {
  std::shared_lock lock(impl_->index_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto it = impl_->objects.find(key);
  out = it == impl_->objects.end()
            ? std::nullopt
            : std::optional<ObjectStat>(
                  ObjectStat{it->second.manifest.size, it->second.manifest.mtime, it->second.durability});
  return true;
}

Result<DurabilityClass, Refusal> Storage::remove(const std::string& key) {
  // Held throughout, so that no link to the key is made between its deletion and its links'.
  std::lock_guard meta_lock(impl_->meta_mu);
  {
    std::unique_lock lock(impl_->index_mu);
    if (!impl_->objects.count(key)) return Err{Refusal{404, "no such key"}};
    if (auto r = impl_->append(json{{"op", "delete"}, {"key", key}}); !r) return Err{r.error()};
    impl_->apply_delete(key);
    impl_->maybe_compact();
  }
  auto linked = [&](const auto& kv) { return kv.second.key == key; };
  if (std::any_of(impl_->links.begin(), impl_->links.end(), linked)) {
    // The object is gone for good already; a link that could not be dropped now is dropped on the next open.
    auto dropped = impl_->mutate_meta([&]() -> Result<void, Refusal> {
      std::erase_if(impl_->links, linked);
      return {};
    });
    if (!dropped) std::fprintf(stderr, "zembo-devserver: dropping the links of a deleted key failed\n");
  }
  return impl_->durability();
}

ListPage Storage::list(const std::string& prefix, const std::optional<std::string>& cursor) const {
  std::shared_lock lock(impl_->index_mu);
  auto it = cursor && *cursor >= prefix ? impl_->objects.upper_bound(*cursor) : impl_->objects.lower_bound(prefix);
  ListPage page;
  for (; it != impl_->objects.end() && it->first.starts_with(prefix); ++it) {
    if (page.keys.size() == impl_->options.list_page_size) {
      page.cursor = page.keys.back();
      break;
    }
    page.keys.push_back(it->first);
  }
  return page;
}

Result<void, Refusal> Storage::drop_home(const std::string& home) {
  std::lock_guard meta_lock(impl_->meta_mu);
  {
    std::unique_lock lock(impl_->index_mu);
    std::string prefix = home + "/";
    std::vector<std::string> keys;
    for (auto it = impl_->objects.lower_bound(prefix); it != impl_->objects.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
    for (const std::string& key : keys) {
      if (auto r = impl_->append(json{{"op", "delete"}, {"key", key}}); !r) return r;
      impl_->apply_delete(key);
    }
    impl_->maybe_compact();
  }
  return impl_->mutate_meta([&]() -> Result<void, Refusal> {
    std::erase_if(impl_->buckets, [&](const auto& kv) { return kv.second.home == home; });
    impl_->pages.erase(home);
    std::erase_if(impl_->links, [&](const auto& kv) { return home_of(kv.second.key) == home; });
    return {};
  });
}

void Storage::set_link_base(std::string base) {
  std::lock_guard lock(impl_->meta_mu);
  impl_->options.link_base = std::move(base);
}

Result<ShareLink, Refusal> Storage::make_link(const std::string& key, uint64_t ttl_secs) {
  if (ttl_secs == 0 || ttl_secs > kMaxTtl) return Err{Refusal{400, "link lifetime out of range"}};
  std::lock_guard lock(impl_->meta_mu);
  // Looked at under meta_mu: a deletion of the key, which drops its links under it too, comes wholly
  // before or wholly after.
  if (!stat(key)) return Err{Refusal{404, "no such key"}};
  return impl_->mutate_meta([&]() -> Result<ShareLink, Refusal> {
    std::string id = random_hex(16);
    int64_t expires = now_secs() + static_cast<int64_t>(ttl_secs);
    impl_->links[id] = Impl::LinkEntry{key, expires};
    return ShareLink{impl_->options.link_base + id, expires};
  });
}

std::vector<Binding> Storage::bindings(const std::string& home) const {
  std::lock_guard lock(impl_->meta_mu);
  std::vector<Binding> out;
  for (const auto& [bucket, b] : impl_->buckets) {
    if (b.home == home) out.push_back(Binding{b.folder, bucket});
  }
  std::sort(out.begin(), out.end(), [](const Binding& a, const Binding& b) { return a.folder < b.folder; });
  return out;
}

Result<Binding, Refusal> Storage::bind(const std::string& home, const std::string& folder, const std::string& name) {
  if (!valid_folder(folder)) return Err{Refusal{400, "invalid folder"}};
  if (!name.empty() && !valid_bucket(name)) return Err{Refusal{400, "invalid bucket name"}};
  std::lock_guard lock(impl_->meta_mu);
  return impl_->mutate_meta([&]() -> Result<Binding, Refusal> {
    std::string bucket = name;
    if (bucket.empty()) {
      do {
        bucket = bucket_from_folder(folder);
      } while (impl_->buckets.count(bucket));
    } else if (auto it = impl_->buckets.find(bucket); it != impl_->buckets.end()) {
      if (it->second.home != home || it->second.folder != folder) return Err{Refusal{409, "bucket name already taken"}};
      return Binding{folder, bucket};
    }
    std::erase_if(impl_->buckets, [&](const auto& kv) { return kv.second.home == home && kv.second.folder == folder; });
    impl_->buckets[bucket] = Impl::BindingEntry{home, folder};
    return Binding{folder, bucket};
  });
}

Result<void, Refusal> Storage::unbind(const std::string& home, const std::string& bucket) {
  std::lock_guard lock(impl_->meta_mu);
  return impl_->mutate_meta([&]() -> Result<void, Refusal> {
    auto it = impl_->buckets.find(bucket);
    if (it == impl_->buckets.end() || it->second.home != home) return Err{Refusal{404, "no such bucket"}};
    impl_->buckets.erase(it);
    return {};
  });
}

PageSettings Storage::page(const std::string& home) const {
  std::lock_guard lock(impl_->meta_mu);
  auto it = impl_->pages.find(home);
  return it == impl_->pages.end() ? PageSettings{} : it->second;
}

Result<void, Refusal> Storage::set_page(const std::string& home, const PageSettings& settings) {
  if (!valid_handle(settings.handle)) return Err{Refusal{400, "invalid handle"}};
  if (settings.title.size() > 1000) return Err{Refusal{400, "title too long"}};
  std::lock_guard lock(impl_->meta_mu);
  return impl_->mutate_meta([&]() -> Result<void, Refusal> {
    if (!settings.handle.empty()) {
      for (const auto& [other, p] : impl_->pages) {
        if (other != home && p.handle == settings.handle) return Err{Refusal{409, "handle already taken"}};
      }
    }
    impl_->pages[home] = settings;
    return {};
  });
}

}  // namespace zembo_devserver
