/* Additions of our own to the core's exported interface (zembo_ffi.h): speed-ups that a core may
 * export besides the standard functions, under a prefix of their own. A caller must not rely on them:
 * it looks them up at run time (dlsym), checks each one's checksum against the value it was built
 * with, and does without them when one is missing or differs.
 *
 * They follow the conventions of zembo_ffi.h: the connection handle and the text buffers are
 * consumed, the progress handle is a kit object (odd) or a core object (even), and the future each
 * returns is of result kind u64, driven with ffi_zembo_ffi_future_poll_u64, _complete_u64 and
 * _free_u64. A failure is status 1 with the ZemboError buffer, as for the standard methods.
 */
#ifndef ZEMBO_EXT_H_
#define ZEMBO_EXT_H_

#include "ffi/zembo_ffi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Downloads key into dest itself, an existing regular file of the caller's (a symbolic link fails),
 * with no temporary file: each progress report (done, total) means that the first done bytes of dest
 * are the object's, verified. On failure dest keeps what was written, for the caller to remove. The
 * future's value is the object's size. */
uint64_t zembo_ext_fn_method_zemboconnection_get_file_in_place(uint64_t connection, CoreBuffer key, CoreBuffer dest,
                                                               uint64_t progress);
typedef uint64_t (*ZemboExtGetFileInPlace)(uint64_t connection, CoreBuffer key, CoreBuffer dest, uint64_t progress);

/* Sends ahead the first length bytes (a positive multiple of 4 MiB) of the local file at path, whose
 * upload under key will follow on this connection, and commits nothing. The future's value is the
 * number of bytes sent. */
uint64_t zembo_ext_fn_method_zemboconnection_upload_ahead(uint64_t connection, CoreBuffer path, CoreBuffer key,
                                                          uint64_t length);
typedef uint64_t (*ZemboExtUploadAhead)(uint64_t connection, CoreBuffer path, CoreBuffer key, uint64_t length);

/* One checksum per addition, by a scheme of its own (see ffi/contract.h). */
uint16_t zembo_ext_checksum_method_zemboconnection_get_file_in_place(void);
uint16_t zembo_ext_checksum_method_zemboconnection_upload_ahead(void);
typedef uint16_t (*ZemboExtChecksum)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBO_EXT_H_ */
