// Enumeration: the system asks an extension's enumerator for the items of a container, page by page,
// and for the changes of the working set since a sync anchor. Each call hands over an observer that
// the enumerator answers later, from any thread: exactly one finishing call per enumeration.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fileprovider/error.h"
#include "platform/fileprovider/item.h"

namespace zembo_fp {

// An opaque position in a change history; the extension alone gives it meaning.
struct SyncAnchor {
  Data rawValue;
  bool operator==(const SyncAnchor&) const = default;
};

// An opaque position in a listing; the first page is empty.
struct Page {
  Data rawValue;
  bool operator==(const Page&) const = default;
};

using ItemList = std::vector<std::shared_ptr<const Item>>;

class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(ItemList items) = 0;  // zero or more times, before the finish
  virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
  // Ends the page; nullopt when the listing is complete.
  virtual void finishEnumeratingWithError(Error error) = 0;  // ends the enumeration with an error
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(ItemList items) = 0;  // items added or changed since the anchor
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  // Ends the batch; `anchor` is where the next change enumeration starts.
  virtual void finishEnumeratingWithError(Error error) = 0;
  // Ends it with an error; NSFileProviderErrorSyncAnchorExpired asks the system to enumerate the
  // working set anew.
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;  // the system is done with this enumerator
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page startingAt) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completionHandler) = 0;
  // nullopt when the extension has no anchor yet (enumerate the working set first).
};

}  // namespace zembo_fp
