// The kit's binding runtime: the start-up check, fatal stops, the buffer encoding's readers and
// writers, converters, handle tables and the asynchronous call driver, under the public types of
// kit/zembo_kit.h. Only the kit's own sources and its binding tests include this header.
//
// Contract faults stop the process with "ZemboKit/ZemboFFI.generated:<line>: Fatal error: <message>";
// that prefix is part of the contract and does not follow this file's name.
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

#include "ffi/zembo_ext.h"
#include "ffi/zembo_ffi.h"
#include "kit/task_pool.h"
#include "kit/zembo_kit.h"

namespace zembo_kit {

// Stops the process: prints "ZemboKit/ZemboFFI.generated:<line>: Fatal error: <message>" and aborts.
[[noreturn]] void fatalError(const std::string& message, int line);

// Stops the process with the fatal error "Unexpected error: <what>" for an escaped exception.
[[noreturn]] void fatalUnexpected(const std::exception_ptr& e, int line);

// 0 ready, 1 contract version mismatch, 2 checksum mismatch. Computed once per process; on success
// the progress callback table has been registered with the core.
int initializationResult();
void ensureZemboFfiInitialized();  // stops the process when the check did not succeed

// The additions (ffi/zembo_ext.h) that the core of this process exports with the checksums this kit
// was built with, each null where it does not. Looked up once per process, in the libraries loaded
// when first asked (the core is one of the program's own).
struct CoreAdditions {
  ZemboExtGetFileInPlace getFileInPlace = nullptr;
  ZemboExtUploadAhead uploadAhead = nullptr;
};
const CoreAdditions& coreAdditions();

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
  // Replaces the object under handle; false when there is none.
  bool replace(uint64_t handle, T obj) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return false;
    it->second = std::move(obj);
    return true;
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
// A frame destroyed while suspended here withdraws its continuation, so that the callback the core
// makes when the future is then freed neither writes into nor resumes the dead frame.
class PollAwaiter {
 public:
  using PollFn = void (*)(uint64_t, ZemboFutureContinuation, uint64_t);
  PollAwaiter(uint64_t future, PollFn poll) : future_(future), poll_(poll) {}
  PollAwaiter(const PollAwaiter&) = delete;
  PollAwaiter& operator=(const PollAwaiter&) = delete;
  ~PollAwaiter();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  int8_t await_resume() noexcept {
    continuation_ = 0;  // the callback took it
    return code_;
  }

 private:
  uint64_t future_;
  PollFn poll_;
  uint64_t continuation_ = 0;  // while registered and not yet called back
  int8_t code_ = 0;
};

// Continuations registered by PollAwaiter and not yet called back (withdrawn ones included until
// the core's callback for them arrives).
std::size_t pendingContinuationCount();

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
  // Declared before the first poll: a frame destroyed while it waits still frees its future.
  struct FreeOnExit {
    uint64_t f;
    void (*free)(uint64_t);
    ~FreeOnExit() { free(f); }
  } freeOnExit{future, kind.free};
  while (co_await PollAwaiter(future, kind.poll) != 0) {
  }
  Raw raw = makeCoreCall([&](CoreCallStatus* s) { return kind.complete(future, s); }, errorHandler);
  co_return lift(std::move(raw));
}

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

struct FfiConverterTypeZemboError {
  static ZemboError read(Reader& r);  // case number 1..3 then the message; else unexpectedEnumCase
  static void write(const ZemboError& v, Writer& w);  // the case number only
  static ZemboError lift(CoreBuffer b);
  static CoreBuffer lower(const ZemboError& v);
};
ZemboError FfiConverterTypeZemboError_lift(CoreBuffer b);

// Turns a connection operation's error buffer into the ZemboError to throw.
const ErrorHandler& zemboErrorHandler();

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

}  // namespace zembo_kit
