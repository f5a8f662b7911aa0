/*
 * Turns the extension's callback-driven calls into blocking ones: each function makes a
 * Completion, hands the extension a callback that sets it, then waits on it before returning.
 * Listing pages through an enumeration with an observer that requests each next page from inside
 * its own callback. Change enumeration collects a single batch of updates and deletions up to an
 * anchor. The item calls turn a missing item that comes with no error into a no-such-item error.
 */
#include "platform/fileprovider/host/extension_calls.h"

namespace zembo_fp::host {

using zembo_core::Err;
using zembo_core::Result;

namespace {

// Collects every page of one enumeration.
class ListObserver final : public EnumerationObserver {
 public:
  explicit ListObserver(std::shared_ptr<Enumerator> e) : enumerator_(std::move(e)) {}
  void didEnumerateItems(ItemList items) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& i : items) items_.push_back(std::move(i));
  }
  // The next page is asked for from within this callback, and done_ is set only after the last
  // page, so run returns every page at once. The lock succeeds because run's argument keeps the
  // observer alive while it waits.
  void finishEnumeratingUpToPage(std::optional<Page> next) override {
    if (next) {
      enumerator_->enumerateItems(self_.lock(), *next);
      return;
    }
    done_.set(std::nullopt);
  }
  void finishEnumeratingWithError(Error e) override { done_.set(std::move(e)); }

  // The observer takes its own owning pointer so that the weak self_ can pass it on for later
  // pages. The caller must pass the pointer that owns this object, as listAll does. The enumerator
  // is invalidated whether the listing ends in success or in an error; on error, items already
  // gathered are dropped.
  Result<ItemList, Error> run(std::shared_ptr<ListObserver> self) {
    self_ = self;
    enumerator_->enumerateItems(self, Page{});
    auto err = done_.wait();
    enumerator_->invalidate();
    if (err) return Err{*err};
    std::lock_guard<std::mutex> l(mu_);
    return std::move(items_);
  }

 private:
  std::shared_ptr<Enumerator> enumerator_;
  std::weak_ptr<ListObserver> self_;
  std::mutex mu_;
  ItemList items_;
  Completion<std::optional<Error>> done_;
};

class ChangesObserver final : public ChangeObserver {
 public:
  void didUpdateItems(ItemList items) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& i : items) batch_.updated.push_back(std::move(i));
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& i : ids) batch_.deleted.push_back(std::move(i));
  }
  // Anchor and moreComing are stored under the lock before done_ is set, so wait never reads a
  // half-filled batch.
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool more) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      batch_.anchor = std::move(anchor);
      batch_.moreComing = more;
    }
    done_.set(std::nullopt);
  }
  void finishEnumeratingWithError(Error e) override { done_.set(std::move(e)); }
  Result<ChangeBatch, Error> wait() {
    auto err = done_.wait();
    if (err) return Err{*err};
    std::lock_guard<std::mutex> l(mu_);
    return std::move(batch_);
  }

 private:
  std::mutex mu_;
  ChangeBatch batch_;
  Completion<std::optional<Error>> done_;
};

struct ItemOutcome {
  std::shared_ptr<const Item> item;
  std::optional<Error> error;
};

// An error takes precedence over an item. A result with neither item nor error becomes NoSuchItem
// rather than an empty success.
Result<std::shared_ptr<const Item>, Error> outcome(ItemOutcome r) {
  if (r.error) return Err{*r.error};
  if (!r.item) return Err{fileProviderError(NSFileProviderErrorNoSuchItem)};
  return r.item;
}

// The handler captures c by reference, so c must outlive the call; every caller here waits on c
// before returning. The fields and flag the extension reports are dropped.
ChangeHandler into(Completion<ItemOutcome>& c) {
  return [&c](std::shared_ptr<const Item> i, ItemFields, bool, std::optional<Error> e) {
    c.set({std::move(i), std::move(e)});
  };
}

}  // namespace

Result<ItemList, Error> listAll(ReplicatedExtension& ext, const ItemIdentifier& container) {
  auto obs = std::make_shared<ListObserver>(ext.enumerator(container, Request{}));
  return obs->run(obs);
}

// Fetches one batch only. The caller reads moreComing and calls again from the new anchor if more
// remains.
Result<ChangeBatch, Error> changesSince(Enumerator& enumerator, const SyncAnchor& anchor) {
  auto obs = std::make_shared<ChangesObserver>();
  enumerator.enumerateChanges(obs, anchor);
  return obs->wait();
}

std::optional<SyncAnchor> currentAnchor(Enumerator& enumerator) {
  Completion<std::optional<SyncAnchor>> a;
  enumerator.currentSyncAnchor([&a](std::optional<SyncAnchor> v) { a.set(std::move(v)); });
  return a.wait();
}

Result<std::shared_ptr<const Item>, Error> createItem(ReplicatedExtension& ext, std::shared_ptr<const Item> t,
                                                      ItemFields fields, std::optional<std::filesystem::path> contents) {
  Completion<ItemOutcome> c;
  ext.createItem(std::move(t), fields, std::move(contents), 0, Request{}, into(c));
  return outcome(c.wait());
}

Result<std::shared_ptr<const Item>, Error> modifyItem(ReplicatedExtension& ext, std::shared_ptr<const Item> item,
                                                      ItemFields fields, std::optional<std::filesystem::path> contents) {
  Completion<ItemOutcome> c;
  // The version is read before item is moved into the call, since the move leaves the pointer
  // empty.
  const ItemVersion version = item->itemVersion();
  ext.modifyItem(std::move(item), version, fields, std::move(contents), 0, Request{}, into(c));
  return outcome(c.wait());
}

std::optional<Error> deleteItem(ReplicatedExtension& ext, const ItemIdentifier& identifier, const ItemVersion& version) {
  Completion<std::optional<Error>> c;
  ext.deleteItem(identifier, version, 0, Request{}, [&c](std::optional<Error> e) { c.set(std::move(e)); });
  return c.wait();
}

// Path, item and error are returned exactly as reported, with no mapping of a missing path to an
// error.
FetchOutcome fetchContents(ReplicatedExtension& ext, const ItemIdentifier& identifier, const ItemVersion& version) {
  Completion<FetchOutcome> c;
  ext.fetchContents(identifier, version, Request{},
                    [&c](std::optional<std::filesystem::path> p, std::shared_ptr<const Item> i, std::optional<Error> e) {
                      c.set({std::move(p), std::move(i), std::move(e)});
                    });
  return c.wait();
}

}  // namespace zembo_fp::host
