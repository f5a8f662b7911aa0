// What the exported functions of one source file offer those of another inside the library; none of
// it is exported.
#pragma once

#include <cstdint>

#include "ffi/zembo_ffi.h"

namespace zembo_ffi {

// The futures of our additions (ffi/zembo_ext.h), made as the standard methods make theirs: the
// connection reference and the buffers are taken over, a failed conversion ends the future with
// status 2. Defined beside the standard methods, exported by exports_additions.cpp.
uint64_t get_file_in_place_future(uint64_t connection, CoreBuffer key, CoreBuffer dest, uint64_t progress);
uint64_t upload_ahead_future(uint64_t connection, CoreBuffer path, CoreBuffer key, uint64_t length);

}  // namespace zembo_ffi
