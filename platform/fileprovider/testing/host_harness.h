// Plays the system for one domain, in process: owns the domain's extension and calls it as the system
// would (lookups, enumerations, the anchor cycle, fetches, creations, modifications and deletions),
// waits for each answer, and checks the extension's side of the contract on every call:
//   - exactly one completion per request, and nothing more on an observer after it finished;
//   - every item handed over has an identifier and a parent identifier that the extension's own
//     identifier check accepts (for the Zembo extension: they are already in the identifier file);
//   - fetched contents are files the host then owns: they are moved into the harness's own
//     temporary directory and removed with it.
// Breaches are collected in violations() rather than thrown, so a test can report them all at once.
//
// Each call blocks its caller until the answer arrives (or the time limit passes, which is a breach);
// never call it on a thread that the extension needs to answer. Safe to use from several threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/file_provider.h"

namespace zembo_fp::testing {

struct ItemAnswer {
  std::shared_ptr<const Item> item;
  std::optional<Error> error;
  std::shared_ptr<Progress> progress;
};

struct EnumerationAnswer {
  ItemList items;
  std::optional<Page> nextPage;  // when finished without error
  std::optional<Error> error;
};

struct ChangesAnswer {
  ItemList updated;
  std::vector<ItemIdentifier> deleted;
  std::optional<SyncAnchor> anchor;  // when finished without error
  bool moreComing = false;
  std::optional<Error> error;
};

struct FetchAnswer {
  std::optional<std::filesystem::path> contents;  // inside the harness's temporary directory
  std::shared_ptr<const Item> item;
  std::optional<Error> error;
  std::shared_ptr<Progress> progress;
};

struct ChangeAnswer {
  std::shared_ptr<const Item> item;
  ItemFields remainingFields = 0;
  bool shouldFetchContent = false;
  std::optional<Error> error;
  std::shared_ptr<Progress> progress;
};

struct DeleteAnswer {
  std::optional<Error> error;
  std::shared_ptr<Progress> progress;
};

class HostHarness {
 public:
  using IdentifierCheck = std::function<std::optional<std::string>(const ItemIdentifier& identifier)>;
  // nullopt when the identifier may be handed to the system, else why not.

  HostHarness(Domain domain, ExtensionFactory factory, IdentifierCheck check = {},
              std::chrono::milliseconds timeLimit = std::chrono::seconds(60));
  // Makes the extension with the factory at once.
  ~HostHarness();  // removes the temporary directory and every fetched file in it
  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  std::shared_ptr<ReplicatedExtension> extension() const;
  void restartExtension();
  // Drops the extension (as the system does when the extension process ends) and makes a new one with
  // the factory. Requests still running keep what they hold.
  void dropExtension();  // drops it without a new one: what enumerators made earlier then meet

  ItemAnswer item(const ItemIdentifier& identifier);
  EnumerationAnswer enumerateItems(const ItemIdentifier& container);
  EnumerationAnswer enumerateItems(const std::shared_ptr<Enumerator>& enumerator);
  std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container);
  std::optional<SyncAnchor> currentSyncAnchor(const ItemIdentifier& container = ItemIdentifier::workingSetContainer());
  ChangesAnswer enumerateChanges(const ItemIdentifier& container, const SyncAnchor& from);
  ChangesAnswer enumerateChanges(const std::shared_ptr<Enumerator>& enumerator, const SyncAnchor& from);
  FetchAnswer fetchContents(const ItemIdentifier& identifier);
  ChangeAnswer createItem(const ItemTemplate& itemTemplate, std::optional<std::filesystem::path> contents);
  ChangeAnswer modifyItem(const ItemTemplate& item, ItemFields changedFields,
                          std::optional<std::filesystem::path> contents = std::nullopt);
  DeleteAnswer deleteItem(const ItemIdentifier& identifier);

  bool waitForCompleted(const std::shared_ptr<Progress>& progress, std::int64_t count);
  // Waits (up to the time limit) until the progress's completed count reaches `count`; extensions may
  // set it just after they answer.

  std::vector<std::string> violations() const;
  // Every breach of the contract seen so far, one sentence each; empty when all went well. Also
  // counts completions that arrive late, after their request's answer was taken.

  const std::filesystem::path& temporaryDirectory() const { return tmp_; }

  struct Sink;  // where breaches are collected; shared with handlers that may outlive their call

 private:
  void checkItem(const std::string& what, const std::shared_ptr<const Item>& item);
  std::shared_ptr<ReplicatedExtension> current() const;

  const Domain domain_;
  const ExtensionFactory factory_;
  const IdentifierCheck check_;
  const std::chrono::milliseconds limit_;
  std::filesystem::path tmp_;
  mutable std::mutex lock_;
  std::shared_ptr<ReplicatedExtension> extension_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zembo_fp::testing
