/*
 * Implements the kit's side of the boundary with the native core. At start-up it checks that the
 * core's contract version and per-method checksums match this build, and it looks up optional core
 * functions. It reads and writes big-endian buffers for strings, records and the error type, and
 * turns call statuses into exceptions or fatal stops. It also lets coroutines await the core's
 * futures. Values cross as CoreBuffers: lowering copies bytes into a core buffer, and lifting
 * decodes one and hands it back through releaseBuffer. Progress objects cross as handles, either
 * wrapped core-side or held in a handle map the core reaches through a vtable registered during
 * the start-up check.
 */
#include "kit/internal/binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ffi/contract.h"

namespace zembo_kit {

// ---- Errors and fatal stops -----------------------------------------------------------------------

namespace {
// Fixed text per case. corePanic has none here because the constructor uses the panic message
// itself as its description.
const char* internalDescription(BindingInternalError::Case c) {
  using C = BindingInternalError::Case;
  switch (c) {
    case C::bufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case C::incompleteData:
      return "The buffer still has data after lifting its containing value";
    case C::unexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case C::unexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case C::unexpectedNullPointer:
      return "Raw pointer value was null";
    case C::unexpectedCoreCallStatusCode:
      return "Unexpected CoreCallStatus code";
    case C::unexpectedCoreCallError:
      return "CALL_ERROR but no errorClass specified";
    case C::unexpectedStaleHandle:
      return "The object in the handle map has been dropped already";
    case C::corePanic:
      return "";
  }
  // Reached only for a value outside the enumeration, since every case returns above.
  return "";
}

// The file name printed in every fatal message from fatalError.
constexpr const char* kBindingPath = "ZemboKit/ZemboFFI.generated";
}  // namespace

BindingInternalError::BindingInternalError(Case c, std::string message)
    : case_(c), message_(std::move(message)), description_(c == Case::corePanic ? message_ : internalDescription(c)) {}

std::string BindingInternalError::caseName() const {
  using C = Case;
  switch (case_) {
    case C::bufferOverflow: return "bufferOverflow";
    case C::incompleteData: return "incompleteData";
    case C::unexpectedOptionalTag: return "unexpectedOptionalTag";
    case C::unexpectedEnumCase: return "unexpectedEnumCase";
    case C::unexpectedNullPointer: return "unexpectedNullPointer";
    case C::unexpectedCoreCallStatusCode: return "unexpectedCoreCallStatusCode";
    case C::unexpectedCoreCallError: return "unexpectedCoreCallError";
    case C::unexpectedStaleHandle: return "unexpectedStaleHandle";
    case C::corePanic: return "corePanic";
  }
  return "";
}

void fatalError(const std::string& message, int line) {
  // Writes the binding name and the caller's line, flushes stderr so the text is not lost, then
  // aborts; it never returns.
  std::fprintf(stderr, "%s:%d: Fatal error: %s\n", kBindingPath, line, message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Rethrows e only to read its text: a std::exception supplies what(), and anything else keeps
// "unknown error". It then stops the process.
void fatalUnexpected(const std::exception_ptr& e, int line) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  fatalError("Unexpected error: " + what, line);
}

// ---- Start-up check -------------------------------------------------------------------------------

namespace {
using ChecksumFn = uint16_t (*)();
// The core's checksum functions in the order of zembo_contract::kChecksums.
constexpr std::array<ChecksumFn, 29> kCoreChecksums = {
    zembo_ffi_checksum_method_zemboconnection_admin_create_user,
    zembo_ffi_checksum_method_zemboconnection_admin_delete_user,
    zembo_ffi_checksum_method_zemboconnection_admin_list_users,
    zembo_ffi_checksum_method_zemboconnection_admin_regenerate,
    zembo_ffi_checksum_method_zemboconnection_admin_set_admin,
    zembo_ffi_checksum_method_zemboconnection_admin_set_credentials,
    zembo_ffi_checksum_method_zemboconnection_bind_bucket,
    zembo_ffi_checksum_method_zemboconnection_create_folder,
    zembo_ffi_checksum_method_zemboconnection_delete,
    zembo_ffi_checksum_method_zemboconnection_get_file,
    zembo_ffi_checksum_method_zemboconnection_granted_token,
    zembo_ffi_checksum_method_zemboconnection_home_bucket,
    zembo_ffi_checksum_method_zemboconnection_identity,
    zembo_ffi_checksum_method_zemboconnection_is_admin,
    zembo_ffi_checksum_method_zemboconnection_is_closed,
    zembo_ffi_checksum_method_zemboconnection_list,
    zembo_ffi_checksum_method_zemboconnection_list_bindings,
    zembo_ffi_checksum_method_zemboconnection_make_link,
    zembo_ffi_checksum_method_zemboconnection_put_file,
    zembo_ffi_checksum_method_zemboconnection_rename,
    zembo_ffi_checksum_method_zemboconnection_self_rpc,
    zembo_ffi_checksum_method_zemboconnection_set_password,
    zembo_ffi_checksum_method_zemboconnection_set_recovery_photo,
    zembo_ffi_checksum_method_zemboconnection_stat,
    zembo_ffi_checksum_method_zemboconnection_unbind_bucket,
    zembo_ffi_checksum_method_transferprogress_on_progress,
    zembo_ffi_checksum_constructor_zemboconnection_connect,
    zembo_ffi_checksum_constructor_zemboconnection_login,
    zembo_ffi_checksum_constructor_zemboconnection_recover,
};

// Returns 1 for a contract version mismatch, 2 at the first differing checksum, and 0 when all
// match. The progress vtable is handed to the core only after every check has passed.
int computeInitializationResult() {
  if (ffi_zembo_ffi_contract_version() != zembo_contract::kContractVersion) return 1;
  for (std::size_t i = 0; i < kCoreChecksums.size(); ++i) {
    // The i-th function is compared with the i-th kChecksums entry, so both lists must keep the
    // same order and length.
    if (kCoreChecksums[i]() != zembo_contract::kChecksums[i].value) return 2;
  }
  zembo_ffi_fn_init_callback_vtable_transferprogress(FfiConverterTypeTransferProgress::vtable());
  return 0;
}
}  // namespace

int initializationResult() {
  static const int result = computeInitializationResult();  // once per process, thread-safe
  return result;
}

namespace {
// The core's addition named `fn` when it exports it with the checksum of its name in this kit's
// contract, else null: a core of another build may have none, or others of the same name.
void* lookUpAddition(const char* fn, std::string_view checksumFn) {
  // expected stays 0 when the contract has no entry for checksumFn; if several entries match, the
  // last one wins.
  uint16_t expected = 0;
  for (const auto& c : zembo_contract::kAdditionChecksums) {
    if (c.function == checksumFn) expected = c.value;
  }
  // Searches all loaded images; a missing checksum symbol leaves the addition null.
  const auto checksum = reinterpret_cast<ZemboExtChecksum>(::dlsym(RTLD_DEFAULT, std::string(checksumFn).c_str()));
  // The function itself is looked up only after its checksum matches.
  if (!checksum || checksum() != expected) return nullptr;
  return ::dlsym(RTLD_DEFAULT, fn);
}

// Each field is null when the core lacks that addition or its checksum differs.
CoreAdditions lookUpAdditions() {
  CoreAdditions a;
  a.getFileInPlace = reinterpret_cast<ZemboExtGetFileInPlace>(
      lookUpAddition("zembo_ext_fn_method_zemboconnection_get_file_in_place",
                     "zembo_ext_checksum_method_zemboconnection_get_file_in_place"));
  a.uploadAhead = reinterpret_cast<ZemboExtUploadAhead>(
      lookUpAddition("zembo_ext_fn_method_zemboconnection_upload_ahead",
                     "zembo_ext_checksum_method_zemboconnection_upload_ahead"));
  return a;
}
}  // namespace

const CoreAdditions& coreAdditions() {
  static const CoreAdditions additions = lookUpAdditions();  // once per process, thread-safe
  return additions;
}

// Returns only on success. Result 1 reports the version and any other result the checksums;
// neither case returns, since fatalError aborts.
void ensureZemboFfiInitialized() {
  switch (initializationResult()) {
    case 0:
      return;
    case 1:
      fatalError("ZemboKit binding: contract version mismatch: try cleaning and rebuilding your project", __LINE__);
    default:
      fatalError("ZemboKit binding: API checksum mismatch: try cleaning and rebuilding your project", __LINE__);
  }
}

// ---- Encoding -------------------------------------------------------------------------------------

std::string decodeUtf8Lossy(std::span<const uint8_t> s) {
  // U+FFFD encoded as UTF-8.
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      // After E0 the next byte must be A0–BF, which excludes overlong 3-byte forms.
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      // After ED the next byte must be 80–9F, which excludes the surrogates D800–DFFF.
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      // After F0 the next byte must be 90–BF, which excludes overlong 4-byte forms.
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      // After F4 the next byte must be 80–8F, so nothing decodes above U+10FFFF.
      len = 4, hi = 0x8F;
    } else {
      // Bytes 80–C1 and F5–FF can never start a sequence, so each becomes one replacement
      // character on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    // k stops at the first missing or out-of-range byte, or reaches len when every byte fits.
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= s.size()) break;
      uint8_t c = s[i + k];
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
    } else {
      out += kReplacement;  // the maximal invalid prefix becomes one replacement character
    }
    // Advancing by k rather than len lets the byte that broke the sequence start the next one. For
    // example, E2 82 41 gives one replacement character and then 'A'.
    i += k;
  }
  return out;
}

uint64_t Reader::readInt(std::size_t width) {
  // offset_ only advances after this check, so subtracting it from the size cannot wrap. The bytes
  // 00 00 01 02 read with width 4 give 0x0102, most significant byte first.
  if (bytes_.size() - offset_ < width) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes_[offset_ + i];
  offset_ += width;
  return v;
}

std::span<const uint8_t> Reader::readBytes(std::size_t count) {
  if (bytes_.size() - offset_ < count) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
  // The span points into the reader's bytes rather than copying them.
  auto out = bytes_.subspan(offset_, count);
  offset_ += count;
  return out;
}

void Writer::writeI32(int32_t v) {
  // The cast keeps the two's-complement bits, so -1 is written as FF FF FF FF, most significant
  // byte first.
  auto u = static_cast<uint32_t>(v);
  for (int i = 3; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void Writer::writeU64(uint64_t v) {
  for (int i = 7; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::writeString(const std::string& s) {
  // The length prefix is a signed 32-bit count, so longer text cannot be encoded and stops the
  // process.
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    fatalError("text too long for a buffer", __LINE__);
  writeI32(static_cast<int32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
}

void releaseBuffer(CoreBuffer b, int line) {
  // A failure to free the buffer is fatal rather than thrown, so callers need no cleanup path.
  try {
    makeCoreCall([&](CoreCallStatus* s) { ffi_zembo_ffi_buffer_free(b, s); });
  } catch (...) {
    fatalUnexpected(std::current_exception(), line);
  }
}

namespace {
// Copies bytes into a new core buffer, as every text argument is passed.
CoreBuffer copyToCore(std::span<const uint8_t> bytes) {
  // The core takes the length as int32_t.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    fatalError("argument too long to pass to the core", __LINE__);
  try {
    return makeCoreCall([&](CoreCallStatus* s) {
      return ffi_zembo_ffi_buffer_from_bytes(BorrowedBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, s);
    });
  } catch (...) {
    // Any failure from the core here stops the process, so callers always get a buffer.
    fatalUnexpected(std::current_exception(), __LINE__);
  }
}
}  // namespace

std::string FfiConverterString::lift(CoreBuffer b) {
  // A null data pointer lifts to the empty string. The buffer is released either way, after the
  // text has been decoded into the new string.
  std::string s = b.data ? decodeUtf8Lossy(std::span<const uint8_t>(b.data, b.len)) : std::string();
  releaseBuffer(b, __LINE__);
  return s;
}

CoreBuffer FfiConverterString::lower(const std::string& s) {
  return copyToCore(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string FfiConverterString::read(Reader& r) {
  int32_t n = r.readI32();
  // A negative length is reported as overflow, the same as a length running past the end.
  if (n < 0) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
  return decodeUtf8Lossy(r.readBytes(static_cast<std::size_t>(n)));
}

std::optional<std::string> FfiConverterOptionString::read(Reader& r) {
  // One tag byte: 0 means absent, 1 is followed by the string, and anything else is an error.
  switch (r.readU8()) {
    case 0:
      return std::nullopt;
    case 1:
      return FfiConverterString::read(r);
    default:
      throw BindingInternalError(BindingInternalError::Case::unexpectedOptionalTag);
  }
}

std::optional<std::string> FfiConverterOptionString::lift(CoreBuffer b) {
  return liftFromBuffer(b, [](Reader& r) { return read(r); });
}

std::vector<std::string> FfiConverterSequenceString::read(Reader& r) {
  // A 32-bit count comes first, then that many length-prefixed strings.
  int32_t n = r.readI32();
  if (n < 0) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
  std::vector<std::string> out;
  for (int32_t i = 0; i < n; ++i) out.push_back(FfiConverterString::read(r));
  return out;
}

std::vector<std::string> FfiConverterSequenceString::lift(CoreBuffer b) {
  return liftFromBuffer(b, [](Reader& r) { return read(r); });
}

void checkCallStatus(CoreCallStatus& status, const ErrorHandler& errorHandler) {
  // Code 0 is success. Code 1 is the call's declared error type, built by the handler, while code
  // 2 carries a panic message. Code 3 stops the process, and any other code is an internal error.
  switch (status.code) {
    case 0:
      return;
    case 1:
      // The handler receives errorBuf, and the rethrow leaves before the release below.
      if (errorHandler) std::rethrow_exception(errorHandler(status.errorBuf));
      releaseBuffer(status.errorBuf, __LINE__);
      throw BindingInternalError(BindingInternalError::Case::unexpectedCoreCallError);
    case 2: {
      const CoreBuffer b = status.errorBuf;
      // A null or empty buffer gives no message; it is replaced below with fixed text, so a
      // panic's description is never empty.
      std::string message = (b.data && b.len > 0) ? decodeUtf8Lossy(std::span<const uint8_t>(b.data, b.len)) : "";
      releaseBuffer(b, __LINE__);
      if (message.empty()) message = "The core panicked without a message";
      throw BindingInternalError(BindingInternalError::Case::corePanic, message);
    }
    case 3:
      // fatalError does not return, so there is no fall-through into default.
      fatalError("Cancellation not supported yet", __LINE__);
    default:
      throw BindingInternalError(BindingInternalError::Case::unexpectedCoreCallStatusCode);
  }
}

// ---- Asynchronous calls ---------------------------------------------------------------------------

namespace {
// What the callback needs to resume a suspended poll: the coroutine, where to store the poll
// result, and the waiter to wake.
struct Continuation {
  std::coroutine_handle<> handle;  // null once withdrawn
  // Points at the awaiter's code_, which the callback writes before the coroutine is resumed.
  int8_t* code = nullptr;
  TaskWaiter* waiter = nullptr;  // of the tree that handle belongs to, when a thread blocks on it
};
HandleMap<Continuation>& continuationHandleMap() {
  // Allocated once and never deleted.
  static auto* map = new HandleMap<Continuation>();
  return *map;
}
// The continuation handle whose future this thread is polling right now, or 0 (also once the core
// has called it back from inside the poll).
thread_local uint64_t tls_polling = 0;
}  // namespace

void PollAwaiter::await_suspend(std::coroutine_handle<> h) {
  // Read everything needed before polling: the callback may resume this task on another thread
  // before poll returns, after which this awaiter must not be touched.
  const uint64_t future = future_;
  const PollFn poll = poll_;
  // Registration must come before polling, because the core may invoke the callback during poll
  // and it looks the handle up in this map.
  const uint64_t handle = continuationHandleMap().insert(Continuation{h, &code_, TaskPool::currentWaiter()});
  continuation_ = handle;
  // Marks this thread as inside the poll, so a callback made from within it is recognised.
  tls_polling = handle;
  poll(future, futureContinuationCallback, handle);
  tls_polling = 0;
}

PollAwaiter::~PollAwaiter() {
  // Still registered: the frame is being destroyed while it waits. Handles are never reused, so a
  // continuation the callback already took is simply not found.
  if (continuation_ != 0) continuationHandleMap().replace(continuation_, Continuation{});
}

// Counts registered continuations; withdrawn ones stay counted until the core calls them back.
std::size_t pendingContinuationCount() { return continuationHandleMap().count(); }

extern "C" void futureContinuationCallback(uint64_t handle, int8_t pollResult) {
  Continuation c;
  try {
    // remove takes the entry out, so a second callback for the same handle lands in the catch
    // below.
    c = continuationHandleMap().remove(handle);
  } catch (const BindingInternalError&) {
    std::printf("ZemboKit: futureContinuationCallback received an invalid handle %llu\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
    return;
  }
  if (!c.handle) return;  // withdrawn by a destroyed frame
  *c.code = pollResult;
  // Never inline: the core may be calling from its own thread. A call back from inside this thread's
  // own poll (the operation finished during it) resumes on this thread once the poll has returned.
  if (handle == tls_polling) {
    tls_polling = 0;
    TaskPool::shared().resumeAfterJob(c.handle);
  } else {
    // A thread blocked on the task's tree is woken now, in parallel with the pool thread that takes
    // the next step, rather than after that step. The tree cannot end before the post below.
    if (c.waiter) c.waiter->beginEarlyWake();
    TaskPool::shared().resumeFor(c.handle, c.waiter);
    if (c.waiter) c.waiter->wakeEarly();
  }
}

// Each future kind bundles the core's poll, complete and free functions for one result type.
const FutureKind<CoreBuffer> kBufferFuture{ffi_zembo_ffi_future_poll_buffer, ffi_zembo_ffi_future_complete_buffer,
                                           ffi_zembo_ffi_future_free_buffer};
const FutureKind<uint64_t> kU64Future{ffi_zembo_ffi_future_poll_u64, ffi_zembo_ffi_future_complete_u64,
                                      ffi_zembo_ffi_future_free_u64};
namespace {
// The void future yields no value, so this adapter completes it and returns 0 to fit the u64 form
// that kVoidFuture shares.
uint64_t completeVoid(uint64_t f, CoreCallStatus* s) {
  ffi_zembo_ffi_future_complete_void(f, s);
  return 0;
}
}  // namespace
const FutureKind<uint64_t> kVoidFuture{ffi_zembo_ffi_future_poll_void, completeVoid, ffi_zembo_ffi_future_free_void};

// ---- Records ------------------------------------------------------------------------------------

namespace {
template <class T, class W>
CoreBuffer lowerRecord(const T& v, W write) {
  Writer w;
  write(v, w);
  return copyToCore(w.bytes());
}
}  // namespace

ObjectStat FfiConverterTypeObjectStat::read(Reader& r) {
  // Fields are read in a fixed order: size, mtime, then durabilityClass. write uses the same
  // order.
  ObjectStat v;
  v.size = r.readU64();
  v.mtime = r.readI64();
  v.durabilityClass = FfiConverterString::read(r);
  return v;
}
void FfiConverterTypeObjectStat::write(const ObjectStat& v, Writer& w) {
  w.writeU64(v.size);
  w.writeI64(v.mtime);
  w.writeString(v.durabilityClass);
}
ObjectStat FfiConverterTypeObjectStat::lift(CoreBuffer b) { return liftFromBuffer(b, read); }
CoreBuffer FfiConverterTypeObjectStat::lower(const ObjectStat& v) { return lowerRecord(v, write); }

PutSummary FfiConverterTypePutSummary::read(Reader& r) {
  PutSummary v;
  v.bytesTotal = r.readU64();
  v.bytesSent = r.readU64();
  // The chunk counts are read as unsigned 32-bit values and written through writeI32, whose cast
  // keeps the same 32 bits.
  v.chunksTotal = r.readU32();
  v.chunksSent = r.readU32();
  v.durabilityClass = FfiConverterString::read(r);
  return v;
}
void FfiConverterTypePutSummary::write(const PutSummary& v, Writer& w) {
  w.writeU64(v.bytesTotal);
  w.writeU64(v.bytesSent);
  w.writeI32(static_cast<int32_t>(v.chunksTotal));
  w.writeI32(static_cast<int32_t>(v.chunksSent));
  w.writeString(v.durabilityClass);
}
PutSummary FfiConverterTypePutSummary::lift(CoreBuffer b) { return liftFromBuffer(b, read); }
CoreBuffer FfiConverterTypePutSummary::lower(const PutSummary& v) { return lowerRecord(v, write); }

ShareLink FfiConverterTypeShareLink::read(Reader& r) {
  ShareLink v;
  v.url = FfiConverterString::read(r);
  // The url string comes first, then the 64-bit expiry.
  v.expiresAt = r.readI64();
  return v;
}
void FfiConverterTypeShareLink::write(const ShareLink& v, Writer& w) {
  w.writeString(v.url);
  w.writeI64(v.expiresAt);
}
ShareLink FfiConverterTypeShareLink::lift(CoreBuffer b) { return liftFromBuffer(b, read); }
CoreBuffer FfiConverterTypeShareLink::lower(const ShareLink& v) { return lowerRecord(v, write); }

// ---- ZemboError ---------------------------------------------------------------------------------

namespace {
std::string describe(ZemboError::Case c, const std::string& message) {
  // Builds ZemboKit.ZemboError.<case>(message: "…"), escaping quotes, backslashes and control
  // characters so the message reads as a quoted literal. Any case other than Connect and Server is
  // named Other. For example, Server with a"b gives ZemboKit.ZemboError.Server(message: "a\"b").
  std::string d = "ZemboKit.ZemboError.";
  d += c == ZemboError::Case::Connect ? "Connect" : c == ZemboError::Case::Server ? "Server" : "Other";
  d += "(message: \"";
  for (char ch : message) {
    switch (ch) {
      case '"': d += "\\\""; break;
      case '\'': d += "\\'"; break;
      case '\\': d += "\\\\"; break;
      case '\n': d += "\\n"; break;
      case '\r': d += "\\r"; break;
      case '\t': d += "\\t"; break;
      case '\0': d += "\\0"; break;
      default: d += ch;
    }
  }
  d += "\")";
  return d;
}
}  // namespace

ZemboError::ZemboError(Case c, std::string message)
    : case_(c), message_(std::move(message)), description_(describe(case_, message_)) {}

ZemboError FfiConverterTypeZemboError::read(Reader& r) {
  int32_t n = r.readI32();
  // Only tags 1 to 3 are accepted, and they are cast directly to ZemboError::Case.
  if (n < 1 || n > 3) throw BindingInternalError(BindingInternalError::Case::unexpectedEnumCase);
  return ZemboError(static_cast<ZemboError::Case>(n), FfiConverterString::read(r));
}
void FfiConverterTypeZemboError::write(const ZemboError& v, Writer& w) { w.writeI32(static_cast<int32_t>(v.kind())); }
ZemboError FfiConverterTypeZemboError::lift(CoreBuffer b) { return liftFromBuffer(b, read); }
CoreBuffer FfiConverterTypeZemboError::lower(const ZemboError& v) { return lowerRecord(v, write); }
ZemboError FfiConverterTypeZemboError_lift(CoreBuffer b) { return FfiConverterTypeZemboError::lift(b); }

const ErrorHandler& zemboErrorHandler() {
  // Built once. It lifts the error buffer into a ZemboError and wraps it as an exception_ptr for
  // checkCallStatus to rethrow.
  static const ErrorHandler handler = [](CoreBuffer b) {
    return std::make_exception_ptr(FfiConverterTypeZemboError::lift(b));
  };
  return handler;
}

// ---- TransferProgress -----------------------------------------------------------------------------

TransferProgressImpl::~TransferProgressImpl() {
  // A zero handle owns nothing in the core, so nothing is freed.
  if (handle_ == 0) return;
  try {
    makeCoreCall([&](CoreCallStatus* s) { zembo_ffi_fn_free_transferprogress(handle_, s); });
  } catch (...) {
    fatalUnexpected(std::current_exception(), __LINE__);
  }
}

uint64_t TransferProgressImpl::cloneHandle() const {
  try {
    // Any failure here stops the process.
    return makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_clone_transferprogress(handle_, s); });
  } catch (...) {
    fatalUnexpected(std::current_exception(), __LINE__);
  }
}

void TransferProgressImpl::onProgress(uint64_t done, uint64_t total) {
  try {
    // A fresh clone of the handle is passed on every call, and this object keeps its own handle_.
    uint64_t h = cloneHandle();
    makeCoreCall([&](CoreCallStatus* s) { zembo_ffi_fn_method_transferprogress_on_progress(h, done, total, s); });
  } catch (...) {
    fatalUnexpected(std::current_exception(), __LINE__);
  }
}

HandleMap<std::shared_ptr<TransferProgress>>& FfiConverterTypeTransferProgress::handleMap() {
  // Allocated once and never deleted.
  static auto* map = new HandleMap<std::shared_ptr<TransferProgress>>();
  return *map;
}

namespace {
// What a transfer reports to when its caller passed no progress object: the core always calls one.
class DiscardProgress final : public TransferProgress {
 public:
  void onProgress(uint64_t, uint64_t) override {}
};
}  // namespace

uint64_t FfiConverterTypeTransferProgress::lower(const std::shared_ptr<TransferProgress>& p) {
  // With no progress object, a DiscardProgress is registered instead, so the core still gets a
  // handle.
  if (!p) return handleMap().insert(std::make_shared<DiscardProgress>());
  // An object that already wraps a core handle is passed back as a clone of that handle, not put
  // into the map.
  if (auto* impl = dynamic_cast<TransferProgressImpl*>(p.get())) return impl->cloneHandle();
  return handleMap().insert(p);
}

std::shared_ptr<TransferProgress> FfiConverterTypeTransferProgress::lift(uint64_t handle) {
  // An even handle is treated as core-side and wrapped. Any other handle is taken out of this
  // kit's map, which ends its entry there.
  if ((handle & 1) == 0) return std::make_shared<TransferProgressImpl>(handle);
  return handleMap().remove(handle);
}

namespace {
// Called by the core when it drops a handle; a missing entry is only logged.
void progressFree(uint64_t handle) {
  try {
    FfiConverterTypeTransferProgress::handleMap().remove(handle);
  } catch (const BindingInternalError&) {
    std::printf("ZemboKit: TransferProgress handle %llu was missing when it was freed\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
  }
}

// A missing entry is fatal, since the caller needs a new handle back.
uint64_t progressClone(uint64_t handle) {
  try {
    return FfiConverterTypeTransferProgress::handleMap().clone(handle);
  } catch (const BindingInternalError&) {
    fatalError("TransferProgress: no object for handle " + std::to_string(handle), __LINE__);
  }
}

void progressOnProgress(uint64_t handle, uint64_t done, uint64_t total, void*, CoreCallStatus* status) {
  std::shared_ptr<TransferProgress> obj;
  try {
    obj = FfiConverterTypeTransferProgress::handleMap().get(handle);
  } catch (const BindingInternalError& e) {
    // A missing object is reported to the core as status code 2, with the error's case name as the
    // message.
    status->code = 2;
    status->errorBuf = FfiConverterString::lower(e.caseName());
    return;
  }
  obj->onProgress(done, total);
}
}  // namespace

const CallbackInterfaceTransferProgress* FfiConverterTypeTransferProgress::vtable() {
  // The table is static, so the pointer handed to the core during the start-up check stays valid
  // for the whole process.
  static const CallbackInterfaceTransferProgress table{progressFree, progressClone, progressOnProgress};
  return &table;
}

}  // namespace zembo_kit
