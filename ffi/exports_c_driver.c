/* Compiled as C: what a foreign caller needs from the header is enough to drive the core. */
#include "ffi/exports_c_driver.h"

#include <pthread.h>
#include <string.h>

/* Shared between the thread that polls and whichever thread runs on_continue. called and code are
   read and written only under mu, and cv wakes the waiter once called is set. */
typedef struct Waiter {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int called;
  int8_t code;
} Waiter;

/* data carries the Waiter's address, so the Waiter must stay alive until this has run. Setting
   called and signalling under the lock keeps the wake-up from being lost before the waiter sleeps. */
static void on_continue(uint64_t data, int8_t code) {
  Waiter* w = (Waiter*)(uintptr_t)data;
  pthread_mutex_lock(&w->mu);
  w->called = 1;
  w->code = code;
  pthread_cond_signal(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

/* The bytes up to the NUL are copied into core memory, so s need not outlive the call. */
CoreBuffer zc_text(const char* s) {
  CoreCallStatus st = {0, {0, 0, NULL}};
  BorrowedBytes b = {(int32_t)strlen(s), (const uint8_t*)s};
  return ffi_zembo_ffi_buffer_from_bytes(b, &st);
}

int zc_free(CoreBuffer b) {
  CoreCallStatus st = {0, {0, 0, NULL}};
  ffi_zembo_ffi_buffer_free(b, &st);
  return st.code;
}

/* Each pass resets called, polls once and blocks until the continuation answers. A non-zero code
   means not ready and polls again; 0 means ready. Example: answers 1, 1, 0 leave polls at 3. kind
   must match the future's kind. */
ZcResult zc_await(uint64_t future, int kind) {
  ZcResult r;
  memset(&r, 0, sizeof r);
  Waiter w;
  pthread_mutex_init(&w.mu, NULL);
  pthread_cond_init(&w.cv, NULL);
  for (;;) {
    w.called = 0;
    r.polls++;
    switch (kind) {
      case ZC_BUFFER: ffi_zembo_ffi_future_poll_buffer(future, on_continue, (uint64_t)(uintptr_t)&w); break;
      case ZC_U64: ffi_zembo_ffi_future_poll_u64(future, on_continue, (uint64_t)(uintptr_t)&w); break;
      default: ffi_zembo_ffi_future_poll_void(future, on_continue, (uint64_t)(uintptr_t)&w); break;
    }
    /* The wait loops on called, so a spurious wake-up cannot end it before on_continue has run. */
    pthread_mutex_lock(&w.mu);
    while (!w.called) pthread_cond_wait(&w.cv, &w.mu);
    int8_t code = w.code;
    pthread_mutex_unlock(&w.mu);
    if (code == 0) break;
  }
  /* Complete and free are each called once, in that order, with the same kind as the polls. */
  switch (kind) {
    case ZC_BUFFER:
      r.buffer = ffi_zembo_ffi_future_complete_buffer(future, &r.status);
      ffi_zembo_ffi_future_free_buffer(future);
      break;
    case ZC_U64:
      r.number = ffi_zembo_ffi_future_complete_u64(future, &r.status);
      ffi_zembo_ffi_future_free_u64(future);
      break;
    default:
      ffi_zembo_ffi_future_complete_void(future, &r.status);
      ffi_zembo_ffi_future_free_void(future);
      break;
  }
  pthread_cond_destroy(&w.cv);
  pthread_mutex_destroy(&w.mu);
  return r;
}

/* Each export that takes a connection handle consumes one reference, so every step gets a fresh
   clone and conn stays valid for the next step. */
static uint64_t clone_of(uint64_t conn) {
  CoreCallStatus st = {0, {0, 0, NULL}};
  return zembo_ffi_fn_clone_zemboconnection(conn, &st);
}

int zc_session(const char* server, const char* token, const char* prefix, char* identity_out, int cap,
               int* is_admin_out, int* keys_out) {
  ZcResult opened = zc_await(zembo_ffi_fn_constructor_zemboconnection_connect(zc_text(server), zc_text(token)), ZC_U64);
  /* On failure the error buffer belongs to the caller, so it is given back before returning. */
  if (opened.status.code != 0) {
    zc_free(opened.status.errorBuf);
    return 1;
  }
  uint64_t conn = opened.number;

  CoreCallStatus st = {0, {0, 0, NULL}};
  CoreBuffer id = zembo_ffi_fn_method_zemboconnection_identity(clone_of(conn), &st);
  if (st.code != 0 || id.len < 1) return 2;
  identity_out[0] = 0;
  if (id.data[0] == 1) { /* tag, then a 32-bit big-endian count, then the bytes */
    uint32_t n = ((uint32_t)id.data[1] << 24) | ((uint32_t)id.data[2] << 16) | ((uint32_t)id.data[3] << 8) | id.data[4];
    /* Leaves room for the NUL. With cap 16 and n 20, 15 bytes are copied and identity_out[15] is
       set to 0. */
    if (n >= (uint32_t)cap) n = (uint32_t)cap - 1;
    memcpy(identity_out, id.data + 5, n);
    identity_out[n] = 0;
  }
  zc_free(id);

  *is_admin_out = zembo_ffi_fn_method_zemboconnection_is_admin(clone_of(conn), &st);
  if (st.code != 0) return 3;

  ZcResult listed = zc_await(zembo_ffi_fn_method_zemboconnection_list(clone_of(conn), zc_text(prefix)), ZC_BUFFER);
  /* Only the first four bytes are read, as a big-endian key count. */
  if (listed.status.code != 0 || listed.buffer.len < 4) return 4;
  *keys_out = (int)(((uint32_t)listed.buffer.data[0] << 24) | ((uint32_t)listed.buffer.data[1] << 16) |
                    ((uint32_t)listed.buffer.data[2] << 8) | listed.buffer.data[3]);
  zc_free(listed.buffer);

  /* Releases the reference that connect handed out; all clones were consumed by the calls above. */
  zembo_ffi_fn_free_zemboconnection(conn, &st);
  return st.code == 0 ? 0 : 5;
}
