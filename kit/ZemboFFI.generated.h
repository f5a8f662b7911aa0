// ZemboKit's binding to the storage core: the binding runtime (status handling, the start-up check,
// handle tables, buffer readers and writers, the asynchronous call driver) and the face the
// deliverables use: ZemboConnection, its records, ZemboError and TransferProgress.
//
// Errors: a failed core operation throws ZemboError; a fault of the boundary itself (a malformed
// buffer, an unknown handle, an unexpected status, a fault inside the core) throws
// BindingInternalError. Contract faults (a version or checksum mismatch, a cancelled status, a failed
// release or clone, any failure of a synchronous getter) stop the process with a fatal error that
// names ZemboKit/ZemboFFI.generated.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/zembo_ffi.h"
#include "kit/task.h"

namespace zembo_kit {

// ---- Binding runtime ------------------------------------------------------------------------------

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

// Stops the process: prints "ZemboKit/ZemboFFI.generated:<line>: Fatal error: <message>" and aborts.
[[noreturn]] void fatalError(const std::string& message, int line);

// 0 ready, 1 contract version mismatch, 2 checksum mismatch. Computed once per process; on success
// the progress callback table has been registered with the core.
int initializationResult();
void ensureZemboFfiInitialized();  // stops the process when the check did not succeed

// Text bytes from the core as UTF-8, invalid sequences replaced by U+FFFD.
std::string decodeUtf8Lossy(std::span<const uint8_t> bytes);

// Reads values of the buffer encoding in place.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t readU8() { return static_cast<uint8_t>(readInt(1)); }
  int32_t readI32() { return static_cast<int32_t>(static_cast<uint32_t>(readInt(4))); }
  uint32_t readU32() { return static_cast<uint32_t>(readInt(4)); }
  uint64_t readU64() { return readInt(8); }
  int64_t readI64() { return static_cast<int64_t>(readInt(8)); }
  uint64_t readInt(std::size_t width);                       // big-endian; throws bufferOverflow
  std::span<const uint8_t> readBytes(std::size_t count);  // throws bufferOverflow
  bool atEnd() const { return offset_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// Writes values of the buffer encoding into a growing byte array.
class Writer {
 public:
  void writeU8(uint8_t v) { bytes_.push_back(v); }
  void writeI32(int32_t v);
  void writeU64(uint64_t v);
  void writeI64(int64_t v) { writeU64(static_cast<uint64_t>(v)); }
  void writeString(const std::string& s);
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct FfiConverterString {
  static std::string lift(CoreBuffer b);         // a top-level text; frees the buffer
  static CoreBuffer lower(const std::string& s);  // a new core buffer holding the bytes
  static std::string read(Reader& r);
  static void write(const std::string& s, Writer& w) { w.writeString(s); }
};
struct FfiConverterOptionString {
  static std::optional<std::string> read(Reader& r);
  static std::optional<std::string> lift(CoreBuffer b);
};
struct FfiConverterSequenceString {
  static std::vector<std::string> read(Reader& r);
  static std::vector<std::string> lift(CoreBuffer b);
};

// Releases a buffer the core handed out; a failure stops the process.
void releaseBuffer(CoreBuffer b, int line);

// Lifts one encoded value from a whole buffer: reads it in place, requires that no byte is left
// (else incompleteData), frees the buffer.
template <class F>
auto liftFromBuffer(CoreBuffer b, F read) -> decltype(read(std::declval<Reader&>())) {
  struct Release {
    CoreBuffer b;
    ~Release() { releaseBuffer(b, __LINE__); }
  } release{b};
  Reader r(std::span<const uint8_t>(b.data, b.data ? b.len : 0));
  auto value = read(r);
  if (!r.atEnd()) throw BindingInternalError(BindingInternalError::Case::incompleteData);
  return value;
}

// Turns a status-1 error buffer into the error to throw.
using ErrorHandler = std::function<std::exception_ptr(CoreBuffer)>;

// Translates a call status after a call: returns for code 0; throws the handler's error for 1,
// BindingInternalError for a panic (2) or an unexpected code; stops the process for 3.
void checkCallStatus(CoreCallStatus& status, const ErrorHandler& errorHandler);

// One call of an exported function with a fresh call status; returns the call's value or throws as
// checkCallStatus says.
template <class F>
auto makeCoreCall(F call, const ErrorHandler& errorHandler = nullptr) {
  ensureZemboFfiInitialized();
  CoreCallStatus status{0, {0, 0, nullptr}};
  if constexpr (std::is_void_v<decltype(call(&status))>) {
    call(&status);
    checkCallStatus(status, errorHandler);
  } else {
    auto value = call(&status);
    checkCallStatus(status, errorHandler);
    return value;
  }
}

// Lock-protected table of odd handles for kit objects that the core refers to.
template <class T>
class HandleMap {
 public:
  uint64_t insert(T obj) {
    std::lock_guard<std::mutex> l(lock_);
    return insertLocked(std::move(obj));
  }
  T get(uint64_t handle) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BindingInternalError(BindingInternalError::Case::unexpectedStaleHandle);
    return it->second;
  }
  uint64_t clone(uint64_t handle) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BindingInternalError(BindingInternalError::Case::unexpectedStaleHandle);
    return insertLocked(it->second);
  }
  T remove(uint64_t handle) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BindingInternalError(BindingInternalError::Case::unexpectedStaleHandle);
    T obj = std::move(it->second);
    map_.erase(it);
    return obj;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(lock_);
    return map_.size();
  }

 private:
  uint64_t insertLocked(T obj) {
    if (currentHandle_ >= UINT64_MAX - 1) fatalError("HandleMap ran out of handles", __LINE__);
    uint64_t h = currentHandle_;
    currentHandle_ += 2;
    map_.emplace(h, std::move(obj));
    return h;
  }
  std::mutex lock_;
  std::map<uint64_t, T> map_;
  uint64_t currentHandle_ = 1;
};

// The continuation the core calls to wake a pending call; resumes it on the task pool.
extern "C" void futureContinuationCallback(uint64_t handle, int8_t pollResult);

// Suspends the calling task until the core calls back for one poll of future; gives the poll code.
class PollAwaiter {
 public:
  using PollFn = void (*)(uint64_t, ZemboFutureContinuation, uint64_t);
  PollAwaiter(uint64_t future, PollFn poll) : future_(future), poll_(poll) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  int8_t await_resume() const noexcept { return code_; }

 private:
  uint64_t future_;
  PollFn poll_;
  int8_t code_ = 0;
};

// The three functions of one result kind of the core's futures.
template <class Raw>
struct FutureKind {
  PollAwaiter::PollFn poll;
  Raw (*complete)(uint64_t, CoreCallStatus*);
  void (*free)(uint64_t);
};
extern const FutureKind<CoreBuffer> kBufferFuture;
extern const FutureKind<uint64_t> kU64Future;
extern const FutureKind<uint64_t> kVoidFuture;  // complete gives 0

// Drives one asynchronous call: start (clone and lower, call the export: gives the future), poll
// until ready, complete through makeCoreCall with the error handler, lift; the future is freed
// exactly once on every path.
template <class Raw, class Start, class Lift>
auto coreCallAsync(Start start, FutureKind<Raw> kind, Lift lift, ErrorHandler errorHandler)
    -> Task<decltype(lift(std::declval<Raw>()))> {
  ensureZemboFfiInitialized();
  uint64_t future = start();
  while (co_await PollAwaiter(future, kind.poll) != 0) {
  }
  struct FreeOnExit {
    uint64_t f;
    void (*free)(uint64_t);
    ~FreeOnExit() { free(f); }
  } freeOnExit{future, kind.free};
  Raw raw = makeCoreCall([&](CoreCallStatus* s) { return kind.complete(future, s); }, errorHandler);
  co_return lift(std::move(raw));
}

// ---- Records, error, progress ---------------------------------------------------------------------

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

struct FfiConverterTypeObjectStat {
  static ObjectStat read(Reader& r);
  static void write(const ObjectStat& v, Writer& w);
  static ObjectStat lift(CoreBuffer b);
  static CoreBuffer lower(const ObjectStat& v);
};
struct FfiConverterTypePutSummary {
  static PutSummary read(Reader& r);
  static void write(const PutSummary& v, Writer& w);
  static PutSummary lift(CoreBuffer b);
  static CoreBuffer lower(const PutSummary& v);
};
struct FfiConverterTypeShareLink {
  static ShareLink read(Reader& r);
  static void write(const ShareLink& v, Writer& w);
  static ShareLink lift(CoreBuffer b);
  static CoreBuffer lower(const ShareLink& v);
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

struct FfiConverterTypeZemboError {
  static ZemboError read(Reader& r);  // case number 1..3 then the message; else unexpectedEnumCase
  static void write(const ZemboError& v, Writer& w);  // the case number only
  static ZemboError lift(CoreBuffer b);
  static CoreBuffer lower(const ZemboError& v);
};
ZemboError FfiConverterTypeZemboError_lift(CoreBuffer b);

// Receives the progress of a transfer, in bytes, on a thread of the core or of the task pool (never
// the caller's); done never above total, the last call (total, total).
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void onProgress(uint64_t done, uint64_t total) = 0;
};

// A progress object living in the core, reached through its (even) handle.
class TransferProgressImpl : public TransferProgress {
 public:
  struct NoHandle {};
  explicit TransferProgressImpl(uint64_t unsafeFromHandle) : handle_(unsafeFromHandle) {}
  explicit TransferProgressImpl(NoHandle) : handle_(0) {}
  ~TransferProgressImpl() override;
  uint64_t cloneHandle() const;
  void onProgress(uint64_t done, uint64_t total) override;

 private:
  uint64_t handle_;
};

struct FfiConverterTypeTransferProgress {
  static HandleMap<std::shared_ptr<TransferProgress>>& handleMap();
  static uint64_t lower(const std::shared_ptr<TransferProgress>& p);  // every lowering inserts anew
  static std::shared_ptr<TransferProgress> lift(uint64_t handle);
  // The table the core calls; registered by the start-up check.
  static const CallbackInterfaceTransferProgress* vtable();
};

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

// One authenticated connection to the server: owns one reference to the core's connection object.
// Always held by shared_ptr (operations keep their instance alive until they have cloned its handle).
class ZemboConnection final : public ZemboConnectionProtocol, public std::enable_shared_from_this<ZemboConnection> {
 public:
  struct NoHandle {};
  explicit ZemboConnection(uint64_t unsafeFromHandle) : handle_(unsafeFromHandle) {}
  explicit ZemboConnection(NoHandle) : handle_(0) {}
  ~ZemboConnection() override;
  ZemboConnection(const ZemboConnection&) = delete;
  ZemboConnection& operator=(const ZemboConnection&) = delete;

  static Task<std::shared_ptr<ZemboConnection>> connect(std::string server, std::string token);
  static Task<std::shared_ptr<ZemboConnection>> login(std::string server, std::string email, std::string password);
  static Task<std::shared_ptr<ZemboConnection>> recover(std::string server, std::string email, std::string photoHashHex);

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
