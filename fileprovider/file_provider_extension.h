// ZemboFileProvider's principal object: answers the system's requests for one domain against the
// server, through one cached connection that every request shares.
//
// Every request returns at once and runs in a task of its own on the kit's task pool; inside a task
// the server calls follow one another. The cached connection is read and written under a lock held
// only around that access, never across a connect. Requests that find no usable connection while a
// connect is under way wait for that connect and share its outcome instead of making one each.
//
// Every identifier that a request or an enumeration makes is in fp-ids.json before the item carrying
// it reaches a completion handler or an observer; once a host batches writes (batchWrites()), before
// the host lets it reach another process (writeBatched()), and within batchWindow in any case.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/drive_config.h"
#include "fileprovider/provider_enumerator.h"
#include "platform/fileprovider/extension.h"

namespace zembo_fileprovider {

// Opens a connection with the published settings; ZemboConnection::connect by default.
using Connector = std::function<zembo_kit::Task<Connection>(std::string server, std::string token)>;

struct ExtensionOptions {
  std::shared_ptr<const ProviderContext> context;  // ProviderContext::shared() when null
  Connector connector;                             // ZemboConnection::connect when empty
  std::uint64_t ownConnectionBytes = 64ull << 20;  // uploads of this size or more get a connection of their own
  std::chrono::milliseconds connectFailureMemory = std::chrono::seconds(5);  // see connection()
  std::chrono::milliseconds batchWindow = std::chrono::milliseconds(500);     // see batchWrites()
};

class FileProviderExtension final : public zembo_fp::ReplicatedExtension,
                                    public zembo_fp::IncrementalFetching,
                                    public zembo_fp::Preparing,
                                    public zembo_fp::UploadingAhead,
                                    public zembo_fp::BatchingWrites,
                                    public std::enable_shared_from_this<FileProviderExtension> {
 public:
  static std::shared_ptr<FileProviderExtension> create(const zembo_fp::Domain& domain, ExtensionOptions options = {});
  // Traces "extension init for domain <identifier>". No connection is made yet.

  const zembo_fp::Domain& domain() const { return domain_; }

  void invalidate() override;  // does nothing; the cached connection stays
  void prepare(PrepareHandler completionHandler) override;
  // Makes the cached connection (connection()) in a task of its own; its error, if any, as the
  // requests would get it.
  std::shared_ptr<zembo_fp::Progress> item(const zembo_fp::ItemIdentifier& identifier, const zembo_fp::Request& request,
                                           zembo_fp::ItemHandler completionHandler) override;
  // Folders and containers answer without the server; a file is looked up with a stat, and any
  // failure answers NSFileProviderErrorNoSuchItem. Progress 1 of 1 after the answer.
  std::shared_ptr<zembo_fp::Enumerator> enumerator(const zembo_fp::ItemIdentifier& container,
                                                    const zembo_fp::Request& request) override;
  // The enumerator refers to this extension without keeping it alive; once the extension is gone it
  // fails with NSFileProviderErrorProviderNotFound.
  std::shared_ptr<zembo_fp::Progress> fetchContents(const zembo_fp::ItemIdentifier& identifier,
                                                    const std::optional<zembo_fp::ItemVersion>& version,
                                                    const zembo_fp::Request& request,
                                                    zembo_fp::FetchHandler completionHandler) override;
  // Downloads into a new file named by a fresh UUID in the temporary directory and hands it over
  // (also a partial file after a failed download stays there). Progress in hundredths of the bytes.
  std::shared_ptr<zembo_fp::Progress> fetchContentsInto(const zembo_fp::ItemIdentifier& identifier,
                                                        const std::optional<zembo_fp::ItemVersion>& version,
                                                        const std::filesystem::path& destination,
                                                        const zembo_fp::Request& request, ArrivalHandler arrived,
                                                        zembo_fp::FetchHandler completionHandler) override;
  // The same download, in place into destination; each verified part that reaches the file is
  // announced to arrived. The item handed over comes from a stat before the download. Over a
  // connection without the kit's additions the whole file arrives at once, at the download's end.
  std::shared_ptr<zembo_fp::Progress> createItem(std::shared_ptr<const zembo_fp::Item> itemTemplate,
                                                 zembo_fp::ItemFields fields,
                                                 std::optional<std::filesystem::path> contents,
                                                 zembo_fp::RequestOptions options, const zembo_fp::Request& request,
                                                 zembo_fp::ChangeHandler completionHandler) override;
  // A template of the folder type creates a folder; anything else uploads a file, which needs
  // contents (else NSFileProviderErrorNoSuchItem). An existing key is not checked for. A parent
  // identifier that names nothing (see ItemID::find) is answered NSFileProviderErrorNoSuchItem.
  // An upload is answered with the size and time it stored (the file's, whole seconds); the server
  // is asked with a stat only when the file changed while it was uploaded. So does modifyItem.
  std::shared_ptr<zembo_fp::Progress> modifyItem(std::shared_ptr<const zembo_fp::Item> item,
                                                 const zembo_fp::ItemVersion& baseVersion,
                                                 zembo_fp::ItemFields changedFields,
                                                 std::optional<std::filesystem::path> contents,
                                                 zembo_fp::RequestOptions options, const zembo_fp::Request& request,
                                                 zembo_fp::ChangeHandler completionHandler) override;
  // Renames or moves (a folder key by key: a failure half-way leaves the moved keys moved and the map
  // unchanged) and uploads new contents of a file. An item identifier, or for a move a parent
  // identifier, that names nothing (see ItemID::find) is answered NSFileProviderErrorNoSuchItem.
  std::shared_ptr<zembo_fp::Progress> deleteItem(const zembo_fp::ItemIdentifier& identifier,
                                                 const zembo_fp::ItemVersion& baseVersion,
                                                 zembo_fp::RequestOptions options, const zembo_fp::Request& request,
                                                 zembo_fp::DeleteHandler completionHandler) override;
  // A file the server no longer holds counts as deleted; a folder is deleted key by key.

  void batchWrites() override;
  // The identifier map writes behind (ItemMap::writeBehind with batchWindow): a burst of creates or
  // deletions rewrites fp-ids.json once, not once each.
  void writeBatched() override;  // ItemMap::sync()

  zembo_kit::Task<Connection> connection();
  // The cached connection while it is open; else connects with the published settings (trace
  // "connecting to <server>"), learns the home folder and caches the connection. Throws
  // NSFileProviderErrorNotAuthenticated (trace "NO shared config") when there are no settings, and a
  // failed connect's error as it stands. Callers that come while a connect is under way wait for it
  // and get its connection or its error; the first call after a failure connects again, except
  // after a connect that could not reach the server (a ZemboError of the Connect case): for
  // connectFailureMemory after it ended, calls with the same settings get its error at once, without
  // connecting (and without a trace).

  void contentsGrew(std::shared_ptr<const zembo_fp::Item> item, const std::filesystem::path& contents,
                    std::uint64_t length, AheadHandler completionHandler) override;
  // Sends ahead the whole 4 MiB chunks of the first length bytes (uploadAhead) once they come to
  // ownConnectionBytes or more (less answers at once, with nothing done), under the key the item
  // names, over a connection made for this file alone at its first step (see uploadConnection), which
  // every later step of the same contents and their upload use. A failure is traced ("sending ahead
  // <key> failed: <error>") and handed to completionHandler; the upload then sends what is missing.
  // A connection without the kit's additions sends nothing ahead, and the upload sends everything.
  void contentsEnded(const std::filesystem::path& contents) override;
  // Lets go of the connection kept for contents (it closes unless an upload holds it).

  zembo_kit::Task<Connection> uploadConnection(const std::filesystem::path& contents);
  // The connection to upload the file at contents over: the one that sent its start ahead while it
  // is open (handed over: the next upload of contents makes or finds another); connection() for a
  // file shorter than
  // ownConnectionBytes (or one that cannot be examined); for a larger one, after connection(), a new
  // connection made for this upload alone with the settings the cached connection was made with
  // (trace "connecting to <server> for an upload of <n> bytes"), which closes once the caller lets go
  // of it. When that connect fails the cached connection is used (trace "upload connection failed,
  // using the cached one: <error>").

 private:
  FileProviderExtension(zembo_fp::Domain domain, ExtensionOptions options);

  static zembo_kit::Task<void> runItem(std::shared_ptr<FileProviderExtension> self, ItemID id,
                                       std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::ItemHandler done);
  // The key of the file that identifier names; for anything else, nullopt after completionHandler
  // was told that there is no such item.
  std::optional<std::string> fileKey(const zembo_fp::ItemIdentifier& identifier,
                                     const zembo_fp::FetchHandler& completionHandler) const;
  static zembo_kit::Task<void> runFetch(std::shared_ptr<FileProviderExtension> self, std::string key,
                                        std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::FetchHandler done);
  static zembo_kit::Task<void> runFetchInto(std::shared_ptr<FileProviderExtension> self, std::string key,
                                            std::filesystem::path dest, ArrivalHandler arrived,
                                            std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::FetchHandler done);
  static zembo_kit::Task<void> runCreateFolder(std::shared_ptr<FileProviderExtension> self, ItemID parent,
                                               std::string name, std::shared_ptr<zembo_fp::Progress> progress,
                                               zembo_fp::ChangeHandler done);
  static zembo_kit::Task<void> runCreateFile(std::shared_ptr<FileProviderExtension> self, ItemID parent,
                                             std::string name, std::filesystem::path contents,
                                             std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::ChangeHandler done);
  static zembo_kit::Task<void> runModify(std::shared_ptr<FileProviderExtension> self,
                                         std::shared_ptr<const zembo_fp::Item> item, ItemID id, ItemID parent,
                                         zembo_fp::ItemFields changedFields,
                                         std::optional<std::filesystem::path> contents,
                                         std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::ChangeHandler done);
  static zembo_kit::Task<void> runDelete(std::shared_ptr<FileProviderExtension> self, ItemID id,
                                         std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::DeleteHandler done);

  std::string childKey(const ItemID& parent, const std::string& name) const;
  std::shared_ptr<const zembo_fp::Item> handOn(std::shared_ptr<const ProviderItem> item) const;

  const zembo_fp::Domain domain_;
  const std::shared_ptr<const ProviderContext> ctx_;
  const Connector connector_;
  const std::uint64_t ownConnectionBytes_;
  class ConnectAttempt;  // one connect under way and the callers waiting for it
  static zembo_kit::Task<void> runConnect(std::shared_ptr<FileProviderExtension> self,
                                          std::shared_ptr<ConnectAttempt> attempt);
  // Loads the settings, connects, learns the home folder, caches the connection and hands the
  // outcome to everyone waiting for attempt.

  const std::chrono::milliseconds connectFailureMemory_;
  const std::chrono::milliseconds batchWindow_;
  std::mutex lock_;  // guards cachedConnection_, cachedConfig_, connecting_ and unreachable_ only
  Connection cachedConnection_;
  zembo_kit::DriveConfig cachedConfig_;  // the settings cachedConnection_ was made with
  std::shared_ptr<ConnectAttempt> connecting_;  // the connect under way, if any
  struct Unreachable {
    zembo_kit::DriveConfig config;  // the settings the failed connect was made with
    std::exception_ptr failure;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<Unreachable> unreachable_;  // the last connect that could not reach the server

  // What was sent ahead of the upload of one file's contents.
  struct Ahead {
    Connection conn;  // made at the first step; null until then
    std::string key;
  };
  static zembo_kit::Task<std::uint64_t> runAhead(std::shared_ptr<FileProviderExtension> self,
                                                 std::shared_ptr<const zembo_fp::Item> item,
                                                 std::filesystem::path contents, std::uint64_t length);
  zembo_kit::Task<Connection> newUploadConnection(std::uint64_t size);
  // A new connection with the settings cachedConnection_ was made with (trace "connecting to
  // <server> for an upload of <size> bytes"); a failed connect's error as it stands.
  std::string keyOf(const zembo_fp::Item& item) const;  // the key a hand-over of item uploads to
  std::mutex aheadLock_;  // guards aheads_ and the Ahead records in it
  std::map<std::filesystem::path, std::shared_ptr<Ahead>> aheads_;  // by contents
};

// Turns the kit's transfer progress into the request's progress: hundredths of the bytes.
class ProgressObserver final : public zembo_kit::TransferProgress {
 public:
  explicit ProgressObserver(std::shared_ptr<zembo_fp::Progress> progress) : progress_(std::move(progress)) {}
  void onProgress(std::uint64_t done, std::uint64_t total) override;
  // Nothing for a total of 0; else the completed count done × 100 / total (rounded down, without
  // overflow for any 64-bit done).

 private:
  std::shared_ptr<zembo_fp::Progress> progress_;
};

std::shared_ptr<zembo_fp::ReplicatedExtension> makeZemboFileProvider(const zembo_fp::Domain& domain);
// The extension's entry point for a host: FileProviderExtension::create with the process's shared
// state and the real connection. Fits zembo_fp::ExtensionFactory.

}  // namespace zembo_fileprovider
