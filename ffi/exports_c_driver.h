/* A foreign caller of the exported interface, written in C: text arguments made through the core,
 * and a blocking driver that runs a future to its end (poll until the continuation answers 0, from
 * whichever thread it arrives on, then complete once and free once). */
#ifndef ZEMBO_FFI_EXPORTS_C_DRIVER_H_
#define ZEMBO_FFI_EXPORTS_C_DRIVER_H_

#include "ffi/zembo_ffi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZC_BUFFER = 0, ZC_U64 = 1, ZC_VOID = 2 };

typedef struct ZcResult {
  CoreCallStatus status; /* as complete left it: code 0 on success */
  CoreBuffer buffer;     /* ZC_BUFFER: the value; the caller frees it */
  uint64_t number;       /* ZC_U64: the value */
  int polls;             /* polls made */
} ZcResult;

/* A new core buffer holding the bytes of s (NUL excluded); s may be "" (an empty buffer). */
CoreBuffer zc_text(const char* s);
/* Gives a buffer back to the core; returns the status code of the call. */
int zc_free(CoreBuffer b);
/* Drives future of the given kind to its end, completes it once and frees it. */
ZcResult zc_await(uint64_t future, int kind);

/* A whole session in C: connects with token, reads identity and is_admin, lists prefix, and drops
 * the connection. Returns 0 on success, else the step that failed (1..5). identity_out receives
 * up to cap-1 bytes of the identity (or "" when absent), keys_out the number of listed keys. */
int zc_session(const char* server, const char* token, const char* prefix, char* identity_out, int cap,
               int* is_admin_out, int* keys_out);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBO_FFI_EXPORTS_C_DRIVER_H_ */
