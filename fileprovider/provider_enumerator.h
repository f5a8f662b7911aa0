// Enumeration of the domain: one level of a folder or of the root, a single file, and the working set
// (every folder and file of the account). The working set's listing is kept as a snapshot in
// fp-state.json under a content anchor; change enumeration lists the account again, compares it with
// the snapshot and reports what was updated and deleted.
//
// Every enumeration asks the server afresh: one listing plus one stat per key, one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fileprovider/provider_item.h"
#include "kit/zembo_kit.h"
#include "platform/fileprovider/enumerator.h"

namespace zembo_fileprovider {

using Connection = std::shared_ptr<zembo_kit::ZemboConnectionProtocol>;
using ConnectFunction = std::function<zembo_kit::Task<Connection>()>;

struct SyncSnapshot {
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const Entry&) const = default;
  };
  using Listing = std::map<std::string, Entry>;  // remote key -> size and time; keys ending in "/" are markers

  std::string anchor;  // contentAnchor(entries)
  Listing entries;
  bool operator==(const SyncSnapshot&) const = default;
};

std::string encodeSnapshot(const SyncSnapshot& snapshot);
// {"anchor":"…","entries":{"<key>":{"size":N,"mtime":N},…}}: compact, "/" written as "\/".
std::optional<SyncSnapshot> decodeSnapshot(std::string_view bytes);
// nullopt unless every key is there with the right type (integers that fit).
std::optional<SyncSnapshot> readSnapshot(const std::filesystem::path& file);
bool writeSnapshot(const std::filesystem::path& file, const SyncSnapshot& snapshot);
// Replaces the file atomically (0600; the directory made 0700 when missing); false on failure.

std::string contentAnchor(const SyncSnapshot::Listing& listing);
// Lower-case hex SHA-256 of the lines "<key>|<size>|<mtime>" in text order, joined by "\n".

std::set<std::string> impliedFolders(const std::vector<std::string>& keys);
// Every folder path the keys imply: the joined prefixes of their non-empty "/"-separated pieces, a
// file's own name left out.

zembo_kit::Task<SyncSnapshot::Listing> fetchFullListing(Connection connection);
// Every key of the account with its size and time; a key whose stat says "no such key" (it vanished
// after the listing) is left out, any other failure is thrown.

zembo_kit::Task<zembo_fp::ItemList> children(std::shared_ptr<const ProviderContext> ctx, ItemID container,
                                             Connection connection);
// One level of a folder or the root: subfolders (with their marker's time) in text order, then files.
// A file's failed stat fails the whole; a marker's only loses its time.

zembo_fp::ItemList allItems(const std::shared_ptr<const ProviderContext>& ctx, const SyncSnapshot::Listing& listing);
// The working set: every implied folder but the home folder, then every file (markers skipped).

class ProviderEnumerator final : public zembo_fp::Enumerator,
                                 public std::enable_shared_from_this<ProviderEnumerator> {
 public:
  ProviderEnumerator(std::shared_ptr<const ProviderContext> ctx, ItemID container, ConnectFunction connect);

  const ItemID& container() const { return container_; }

  void invalidate() override;  // nothing to release
  void enumerateItems(std::shared_ptr<zembo_fp::EnumerationObserver> observer, zembo_fp::Page startingAt) override;
  // One page, always: the page asked for is ignored.
  void enumerateChanges(std::shared_ptr<zembo_fp::ChangeObserver> observer, zembo_fp::SyncAnchor from) override;
  void currentSyncAnchor(std::function<void(std::optional<zembo_fp::SyncAnchor>)> completionHandler) override;
  // Answers on the calling thread.

 private:
  static zembo_kit::Task<void> runItems(std::shared_ptr<ProviderEnumerator> self,
                                        std::shared_ptr<zembo_fp::EnumerationObserver> observer);
  static zembo_kit::Task<void> runChanges(std::shared_ptr<ProviderEnumerator> self,
                                          std::shared_ptr<zembo_fp::ChangeObserver> observer,
                                          zembo_fp::SyncAnchor from);

  std::shared_ptr<const ProviderContext> ctx_;
  ItemID container_;
  ConnectFunction connect_;
};

}  // namespace zembo_fileprovider
