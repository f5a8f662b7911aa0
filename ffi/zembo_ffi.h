/* The storage core's exported C interface (libzembo_ffi.so): these 75 functions. Additions of our own
 * beyond them are declared in zembo_ext.h.
 *
 * Ownership: only the core allocates and frees buffer memory. A CoreBuffer passed in as an argument is
 * consumed by the core on every path; a CoreBuffer handed out (a result, or the errorBuf of a status)
 * belongs to the caller, who gives it back with ffi_zembo_ffi_buffer_free exactly once. A connection
 * handle passed to a function that takes one is consumed (pass a fresh clone each time).
 *
 * Every asynchronous function returns a future handle at once and does no work at call time. Drive it
 * with the poll function of its result kind until the continuation is called with 0, then complete it
 * once, then free it once. The continuation may run on any thread, possibly before poll returns, and
 * is never called with a lock of the core held, so it may poll again.
 *
 * Status codes: 0 success (status untouched), 1 the operation's declared error (errorBuf holds it in
 * buffer form), 2 internal fault (errorBuf holds the message as raw UTF-8), 3 no result to take.
 */
#ifndef ZEMBO_FFI_H_
#define ZEMBO_FFI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CoreBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} CoreBuffer;

typedef struct BorrowedBytes {
  int32_t len;
  const uint8_t* data;
} BorrowedBytes;

typedef struct CoreCallStatus {
  int8_t code;
  CoreBuffer errorBuf;
} CoreCallStatus;

/* poll_code: 0 ready (complete next), 1 poll again. */
typedef void (*ZemboFutureContinuation)(uint64_t callback_data, int8_t poll_code);

typedef void (*CallbackInterfaceFree)(uint64_t handle);
typedef uint64_t (*CallbackInterfaceClone)(uint64_t handle);
typedef void (*CallbackInterfaceTransferProgressMethod0)(uint64_t handle, uint64_t done, uint64_t total,
                                                         void* out_return, CoreCallStatus* status);

/* The kit's table for its progress objects; must stay valid for the life of the process. */
typedef struct CallbackInterfaceTransferProgress {
  CallbackInterfaceFree free;
  CallbackInterfaceClone clone;
  CallbackInterfaceTransferProgressMethod0 onProgress;
} CallbackInterfaceTransferProgress;

/* Runtime support */
CoreBuffer ffi_zembo_ffi_buffer_from_bytes(BorrowedBytes bytes, CoreCallStatus* status);
void ffi_zembo_ffi_buffer_free(CoreBuffer buffer, CoreCallStatus* status);
uint32_t ffi_zembo_ffi_contract_version(void);
void ffi_zembo_ffi_future_poll_buffer(uint64_t future, ZemboFutureContinuation callback, uint64_t callback_data);
void ffi_zembo_ffi_future_poll_u64(uint64_t future, ZemboFutureContinuation callback, uint64_t callback_data);
void ffi_zembo_ffi_future_poll_void(uint64_t future, ZemboFutureContinuation callback, uint64_t callback_data);
CoreBuffer ffi_zembo_ffi_future_complete_buffer(uint64_t future, CoreCallStatus* status);
uint64_t ffi_zembo_ffi_future_complete_u64(uint64_t future, CoreCallStatus* status);
void ffi_zembo_ffi_future_complete_void(uint64_t future, CoreCallStatus* status);
void ffi_zembo_ffi_future_free_buffer(uint64_t future);
void ffi_zembo_ffi_future_free_u64(uint64_t future);
void ffi_zembo_ffi_future_free_void(uint64_t future);

/* Objects */
uint64_t zembo_ffi_fn_clone_zemboconnection(uint64_t connection, CoreCallStatus* status);
void zembo_ffi_fn_free_zemboconnection(uint64_t connection, CoreCallStatus* status);
uint64_t zembo_ffi_fn_clone_transferprogress(uint64_t progress, CoreCallStatus* status);
void zembo_ffi_fn_free_transferprogress(uint64_t progress, CoreCallStatus* status);
void zembo_ffi_fn_init_callback_vtable_transferprogress(const CallbackInterfaceTransferProgress* vtable);

/* Constructors: futures of kind u64 giving a new connection handle. */
uint64_t zembo_ffi_fn_constructor_zemboconnection_connect(CoreBuffer server, CoreBuffer token);
uint64_t zembo_ffi_fn_constructor_zemboconnection_login(CoreBuffer server, CoreBuffer email, CoreBuffer password);
uint64_t zembo_ffi_fn_constructor_zemboconnection_recover(CoreBuffer server, CoreBuffer email,
                                                          CoreBuffer photo_hash_hex);

/* Methods of the connection (the connection handle is consumed). */
uint64_t zembo_ffi_fn_method_zemboconnection_admin_create_user(uint64_t connection, CoreBuffer name, CoreBuffer email,
                                                               CoreBuffer password, int8_t admin);
uint64_t zembo_ffi_fn_method_zemboconnection_admin_delete_user(uint64_t connection, CoreBuffer name);
uint64_t zembo_ffi_fn_method_zemboconnection_admin_list_users(uint64_t connection);
uint64_t zembo_ffi_fn_method_zemboconnection_admin_regenerate(uint64_t connection, CoreBuffer name);
uint64_t zembo_ffi_fn_method_zemboconnection_admin_set_admin(uint64_t connection, CoreBuffer name, int8_t admin);
uint64_t zembo_ffi_fn_method_zemboconnection_admin_set_credentials(uint64_t connection, CoreBuffer name,
                                                                   CoreBuffer email, CoreBuffer password);
uint64_t zembo_ffi_fn_method_zemboconnection_bind_bucket(uint64_t connection, CoreBuffer folder, CoreBuffer name);
uint64_t zembo_ffi_fn_method_zemboconnection_create_folder(uint64_t connection, CoreBuffer path);
uint64_t zembo_ffi_fn_method_zemboconnection_delete(uint64_t connection, CoreBuffer key);
uint64_t zembo_ffi_fn_method_zemboconnection_get_file(uint64_t connection, CoreBuffer key, CoreBuffer dest,
                                                      uint64_t progress);
CoreBuffer zembo_ffi_fn_method_zemboconnection_granted_token(uint64_t connection, CoreCallStatus* status);
CoreBuffer zembo_ffi_fn_method_zemboconnection_home_bucket(uint64_t connection, CoreCallStatus* status);
CoreBuffer zembo_ffi_fn_method_zemboconnection_identity(uint64_t connection, CoreCallStatus* status);
int8_t zembo_ffi_fn_method_zemboconnection_is_admin(uint64_t connection, CoreCallStatus* status);
int8_t zembo_ffi_fn_method_zemboconnection_is_closed(uint64_t connection, CoreCallStatus* status);
uint64_t zembo_ffi_fn_method_zemboconnection_list(uint64_t connection, CoreBuffer prefix);
uint64_t zembo_ffi_fn_method_zemboconnection_list_bindings(uint64_t connection);
uint64_t zembo_ffi_fn_method_zemboconnection_make_link(uint64_t connection, CoreBuffer key, uint64_t ttl_secs);
uint64_t zembo_ffi_fn_method_zemboconnection_put_file(uint64_t connection, CoreBuffer path, CoreBuffer key,
                                                      uint64_t progress);
uint64_t zembo_ffi_fn_method_zemboconnection_rename(uint64_t connection, CoreBuffer from, CoreBuffer to);
uint64_t zembo_ffi_fn_method_zemboconnection_self_rpc(uint64_t connection, CoreBuffer op, CoreBuffer json);
uint64_t zembo_ffi_fn_method_zemboconnection_set_password(uint64_t connection, CoreBuffer password);
uint64_t zembo_ffi_fn_method_zemboconnection_set_recovery_photo(uint64_t connection, CoreBuffer photo_hash_hex);
uint64_t zembo_ffi_fn_method_zemboconnection_stat(uint64_t connection, CoreBuffer key);
uint64_t zembo_ffi_fn_method_zemboconnection_unbind_bucket(uint64_t connection, CoreBuffer name);

/* Callback method of progress objects made by the core (the handle is consumed). */
void zembo_ffi_fn_method_transferprogress_on_progress(uint64_t progress, uint64_t done, uint64_t total,
                                                      CoreCallStatus* status);

/* Checksums, compared by the kit at start-up against the values it was built with. */
uint16_t zembo_ffi_checksum_method_zemboconnection_admin_create_user(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_admin_delete_user(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_admin_list_users(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_admin_regenerate(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_admin_set_admin(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_admin_set_credentials(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_bind_bucket(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_create_folder(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_delete(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_get_file(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_granted_token(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_home_bucket(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_identity(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_is_admin(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_is_closed(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_list(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_list_bindings(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_make_link(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_put_file(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_rename(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_self_rpc(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_set_password(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_set_recovery_photo(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_stat(void);
uint16_t zembo_ffi_checksum_method_zemboconnection_unbind_bucket(void);
uint16_t zembo_ffi_checksum_method_transferprogress_on_progress(void);
uint16_t zembo_ffi_checksum_constructor_zemboconnection_connect(void);
uint16_t zembo_ffi_checksum_constructor_zemboconnection_login(void);
uint16_t zembo_ffi_checksum_constructor_zemboconnection_recover(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBO_FFI_H_ */
