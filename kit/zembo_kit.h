// ZemboKit's public face: what the deliverables include to talk to the server. ZemboConnection and
// the protocol its fakes implement, the records (ObjectStat, PutSummary, ShareLink), ZemboError and
// BindingInternalError, TransferProgress, and Task<T> with its runners (syncWait, startDetached).
// The shared local state has headers of its own: drive_config.h, home_root.h, item_map.h,
// trace_log.h.
//
// Errors: a failed core operation throws ZemboError; a fault of the boundary itself (a malformed
// buffer, an unknown handle, an unexpected status, a fault inside the core) throws
// BindingInternalError. Contract faults (a version or checksum mismatch, a cancelled status, a failed
// release or clone, any failure of a synchronous getter) stop the process with a fatal error that
// names ZemboKit/ZemboFFI.generated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"

namespace zembo_kit {

// ---- Errors ---------------------------------------------------------------------------------------

// A fault of the boundary between the kit and the core, never of the operation itself.
class BindingInternalError : public std::exception {
 public:
  enum class Case {
    bufferOverflow,
    incompleteData,
    unexpectedOptionalTag,
    unexpectedEnumCase,
    unexpectedNullPointer,
    unexpectedCoreCallStatusCode,
    unexpectedCoreCallError,
    unexpectedStaleHandle,
    corePanic,
  };
  explicit BindingInternalError(Case c, std::string message = {});
  Case kind() const { return case_; }
  const std::string& message() const { return message_; }  // corePanic only
  // The text callers show: fixed per case, the core's message for corePanic.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  // The case's name, e.g. "unexpectedStaleHandle".
  std::string caseName() const;

 private:
  Case case_;
  std::string message_;
  std::string description_;
};

// The one error of every connection operation.
class ZemboError : public std::exception {
 public:
  enum class Case { Connect = 1, Server = 2, Other = 3 };
  ZemboError(Case c, std::string message);
  static ZemboError Connect(std::string m) { return ZemboError(Case::Connect, std::move(m)); }
  static ZemboError Server(std::string m) { return ZemboError(Case::Server, std::move(m)); }
  static ZemboError Other(std::string m) { return ZemboError(Case::Other, std::move(m)); }

  Case kind() const { return case_; }
  const std::string& message() const { return message_; }
  // ZemboKit.ZemboError.<case>(message: "<message with \" \' \\ \n \r \t \0 escaped>")
  const std::string& description() const { return description_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const ZemboError& o) const { return case_ == o.case_ && message_ == o.message_; }

 private:
  Case case_;
  std::string message_;
  std::string description_;
};

// ---- Records --------------------------------------------------------------------------------------

struct ObjectStat {
  uint64_t size;
  int64_t mtime;
  std::string durabilityClass;  // "class": "cached", "ram-replicated", "wal" or "durable"
  bool operator==(const ObjectStat&) const = default;
};

struct PutSummary {
  uint64_t bytesTotal;
  uint64_t bytesSent;
  uint32_t chunksTotal;
  uint32_t chunksSent;
  std::string durabilityClass;  // "class"
  bool operator==(const PutSummary&) const = default;
};

struct ShareLink {
  std::string url;
  int64_t expiresAt;
  bool operator==(const ShareLink&) const = default;
};

// ---- Progress -------------------------------------------------------------------------------------

// Receives the progress of a transfer, in bytes, on a thread of the core or of the task pool (never
// the caller's); done never above total, the last call (total, total). The core keeps its own
// reference to the object for as long as the transfer runs. A transfer given no object (nullptr)
// reports nowhere.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void onProgress(uint64_t done, uint64_t total) = 0;
};

// ---- Connection -----------------------------------------------------------------------------------

// The 25 operations of a connection; lets subsystems test against a fake.
class ZemboConnectionProtocol {
 public:
  virtual ~ZemboConnectionProtocol() = default;
  virtual Task<std::string> adminCreateUser(std::string name, std::string email, std::string password, bool admin) = 0;
  virtual Task<void> adminDeleteUser(std::string name) = 0;
  virtual Task<std::string> adminListUsers() = 0;
  virtual Task<std::string> adminRegenerate(std::string name) = 0;
  virtual Task<std::string> adminSetAdmin(std::string name, bool admin) = 0;
  virtual Task<std::string> adminSetCredentials(std::string name, std::string email, std::string password) = 0;
  virtual Task<std::string> bindBucket(std::string folder, std::string name) = 0;
  virtual Task<void> createFolder(std::string path) = 0;
  virtual Task<void> deleteKey(std::string key) = 0;  // "delete"
  virtual Task<uint64_t> getFile(std::string key, std::string dest, std::shared_ptr<TransferProgress> progress) = 0;
  virtual std::optional<std::string> grantedToken() = 0;
  virtual std::optional<std::string> homeBucket() = 0;
  virtual std::optional<std::string> identity() = 0;
  virtual bool isAdmin() = 0;
  virtual bool isClosed() = 0;
  virtual Task<std::vector<std::string>> list(std::string prefix) = 0;
  virtual Task<std::string> listBindings() = 0;
  virtual Task<ShareLink> makeLink(std::string key, uint64_t ttlSecs) = 0;
  virtual Task<PutSummary> putFile(std::string path, std::string key, std::shared_ptr<TransferProgress> progress) = 0;
  virtual Task<void> rename(std::string from, std::string to) = 0;
  virtual Task<std::string> selfRpc(std::string op, std::string json) = 0;
  virtual Task<void> setPassword(std::string password) = 0;
  virtual Task<void> setRecoveryPhoto(std::string photoHashHex) = 0;
  virtual Task<ObjectStat> stat(std::string key) = 0;
  virtual Task<void> unbindBucket(std::string name) = 0;
};

// ---- Additions ----------------------------------------------------------------------------------

// Speed-ups of our own that a core with the standard interface alone does not offer. A ZemboConnection
// has them when the core this process runs on exports them; another connection (a test's) when it
// implements this interface. Callers reach them through additionsOf(), or through the functions
// getFileInPlace() and uploadAhead() below, which do without them where they are missing.
class ZemboConnectionAdditions {
 public:
  virtual ~ZemboConnectionAdditions() = default;
  virtual Task<uint64_t> getFileInPlace(std::string key, std::string dest, std::shared_ptr<TransferProgress> progress) = 0;
  // Downloads into dest itself, an existing regular file of the caller's (not a symbolic link),
  // with no temporary file: each progress report (done, total) means the first done bytes of dest
  // are the object's, verified. On failure dest keeps what was written, for the caller to remove.
  virtual Task<uint64_t> uploadAhead(std::string path, std::string key, uint64_t length) = 0;
  // Sends ahead the first length bytes (a positive multiple of 4 MiB) of the local file at path,
  // whose upload under key will follow on this connection, and commits nothing; returns the bytes
  // sent. The upload that follows hashes and announces the whole file as always, and sends only what
  // the server still wants.
};

std::shared_ptr<ZemboConnectionAdditions> additionsOf(const std::shared_ptr<ZemboConnectionProtocol>& connection);
// The additions of connection, or nullptr when it has none. For a ZemboConnection the core's exports
// are looked up once per process: both additions, each with the checksum this kit was built with.

Task<uint64_t> getFileInPlace(std::shared_ptr<ZemboConnectionProtocol> connection, std::string key, std::string dest,
                              std::shared_ptr<TransferProgress> progress);
// ZemboConnectionAdditions::getFileInPlace where connection has it. Otherwise, slower, to the same
// effect: getFile into a temporary file beside dest, whose bytes are then copied into dest (never
// replaced, so that whoever holds it open reads them) before the temporary file goes; progress is
// reported once, (size, size), when dest holds them all. A local failure throws ZemboError::Other
// with an "i/o: " text, as the core's own.

Task<uint64_t> uploadAhead(std::shared_ptr<ZemboConnectionProtocol> connection, std::string path, std::string key,
                           uint64_t length);
// ZemboConnectionAdditions::uploadAhead where connection has it; otherwise sends nothing and returns
// 0, and the upload that follows sends the whole file.

// One authenticated connection to the server: owns one reference to the core's connection object.
// Always held by shared_ptr (operations keep their instance alive until they have cloned its handle).
class ZemboConnection final : public ZemboConnectionProtocol, public std::enable_shared_from_this<ZemboConnection> {
 public:
  struct NoHandle {};
  // Takes over one reference the core handed out (the value of a constructor's future).
  explicit ZemboConnection(uint64_t unsafeFromHandle) : handle_(unsafeFromHandle) {}
  explicit ZemboConnection(NoHandle) : handle_(0) {}
  ~ZemboConnection() override;
  ZemboConnection(const ZemboConnection&) = delete;
  ZemboConnection& operator=(const ZemboConnection&) = delete;

  static Task<std::shared_ptr<ZemboConnection>> connect(std::string server, std::string token);
  static Task<std::shared_ptr<ZemboConnection>> login(std::string server, std::string email, std::string password);
  static Task<std::shared_ptr<ZemboConnection>> recover(std::string server, std::string email, std::string photoHashHex);

  // A new reference to the core's connection object, for a call through the C interface; the
  // receiving export consumes it.
  uint64_t cloneHandle() const;

  Task<std::string> adminCreateUser(std::string name, std::string email, std::string password, bool admin) override;
  Task<void> adminDeleteUser(std::string name) override;
  Task<std::string> adminListUsers() override;
  Task<std::string> adminRegenerate(std::string name) override;
  Task<std::string> adminSetAdmin(std::string name, bool admin) override;
  Task<std::string> adminSetCredentials(std::string name, std::string email, std::string password) override;
  Task<std::string> bindBucket(std::string folder, std::string name) override;
  Task<void> createFolder(std::string path) override;
  Task<void> deleteKey(std::string key) override;
  Task<uint64_t> getFile(std::string key, std::string dest, std::shared_ptr<TransferProgress> progress) override;
  std::optional<std::string> grantedToken() override;
  std::optional<std::string> homeBucket() override;
  std::optional<std::string> identity() override;
  bool isAdmin() override;
  bool isClosed() override;
  Task<std::vector<std::string>> list(std::string prefix) override;
  Task<std::string> listBindings() override;
  Task<ShareLink> makeLink(std::string key, uint64_t ttlSecs) override;
  Task<PutSummary> putFile(std::string path, std::string key, std::shared_ptr<TransferProgress> progress) override;
  Task<void> rename(std::string from, std::string to) override;
  Task<std::string> selfRpc(std::string op, std::string json) override;
  Task<void> setPassword(std::string password) override;
  Task<void> setRecoveryPhoto(std::string photoHashHex) override;
  Task<ObjectStat> stat(std::string key) override;
  Task<void> unbindBucket(std::string name) override;

 private:
  uint64_t handle_;
};

}  // namespace zembo_kit

template <>
struct std::hash<zembo_kit::ObjectStat> {
  std::size_t operator()(const zembo_kit::ObjectStat& v) const noexcept;
};
template <>
struct std::hash<zembo_kit::PutSummary> {
  std::size_t operator()(const zembo_kit::PutSummary& v) const noexcept;
};
template <>
struct std::hash<zembo_kit::ShareLink> {
  std::size_t operator()(const zembo_kit::ShareLink& v) const noexcept;
};
template <>
struct std::hash<zembo_kit::ZemboError> {
  std::size_t operator()(const zembo_kit::ZemboError& v) const noexcept;
};
