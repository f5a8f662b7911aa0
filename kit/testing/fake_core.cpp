// A stand-in core library exporting the same symbols as libzembo_ffi.so, for the kit's tests of
// contract faults that a working core never produces (a wrong version or checksum, status 3, an
// unknown error case, a record with a byte too many) and of the call protocol on its own.
//
// Behaviour is chosen by the environment variable ZEMBO_FAKE_CORE:
//   version31       the contract version is 31
//   checksum        the checksum of `stat` differs
//   cancelled       completing any future reports status 3
// and by the key given to stat:
//   "bad-case"      fails with an error buffer whose case number is 4
//   "extra-byte"    answers a record with one byte more than ObjectStat needs
//   "panic"         ends with status 2 "fake core fault"
//   "quote"         fails with Server error, message: say "hi"\n
//   "hang"          never ends; zembo_fake_core_live_hangs() counts those whose future was not freed
//   anything else   ObjectStat{size = key length, mtime = -5, class "wal"}, after a wake from another thread
// Connection objects count their references; zembo_fake_core_live_refs() reports the total.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ffi/buffer.h"
#include "ffi/contract.h"
#include "ffi/future.h"
#include "ffi/progress.h"
#include "ffi/zembo_ffi.h"

using namespace zembo_ffi;
using zembo_proto::Task;

namespace {

std::atomic<int64_t> live_refs{0};
std::atomic<int64_t> live_hangs{0};

bool mode(const char* m) {
  const char* v = std::getenv("ZEMBO_FAKE_CORE");
  return v && std::strcmp(v, m) == 0;
}

struct FakeConnection {
  std::atomic<int64_t> refs{1};
  std::string identity;
};

uint64_t new_connection(std::string identity) {
  auto* c = new FakeConnection;
  c->identity = std::move(identity);
  ++live_refs;
  return reinterpret_cast<uint64_t>(c);
}

FakeConnection* conn(uint64_t h) { return reinterpret_cast<FakeConnection*>(h); }

void release(uint64_t h) {
  --live_refs;
  if (conn(h)->refs.fetch_sub(1) == 1) delete conn(h);
}

// Completes from another thread, as the core's runtime would.
Task<int> later() {
  auto p = std::make_shared<zembo_proto::Pending<int>>();
  std::thread([p] { p->set(0); }).detach();
  co_return co_await zembo_proto::wait_value(p);
}

CoreBuffer error_buffer(int32_t n, const std::string& text) {
  BufferWriter w;
  w.i32(n);
  w.text(text);
  return w.finish();
}

template <class V>
uint64_t future_of(ResultKind kind, Task<V> body, std::function<Outcome(V&&)> lower) {
  if (mode("cancelled")) {
    // Its result is taken before the kit sees it, so the kit's poll answers ready and its complete
    // finds nothing: status 3.
    uint64_t f = CoreFuture::create(kind, std::make_unique<FailedOperation>("taken"));
    CoreFuture::poll(f, kind, [](uint64_t, int8_t) {}, 0);
    CoreCallStatus st{0, {0, 0, nullptr}};
    CoreFuture::complete(f, kind, &st);
    free_buffer(st.errorBuf);
    return f;
  }
  return CoreFuture::create(kind, std::make_unique<TaskOperation<V>>(std::move(body), std::move(lower)));
}

// Waits for a wake that never comes; the operation ends only when its future is freed.
Task<Outcome> hang_body() {
  struct Live {
    Live() { ++live_hangs; }
    ~Live() { --live_hangs; }
  } live;
  auto never = std::make_shared<zembo_proto::Pending<int>>();
  co_await zembo_proto::wait_value(never);
  co_return Outcome::value_void();
}

Task<Outcome> stat_body(std::string key) {
  co_await later();
  if (key == "bad-case") co_return Outcome::failure(1, error_buffer(4, "no such case"));
  if (key == "quote") co_return Outcome::failure(1, error_buffer(2, "server error 500: say \"hi\"\n"));
  if (key == "panic") throw Panic("fake core fault");
  BufferWriter w;
  w.u64(key.size());
  w.i64(-5);
  w.text("wal");
  if (key == "extra-byte") w.u8(0);
  co_return Outcome::value_buffer(w.finish());
}

Task<Outcome> progress_body(std::shared_ptr<TransferProgress> p, bool put) {
  // Reports from a thread of "the core", never the caller's.
  std::thread([p] {
    p->on_progress(1, 2);
    p->on_progress(2, 2);
  }).join();
  co_await later();
  if (!put) co_return Outcome::value_u64(2);
  BufferWriter w;
  w.u64(2);
  w.u64(2);
  w.u32(1);
  w.u32(1);
  w.text("cached");
  co_return Outcome::value_buffer(w.finish());
}

Task<Outcome> connect_body(std::string t) {
  co_await later();
  if (t == "bad") co_return Outcome::failure(1, error_buffer(2, "server error 401: invalid credentials"));
  co_return Outcome::value_u64(new_connection(t));
}

Task<Outcome> list_body(std::string p) {
  co_await later();
  BufferWriter w;
  if (p.empty()) {
    w.text_sequence({});
  } else {
    w.text_sequence({p + "a", p + "\xff" + "b"});  // one invalid UTF-8 byte
  }
  co_return Outcome::value_buffer(w.finish());
}

std::function<Outcome(Outcome&&)> same() {
  return [](Outcome&& o) { return o; };
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int64_t zembo_fake_core_live_refs(void) { return live_refs.load(); }
__attribute__((visibility("default"))) int64_t zembo_fake_core_live_hangs(void) { return live_hangs.load(); }

uint32_t ffi_zembo_ffi_contract_version(void) { return mode("version31") ? 31 : zembo_contract::kContractVersion; }

uint64_t zembo_ffi_fn_clone_zemboconnection(uint64_t c, CoreCallStatus*) {
  conn(c)->refs.fetch_add(1);
  ++live_refs;
  return c;
}
void zembo_ffi_fn_free_zemboconnection(uint64_t c, CoreCallStatus*) { release(c); }

uint64_t zembo_ffi_fn_constructor_zemboconnection_connect(CoreBuffer server, CoreBuffer token) {
  std::string s = take_text(server), t = take_text(token);
  return future_of<Outcome>(ResultKind::U64, connect_body(t), same());
}
uint64_t zembo_ffi_fn_constructor_zemboconnection_login(CoreBuffer a, CoreBuffer b, CoreBuffer c) {
  take_text(a), take_text(c);
  return zembo_ffi_fn_constructor_zemboconnection_connect(empty_buffer(), buffer_copy(take_text(b)));
}
uint64_t zembo_ffi_fn_constructor_zemboconnection_recover(CoreBuffer a, CoreBuffer b, CoreBuffer c) {
  return zembo_ffi_fn_constructor_zemboconnection_login(a, b, c);
}

uint64_t zembo_ffi_fn_method_zemboconnection_stat(uint64_t c, CoreBuffer key) {
  release(c);
  std::string k = take_text(key);
  if (k == "hang") return future_of<Outcome>(ResultKind::Buffer, hang_body(), same());
  return future_of<Outcome>(ResultKind::Buffer, stat_body(std::move(k)), same());
}

uint64_t zembo_ffi_fn_method_zemboconnection_list(uint64_t c, CoreBuffer prefix) {
  release(c);
  std::string p = take_text(prefix);
  return future_of<Outcome>(ResultKind::Buffer, list_body(p), same());
}

uint64_t zembo_ffi_fn_method_zemboconnection_put_file(uint64_t c, CoreBuffer path, CoreBuffer key, uint64_t progress) {
  release(c);
  take_text(path), take_text(key);
  return future_of<Outcome>(ResultKind::Buffer, progress_body(progress_from_handle(progress), true), same());
}

uint64_t zembo_ffi_fn_method_zemboconnection_get_file(uint64_t c, CoreBuffer key, CoreBuffer dest, uint64_t progress) {
  release(c);
  take_text(key), take_text(dest);
  return future_of<Outcome>(ResultKind::U64, progress_body(progress_from_handle(progress), false), same());
}

CoreBuffer zembo_ffi_fn_method_zemboconnection_identity(uint64_t c, CoreCallStatus* st) {
  return guard(st, CoreBuffer{0, 0, nullptr}, [&] {
    BufferWriter w;
    std::string id = conn(c)->identity;
    release(c);
    w.optional_text(id.empty() ? std::nullopt : std::optional<std::string>(id));
    return w.finish();
  });
}
CoreBuffer zembo_ffi_fn_method_zemboconnection_granted_token(uint64_t c, CoreCallStatus*) {
  release(c);
  BufferWriter w;
  w.optional_text(std::string());
  return w.finish();
}
CoreBuffer zembo_ffi_fn_method_zemboconnection_home_bucket(uint64_t c, CoreCallStatus*) {
  release(c);
  BufferWriter w;
  w.optional_text(std::nullopt);
  return w.finish();
}
int8_t zembo_ffi_fn_method_zemboconnection_is_admin(uint64_t c, CoreCallStatus*) {
  release(c);
  return 1;
}
int8_t zembo_ffi_fn_method_zemboconnection_is_closed(uint64_t c, CoreCallStatus*) {
  release(c);
  return 0;
}

// Operations the kit's tests do not exercise through the fake: each ends with a fault naming it.
#define ZEMBO_FAKE_UNUSED(name, kind, ...)                                                     \
  uint64_t zembo_ffi_fn_method_zemboconnection_##name(uint64_t c, ##__VA_ARGS__) {             \
    release(c);                                                                                \
    return CoreFuture::create(kind, std::make_unique<FailedOperation>("fake core: " #name));   \
  }
ZEMBO_FAKE_UNUSED(admin_create_user, ResultKind::Buffer, CoreBuffer, CoreBuffer, CoreBuffer, int8_t)
ZEMBO_FAKE_UNUSED(admin_delete_user, ResultKind::Void, CoreBuffer)
ZEMBO_FAKE_UNUSED(admin_list_users, ResultKind::Buffer)
ZEMBO_FAKE_UNUSED(admin_regenerate, ResultKind::Buffer, CoreBuffer)
ZEMBO_FAKE_UNUSED(admin_set_admin, ResultKind::Buffer, CoreBuffer, int8_t)
ZEMBO_FAKE_UNUSED(admin_set_credentials, ResultKind::Buffer, CoreBuffer, CoreBuffer, CoreBuffer)
ZEMBO_FAKE_UNUSED(bind_bucket, ResultKind::Buffer, CoreBuffer, CoreBuffer)
ZEMBO_FAKE_UNUSED(create_folder, ResultKind::Void, CoreBuffer)
ZEMBO_FAKE_UNUSED(delete, ResultKind::Void, CoreBuffer)
ZEMBO_FAKE_UNUSED(list_bindings, ResultKind::Buffer)
ZEMBO_FAKE_UNUSED(make_link, ResultKind::Buffer, CoreBuffer, uint64_t)
ZEMBO_FAKE_UNUSED(rename, ResultKind::Void, CoreBuffer, CoreBuffer)
ZEMBO_FAKE_UNUSED(self_rpc, ResultKind::Buffer, CoreBuffer, CoreBuffer)
ZEMBO_FAKE_UNUSED(set_password, ResultKind::Void, CoreBuffer)
ZEMBO_FAKE_UNUSED(set_recovery_photo, ResultKind::Void, CoreBuffer)
ZEMBO_FAKE_UNUSED(unbind_bucket, ResultKind::Void, CoreBuffer)
#undef ZEMBO_FAKE_UNUSED

}  // extern "C"

extern "C" {
#define ZEMBO_FAKE_CHECKSUM(name, skew)                                          \
  uint16_t zembo_ffi_checksum_##name(void) {                                      \
    return static_cast<uint16_t>(zembo_contract::checksum(#name) + (mode("checksum") ? (skew) : 0)); \
  }
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_admin_create_user, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_admin_delete_user, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_admin_list_users, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_admin_regenerate, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_admin_set_admin, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_admin_set_credentials, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_bind_bucket, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_create_folder, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_delete, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_get_file, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_granted_token, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_home_bucket, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_identity, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_is_admin, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_is_closed, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_list, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_list_bindings, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_make_link, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_put_file, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_rename, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_self_rpc, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_set_password, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_set_recovery_photo, 0)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_stat, 1)
ZEMBO_FAKE_CHECKSUM(method_zemboconnection_unbind_bucket, 0)
ZEMBO_FAKE_CHECKSUM(method_transferprogress_on_progress, 0)
ZEMBO_FAKE_CHECKSUM(constructor_zemboconnection_connect, 0)
ZEMBO_FAKE_CHECKSUM(constructor_zemboconnection_login, 0)
ZEMBO_FAKE_CHECKSUM(constructor_zemboconnection_recover, 0)
#undef ZEMBO_FAKE_CHECKSUM
}  // extern "C"
