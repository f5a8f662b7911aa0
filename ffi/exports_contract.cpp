// Exported contract: the version and one checksum per operation, compared by the kit at start-up.
#include "ffi/contract.h"
#include "ffi/zembo_ffi.h"

extern "C" {

// Returns the version constant as compiled into the core; it takes no arguments and reads no
// state.
uint32_t ffi_zembo_ffi_contract_version(void) { return zembo_contract::kContractVersion; }

// Expands to one exported function per name, called zembo_ffi_checksum_ plus the name. The value
// is computed at compile time from the name text, and a result of 0 stops the build. Every listed
// operation must therefore have a known checksum.
#define ZEMBO_EXPORT_CHECKSUM(name)                                  \
  uint16_t zembo_ffi_checksum_##name(void) {                         \
    constexpr uint16_t value = zembo_contract::checksum(#name);      \
    static_assert(value != 0, "no checksum for " #name);             \
    return value;                                                    \
  }
// Lists each connection method, the progress callback method and the three constructors. Buffer,
// future, clone and free functions have no checksum here, so a new export needs its own line.
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_admin_create_user)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_admin_delete_user)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_admin_list_users)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_admin_regenerate)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_admin_set_admin)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_admin_set_credentials)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_bind_bucket)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_create_folder)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_delete)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_get_file)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_granted_token)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_home_bucket)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_identity)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_is_admin)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_is_closed)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_list)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_list_bindings)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_make_link)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_put_file)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_rename)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_self_rpc)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_set_password)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_set_recovery_photo)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_stat)
ZEMBO_EXPORT_CHECKSUM(method_zemboconnection_unbind_bucket)
ZEMBO_EXPORT_CHECKSUM(method_transferprogress_on_progress)
ZEMBO_EXPORT_CHECKSUM(constructor_zemboconnection_connect)
ZEMBO_EXPORT_CHECKSUM(constructor_zemboconnection_login)
ZEMBO_EXPORT_CHECKSUM(constructor_zemboconnection_recover)
#undef ZEMBO_EXPORT_CHECKSUM

}  // extern "C"
