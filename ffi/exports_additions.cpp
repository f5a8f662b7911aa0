// Our additions to the exported interface (ffi/zembo_ext.h) with their checksums. A core built
// without this file exports the standard interface alone.
#include "ffi/contract.h"
#include "ffi/exports_internal.h"
#include "ffi/zembo_ext.h"

extern "C" {

// Returns a U64 future whose value is the number the in-place download yields. Like the standard
// get_file, it returns 0 only when the future could not be allocated.
uint64_t zembo_ext_fn_method_zemboconnection_get_file_in_place(uint64_t connection, CoreBuffer key, CoreBuffer dest,
                                                               uint64_t progress) {
  return zembo_ffi::get_file_in_place_future(connection, key, dest, progress);
}

// Returns a U64 future whose value is the number that upload_ahead yields. length is passed
// through unchanged, and no progress handle is involved.
uint64_t zembo_ext_fn_method_zemboconnection_upload_ahead(uint64_t connection, CoreBuffer path, CoreBuffer key,
                                                          uint64_t length) {
  return zembo_ffi::upload_ahead_future(connection, path, key, length);
}

// Defines one exported checksum getter per addition. The checksum is computed at compile time from
// the name text, and the static_assert stops the build when addition_checksum yields 0.
#define ZEMBO_EXPORT_ADDITION_CHECKSUM(name)                             \
  uint16_t zembo_ext_checksum_##name(void) {                             \
    constexpr uint16_t value = zembo_contract::addition_checksum(#name); \
    static_assert(value != 0, "no checksum for " #name);                 \
    return value;                                                        \
  }
// Each name yields a function called zembo_ext_checksum_ followed by that name, beside the
// matching zembo_ext_fn_ export above.
ZEMBO_EXPORT_ADDITION_CHECKSUM(method_zemboconnection_get_file_in_place)
ZEMBO_EXPORT_ADDITION_CHECKSUM(method_zemboconnection_upload_ahead)
#undef ZEMBO_EXPORT_ADDITION_CHECKSUM

}  // extern "C"
