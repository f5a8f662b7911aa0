// The host's calls into an extension, made blocking: each waits on its caller's thread for the
// extension's completion handler. Never call them on a thread the extension needs to answer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/fileprovider/extension.h"

namespace zembo_fp::host {

// Waits for one completion handler of the extension.
template <class T>
class Completion {
 public:
  void set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

zembo_core::Result<ItemList, Error> listAll(ReplicatedExtension& ext, const ItemIdentifier& container);
// Every page of one enumeration of the container.

struct ChangeBatch {
  ItemList updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool moreComing = false;
};

zembo_core::Result<ChangeBatch, Error> changesSince(Enumerator& enumerator, const SyncAnchor& anchor);
// One change enumeration.

std::optional<SyncAnchor> currentAnchor(Enumerator& enumerator);

zembo_core::Result<std::shared_ptr<const Item>, Error> createItem(
    ReplicatedExtension& ext, std::shared_ptr<const Item> itemTemplate, ItemFields fields,
    std::optional<std::filesystem::path> contents = std::nullopt);
zembo_core::Result<std::shared_ptr<const Item>, Error> modifyItem(
    ReplicatedExtension& ext, std::shared_ptr<const Item> item, ItemFields fields,
    std::optional<std::filesystem::path> contents = std::nullopt);
// The item the extension answered with; an answer without an item is NSFileProviderErrorNoSuchItem.
// modifyItem passes the item's own version as the base version.

std::optional<Error> deleteItem(ReplicatedExtension& ext, const ItemIdentifier& identifier, const ItemVersion& version);

struct FetchOutcome {
  std::optional<std::filesystem::path> contents;
  std::shared_ptr<const Item> item;
  std::optional<Error> error;
};

FetchOutcome fetchContents(ReplicatedExtension& ext, const ItemIdentifier& identifier, const ItemVersion& version);

}  // namespace zembo_fp::host
