// Test support: a replicated extension that keeps its items in memory, for driving the host without a
// server. Items keep their identifiers across renames and moves, every change bumps a change counter
// that serves as the sync anchor, and the "remote" side can be changed behind the host's back with
// the remote*() calls. Completion handlers are called before the request returns (the contract
// allows it), but for a fetch a test holds halfway (holdNextFetch). Names are taken as given, so a
// test can hand the host names it must not expose.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fileprovider/file_provider.h"

namespace zembo_fp::testing {

class MemoryExtension final : public ReplicatedExtension,
                              public IncrementalFetching,
                              public UploadingAhead,
                              public BatchingWrites,
                              public std::enable_shared_from_this<MemoryExtension> {
 public:
  // An offer of contents written so far (contentsGrew): what it named, and the first `length` bytes
  // of the contents when it came.
  struct Offer {
    ItemIdentifier id;
    ItemIdentifier parent;
    std::string name;
    std::filesystem::path contents;
    std::uint64_t length = 0;
    std::string prefix;
  };
  // The end of an offered file's contents (contentsEnded), with the hand-overs counted by then.
  struct Ended {
    std::filesystem::path contents;
    int handOvers = 0;
  };
  struct Entry {
    ItemIdentifier id;
    ItemIdentifier parent;
    std::string name;
    bool folder = false;
    std::string bytes;
    std::int64_t mtime = 1700000000;
    std::uint64_t revision = 0;  // bumped on every change of the entry
    std::uint64_t changedAt = 0;  // the change counter when it last changed
  };

  explicit MemoryExtension(std::filesystem::path tmpDir) : tmp_(std::move(tmpDir)) {}
  ~MemoryExtension() override { finishHeldFetches(); }

  // --- the remote side, for tests ---
  ItemIdentifier remoteAdd(const ItemIdentifier& parent, const std::string& name, bool folder,
                           const std::string& bytes = {}) {
    std::lock_guard<std::mutex> l(mu_);
    return addLocked(parent, name, folder, bytes);
  }
  void remoteWrite(const ItemIdentifier& id, const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = entries_.at(id);
    e.bytes = bytes;
    touchLocked(e);
  }
  void remoteRename(const ItemIdentifier& id, const ItemIdentifier& parent, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = entries_.at(id);
    e.parent = parent;
    e.name = name;
    touchLocked(e);
  }
  void remoteRemove(const ItemIdentifier& id) {
    std::lock_guard<std::mutex> l(mu_);
    removeLocked(id);
  }
  std::optional<Entry> find(const ItemIdentifier& parent, const std::string& name) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, e] : entries_)
      if (e.parent == parent && e.name == name && id != ItemIdentifier::rootContainer()) return e;
    return std::nullopt;
  }
  std::optional<Entry> entry(const ItemIdentifier& id) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_.size() - 1;
  }
  void expireAnchors() {  // every anchor handed out so far stops working
    std::lock_guard<std::mutex> l(mu_);
    expiredBelow_ = counter_ + 1;
  }
  void failNext(const std::string& op, Error e) {  // op: item, enumerate, fetch, create, modify, delete
    std::lock_guard<std::mutex> l(mu_);
    failures_.emplace(op, std::move(e));
  }
  // The next fetch into a file, on a thread of its own, writes and announces its first `first`
  // bytes, then waits for releaseFetch(); then it ends with `failure`, or writes the rest and succeeds.
  void holdNextFetch(std::size_t first, std::optional<Error> failure = std::nullopt) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = Hold{first, std::move(failure)};
    released_ = false;
  }
  void releaseFetch() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    gate_.notify_all();
  }
  void finishHeldFetches() {  // releases them and returns once their completion handlers returned
    releaseFetch();
    std::vector<std::thread> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      held.swap(held_);
    }
    for (auto& t : held) t.join();
  }
  std::atomic<int> fetches{0}, creates{0}, modifies{0}, deletes{0}, enumerations{0}, changeEnumerations{0};
  // Nothing is kept back here; what the host tells of the points where it would be written is counted:
  // the requests made before it asked to batch, and its calls of writeBatched().
  std::atomic<int> requestsBeforeBatching{-1}, writesBatched{0};
  std::atomic<int> enumerationDelayMs{0};  // how long each enumeration of items takes before it answers

  // The next createItem or modifyItem (op "create" or "modify") waits, once it has read the
  // contents it was given, until releaseChange(), as an upload under way would.
  void holdNextChange(const std::string& op) {
    std::lock_guard<std::mutex> l(mu_);
    holdChange_ = op;
    changeHeld_ = changeReleased_ = false;
  }
  bool waitForHeldChange() {  // whether the held change came within 10 s
    std::unique_lock<std::mutex> l(mu_);
    return gate_.wait_for(l, std::chrono::seconds(10), [&] { return changeHeld_; });
  }
  void releaseChange() {
    std::lock_guard<std::mutex> l(mu_);
    changeReleased_ = true;
    gate_.notify_all();
  }

  // Offers answer at once, or (holdOffers(true)) only at releaseOffers(); failNext("ahead") fails one.
  void holdOffers(bool hold) {
    std::lock_guard<std::mutex> l(mu_);
    holdOffers_ = hold;
  }
  void releaseOffers() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard<std::mutex> l(mu_);
      answers.swap(heldOffers_);
    }
    for (auto& a : answers) a();
  }
  std::vector<Offer> offers() const {
    std::lock_guard<std::mutex> l(mu_);
    return offers_;
  }
  std::size_t offerCount() const {
    std::lock_guard<std::mutex> l(mu_);
    return offers_.size();
  }
  std::vector<Ended> ended() const {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }

  // --- the extension ---
  void invalidate() override {}

  std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request&, ItemHandler done) override {
    auto p = std::make_shared<Progress>(1);
    std::unique_lock<std::mutex> l(mu_);
    if (auto e = takeFailure("item")) {
      l.unlock();
      done(nullptr, e);
      return p;
    }
    auto it = entries_.find(identifier);
    if (it == entries_.end()) {
      l.unlock();
      done(nullptr, fileProviderError(NSFileProviderErrorNoSuchItem));
      return p;
    }
    auto item = makeItem(it->second);
    l.unlock();
    done(item, std::nullopt);
    return p;
  }

  std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request&) override {
    return std::make_shared<MemoryEnumerator>(shared_from_this(), container);
  }

  // Counts a fetch and finds the file it asks for; else (done told why, l unlocked) entries_.end().
  std::map<ItemIdentifier, Entry>::iterator fetchableLocked(const ItemIdentifier& identifier,
                                                            std::unique_lock<std::mutex>& l, const FetchHandler& done) {
    ++fetches;
    std::optional<Error> e = takeFailure("fetch");
    auto it = entries_.find(identifier);
    if (!e && (it == entries_.end() || it->second.folder)) e = fileProviderError(NSFileProviderErrorNoSuchItem);
    if (!e) return it;
    l.unlock();
    done(std::nullopt, nullptr, e);
    return entries_.end();
  }

  std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier, const std::optional<ItemVersion>&,
                                          const Request&, FetchHandler done) override {
    auto p = std::make_shared<Progress>(100);
    std::unique_lock<std::mutex> l(mu_);
    auto it = fetchableLocked(identifier, l, done);
    if (it == entries_.end()) return p;
    auto path = tmp_ / ("fetch-" + std::to_string(++fileCounter_));
    std::string bytes = it->second.bytes;
    auto item = makeItem(it->second);
    l.unlock();
    writeFile(path, bytes);
    done(path, item, std::nullopt);
    return p;
  }

  std::shared_ptr<Progress> fetchContentsInto(const ItemIdentifier& identifier, const std::optional<ItemVersion>&,
                                              const std::filesystem::path& destination, const Request&,
                                              ArrivalHandler arrived, FetchHandler done) override {
    auto p = std::make_shared<Progress>(100);
    std::unique_lock<std::mutex> l(mu_);
    auto it = fetchableLocked(identifier, l, done);
    if (it == entries_.end()) return p;
    std::string bytes = it->second.bytes;
    std::shared_ptr<const Item> item = makeItem(it->second);
    std::optional<Hold> hold = std::exchange(hold_, std::nullopt);
    if (!hold) {
      l.unlock();
      if (auto e = writeAt(destination, bytes, 0, bytes.size())) {
        done(std::nullopt, nullptr, e);
        return p;
      }
      arrived(bytes.size());
      done(destination, item, std::nullopt);
      return p;
    }
    held_.emplace_back([this, destination, bytes, item, h = *hold, arrived, done] {
      const std::size_t first = std::min(h.first, bytes.size());
      if (auto e = writeAt(destination, bytes, 0, first)) return done(std::nullopt, nullptr, e);
      arrived(first);
      {
        std::unique_lock<std::mutex> g(mu_);
        gate_.wait(g, [&] { return released_; });
      }
      if (h.failure) return done(std::nullopt, nullptr, h.failure);
      if (auto e = writeAt(destination, bytes, first, bytes.size() - first)) return done(std::nullopt, nullptr, e);
      arrived(bytes.size());
      done(destination, item, std::nullopt);
    });
    return p;
  }

  void contentsGrew(std::shared_ptr<const Item> item, const std::filesystem::path& contents, std::uint64_t length,
                    AheadHandler done) override {
    Offer o{item->itemIdentifier(), item->parentItemIdentifier(), item->filename(), contents, length,
            readPrefix(contents, length)};
    std::unique_lock<std::mutex> l(mu_);
    std::optional<Error> e = takeFailure("ahead");
    if (holdOffers_) {
      offers_.push_back(std::move(o));
      heldOffers_.push_back([done, e] { done(e); });
      return;
    }
    l.unlock();
    done(e);
    // Listed once answered, so that a test that sees it knows the host has the answer.
    l.lock();
    offers_.push_back(std::move(o));
  }
  void contentsEnded(const std::filesystem::path& contents) override {
    std::lock_guard<std::mutex> l(mu_);
    ended_.push_back({contents, creates + modifies});
  }

  void batchWrites() override {
    requestsBeforeBatching = fetches + creates + modifies + deletes + enumerations + changeEnumerations;
  }
  void writeBatched() override { ++writesBatched; }

  std::shared_ptr<Progress> createItem(std::shared_ptr<const Item> t, ItemFields, std::optional<std::filesystem::path> contents,
                                       RequestOptions, const Request&, ChangeHandler done) override {
    auto p = std::make_shared<Progress>(100);
    ++creates;
    bool folder = t->contentType() && *t->contentType() == ContentType::folder();
    std::string bytes;
    if (!folder) {
      if (!contents) {
        done(nullptr, 0, false, fileProviderError(NSFileProviderErrorNoSuchItem));
        return p;
      }
      bytes = readFile(*contents);
    }
    std::unique_lock<std::mutex> l(mu_);
    waitIfHeldLocked("create", l);
    if (auto e = takeFailure("create")) {
      l.unlock();
      done(nullptr, 0, false, e);
      return p;
    }
    // Like a key store: creating a name that exists replaces it.
    for (auto& [id, e] : entries_) {
      if (e.parent == t->parentItemIdentifier() && e.name == t->filename() && e.folder == folder &&
          id != ItemIdentifier::rootContainer()) {
        e.bytes = bytes;
        touchLocked(e);
        auto item = makeItem(e);
        l.unlock();
        done(item, 0, false, std::nullopt);
        return p;
      }
    }
    auto id = addLocked(t->parentItemIdentifier(), t->filename(), folder, bytes);
    auto item = makeItem(entries_.at(id));
    l.unlock();
    done(item, 0, false, std::nullopt);
    return p;
  }

  std::shared_ptr<Progress> modifyItem(std::shared_ptr<const Item> item, const ItemVersion&, ItemFields fields,
                                       std::optional<std::filesystem::path> contents, RequestOptions,
                                       const Request&, ChangeHandler done) override {
    auto p = std::make_shared<Progress>(100);
    ++modifies;
    std::string bytes;
    if ((fields & ItemField::contents) && contents) bytes = readFile(*contents);
    std::unique_lock<std::mutex> l(mu_);
    waitIfHeldLocked("modify", l);
    if (auto e = takeFailure("modify")) {
      l.unlock();
      done(nullptr, 0, false, e);
      return p;
    }
    auto it = entries_.find(item->itemIdentifier());
    if (it == entries_.end()) {
      l.unlock();
      done(nullptr, 0, false, fileProviderError(NSFileProviderErrorNoSuchItem));
      return p;
    }
    auto& e = it->second;
    if (fields & (ItemField::filename | ItemField::parentItemIdentifier)) {
      ItemIdentifier newParent = (fields & ItemField::parentItemIdentifier) ? item->parentItemIdentifier() : e.parent;
      std::string newName = (fields & ItemField::filename) ? item->filename() : e.name;
      // A key store's rename replaces what held the new name.
      for (auto o = entries_.begin(); o != entries_.end(); ++o) {
        if (o->first != e.id && o->second.parent == newParent && o->second.name == newName &&
            o->second.folder == e.folder) {
          removeLocked(o->first);
          break;
        }
      }
      e.parent = newParent;
      e.name = newName;
    }
    if ((fields & ItemField::contents) && contents) e.bytes = bytes;
    touchLocked(e);
    auto out = makeItem(e);
    l.unlock();
    done(out, 0, false, std::nullopt);
    return p;
  }

  std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion&, RequestOptions,
                                       const Request&, DeleteHandler done) override {
    auto p = std::make_shared<Progress>(1);
    ++deletes;
    std::unique_lock<std::mutex> l(mu_);
    if (auto e = takeFailure("delete")) {
      l.unlock();
      done(e);
      return p;
    }
    if (entries_.count(identifier)) removeLocked(identifier);
    l.unlock();
    done(std::nullopt);
    return p;
  }

 private:
  class MemoryEnumerator final : public Enumerator {
   public:
    MemoryEnumerator(std::shared_ptr<MemoryExtension> ext, ItemIdentifier c) : ext_(std::move(ext)), c_(std::move(c)) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<EnumerationObserver> o, Page) override {
      ++ext_->enumerations;
      std::this_thread::sleep_for(std::chrono::milliseconds(ext_->enumerationDelayMs.load()));
      std::unique_lock<std::mutex> l(ext_->mu_);
      if (auto e = ext_->takeFailure("enumerate")) {
        l.unlock();
        o->finishEnumeratingWithError(*e);
        return;
      }
      ItemList items;
      bool all = c_ == ItemIdentifier::workingSetContainer();
      if (all) ext_->storedAnchor_ = ext_->counter_;  // like a snapshot stored with the listing
      for (const auto& [id, e] : ext_->entries_) {
        if (id == ItemIdentifier::rootContainer()) continue;
        if (all || e.parent == c_) items.push_back(makeItem(e));
      }
      l.unlock();
      // Two pages, so that the host must follow pages.
      std::size_t half = items.size() / 2;
      o->didEnumerateItems(ItemList(items.begin(), items.begin() + half));
      o->didEnumerateItems(ItemList(items.begin() + half, items.end()));
      o->finishEnumeratingUpToPage(std::nullopt);
    }
    void enumerateChanges(std::shared_ptr<ChangeObserver> o, SyncAnchor from) override {
      ++ext_->changeEnumerations;
      std::unique_lock<std::mutex> l(ext_->mu_);
      std::uint64_t since = std::stoull(textFromData(from.rawValue));
      if (since < ext_->expiredBelow_) {
        l.unlock();
        o->finishEnumeratingWithError(fileProviderError(NSFileProviderErrorSyncAnchorExpired));
        return;
      }
      ItemList updated;
      std::vector<ItemIdentifier> deleted;
      for (const auto& [id, e] : ext_->entries_)
        if (e.changedAt > since && id != ItemIdentifier::rootContainer()) updated.push_back(makeItem(e));
      for (const auto& [id, at] : ext_->tombstones_)
        if (at > since) deleted.push_back(id);
      SyncAnchor now{dataFromText(std::to_string(ext_->counter_))};
      ext_->storedAnchor_ = ext_->counter_;
      l.unlock();
      if (!updated.empty()) o->didUpdateItems(updated);
      if (!deleted.empty()) o->didDeleteItemsWithIdentifiers(deleted);
      o->finishEnumeratingChangesUpToSyncAnchor(now, false);
    }
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> done) override {
      std::unique_lock<std::mutex> l(ext_->mu_);
      std::optional<SyncAnchor> stored;
      if (ext_->storedAnchor_) stored = SyncAnchor{dataFromText(std::to_string(*ext_->storedAnchor_))};
      l.unlock();
      done(stored);
    }

   private:
    std::shared_ptr<MemoryExtension> ext_;
    ItemIdentifier c_;
  };

  static std::shared_ptr<const Item> makeItem(const Entry& e) {
    auto t = std::make_shared<ItemTemplate>();
    t->identifier = e.id;
    t->parent = e.parent;
    t->name = e.name;
    t->type = e.folder ? ContentType::folder() : ContentType::data();
    if (!e.folder) t->size = e.bytes.size();
    t->modified = Date(std::chrono::seconds(e.mtime));
    std::string v = std::to_string(e.revision);
    t->version = ItemVersion{dataFromText(v), dataFromText(v)};
    t->caps = 47;
    return t;
  }
  ItemIdentifier addLocked(const ItemIdentifier& parent, const std::string& name, bool folder, const std::string& bytes) {
    ItemIdentifier id{(folder ? "D" : "F") + std::to_string(++idCounter_)};
    Entry e;
    e.id = id;
    e.parent = parent;
    e.name = name;
    e.folder = folder;
    e.bytes = bytes;
    entries_[id] = e;
    touchLocked(entries_[id]);
    return id;
  }
  void touchLocked(Entry& e) {
    e.revision++;
    e.mtime++;
    e.changedAt = ++counter_;
  }
  void removeLocked(ItemIdentifier id) {  // by value: callers pass keys of the map it erases from
    std::vector<ItemIdentifier> below;
    for (const auto& [cid, e] : entries_)
      if (e.parent == id && cid != id) below.push_back(cid);
    for (const auto& c : below) removeLocked(c);
    entries_.erase(id);
    tombstones_[id] = ++counter_;
  }
  void waitIfHeldLocked(const std::string& op, std::unique_lock<std::mutex>& l) {
    if (holdChange_ != op) return;
    holdChange_.clear();
    changeHeld_ = true;
    gate_.notify_all();
    gate_.wait(l, [&] { return changeReleased_; });
  }
  std::optional<Error> takeFailure(const std::string& op) {
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    Error e = it->second;
    failures_.erase(it);
    return e;
  }
  // Writes bytes[from, from + n) at their place; the error a download reports when that fails (a full
  // disk, say), in the words of the kit's local errors.
  static std::optional<Error> writeAt(const std::filesystem::path& p, const std::string& bytes, std::size_t from,
                                      std::size_t n) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    int e = fd < 0 ? errno : 0;
    for (std::size_t done = 0; !e && done < n;) {
      ssize_t w = ::pwrite(fd, bytes.data() + from + done, n - done, static_cast<off_t>(from + done));
      if (w < 0) e = errno;
      else done += static_cast<std::size_t>(w);
    }
    if (fd >= 0) ::close(fd);
    if (!e) return std::nullopt;
    return Error("ZemboKit.ZemboError", 3,
                 "ZemboKit.ZemboError.Other(message: \"i/o: write " + p.string() + ": " + std::strerror(e) + "\")");
  }
  static void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // The first n bytes of the file (fewer when it is shorter), whatever is written after them meanwhile.
  static std::string readPrefix(const std::filesystem::path& p, std::uint64_t n) {
    std::string out(n, '\0');
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::uint64_t got = 0;
    ssize_t r;
    while (got < n && (r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got))) > 0) got += r;
    ::close(fd);
    out.resize(got);
    return out;
  }
  static std::string readFile(const std::filesystem::path& p) {
    std::string out;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  mutable std::mutex mu_;
  std::filesystem::path tmp_;
  std::map<ItemIdentifier, Entry> entries_{{ItemIdentifier::rootContainer(),
                                            Entry{ItemIdentifier::rootContainer(), ItemIdentifier::rootContainer(),
                                                  "Zembo Drive", true, {}, 0, 0, 0}}};
  std::map<ItemIdentifier, std::uint64_t> tombstones_;
  std::multimap<std::string, Error> failures_;
  std::optional<std::uint64_t> storedAnchor_;  // the anchor of the last listing or change batch
  std::uint64_t counter_ = 0, idCounter_ = 0, fileCounter_ = 0, expiredBelow_ = 0;
  struct Hold {
    std::size_t first;
    std::optional<Error> failure;
  };
  std::optional<Hold> hold_;
  bool released_ = false;
  std::condition_variable gate_;
  std::vector<std::thread> held_;  // fetches held halfway; joined when the extension goes
  std::vector<Offer> offers_;
  std::vector<Ended> ended_;
  bool holdOffers_ = false;
  std::vector<std::function<void()>> heldOffers_;  // answers of held offers
  std::string holdChange_;  // the kind of change to hold next, if any
  bool changeHeld_ = false, changeReleased_ = false;
};

}  // namespace zembo_fp::testing
