/*
 * Serves the system's file provider requests (lookup, listing, fetching, creating, modifying,
 * deleting) against an object server whose files are keys and whose folders are key prefixes. Most
 * requests start a detached task that reports through the request's completion handler and return
 * a progress object at once. Every task gets its connection from connection(), which shares one
 * cached connection, merges simultaneous connects into one ConnectAttempt, and for a while
 * remembers a server that could not be reached. Uploads of large files get a connection of their
 * own, and contents sent ahead while a local file grows keep theirs in aheads_, keyed by local
 * path, so the final upload goes over the same one. Items are handed to the system through handOn,
 * which flushes the shared item map first.
 */
#include "fileprovider/file_provider_extension.h"

#include <sys/stat.h>

#include <algorithm>
#include <coroutine>
#include <vector>

#include "fileprovider/provider_error.h"
#include "kit/drive_config.h"
#include "kit/task_pool.h"

namespace zembo_fileprovider {

using zembo_fp::Error;
using zembo_fp::ItemField::contents;
using zembo_fp::ItemField::filename;
using zembo_fp::ItemField::parentItemIdentifier;
using zembo_kit::Task;

namespace {

// Routes every trace line through the drive configuration's debug trace.
void trace(const std::string& line) { zembo_kit::DriveConfig::debugTrace(line); }

// Goes by the text of the error's description, so a missing key is recognised only when its
// message contains exactly this phrase; runDelete uses it to count a file already gone as deleted.
bool isNoSuchKey(std::exception_ptr e) { return describe(e).find("no such key") != std::string::npos; }

// The connect itself failed (no answer, no route, a name that does not resolve), as opposed to a
// server that answered and refused.
bool isUnreachable(std::exception_ptr e) {
  // The exception is first turned into a provider error, then its domain and code are compared
  // with the kit's Connect case.
  const zembo_fp::Error error = errorFrom(e);
  return error.domain() == kZemboErrorDomain &&
         error.code() == static_cast<std::int64_t>(zembo_kit::ZemboError::Case::Connect);
}

// The connector used when the options supply none.
Task<Connection> connectForReal(std::string server, std::string token) {
  co_return co_await zembo_kit::ZemboConnection::connect(std::move(server), std::move(token));
}

// For tasks that report through their own completion handlers, so the detached task's own outcome
// has nowhere else to go.
void ignoreOutcome(std::exception_ptr, void*) {}

// Hands a detached task's outcome to a completion handler that takes its error only.
template <class T>
auto errorTo(std::function<void(std::optional<zembo_fp::Error>)> done) {
  // The task's result pointer is dropped: done learns only whether the task failed, and with which
  // error.
  return [done = std::move(done)](std::exception_ptr failure, T*) {
    if (failure) done(errorFrom(failure));
    else done(std::nullopt);
  };
}

}  // namespace

// ---- Creation and connection -----------------------------------------------------------------------

FileProviderExtension::FileProviderExtension(zembo_fp::Domain domain, ExtensionOptions options)
    : domain_(std::move(domain)),
      ctx_(options.context ? std::move(options.context) : ProviderContext::shared()),
      connector_(options.connector ? std::move(options.connector) : Connector(connectForReal)),
      ownConnectionBytes_(options.ownConnectionBytes),
      connectFailureMemory_(options.connectFailureMemory),
      batchWindow_(options.batchWindow) {}

// Built behind a shared_ptr because the request methods call shared_from_this to keep the
// extension alive while their tasks run.
std::shared_ptr<FileProviderExtension> FileProviderExtension::create(const zembo_fp::Domain& domain,
                                                                     ExtensionOptions options) {
  std::shared_ptr<FileProviderExtension> ext(new FileProviderExtension(domain, std::move(options)));
  trace("extension init for domain " + domain.identifier);
  return ext;
}

namespace {

// What an upload of a local file reads of it: its size, and its time to the nanosecond.
struct LocalState {
  // In bytes, as stat reports it.
  std::uint64_t size = 0;
  timespec mtime{};
  // Equal only when the size and both the seconds and nanoseconds of the modification time match.
  bool operator==(const LocalState& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Nothing when stat fails (the file missing or not readable), which uploadTo treats like a change
// and answers with a stat of the key.
std::optional<LocalState> localState(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return LocalState{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// Uploads contents to key; the size and time the key then has. A create or a save is one upload,
// and a stat after it a third round trip for what the upload itself stored: the file's size and
// its time in whole seconds (none before 1970). So the server is asked only when the file changed
// while it was uploaded, when the upload's own figures may not be the file's.
Task<std::pair<std::uint64_t, std::int64_t>> uploadTo(Connection conn, std::filesystem::path contents, std::string key,
                                                      std::shared_ptr<zembo_kit::TransferProgress> progress) {
  // Taken before and after the upload; if the file is unchanged across the upload, the bytes sent
  // are the file's.
  const auto before = localState(contents);
  const zembo_kit::PutSummary sent = co_await conn->putFile(contents.string(), key, std::move(progress));
  const auto after = localState(contents);
  // Example: a 10-byte file whose size and time match before and after, with bytesTotal 10, gives
  // (10, its mtime in seconds) with no stat; a time before 1970 becomes 0.
  if (before && after && *before == *after && before->size == sent.bytesTotal)
    co_return std::pair<std::uint64_t, std::int64_t>{sent.bytesTotal, std::max<std::int64_t>(before->mtime.tv_sec, 0)};
  // Reached when the file changed, could not be stat'ed, or the count sent differs from its size.
  const zembo_kit::ObjectStat st = co_await conn->stat(key);
  co_return std::pair<std::uint64_t, std::int64_t>{st.size, st.mtime};
}

}  // namespace

// The factory entry point, with default options.
std::shared_ptr<zembo_fp::ReplicatedExtension> makeZemboFileProvider(const zembo_fp::Domain& domain) {
  return FileProviderExtension::create(domain);
}

void FileProviderExtension::invalidate() {}

// The item map defers its writes by batchWindow_ until writeBatched forces a sync.
void FileProviderExtension::batchWrites() { ctx_->itemMap->writeBehind(batchWindow_); }

void FileProviderExtension::writeBatched() { ctx_->itemMap->sync(); }

// Connects ahead of any request so that a failure (no config, unreachable server) reaches the
// handler early; the connection itself is left in the cache.
void FileProviderExtension::prepare(PrepareHandler completionHandler) {
  auto connect = [](std::shared_ptr<FileProviderExtension> self) -> Task<Connection> {
    co_return co_await self->connection();
  };
  // The handler gets only the error, or nothing on success.
  zembo_kit::startDetached(connect(shared_from_this()), errorTo<Connection>(std::move(completionHandler)));
}

// Waiting for a connect that another task started: the waiting tasks are suspended, not blocking a
// pool thread, and resume on the pool with the outcome once the connect ends. A waiting task is
// never destroyed before it resumes (kit tasks run to their end).
class FileProviderExtension::ConnectAttempt {
 public:
  // Lets a task co_await the attempt; all waiters share the same connection or the same exception.
  class Awaiter {
   public:
    explicit Awaiter(ConnectAttempt& a) : attempt_(a) {}
    // A finished attempt is not suspended on at all.
    bool await_ready() {
      std::lock_guard<std::mutex> l(attempt_.mu_);
      return attempt_.finished_;
    }
    // Checked again under the lock, since finish may run between await_ready and here; returning
    // false resumes the task at once without queuing it.
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard<std::mutex> l(attempt_.mu_);
      if (attempt_.finished_) return false;
      // Records the waiter tree of the current thread, so resumeFor can also wake a thread blocked
      // on that tree.
      attempt_.waiting_.push_back({h, zembo_kit::TaskPool::currentWaiter()});
      return true;
    }
    Connection await_resume() {
      std::lock_guard<std::mutex> l(attempt_.mu_);
      // The same exception object is rethrown into each waiter.
      if (attempt_.failure_) std::rethrow_exception(attempt_.failure_);
      return attempt_.conn_;
    }

   private:
    ConnectAttempt& attempt_;
  };
  Awaiter operator co_await() { return Awaiter(*this); }

  // The outcome, once; resumes every task waiting for it.
  void finish(Connection conn, std::exception_ptr failure) {
    // Waiters are moved out under the lock and resumed after it is released, so no resumed task
    // runs while mu_ is held.
    std::vector<Waiting> woken;
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
      conn_ = std::move(conn);
      failure_ = std::move(failure);
      woken.swap(waiting_);
    }
    // Any waiter arriving after finished_ was set never queues, so the swapped-out list is
    // complete.
    for (const auto& w : woken) zembo_kit::TaskPool::shared().resumeFor(w.handle, w.tree);
  }

 private:
  struct Waiting {
    std::coroutine_handle<> handle;
    zembo_kit::TaskWaiter* tree;  // the tree a thread may be blocked on, so that it is woken too
  };
  // Guards all the fields below; the Awaiter reads them under it too.
  std::mutex mu_;
  bool finished_ = false;
  Connection conn_;
  std::exception_ptr failure_;
  std::vector<Waiting> waiting_;
};

// Loops only when the cached pointer changed between the two locked sections below.
Task<Connection> FileProviderExtension::connection() {
  for (;;) {
    Connection cached;
    {
      std::lock_guard guard(lock_);
      // Copied under the lock; isClosed is then asked outside it.
      cached = cachedConnection_;
    }
    if (cached && !cached->isClosed()) co_return cached;
    if (cached) trace("cached connection closed, reconnecting");
    std::shared_ptr<ConnectAttempt> attempt;
    bool start = false;
    {
      std::lock_guard guard(lock_);
      // Another task installed a new connection between the two locks: discarding it here would
      // throw away a fresh connection, so look again.
      if (cachedConnection_ != cached) continue;  // replaced meanwhile: look at the new one
      // Drops a closed connection so later callers do not find it.
      cachedConnection_.reset();
      // Only the first caller starts a connect; every later one joins the same attempt until
      // runConnect clears connecting_.
      if (!connecting_) {
        connecting_ = std::make_shared<ConnectAttempt>();
        start = true;
      }
      attempt = connecting_;
    }
    // A task of its own, so that the connect ends and is cached whichever of its waiters is first.
    if (start) zembo_kit::startDetached(runConnect(shared_from_this(), attempt), ignoreOutcome);
    // A failed connect throws here for every waiter; there is no retry within this call.
    co_return co_await *attempt;
  }
}

// Runs once per attempt: loads the shared config, honours a remembered unreachable failure,
// connects, caches, then wakes the waiters.
Task<void> FileProviderExtension::runConnect(std::shared_ptr<FileProviderExtension> self,
                                             std::shared_ptr<ConnectAttempt> attempt) {
  Connection conn;
  zembo_kit::DriveConfig config;
  std::exception_ptr failure;
  // Such a failure is not remembered again, so its deadline is not pushed back by each retry.
  bool remembered = false;  // the failure is that of an earlier connect
  try {
    auto loaded = zembo_kit::DriveConfig::load();
    // No shared config means no account to connect with, answered as not authenticated.
    if (!loaded) {
      trace("NO shared config");
      throw zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNotAuthenticated);
    }
    config = std::move(*loaded);
    std::exception_ptr unreachable;
    {
      // A remembered failure applies only to the same config and before its deadline; a changed
      // server or token connects again at once.
      std::lock_guard guard(self->lock_);
      if (self->unreachable_ && self->unreachable_->config == config &&
          std::chrono::steady_clock::now() < self->unreachable_->until)
        unreachable = self->unreachable_->failure;
    }
    if (unreachable) {
      remembered = true;
      std::rethrow_exception(unreachable);
    }
    trace("connecting to " + config.server);
    // Through connector_, the configured or default one.
    conn = co_await self->connector_(config.server, config.token);
    // The home folder comes with the connection; with none the path is empty and childKey uses
    // bare names.
    self->ctx_->home->setPath(conn->homeBucket().value_or(""));
  } catch (...) {
    failure = std::current_exception();
    // A connection made before setPath threw is not cached.
    conn.reset();
  }
  {
    std::lock_guard guard(self->lock_);
    // The config is cached with the connection because newUploadConnection must use this account's
    // settings, not the ones published later.
    if (conn) {
      self->cachedConnection_ = conn;
      self->cachedConfig_ = config;
      self->unreachable_.reset();
    } else if (failure && !remembered && isUnreachable(failure)) {
      // A server that cannot be reached at all costs a connect its whole time limit, and a burst of
      // requests (a listing, a file manager's look at every entry) would pay it once each.
      self->unreachable_ = Unreachable{config, failure,
                                       std::chrono::steady_clock::now() + self->connectFailureMemory_};
    }
    // Cleared only if still this attempt, so the next connect starts a new one.
    if (self->connecting_ == attempt) self->connecting_.reset();
  }
  // Outside lock_, so resumed waiters can take lock_ in connection() right away.
  attempt->finish(std::move(conn), std::move(failure));
}

// A connection that has already carried large transfers sends a large file markedly slower than a
// new one: on a local server a gigabyte took about 1.3 to 1.6 times as long over the connection that
// had served the folder's reads and earlier uploads. Beside an upload of that size a handshake costs
// nothing, so a large upload gets a connection of its own; small ones (an editor's save, a script's
// many files) keep the cached connection and its round trip.
Task<Connection> FileProviderExtension::uploadConnection(const std::filesystem::path& contents) {
  // Also learns the home folder, which the upload's key depends on.
  Connection cached = co_await connection();
  {
    // The server counts what was sent ahead as this connection's, so the upload goes the same way.
    std::lock_guard guard(aheadLock_);
    // Contents sent ahead for this local path must finish over the same connection; the entry is
    // removed whether or not it is used.
    auto it = aheads_.find(contents);
    if (it != aheads_.end()) {
      Connection ahead = std::move(it->second->conn);
      aheads_.erase(it);
      // A closed ahead connection falls through to the size rule below.
      if (ahead && !ahead->isClosed()) co_return ahead;
    }
  }
  std::error_code ec;
  // A size that cannot be read (the file missing) keeps the cached connection rather than failing
  // here.
  const std::uintmax_t size = std::filesystem::file_size(contents, ec);
  // Example: were ownConnectionBytes_ 100 MB, a 40 MB save would go over the cached connection and
  // a 2 GB file over a new one.
  if (ec || size < ownConnectionBytes_) co_return cached;
  std::exception_ptr failure;
  try {
    // The new connection belongs to this upload alone and is not cached.
    co_return co_await newUploadConnection(size);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed extra connection does not fail the upload; it falls back to the connection already
  // made.
  trace("upload connection failed, using the cached one: " + describe(failure));
  co_return cached;
}

// Connects anew on each call with the cached account's server and token; nothing is shared or
// cached.
Task<Connection> FileProviderExtension::newUploadConnection(std::uint64_t size) {
  // The settings the cached connection was made with, not those published now: the key was made
  // from that account's home folder, and must not be written with another account's access.
  zembo_kit::DriveConfig config;
  {
    std::lock_guard guard(lock_);
    config = cachedConfig_;
  }
  trace("connecting to " + config.server + " for an upload of " + std::to_string(size) + " bytes");
  co_return co_await connector_(config.server, config.token);
}

// ---- Sending ahead -----------------------------------------------------------------------------------

namespace {
// The size of the chunks the server stores a file in: only whole ones can be sent ahead.
constexpr std::uint64_t kChunkBytes = 4ull << 20;
}  // namespace

// A file item gives its own key; an item with an identifier that is not a file's is refused; an
// item with no identifier yet takes its key from its parent and name.
std::string FileProviderExtension::keyOf(const zembo_fp::Item& item) const {
  ItemID id = ItemID::from(item.itemIdentifier(), *ctx_);
  if (id.kind == ItemID::Kind::file) return id.path;
  if (!item.itemIdentifier().rawValue.empty()) {
    throw zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNoSuchItem);
  }
  // childKey depends on the home folder, so a connection must have been made first.
  return childKey(ItemID::from(item.parentItemIdentifier(), *ctx_), item.filename());
}

// Called as a local file grows; only large files are sent ahead, as only they get a connection of
// their own to finish on.
void FileProviderExtension::contentsGrew(std::shared_ptr<const zembo_fp::Item> item,
                                         const std::filesystem::path& contents, std::uint64_t length,
                                         AheadHandler completionHandler) {
  // Rounds down to whole chunks: a 10 MiB file gives 8 MiB, a 3 MiB file gives 0 and nothing is
  // sent.
  const std::uint64_t whole = length / kChunkBytes * kChunkBytes;
  if (whole == 0 || whole < ownConnectionBytes_) {
    // Nothing to send counts as success.
    completionHandler(std::nullopt);
    return;
  }
  zembo_kit::startDetached(runAhead(shared_from_this(), std::move(item), contents, whole),
                           errorTo<std::uint64_t>(std::move(completionHandler)));
}

// One Ahead per local path, made on the first growth; later growths reuse its connection and key.
Task<std::uint64_t> FileProviderExtension::runAhead(std::shared_ptr<FileProviderExtension> self,
                                                    std::shared_ptr<const zembo_fp::Item> item,
                                                    std::filesystem::path contents, std::uint64_t length) {
  std::shared_ptr<Ahead> ahead;
  Connection conn;
  std::string key;
  {
    std::lock_guard guard(self->aheadLock_);
    // operator[] creates the entry on first use.
    auto& slot = self->aheads_[contents];
    if (!slot) slot = std::make_shared<Ahead>();
    ahead = slot;
    conn = ahead->conn;
    key = ahead->key;
  }
  std::exception_ptr failure;
  std::uint64_t sent = 0;
  try {
    // Only the first run for a path connects; the key it computes stays fixed for the later runs.
    if (!conn) {
      (void)co_await self->connection();  // the home folder, which the key depends on
      key = self->keyOf(*item);
      // A dedicated connection, which uploadConnection hands on to the final upload of the same
      // path.
      conn = co_await self->newUploadConnection(length);
      std::lock_guard guard(self->aheadLock_);
      ahead->conn = conn;
      ahead->key = key;
    }
    // Sends the first length bytes over the ahead connection; sent is only traced, the handler
    // learns success or the error.
    sent = co_await zembo_kit::uploadAhead(conn, contents.string(), key, length);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The key is still empty when the failure came before keyOf, so the item's name is traced
    // instead.
    trace("sending ahead " + (key.empty() ? item->filename() : key) + " failed: " + describe(failure));
    std::rethrow_exception(failure);
  }
  trace("sent ahead " + key + ": " + std::to_string(length) + " bytes, " + std::to_string(sent) + " of them now");
  co_return sent;
}

// Drops what was sent ahead for this path, if anything.
void FileProviderExtension::contentsEnded(const std::filesystem::path& contents) {
  std::shared_ptr<Ahead> gone;
  // Declared after gone, so the lock is released before gone is destroyed and its connection
  // closes outside the lock.
  std::lock_guard guard(aheadLock_);
  auto it = aheads_.find(contents);
  if (it == aheads_.end()) return;
  gone = std::move(it->second);  // released after the lock: the connection may close then
  aheads_.erase(it);
}

// A folder parent gives its prefix, the root and working set the home folder; an empty base gives
// the bare name, a base of "docs" gives "docs/name".
std::string FileProviderExtension::childKey(const ItemID& parent, const std::string& name) const {
  const std::string base = parent.kind == ItemID::Kind::folder ? parent.path : ctx_->home->path();
  return base.empty() ? name : base + "/" + name;
}

// Identifiers are prepared and the item map flushed before the system sees the item, so it can ask
// about identifiers already stored.
std::shared_ptr<const zembo_fp::Item> FileProviderExtension::handOn(std::shared_ptr<const ProviderItem> item) const {
  item->prepareIdentifiers();
  ctx_->itemMap->flush();
  return item;
}

// ---- Item lookup -------------------------------------------------------------------------------------

std::shared_ptr<zembo_fp::Progress> FileProviderExtension::item(const zembo_fp::ItemIdentifier& identifier,
                                                                const zembo_fp::Request&,
                                                                zembo_fp::ItemHandler completionHandler) {
  // One unit, completed when the handler has been called.
  auto progress = std::make_shared<zembo_fp::Progress>(1);
  ItemID id = ItemID::from(identifier, *ctx_);
  zembo_kit::startDetached(runItem(shared_from_this(), std::move(id), progress, std::move(completionHandler)),
                           ignoreOutcome);
  return progress;
}

Task<void> FileProviderExtension::runItem(std::shared_ptr<FileProviderExtension> self, ItemID id,
                                          std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::ItemHandler done) {
  // The containers and folders are answered without the server, with size and time zero.
  if (id.kind != ItemID::Kind::file) {
    done(self->handOn(std::make_shared<ProviderItem>(self->ctx_, id, 0, 0)), std::nullopt);
    progress->setCompletedUnitCount(1);
    co_return;
  }
  std::shared_ptr<const ProviderItem> found;
  try {
    Connection conn = co_await self->connection();
    // A file exists only if its key does.
    zembo_kit::ObjectStat st = co_await conn->stat(id.path);
    found = std::make_shared<ProviderItem>(self->ctx_, id, st.size, st.mtime);
  } catch (...) {
    // Any failure, of the connection too, means the item cannot be found.
  }
  // Every failure, an unreachable server included, is answered as no such item.
  if (found) done(self->handOn(found), std::nullopt);
  else done(nullptr, zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNoSuchItem));
  progress->setCompletedUnitCount(1);
}

// ---- Enumerator --------------------------------------------------------------------------------------

std::shared_ptr<zembo_fp::Enumerator> FileProviderExtension::enumerator(const zembo_fp::ItemIdentifier& container,
                                                                        const zembo_fp::Request&) {
  // Weak, so a live enumerator does not keep the extension alive; after the extension is gone its
  // connect fails with ProviderNotFound.
  std::weak_ptr<FileProviderExtension> weak = weak_from_this();
  ConnectFunction connect = [weak]() -> Task<Connection> {
    // The weak pointer is passed as a parameter, copied into the coroutine frame, because a
    // coroutine lambda's captures live in the lambda object and not in the frame.
    return [](std::weak_ptr<FileProviderExtension> w) -> Task<Connection> {
      std::shared_ptr<FileProviderExtension> self = w.lock();
      if (!self) throw zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorProviderNotFound);
      co_return co_await self->connection();
    }(weak);
  };
  return std::make_shared<ProviderEnumerator>(ctx_, ItemID::from(container, *ctx_), std::move(connect));
}

// ---- Contents ----------------------------------------------------------------------------------------

std::optional<std::string> FileProviderExtension::fileKey(const zembo_fp::ItemIdentifier& identifier,
                                                         const zembo_fp::FetchHandler& completionHandler) const {
  // Only files have contents: anything else is refused through the handler right here, and nothing
  // is returned so the caller starts no task.
  ItemID id = ItemID::from(identifier, *ctx_);
  if (id.kind == ItemID::Kind::file) return std::move(id.path);
  completionHandler(std::nullopt, nullptr, zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNoSuchItem));
  return std::nullopt;
}

std::shared_ptr<zembo_fp::Progress> FileProviderExtension::fetchContents(const zembo_fp::ItemIdentifier& identifier,
                                                                         const std::optional<zembo_fp::ItemVersion>&,
                                                                         const zembo_fp::Request&,
                                                                         zembo_fp::FetchHandler completionHandler) {
  // A hundred units, matching the percentages ProgressObserver reports.
  auto progress = std::make_shared<zembo_fp::Progress>(100);
  auto key = fileKey(identifier, completionHandler);
  if (!key) return progress;
  zembo_kit::startDetached(runFetch(shared_from_this(), std::move(*key), progress, std::move(completionHandler)),
                           ignoreOutcome);
  return progress;
}

Task<void> FileProviderExtension::runFetch(std::shared_ptr<FileProviderExtension> self, std::string key,
                                           std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::FetchHandler done) {
  std::filesystem::path dest;
  std::shared_ptr<const ProviderItem> item;
  std::exception_ptr failure;
  try {
    Connection conn = co_await self->connection();
    // A new file in the temporary directory, named with a fresh item-map identifier so fetches
    // never share one.
    dest = std::filesystem::temp_directory_path() / zembo_kit::ItemMap::newIdentifier();
    (void)co_await conn->getFile(key, dest.string(), std::make_shared<ProgressObserver>(progress));
    // The stat after the download gives the size and time of the item handed back.
    zembo_kit::ObjectStat st = co_await conn->stat(key);
    item = std::make_shared<ProviderItem>(self->ctx_, ItemID::file(key), st.size, st.mtime);
  } catch (...) {
    failure = std::current_exception();
  }
  // On failure no file is handed to the system.
  if (failure) done(std::nullopt, nullptr, errorFrom(failure));
  else done(dest, self->handOn(item), std::nullopt);
}

// Writes into the caller's destination and announces each arrived length through arrived while the
// fetch runs.
std::shared_ptr<zembo_fp::Progress> FileProviderExtension::fetchContentsInto(
    const zembo_fp::ItemIdentifier& identifier, const std::optional<zembo_fp::ItemVersion>&,
    const std::filesystem::path& destination, const zembo_fp::Request&, ArrivalHandler arrived,
    zembo_fp::FetchHandler completionHandler) {
  auto progress = std::make_shared<zembo_fp::Progress>(100);
  auto key = fileKey(identifier, completionHandler);
  if (!key) return progress;
  zembo_kit::startDetached(runFetchInto(shared_from_this(), std::move(*key), destination, std::move(arrived), progress,
                                        std::move(completionHandler)),
                           ignoreOutcome);
  return progress;
}

namespace {

// The request's progress, and each verified length announced to the system until the fetch ends.
class ArrivalObserver final : public zembo_kit::TransferProgress {
 public:
  ArrivalObserver(std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::IncrementalFetching::ArrivalHandler arrived)
      : progress_(std::move(progress)), arrived_(std::move(arrived)) {}
  // The announcement is made under mu_, so close cannot return while one is running.
  void onProgress(std::uint64_t done, std::uint64_t total) override {
    progress_.onProgress(done, total);
    std::lock_guard<std::mutex> l(mu_);
    if (arrived_) arrived_(done);
  }
  // No announcement after this returns, even from a late report.
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    // Dropping the handler makes every later onProgress skip the announcement.
    arrived_ = nullptr;
  }

 private:
  ProgressObserver progress_;
  std::mutex mu_;
  zembo_fp::IncrementalFetching::ArrivalHandler arrived_;
};

}  // namespace

Task<void> FileProviderExtension::runFetchInto(std::shared_ptr<FileProviderExtension> self, std::string key,
                                               std::filesystem::path dest, ArrivalHandler arrived,
                                               std::shared_ptr<zembo_fp::Progress> progress,
                                               zembo_fp::FetchHandler done) {
  // Shared, as the download holds it while it reports.
  auto observer = std::make_shared<ArrivalObserver>(progress, std::move(arrived));
  std::shared_ptr<const ProviderItem> item;
  std::exception_ptr failure;
  try {
    Connection conn = co_await self->connection();
    // The item before the contents: should the object change meanwhile, the contents are newer than
    // the version they are kept for, and the next listing fetches them again; the other way round,
    // older contents would pass for the newer version.
    zembo_kit::ObjectStat st = co_await conn->stat(key);
    item = std::make_shared<ProviderItem>(self->ctx_, ItemID::file(key), st.size, st.mtime);
    (void)co_await zembo_kit::getFileInPlace(conn, key, dest.string(), observer);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed before done, so the system hears no arrival after the fetch's completion.
  observer->close();
  if (failure) done(std::nullopt, nullptr, errorFrom(failure));
  else done(dest, self->handOn(item), std::nullopt);
}

// ---- Creation ----------------------------------------------------------------------------------------

std::shared_ptr<zembo_fp::Progress> FileProviderExtension::createItem(std::shared_ptr<const zembo_fp::Item> itemTemplate,
                                                                      zembo_fp::ItemFields,
                                                                      std::optional<std::filesystem::path> contents,
                                                                      zembo_fp::RequestOptions, const zembo_fp::Request&,
                                                                      zembo_fp::ChangeHandler completionHandler) {
  // A hundred units, set by ProgressObserver during an upload.
  auto progress = std::make_shared<zembo_fp::Progress>(100);
  // find answers nothing for an unknown identifier, where from would answer the root.
  auto found = ItemID::find(itemTemplate->parentItemIdentifier(), *ctx_);
  if (!found) {
    // Taken for the root, as ItemID::from would, the new item would land in the home folder.
    completionHandler(nullptr, 0, false, zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNoSuchItem));
    return progress;
  }
  ItemID parent = std::move(*found);
  std::string name = itemTemplate->filename();
  const auto type = itemTemplate->contentType();
  // A folder needs no contents; it is made by its key alone.
  if (type && *type == zembo_fp::ContentType::folder()) {
    zembo_kit::startDetached(
        runCreateFolder(shared_from_this(), std::move(parent), std::move(name), progress, std::move(completionHandler)),
        ignoreOutcome);
    return progress;
  }
  // A file must come with contents to upload.
  if (!contents) {
    completionHandler(nullptr, 0, false, zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNoSuchItem));
    return progress;
  }
  zembo_kit::startDetached(runCreateFile(shared_from_this(), std::move(parent), std::move(name), std::move(*contents),
                                         progress, std::move(completionHandler)),
                           ignoreOutcome);
  return progress;
}

Task<void> FileProviderExtension::runCreateFolder(std::shared_ptr<FileProviderExtension> self, ItemID parent,
                                                  std::string name, std::shared_ptr<zembo_fp::Progress> progress,
                                                  zembo_fp::ChangeHandler done) {
  std::string key;
  std::exception_ptr failure;
  try {
    // Connecting first also sets the home folder that childKey may need.
    Connection conn = co_await self->connection();
    key = self->childKey(parent, name);
    co_await conn->createFolder(key);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) done(nullptr, 0, false, errorFrom(failure));
  else done(self->handOn(std::make_shared<ProviderItem>(self->ctx_, ItemID::folder(key), 0, 0)), 0, false, std::nullopt);
  progress->setCompletedUnitCount(100);
}

Task<void> FileProviderExtension::runCreateFile(std::shared_ptr<FileProviderExtension> self, ItemID parent,
                                                std::string name, std::filesystem::path contents,
                                                std::shared_ptr<zembo_fp::Progress> progress,
                                                zembo_fp::ChangeHandler done) {
  std::shared_ptr<const ProviderItem> item;
  std::exception_ptr failure;
  try {
    // uploadConnection awaits connection() itself, so the home folder is known before childKey.
    Connection conn = co_await self->uploadConnection(contents);
    std::string key = self->childKey(parent, name);
    // Size and time come from uploadTo, from the local file when it stayed unchanged, else from
    // the server.
    const auto [size, mtime] = co_await uploadTo(conn, contents, key, std::make_shared<ProgressObserver>(progress));
    item = std::make_shared<ProviderItem>(self->ctx_, ItemID::file(key), size, mtime);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) done(nullptr, 0, false, errorFrom(failure));
  else done(self->handOn(item), 0, false, std::nullopt);
}

// ---- Modification ------------------------------------------------------------------------------------

std::shared_ptr<zembo_fp::Progress> FileProviderExtension::modifyItem(std::shared_ptr<const zembo_fp::Item> item,
                                                                      const zembo_fp::ItemVersion&,
                                                                      zembo_fp::ItemFields changedFields,
                                                                      std::optional<std::filesystem::path> contents,
                                                                      zembo_fp::RequestOptions, const zembo_fp::Request&,
                                                                      zembo_fp::ChangeHandler completionHandler) {
  // A hundred units, set by the upload or at the end.
  auto progress = std::make_shared<zembo_fp::Progress>(100);
  auto id = ItemID::find(item->itemIdentifier(), *ctx_);
  auto parent = ItemID::find(item->parentItemIdentifier(), *ctx_);
  // The parent matters only when the item moves; otherwise a missing parent is no reason to
  // refuse.
  if (!id || (!parent && (changedFields & parentItemIdentifier))) {
    // Taken for the root, as ItemID::from would, an item that names nothing would be answered as
    // modified while nothing was stored, and a move would put the item in the home folder.
    completionHandler(nullptr, 0, false, zembo_fp::fileProviderError(zembo_fp::NSFileProviderErrorNoSuchItem));
    return progress;
  }
  // When the item does not move, the root stands in as the parent; runModify reads it only when
  // moving.
  zembo_kit::startDetached(runModify(shared_from_this(), std::move(item), std::move(*id),
                                     parent.value_or(ItemID::root()), changedFields, std::move(contents), progress,
                                     std::move(completionHandler)),
                           ignoreOutcome);
  return progress;
}

Task<void> FileProviderExtension::runModify(std::shared_ptr<FileProviderExtension> self,
                                            std::shared_ptr<const zembo_fp::Item> item, ItemID id, ItemID parent,
                                            zembo_fp::ItemFields changedFields,
                                            std::optional<std::filesystem::path> contentsURL,
                                            std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::ChangeHandler done) {
  const ProviderContext& ctx = *self->ctx_;
  // The containers have no key of their own.
  const std::string old = id.isContainer() ? std::string() : id.path;
  const std::string name = item->filename();
  std::shared_ptr<const zembo_fp::Item> answer;
  std::exception_ptr failure;
  try {
    Connection conn = co_await self->connection();
    std::string now = old;
    // Example: old "docs/a.txt" renamed to "b.txt" without a move keeps base "docs" and gives
    // "docs/b.txt"; moved to the root it takes the home folder as base.
    if (changedFields & (filename | parentItemIdentifier)) {
      const std::string base = (changedFields & parentItemIdentifier)
                                   ? (parent.kind == ItemID::Kind::folder ? parent.path : ctx.home->path())
                                   : withoutLastComponent(old);
      const std::string leaf = (changedFields & filename) ? name : lastComponent(old);
      now = base.empty() ? leaf : base + "/" + leaf;
    }
    switch (id.kind) {
      case ItemID::Kind::root:
      case ItemID::Kind::workingSet:
        // The containers are answered unchanged, without the server.
        answer = item;
        break;
      case ItemID::Kind::file: {
        if (now != old) {
          // The server renames first and the item map follows only after it succeeded.
          co_await conn->rename(old, now);
          ctx.itemMap->rename(old, now, false);
          trace("renamed " + old + " -> " + now);
        }
        std::pair<std::uint64_t, std::int64_t> held;
        // New contents are uploaded to the new key, over an upload connection; otherwise a stat
        // gives the size and time to answer with.
        if ((changedFields & contents) && contentsURL) {
          Connection upload = co_await self->uploadConnection(*contentsURL);
          held = co_await uploadTo(upload, *contentsURL, now, std::make_shared<ProgressObserver>(progress));
        } else {
          zembo_kit::ObjectStat st = co_await conn->stat(now);
          held = {st.size, st.mtime};
        }
        answer = self->handOn(std::make_shared<ProviderItem>(self->ctx_, ItemID::file(now), held.first, held.second));
        break;
      }
      case ItemID::Kind::folder: {
        if (now != old) {
          // A folder is only a prefix: each key under "old/" is renamed one by one by replacing
          // the prefix, "a/x/y" becoming "b/x/y" when "a" becomes "b".
          std::vector<std::string> keys = co_await conn->list(old + "/");
          for (const auto& key : keys) co_await conn->rename(key, now + key.substr(old.size()));
          // The item map follows only after every key was renamed.
          ctx.itemMap->rename(old, now, true);
          trace("renamed folder " + old + " -> " + now + " (" + std::to_string(keys.size()) + " keys)");
        }
        answer = self->handOn(std::make_shared<ProviderItem>(self->ctx_, ItemID::folder(now), 0, 0));
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // On failure the progress is left as it is.
    done(nullptr, 0, false, errorFrom(failure));
    co_return;
  }
  done(std::move(answer), 0, false, std::nullopt);
  progress->setCompletedUnitCount(100);
}

// ---- Deletion ----------------------------------------------------------------------------------------

std::shared_ptr<zembo_fp::Progress> FileProviderExtension::deleteItem(const zembo_fp::ItemIdentifier& identifier,
                                                                      const zembo_fp::ItemVersion&,
                                                                      zembo_fp::RequestOptions, const zembo_fp::Request&,
                                                                      zembo_fp::DeleteHandler completionHandler) {
  // One unit, completed after the handler.
  auto progress = std::make_shared<zembo_fp::Progress>(1);
  ItemID id = ItemID::from(identifier, *ctx_);
  zembo_kit::startDetached(runDelete(shared_from_this(), std::move(id), progress, std::move(completionHandler)),
                           ignoreOutcome);
  return progress;
}

// Deletes on the server, then drops the item from the item map.
Task<void> FileProviderExtension::runDelete(std::shared_ptr<FileProviderExtension> self, ItemID id,
                                            std::shared_ptr<zembo_fp::Progress> progress, zembo_fp::DeleteHandler done) {
  const ProviderContext& ctx = *self->ctx_;
  std::exception_ptr failure;
  try {
    switch (id.kind) {
      case ItemID::Kind::root:
      case ItemID::Kind::workingSet:
        break;  // the containers are never deleted
      case ItemID::Kind::file: {
        Connection conn = co_await self->connection();
        co_await conn->deleteKey(id.path);
        break;
      }
      case ItemID::Kind::folder: {
        Connection conn = co_await self->connection();
        // Deletes every key listed under the folder's prefix, one by one.
        std::vector<std::string> keys = co_await conn->list(id.path + "/");
        for (const auto& key : keys) co_await conn->deleteKey(key);
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Only for a file: a key already gone counts as deleted; a folder's errors all stand.
  if (failure && id.kind == ItemID::Kind::file && isNoSuchKey(failure)) failure = nullptr;  // already gone
  if (failure) {
    done(errorFrom(failure));
  } else {
    // The item map is changed only after success, with the same flag as for renames: true for a
    // folder.
    if (id.kind == ItemID::Kind::file) ctx.itemMap->remove(id.path, false);
    if (id.kind == ItemID::Kind::folder) ctx.itemMap->remove(id.path, true);
    done(std::nullopt);
  }
  progress->setCompletedUnitCount(1);
}

// ---- Progress ----------------------------------------------------------------------------------------

void ProgressObserver::onProgress(std::uint64_t done, std::uint64_t total) {
  // An unknown total reports nothing, which also keeps the division below from dividing by zero.
  if (total == 0) return;
  // 128-bit arithmetic so done times 100 cannot overflow; 3 of 4 bytes gives 75, and the result is
  // capped at INT64_MAX.
  const unsigned __int128 hundredths = static_cast<unsigned __int128>(done) * 100 / total;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX);
  progress_->setCompletedUnitCount(static_cast<std::int64_t>(hundredths > limit ? limit : hundredths));
}

}  // namespace zembo_fileprovider
