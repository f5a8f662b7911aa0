// Exported connection functions: the three constructors, the twenty asynchronous and five
// synchronous methods, and clone/free of connection handles; and the futures of our additions, which
// exports_additions.cpp exports.
//
// A connection handle is the address of a ConnectionBox, whose count is the number of references
// that handles (held by the kit) and pending operations stand for. The last release destroys the
// box and with it the connection object, which closes its QUIC connection. An asynchronous export
// does no work: it takes over the connection reference and converts its arguments into a prepared
// operation that the future's polls advance on the polling thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/buffer.h"
#include "ffi/connection.h"
#include "ffi/error.h"
#include "ffi/exports_internal.h"
#include "ffi/future.h"
#include "ffi/progress.h"
#include "ffi/zembo_ffi.h"

using namespace zembo_ffi;
using zembo_proto::Task;

namespace {

// The zero buffer returned when a getter fails, so the caller has nothing to free.
constexpr CoreBuffer kNoBuffer{0, 0, nullptr};

// One heap block per connection, shared by every handle and pending operation that refers to it.
struct alignas(16) ConnectionBox {
  // Starts at 1 for the handle new_connection_handle returns. Each clone adds one, and each
  // ConnectionRef destroyed while holding the box subtracts one.
  std::atomic<uint64_t> refs{1};
  std::shared_ptr<ZemboConnection> object;
};

ConnectionBox* box_of(uint64_t handle) {
  // Every box is 16-byte aligned, so a real handle never has bit 0 set; 0 and odd values are
  // refused before any dereference.
  if (handle == 0 || (handle & 1) != 0) throw Panic("invalid connection handle");
  return reinterpret_cast<ConnectionBox*>(handle);
}

// The returned handle is the box address as a number and carries the box's single initial
// reference.
uint64_t new_connection_handle(std::shared_ptr<ZemboConnection> c) {
  auto* box = new ConnectionBox;
  box->object = std::move(c);
  return reinterpret_cast<uint64_t>(box);
}

// Releases a new connection's handle that nobody took (its future was freed without complete).
void release_connection_handle(uint64_t handle);

// One counted reference to a connection, released when the holder goes.
class ConnectionRef {
 public:
  // An empty reference holds no box and releases nothing; Args returns one after a failed handle
  // conversion.
  ConnectionRef() = default;
  // Takes over the reference that handle stands for.
  explicit ConnectionRef(uint64_t handle) : box_(box_of(handle)) {}
  // The moved-from reference keeps a null box, so its destructor releases nothing and the count
  // drops exactly once.
  ConnectionRef(ConnectionRef&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  // Assignment is deleted, so a held reference can never be overwritten without being released.
  ConnectionRef& operator=(ConnectionRef&&) = delete;
  ~ConnectionRef() {
    // fetch_sub returning 1 means this was the last reference. acq_rel orders every earlier use of
    // the connection through other references before the delete.
    if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
  }
  ZemboConnection& operator*() const { return *box_->object; }
  ZemboConnection* operator->() const { return box_->object.get(); }

 private:
  ConnectionBox* box_ = nullptr;
};

// Building a reference from the handle and letting it go out of scope releases exactly one count.
void release_connection_handle(uint64_t handle) { ConnectionRef released(handle); }

// A method's prepared operation: the connection reference outlives the body's task, which refers to
// the connection, and both go when the operation ends or is abandoned.
template <class V>
class ConnectionOperation : public Operation {
 public:
  // fault, when given, is where the body's progress function keeps a failure of the kit's progress
  // object: the operation ends with it at the first step that sees it, whatever the body reached.
  ConnectionOperation(ConnectionRef conn, std::function<Task<V>(ZemboConnection&)> start,
                      std::function<Outcome(V&&)> lower, std::shared_ptr<ProgressFault> fault)
      : conn_(std::move(conn)), start_(std::move(start)), lower_(std::move(lower)), fault_(std::move(fault)) {}
  // Each poll arms the fault with the current waker and checks it, starts the body on the first
  // step only, then steps it and checks the fault again. A progress failure seen after the step
  // therefore replaces whatever the body produced.
  bool step(const zembo_proto::Waker& w, Outcome* out) override {
    if (fault_) {
      fault_->arm(w);
      if (auto failure = fault_->failure()) {
        *out = Outcome::panic(*failure);
        return true;
      }
    }
    if (!body_) {
      try {
        // The task is created on the first poll, on the polling thread. An exception from start_
        // becomes a panic outcome and leaves body_ empty.
        body_.emplace(start_(*conn_), lower_);
      } catch (...) {
        *out = Outcome::panic(panic_message(std::current_exception()));
        return true;
      }
    }
    const bool done = body_->step(w, out);
    if (fault_) {
      if (auto failure = fault_->failure()) {
        // A finished outcome is handed to discard_outcome before the panic replaces it, since no
        // caller will complete it.
        if (done) discard_outcome(*out);
        *out = Outcome::panic(*failure);
        return true;
      }
    }
    return done;
  }

 private:
  ConnectionRef conn_;  // declared first: released after the body's frames are gone
  std::function<Task<V>(ZemboConnection&)> start_;
  std::function<Outcome(V&&)> lower_;
  std::shared_ptr<ProgressFault> fault_;
  // Empty until the first step starts the task. It is destroyed before conn_, because members are
  // destroyed in reverse order of declaration.
  std::optional<TaskOperation<V>> body_;
};

// The declared error as status 1: the variant number, then the display text inside the buffer.
Outcome error_outcome(const ZemboError& e) {
  // Example: an error whose kind converts to 3 yields status 1 and a buffer holding the 32-bit 3
  // followed by to_string's text.
  BufferWriter w;
  w.i32(static_cast<int32_t>(e.kind));
  w.text(e.to_string());
  return Outcome::failure(1, w.finish());
}

// Builds the lowering for a Result<T, ZemboError>: errors go to error_outcome and values go
// through value. Every buffer and U64 method therefore reports errors in the same layout.
template <class T, class F>
std::function<Outcome(zembo_core::Result<T, ZemboError>&&)> lowering(F value) {
  return [value](zembo_core::Result<T, ZemboError>&& r) -> Outcome {
    if (!r.ok()) return error_outcome(r.error());
    return value(std::move(r).value());
  };
}

// The void counterpart of lowering: success carries no value.
std::function<Outcome(zembo_core::Result<void, ZemboError>&&)> lowering_void() {
  return [](zembo_core::Result<void, ZemboError>&& r) -> Outcome {
    if (!r.ok()) return error_outcome(r.error());
    return Outcome::value_void();
  };
}

// Copies the text into a new core buffer that the caller of complete then owns.
Outcome text_value(std::string&& s) { return Outcome::value_buffer(buffer_copy(s)); }

// The arguments of one asynchronous export, converted in order. The first failure is remembered
// with its message; later arguments are still taken over, so every buffer and handle is consumed on
// every path.
class Args {
 public:
  // If take_text throws, the message is remembered and an empty string is returned, so conversion
  // of later arguments continues.
  std::string text(CoreBuffer b) {
    try {
      return take_text(b);
    } catch (...) {
      fail(panic_message(std::current_exception()));
      return {};
    }
  }
  // Only 0 and 1 are accepted. For example, 2 records a failure naming the argument and yields
  // false.
  bool boolean(int8_t v, const char* name) {
    if (v == 0 || v == 1) return v == 1;
    fail(std::string("Failed to convert arg '") + name + "':\nunexpected byte for Boolean");
    return false;
  }
  // A failed conversion records its message and yields a null progress.
  std::shared_ptr<TransferProgress> progress(uint64_t handle) {
    try {
      return progress_from_handle(handle);
    } catch (...) {
      fail(panic_message(std::current_exception()));
      return nullptr;
    }
  }
  // After a failure the empty reference is never dereferenced, because method_future then builds a
  // failed operation instead of a ConnectionOperation.
  ConnectionRef connection(uint64_t handle) {
    try {
      return ConnectionRef(handle);
    } catch (...) {
      fail(panic_message(std::current_exception()));
      return ConnectionRef();
    }
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Only the first failure is kept, so the reported message names the earliest bad argument.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  std::optional<std::string> failure_;
};

// Creates the future of a method: its prepared operation, or the remembered failure (in which case
// everything converted, the connection reference included, is released here).
template <class V>
uint64_t method_future(ResultKind kind, Args& args, ConnectionRef conn,
                       std::function<Task<V>(ZemboConnection&)> start, std::function<Outcome(V&&)> lower,
                       std::shared_ptr<ProgressFault> fault = nullptr) noexcept {
  try {
    // The result kind is fixed here at creation; later polls, completes and frees must use the
    // same kind.
    if (args.failure()) return CoreFuture::create(kind, std::make_unique<FailedOperation>(*args.failure()));
    return CoreFuture::create(kind, std::make_unique<ConnectionOperation<V>>(std::move(conn), std::move(start),
                                                                             std::move(lower), std::move(fault)));
  } catch (...) {
    // Only allocation can fail here; a null handle is all that is left to give back.
    return 0;
  }
}

// Narrows method_future to buffer results. T is the success type, and value encodes it into a
// buffer, for example stat_value or keys_value.
template <class T>
uint64_t buffer_method(Args& args, ConnectionRef conn,
                       std::function<Task<zembo_core::Result<T, ZemboError>>(ZemboConnection&)> start,
                       Outcome (*value)(T&&), std::shared_ptr<ProgressFault> fault = nullptr) noexcept {
  return method_future<zembo_core::Result<T, ZemboError>>(ResultKind::Buffer, args, std::move(conn), std::move(start),
                                                          lowering<T>(value), std::move(fault));
}

// Narrows method_future to methods that yield no value; these never take a progress fault.
uint64_t void_method(Args& args, ConnectionRef conn,
                     std::function<Task<zembo_core::Result<void, ZemboError>>(ZemboConnection&)> start) noexcept {
  return method_future<zembo_core::Result<void, ZemboError>>(ResultKind::Void, args, std::move(conn),
                                                             std::move(start), lowering_void());
}

// A constructor's operation: the open sequence, its connection handed out as a new handle.
uint64_t constructor_future(Args& args, std::function<Task<ZemboConnection::Opened>()> start) noexcept {
  // Unlike the methods, start() runs here at export time, so the open task exists before the first
  // poll. No connection reference is involved.
  try {
    if (args.failure()) return CoreFuture::create(ResultKind::U64, std::make_unique<FailedOperation>(*args.failure()));
    auto lower = lowering<std::shared_ptr<ZemboConnection>>([](std::shared_ptr<ZemboConnection>&& c) {
      // The new handle carries the box's initial count, which passes to whoever completes the
      // future.
      Outcome o = Outcome::value_u64(new_connection_handle(std::move(c)));
      o.discard_number = release_connection_handle;
      return o;
    });
    return CoreFuture::create(ResultKind::U64,
                              std::make_unique<TaskOperation<ZemboConnection::Opened>>(start(), std::move(lower)));
  } catch (...) {
    return 0;
  }
}

// Layout, in order: size as u64, mtime as i64, then the durability class text. A reader must
// follow the same order.
Outcome stat_value(zembo_proto::ObjectStat&& s) {
  BufferWriter w;
  w.u64(s.size);
  w.i64(s.mtime);
  w.text(s.durabilityClass);
  return Outcome::value_buffer(w.finish());
}

// Layout: the url text, then expires_at as i64.
Outcome link_value(zembo_proto::ShareLink&& l) {
  BufferWriter w;
  w.text(l.url);
  w.i64(l.expires_at);
  return Outcome::value_buffer(w.finish());
}

// Layout: total and sent bytes as u64, total and sent chunks as u32, then the durability class
// text.
Outcome summary_value(zembo_proto::PutSummary&& s) {
  BufferWriter w;
  w.u64(s.bytesTotal);
  w.u64(s.bytesSent);
  w.u32(s.chunksTotal);
  w.u32(s.chunksSent);
  w.text(s.durabilityClass);
  return Outcome::value_buffer(w.finish());
}

// All keys go into one text sequence; the C driver reads its first four bytes as the count.
Outcome keys_value(std::vector<std::string>&& keys) {
  BufferWriter w;
  w.text_sequence(keys);
  return Outcome::value_buffer(w.finish());
}

// A synchronous getter: takes over the handle's reference and releases it after reading.
template <class R, class F>
R getter(uint64_t handle, CoreCallStatus* status, R fallback, F read) noexcept {
  // read runs while the reference is held. The reference is released when the lambda returns,
  // before the value goes back to the caller.
  return guard(status, fallback, [&] {
    ConnectionRef conn(handle);
    return read(*conn);
  });
}

// Writes a present-or-absent text, so the caller can tell no value from an empty string.
CoreBuffer optional_text(const std::optional<std::string>& s) {
  BufferWriter w;
  w.optional_text(s);
  return w.finish();
}

// The two downloads: into a file of their own making, or in place into the caller's.
template <class Download>
uint64_t get_file_method(uint64_t connection, CoreBuffer key, CoreBuffer dest, uint64_t progress, Download download) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string k = a.text(key), d = a.text(dest);
  std::shared_ptr<TransferProgress> p = a.progress(progress);
  // The same fault object is captured by the task's progress function and handed to the operation.
  // This is how a progress failure inside the transfer reaches ConnectionOperation::step.
  auto fault = std::make_shared<ProgressFault>();
  using R = zembo_core::Result<uint64_t, ZemboError>;
  // download is a member pointer, so one body serves get_file and get_file_in_place. Strings and
  // progress are copied into the lambda because the task starts later, at the first poll.
  return method_future<R>(
      ResultKind::U64, a, std::move(c),
      [k, d, p, fault, download](ZemboConnection& z) { return (z.*download)(k, d, progress_of(p, fault)); },
      lowering<uint64_t>([](uint64_t&& n) { return Outcome::value_u64(n); }), fault);
}

}  // namespace

extern "C" {

uint64_t zembo_ffi_fn_clone_zemboconnection(uint64_t connection, CoreCallStatus* status) {
  // Adds a reference to the same box and returns the same handle value. Relaxed ordering is used,
  // since the caller already holds a reference.
  return guard(status, uint64_t{0}, [&] {
    box_of(connection)->refs.fetch_add(1, std::memory_order_relaxed);
    return connection;
  });
}

void zembo_ffi_fn_free_zemboconnection(uint64_t connection, CoreCallStatus* status) {
  // Releases one reference. The connection is destroyed only with the last one, so operations
  // still pending keep it alive.
  guard_void(status, [&] { ConnectionRef released(connection); });
}

uint64_t zembo_ffi_fn_constructor_zemboconnection_connect(CoreBuffer server, CoreBuffer token) {
  Args a;
  // Both texts are converted before any failure is acted on, so each buffer is consumed even when
  // the first is bad.
  std::string s = a.text(server), t = a.text(token);
  return constructor_future(a, [s, t] { return ZemboConnection::connect(s, t); });
}

uint64_t zembo_ffi_fn_constructor_zemboconnection_login(CoreBuffer server, CoreBuffer email, CoreBuffer password) {
  Args a;
  std::string s = a.text(server), e = a.text(email), p = a.text(password);
  return constructor_future(a, [s, e, p] { return ZemboConnection::login(s, e, p); });
}

uint64_t zembo_ffi_fn_constructor_zemboconnection_recover(CoreBuffer server, CoreBuffer email,
                                                          CoreBuffer photo_hash_hex) {
  Args a;
  // photo_hash_hex is passed on as text unchanged.
  std::string s = a.text(server), e = a.text(email), h = a.text(photo_hash_hex);
  return constructor_future(a, [s, e, h] { return ZemboConnection::recover(s, e, h); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_admin_create_user(uint64_t connection, CoreBuffer name, CoreBuffer email,
                                                               CoreBuffer password, int8_t admin) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string n = a.text(name), e = a.text(email), p = a.text(password);
  // The admin byte must be 0 or 1; any other byte makes the future end with the conversion
  // message.
  bool adm = a.boolean(admin, "admin");
  return buffer_method<std::string>(
      a, std::move(c), [n, e, p, adm](ZemboConnection& z) { return z.admin_create_user(n, e, p, adm); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_admin_delete_user(uint64_t connection, CoreBuffer name) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string n = a.text(name);
  // Yields no value; success is status 0 with nothing to free.
  return void_method(a, std::move(c), [n](ZemboConnection& z) { return z.admin_delete_user(n); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_admin_list_users(uint64_t connection) {
  Args a;
  ConnectionRef c = a.connection(connection);
  return buffer_method<std::string>(
      a, std::move(c), [](ZemboConnection& z) { return z.admin_list_users(); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_admin_regenerate(uint64_t connection, CoreBuffer name) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string n = a.text(name);
  return buffer_method<std::string>(
      a, std::move(c), [n](ZemboConnection& z) { return z.admin_regenerate(n); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_admin_set_admin(uint64_t connection, CoreBuffer name, int8_t admin) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string n = a.text(name);
  // Same 0-or-1 rule for admin as admin_create_user.
  bool adm = a.boolean(admin, "admin");
  return buffer_method<std::string>(
      a, std::move(c), [n, adm](ZemboConnection& z) { return z.admin_set_admin(n, adm); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_admin_set_credentials(uint64_t connection, CoreBuffer name,
                                                                   CoreBuffer email, CoreBuffer password) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string n = a.text(name), e = a.text(email), p = a.text(password);
  return buffer_method<std::string>(
      a, std::move(c), [n, e, p](ZemboConnection& z) { return z.admin_set_credentials(n, e, p); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_bind_bucket(uint64_t connection, CoreBuffer folder, CoreBuffer name) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string f = a.text(folder), n = a.text(name);
  return buffer_method<std::string>(
      a, std::move(c), [f, n](ZemboConnection& z) { return z.bind_bucket(f, n); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_create_folder(uint64_t connection, CoreBuffer path) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string p = a.text(path);
  return void_method(a, std::move(c), [p](ZemboConnection& z) { return z.create_folder(p); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_delete(uint64_t connection, CoreBuffer key) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string k = a.text(key);
  // Exported as delete, but calls deleteKey.
  return void_method(a, std::move(c), [k](ZemboConnection& z) { return z.deleteKey(k); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_get_file(uint64_t connection, CoreBuffer key, CoreBuffer dest,
                                                      uint64_t progress) {
  return get_file_method(connection, key, dest, progress, &ZemboConnection::get_file);
}

CoreBuffer zembo_ffi_fn_method_zemboconnection_granted_token(uint64_t connection, CoreCallStatus* status) {
  // The handle's reference is consumed, so a caller that still needs the connection passes a
  // clone.
  return getter(connection, status, kNoBuffer,
                [](ZemboConnection& z) { return optional_text(z.client().granted_token()); });
}

CoreBuffer zembo_ffi_fn_method_zemboconnection_home_bucket(uint64_t connection, CoreCallStatus* status) {
  return getter(connection, status, kNoBuffer,
                [](ZemboConnection& z) { return optional_text(z.client().home_bucket()); });
}

CoreBuffer zembo_ffi_fn_method_zemboconnection_identity(uint64_t connection, CoreCallStatus* status) {
  return getter(connection, status, kNoBuffer,
                [](ZemboConnection& z) { return optional_text(z.client().identity()); });
}

int8_t zembo_ffi_fn_method_zemboconnection_is_admin(uint64_t connection, CoreCallStatus* status) {
  // Yields 1 or 0, and 0 also on failure, so only status tells a failure from not admin.
  return getter(connection, status, int8_t{0},
                [](ZemboConnection& z) { return static_cast<int8_t>(z.client().is_admin() ? 1 : 0); });
}

int8_t zembo_ffi_fn_method_zemboconnection_is_closed(uint64_t connection, CoreCallStatus* status) {
  // As is_admin: only status separates a failure from the fallback 0.
  return getter(connection, status, int8_t{0},
                [](ZemboConnection& z) { return static_cast<int8_t>(z.is_closed() ? 1 : 0); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_list(uint64_t connection, CoreBuffer prefix) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string p = a.text(prefix);
  // The future's value is the keys_value buffer.
  return buffer_method<std::vector<std::string>>(
      a, std::move(c), [p](ZemboConnection& z) { return z.list(p); }, keys_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_list_bindings(uint64_t connection) {
  Args a;
  ConnectionRef c = a.connection(connection);
  return buffer_method<std::string>(
      a, std::move(c), [](ZemboConnection& z) { return z.list_bindings(); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_make_link(uint64_t connection, CoreBuffer key, uint64_t ttl_secs) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string k = a.text(key);
  // ttl_secs is passed through unchanged, and the link is encoded by link_value.
  return buffer_method<zembo_proto::ShareLink>(
      a, std::move(c), [k, ttl_secs](ZemboConnection& z) { return z.make_link(k, ttl_secs); }, link_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_put_file(uint64_t connection, CoreBuffer path, CoreBuffer key,
                                                      uint64_t progress) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string p = a.text(path), k = a.text(key);
  std::shared_ptr<TransferProgress> pr = a.progress(progress);
  // No ProgressFault is passed here, so step's fault checks are skipped for uploads.
  return buffer_method<zembo_proto::PutSummary>(
      a, std::move(c), [p, k, pr](ZemboConnection& z) { return z.put_file(p, k, upload_progress_of(pr)); },
      summary_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_rename(uint64_t connection, CoreBuffer from, CoreBuffer to) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string f = a.text(from), t = a.text(to);
  return void_method(a, std::move(c), [f, t](ZemboConnection& z) { return z.rename(f, t); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_self_rpc(uint64_t connection, CoreBuffer op, CoreBuffer json) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string o = a.text(op), j = a.text(json);
  // op and json are passed on as text unchanged, and the reply comes back as text.
  return buffer_method<std::string>(
      a, std::move(c), [o, j](ZemboConnection& z) { return z.self_rpc(o, j); }, text_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_set_password(uint64_t connection, CoreBuffer password) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string p = a.text(password);
  return void_method(a, std::move(c), [p](ZemboConnection& z) { return z.set_password(p); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_set_recovery_photo(uint64_t connection, CoreBuffer photo_hash_hex) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string h = a.text(photo_hash_hex);
  return void_method(a, std::move(c), [h](ZemboConnection& z) { return z.set_recovery_photo(h); });
}

uint64_t zembo_ffi_fn_method_zemboconnection_stat(uint64_t connection, CoreBuffer key) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string k = a.text(key);
  return buffer_method<zembo_proto::ObjectStat>(
      a, std::move(c), [k](ZemboConnection& z) { return z.stat(k); }, stat_value);
}

uint64_t zembo_ffi_fn_method_zemboconnection_unbind_bucket(uint64_t connection, CoreBuffer name) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string n = a.text(name);
  return void_method(a, std::move(c), [n](ZemboConnection& z) { return z.unbind_bucket(n); });
}

}  // extern "C"

namespace zembo_ffi {

uint64_t get_file_in_place_future(uint64_t connection, CoreBuffer key, CoreBuffer dest, uint64_t progress) {
  // Same body as get_file, with get_file_in_place as the download.
  return get_file_method(connection, key, dest, progress, &ZemboConnection::get_file_in_place);
}

uint64_t upload_ahead_future(uint64_t connection, CoreBuffer path, CoreBuffer key, uint64_t length) {
  Args a;
  ConnectionRef c = a.connection(connection);
  std::string p = a.text(path), k = a.text(key);
  using R = zembo_core::Result<uint64_t, ZemboError>;
  // No progress handle and no fault. length is passed unchanged, and the value is the number
  // upload_ahead yields.
  return method_future<R>(
      ResultKind::U64, a, std::move(c), [p, k, length](ZemboConnection& z) { return z.upload_ahead(p, k, length); },
      lowering<uint64_t>([](uint64_t&& n) { return Outcome::value_u64(n); }));
}

}  // namespace zembo_ffi
