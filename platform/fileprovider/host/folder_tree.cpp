// The namespace of a served folder: nodes, names, parents and identifiers, and how listings, change
// batches and signals keep it true to the server (see fuse_host_impl.h for the rules).
#include <cerrno>

#include "platform/fileprovider/host/fuse_host_impl.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_trace.h"
#include "platform/fileprovider/host/local_names.h"

namespace zembo_fp::host {

namespace {

bool isContainer(const ItemIdentifier& id) {
  return id == ItemIdentifier::rootContainer() || id == ItemIdentifier::workingSetContainer();
}

}  // namespace

std::shared_ptr<const Item> FuseHost::Impl::pin(const std::shared_ptr<const Item>& item) {
  if (!item || dynamic_cast<const ItemTemplate*>(item.get())) return item;  // a plain value already
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = item->itemIdentifier();
  t->parent = item->parentItemIdentifier();
  t->name = item->filename();
  t->type = item->contentType();
  t->size = item->documentSize();
  t->modified = item->contentModificationDate();
  t->version = item->itemVersion();
  t->caps = item->capabilities();
  return t;
}

std::shared_ptr<Node> FuseHost::Impl::get(fuse_ino_t ino) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> FuseHost::Impl::childLocked(const Node& dir, const std::string& name) {
  auto it = dir.children.find(name);
  if (it == dir.children.end()) return nullptr;
  auto n = nodes_.find(it->second);
  return n == nodes_.end() ? nullptr : n->second;
}

std::shared_ptr<Node> FuseHost::Impl::newNodeLocked(fuse_ino_t parent, const std::string& name, bool dir) {
  auto n = std::make_shared<Node>();
  n->ino = nextIno_++;
  n->parent = parent;
  n->name = name;
  n->dir = dir;
  n->cachePath = cache_.fileOf(n->ino);
  nodes_[n->ino] = n;
  return n;
}

bool FuseHost::Impl::inTreeLocked(const Node& n) {
  const Node* at = &n;
  for (std::size_t depth = 0; at->ino != FUSE_ROOT_ID; ++depth) {
    if (at->parent == 0 || depth > nodes_.size()) return false;
    auto p = nodes_.find(at->parent);
    if (p == nodes_.end()) return false;
    at = p->second.get();
  }
  return true;
}

void FuseHost::Impl::leaveNameLocked(const Node& n, Invalidations* inv) {
  if (n.parent == 0) return;
  auto p = nodes_.find(n.parent);
  if (p == nodes_.end()) return;
  auto c = p->second->children.find(n.name);
  if (c != p->second->children.end() && c->second == n.ino) p->second->children.erase(c);
  if (inv) inv->entries.emplace_back(n.parent, n.name);
}

void FuseHost::Impl::detachLocked(const std::shared_ptr<Node>& n, Invalidations* inv) {
  leaveNameLocked(*n, inv);
  n->parent = 0;
  if (!n->pending()) {
    auto b = byId_.find(n->id);
    if (b != byId_.end() && b->second == n->ino) byId_.erase(b);
  }
  if (n->users == 0) dropCacheLocked(*n);
}

bool FuseHost::Impl::keepsWritingLocked(const Node& n) {
  return !n.dir && n.cacheValid && (n.dirty || n.writers > 0);
}

void FuseHost::Impl::becomePendingLocked(Node& n) {
  trace("item " + n.id.rawValue + " is gone from the server while written here: the writing keeps its name");
  auto b = byId_.find(n.id);
  if (b != byId_.end() && b->second == n.ino) byId_.erase(b);
  n.id = {};
  n.item = nullptr;
  n.fetch = nullptr;
}

void FuseHost::Impl::goneLocked(const std::shared_ptr<Node>& n, Invalidations* inv) {
  if (n->parent != 0 && keepsWritingLocked(*n)) {
    becomePendingLocked(*n);
    if (inv) inv->inodes.push_back(n->ino);
    return;
  }
  detachLocked(n, inv);
}

void FuseHost::Impl::traceRejected(const Item& item) {
  std::string key = item.itemIdentifier().rawValue;
  if (!tracedNames_.insert(key).second) return;
  std::string shown;
  for (char c : item.filename().substr(0, 80)) shown += (c == '\0' || c == '\n') ? '?' : c;
  trace("name not shown locally (item " + key + "): \"" + shown + "\"");
}

void FuseHost::Impl::applyListingLocked(const std::shared_ptr<Node>& dir, ItemList items, Invalidations* inv,
                                        std::vector<std::pair<fuse_ino_t, std::shared_ptr<Node>>>* leaving) {
  std::erase_if(items, [](const auto& i) { return isContainer(i->itemIdentifier()); });
  std::set<ItemIdentifier> incoming;
  for (const auto& i : items) incoming.insert(i->itemIdentifier());
  // Names that stay whatever the listing says: files not created yet, and files written here that
  // the listing lacks, which keep their names until it is settled whether they left for good.
  std::vector<std::string> taken;
  for (const auto& [name, ino] : dir->children) {
    auto n = nodes_.find(ino);
    if (n == nodes_.end()) continue;
    const Node& c = *n->second;
    if (c.pending() || (!incoming.count(c.id) && keepsWritingLocked(c))) taken.push_back(name);
  }
  FolderNames names = assignLocalNames(std::move(items), taken);
  for (const auto& r : names.rejected) traceRejected(*r);
  dir->hidden = names.rejected.size();

  std::map<std::string, fuse_ino_t> next;
  for (const auto& name : taken) next[name] = dir->children[name];
  std::set<fuse_ino_t> kept;
  for (auto& [name, item] : names.shown) {
    std::shared_ptr<Node> n;
    auto b = byId_.find(item->itemIdentifier());
    if (b != byId_.end()) n = nodes_.at(b->second);
    bool isDir = isFolderItem(*item);
    if (n && n->dir != isDir) {  // the identifier now names another kind of item
      detachLocked(n, inv);
      n = nullptr;
    }
    if (n) {
      if (n->parent != dir->ino || n->name != name) {
        leaveNameLocked(*n, inv);
        n->parent = dir->ino;
        n->name = name;
        if (inv) inv->entries.emplace_back(dir->ino, name);
      }
      if (n->item && !(n->item->itemVersion() == item->itemVersion())) {
        if (n->users == 0 && !n->dirty) dropCacheLocked(*n);
        if (inv) inv->inodes.push_back(n->ino);
      }
      n->item = item;
    } else {
      n = newNodeLocked(dir->ino, name, isDir);
      n->id = item->itemIdentifier();
      n->item = item;
      byId_[n->id] = n->ino;
      if (inv) inv->entries.emplace_back(dir->ino, name);
    }
    next[name] = n->ino;
    kept.insert(n->ino);
  }
  std::vector<std::shared_ptr<Node>> left;
  for (const auto& [name, ino] : dir->children) {
    auto n = nodes_.find(ino);
    if (n == nodes_.end() || kept.count(ino) || n->second->pending()) continue;
    if (n->second->parent != dir->ino) continue;  // moved to a folder applied earlier
    left.push_back(n->second);
  }
  dir->children = std::move(next);
  dir->listed = true;
  for (auto& n : left) {
    if (leaving) leaving->emplace_back(dir->ino, std::move(n));
    else goneLocked(n, inv);
  }
}

void FuseHost::Impl::settleLeavingLocked(const std::vector<std::pair<fuse_ino_t, std::shared_ptr<Node>>>& leaving,
                                         Invalidations* inv) {
  for (const auto& [dirIno, n] : leaving) {
    if (n->parent != dirIno || n->pending()) continue;  // turned up in another folder of the batch
    goneLocked(n, inv);
  }
}

// Called from the file system's own requests, so it tells the kernel nothing (that would wait for
// the request itself); the kernel holds no names below a folder that was never listed, and a
// re-import made it forget those of a stale one. Requests that come while the folder is being
// listed wait for that listing (the first accesses to a folder come in bursts: a file manager asks
// for the folder and each of its entries at once).
int FuseHost::Impl::ensureListed(const std::shared_ptr<Node>& dir) {
  std::shared_ptr<Completion<int>> flight;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dir->listed && !dir->stale) return 0;
    if (dir->listing) {
      flight = dir->listing;
    } else {
      dir->listing = std::make_shared<Completion<int>>();
    }
  }
  if (flight) return flight->wait();
  auto items = listAll(*ext_, dir->id);
  int e = 0;
  if (!items) {
    trace("listing " + dir->id.rawValue + " failed: " + items.error().printedDescription());
    e = errnoForError(items.error());
  } else {
    for (auto& i : *items) i = pin(i);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (items && (!dir->listed || dir->stale)) {
      applyListingLocked(dir, std::move(*items), nullptr);
      dir->stale = false;
    }
    flight = std::exchange(dir->listing, nullptr);
  }
  flight->set(e);
  return e;
}

// What the host last listed can be older than the folder on the server: it is listed afresh before
// the extension is asked to delete everything under it.
int FuseHost::Impl::holdsNothing(const std::shared_ptr<Node>& dir) {
  if (int e = ensureListed(dir)) return e;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!dir->children.empty() || dir->hidden) return ENOTEMPTY;
  }
  auto items = listAll(*ext_, dir->id);
  if (!items) {
    trace("listing " + dir->id.rawValue + " failed: " + items.error().printedDescription());
    return errnoForError(items.error());
  }
  for (auto& i : *items) i = pin(i);
  Invalidations inv;
  bool empty;
  {
    std::lock_guard<std::mutex> l(mu_);
    applyListingLocked(dir, std::move(*items), &inv);
    empty = dir->children.empty() && !dir->hidden;
  }
  emitLater(std::move(inv));
  return empty ? 0 : ENOTEMPTY;
}

std::shared_ptr<ItemTemplate> FuseHost::Impl::handOverItemLocked(const Node& n) {
  auto t = std::make_shared<ItemTemplate>();
  auto p = nodes_.find(n.parent);
  if (p != nodes_.end()) t->parent = p->second->id;
  if (n.pending()) {
    t->name = n.name;
    t->type = ContentType::data();
    return t;
  }
  const Item& item = *n.item;
  t->identifier = n.id;
  t->name = item.filename();
  t->type = item.contentType();
  t->size = item.documentSize();
  t->modified = item.contentModificationDate();
  t->version = item.itemVersion();
  t->caps = item.capabilities();
  return t;
}

void FuseHost::Impl::changedHereLocked(const Node& n) {
  if (n.parent != 0) changedHere_.insert(n.parent);
}

void FuseHost::Impl::emit(const Invalidations& inv) {
  if (inv.empty()) return;
  std::lock_guard<std::mutex> u(unmountMu_);  // the session lives while we notify it
  if (!mounted_ || !se_) return;
  for (const auto& [parent, name] : inv.entries)
    fuse_lowlevel_notify_inval_entry(se_, parent, name.c_str(), name.size());
  for (fuse_ino_t ino : inv.inodes) fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
}

void FuseHost::Impl::emitLater(Invalidations inv) {
  if (inv.empty()) return;
  later([this, inv = std::move(inv)] { emit(inv); });
}

// ---- sync ----

Result<void, Error> FuseHost::Impl::fullWorkingSet() {
  auto items = listAll(*ext_, ItemIdentifier::workingSetContainer());
  if (!items) return Err{items.error()};
  std::unordered_map<ItemIdentifier, ItemList> byParent;
  for (auto& i : *items) {
    i = pin(i);
    byParent[i->parentItemIdentifier()].push_back(i);
  }
  Invalidations inv;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::shared_ptr<Node>> dirs;
    for (const auto& [ino, n] : nodes_)
      if (n->dir && n->listed && (n->parent != 0 || ino == FUSE_ROOT_ID)) dirs.push_back(n);
    std::vector<std::pair<fuse_ino_t, std::shared_ptr<Node>>> leaving;
    for (const auto& d : dirs) {
      auto it = byParent.find(d->id);
      applyListingLocked(d, it == byParent.end() ? ItemList{} : it->second, &inv, &leaving);
      d->stale = false;
    }
    settleLeavingLocked(leaving, &inv);
  }
  emit(inv);
  return {};
}

void FuseHost::Impl::applyChanges(const ChangeBatch& batch) {
  ItemList updated;
  for (const auto& item : batch.updated) updated.push_back(pin(item));
  Invalidations inv;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The current items of every listed folder the batch touches, changed as the batch says,
    // then applied folder by folder.
    std::map<fuse_ino_t, std::map<ItemIdentifier, std::shared_ptr<const Item>>> folders;
    auto touch = [&](fuse_ino_t dirIno) -> std::map<ItemIdentifier, std::shared_ptr<const Item>>* {
      auto d = nodes_.find(dirIno);
      if (d == nodes_.end() || !d->second->dir || !d->second->listed) return nullptr;
      if (d->second->parent == 0 && dirIno != FUSE_ROOT_ID) return nullptr;
      auto [it, fresh] = folders.try_emplace(dirIno);
      if (fresh) {
        for (const auto& [name, ino] : d->second->children) {
          auto& c = nodes_.at(ino);
          if (!c->pending()) it->second[c->id] = c->item;
        }
      }
      return &it->second;
    };
    auto forget = [&](const ItemIdentifier& id) {
      auto b = byId_.find(id);
      if (b == byId_.end()) return;
      auto n = nodes_.at(b->second);
      if (n->parent != 0)
        if (auto m = touch(n->parent)) m->erase(id);
    };
    for (const auto& item : updated) {
      if (item->itemIdentifier() == ItemIdentifier::rootContainer()) continue;
      forget(item->itemIdentifier());
      auto p = byId_.find(item->parentItemIdentifier());
      if (p != byId_.end())
        if (auto m = touch(p->second)) (*m)[item->itemIdentifier()] = item;
    }
    for (const auto& id : batch.deleted) forget(id);
    std::vector<std::pair<fuse_ino_t, std::shared_ptr<Node>>> leaving;
    for (auto& [dirIno, items] : folders) {
      ItemList list;
      for (auto& [id, item] : items) list.push_back(item);
      applyListingLocked(nodes_.at(dirIno), std::move(list), &inv, &leaving);
    }
    // Items whose new parent is not listed (or unknown) left their old folder above; deleted
    // folders take their subtree with them.
    settleLeavingLocked(leaving, &inv);
  }
  emit(inv);
}

// A file made here and deleted elsewhere before any change enumeration saw it is in no snapshot, so
// no change batch tells of its end: every folder something was made or moved into here since the last
// signal began is listed afresh.
void FuseHost::Impl::verifyChangedHere(const std::set<fuse_ino_t>& folders) {
  for (fuse_ino_t ino : folders) {
    std::shared_ptr<Node> d;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = nodes_.find(ino);
      if (it == nodes_.end() || !it->second->dir || !it->second->listed || !inTreeLocked(*it->second)) continue;
      d = it->second;
    }
    auto items = listAll(*ext_, d->id);
    if (!items) {
      trace("listing " + d->id.rawValue + " failed: " + items.error().printedDescription());
      std::lock_guard<std::mutex> l(mu_);
      changedHere_.insert(ino);  // the next signal tries again
      continue;
    }
    for (auto& i : *items) i = pin(i);
    Invalidations inv;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!inTreeLocked(*d)) continue;
      applyListingLocked(d, std::move(*items), &inv);
      d->stale = false;
    }
    emit(inv);
  }
}

Result<void, Error> FuseHost::Impl::signal() {
  std::lock_guard<std::mutex> s(syncMu_);
  std::set<fuse_ino_t> verify;
  {
    std::lock_guard<std::mutex> l(mu_);
    verify.swap(changedHere_);
  }
  auto putBack = [&] {
    std::lock_guard<std::mutex> l(mu_);
    changedHere_.insert(verify.begin(), verify.end());
  };
  auto en = ext_->enumerator(ItemIdentifier::workingSetContainer(), Request{});
  for (int rounds = 0; rounds < 1000; ++rounds) {
    auto anchor = currentAnchor(*en);
    if (!anchor) {
      en->invalidate();
      auto r = fullWorkingSet();
      if (!r) putBack();
      return r;
    }
    auto batch = changesSince(*en, *anchor);
    if (!batch) {
      en->invalidate();
      if (isFileProviderError(batch.error(), NSFileProviderErrorSyncAnchorExpired)) {
        auto r = fullWorkingSet();
        if (!r) putBack();
        return r;
      }
      trace("change enumeration for the folder failed: " + batch.error().printedDescription());
      putBack();
      return Err{batch.error()};
    }
    applyChanges(*batch);
    if (!batch->moreComing) break;
  }
  en->invalidate();
  verifyChangedHere(verify);
  return {};
}

// Drops what is known below the root: every listed folder but the root becomes stale and the kernel
// forgets the names it holds in them, so each is listed again when it is next visited; the root is
// listed again now. One enumeration however many folders were visited, where listing them all again
// at every sign-in would keep the manager waiting past its limit on a large tree.
Result<void, Error> FuseHost::Impl::reimportAll() {
  std::lock_guard<std::mutex> s(syncMu_);
  Invalidations forgotten;
  std::shared_ptr<Node> root;
  {
    std::lock_guard<std::mutex> l(mu_);
    root = nodes_.at(FUSE_ROOT_ID);
    for (const auto& [ino, n] : nodes_) {
      if (ino == FUSE_ROOT_ID || !n->dir || !n->listed || n->parent == 0) continue;
      n->stale = true;
      for (const auto& [name, child] : n->children) forgotten.entries.emplace_back(ino, name);
    }
  }
  emit(forgotten);
  auto items = listAll(*ext_, root->id);
  if (!items) {
    trace("re-import of " + root->id.rawValue + " failed: " + items.error().printedDescription());
    return Err{items.error()};
  }
  for (auto& i : *items) i = pin(i);
  Invalidations inv;
  {
    std::lock_guard<std::mutex> l(mu_);
    applyListingLocked(root, std::move(*items), &inv);
    root->stale = false;
  }
  emit(inv);
  return {};
}

}  // namespace zembo_fp::host
