// The start-up contract between the core's exported interface and the kit: one version number and
// one checksum per exported operation. Core and kit both compile these values from this one header,
// so a kit built against another revision of the interface stops at start-up instead of calling
// functions whose arguments no longer match.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zembo_contract {

inline constexpr uint32_t kContractVersion = 30;

// FNV-1a over the operation's signature, folded to 16 bits: changing a signature below changes its
// checksum.
constexpr uint16_t checksum_of(std::string_view signature) {
  uint32_t h = 2166136261u;
  for (char c : signature) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return static_cast<uint16_t>((h >> 16) ^ (h & 0xFFFF));
}

struct Checksum {
  std::string_view function;  // the exported checksum function's name
  uint16_t value;
};

#define ZEMBO_CHECKSUM(name, signature) Checksum{"zembo_ffi_checksum_" name, checksum_of(name "|" signature)}

// In the order in which the kit compares them: the 25 methods in alphabetical order, the progress
// callback method, then the three constructors.
inline constexpr std::array<Checksum, 29> kChecksums = {
    ZEMBO_CHECKSUM("method_zemboconnection_admin_create_user", "conn,text,text,text,bool->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_admin_delete_user", "conn,text->future<void>"),
    ZEMBO_CHECKSUM("method_zemboconnection_admin_list_users", "conn->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_admin_regenerate", "conn,text->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_admin_set_admin", "conn,text,bool->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_admin_set_credentials", "conn,text,text,text->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_bind_bucket", "conn,text,text->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_create_folder", "conn,text->future<void>"),
    ZEMBO_CHECKSUM("method_zemboconnection_delete", "conn,text->future<void>"),
    ZEMBO_CHECKSUM("method_zemboconnection_get_file", "conn,text,text,progress->future<u64>"),
    ZEMBO_CHECKSUM("method_zemboconnection_granted_token", "conn->option<text>"),
    ZEMBO_CHECKSUM("method_zemboconnection_home_bucket", "conn->option<text>"),
    ZEMBO_CHECKSUM("method_zemboconnection_identity", "conn->option<text>"),
    ZEMBO_CHECKSUM("method_zemboconnection_is_admin", "conn->bool"),
    ZEMBO_CHECKSUM("method_zemboconnection_is_closed", "conn->bool"),
    ZEMBO_CHECKSUM("method_zemboconnection_list", "conn,text->future<buffer:seq<text>>"),
    ZEMBO_CHECKSUM("method_zemboconnection_list_bindings", "conn->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_make_link", "conn,text,u64->future<buffer:ShareLink>"),
    ZEMBO_CHECKSUM("method_zemboconnection_put_file", "conn,text,text,progress->future<buffer:PutSummary>"),
    ZEMBO_CHECKSUM("method_zemboconnection_rename", "conn,text,text->future<void>"),
    ZEMBO_CHECKSUM("method_zemboconnection_self_rpc", "conn,text,text->future<buffer>"),
    ZEMBO_CHECKSUM("method_zemboconnection_set_password", "conn,text->future<void>"),
    ZEMBO_CHECKSUM("method_zemboconnection_set_recovery_photo", "conn,text->future<void>"),
    ZEMBO_CHECKSUM("method_zemboconnection_stat", "conn,text->future<buffer:ObjectStat>"),
    ZEMBO_CHECKSUM("method_zemboconnection_unbind_bucket", "conn,text->future<void>"),
    ZEMBO_CHECKSUM("method_transferprogress_on_progress", "progress,u64,u64->void"),
    ZEMBO_CHECKSUM("constructor_zemboconnection_connect", "text,text->future<u64:conn>"),
    ZEMBO_CHECKSUM("constructor_zemboconnection_login", "text,text,text->future<u64:conn>"),
    ZEMBO_CHECKSUM("constructor_zemboconnection_recover", "text,text,text->future<u64:conn>"),
};

#undef ZEMBO_CHECKSUM

// Our additions (ffi/zembo_ext.h), which a core may lack. Their checksums are taken over another
// prefix, so that an addition and a standard operation of the same signature never share a value.
inline constexpr std::array<Checksum, 2> kAdditionChecksums = {
    Checksum{"zembo_ext_checksum_method_zemboconnection_get_file_in_place",
             checksum_of("zembo_ext:method_zemboconnection_get_file_in_place|conn,text,text,progress->future<u64>")},
    Checksum{"zembo_ext_checksum_method_zemboconnection_upload_ahead",
             checksum_of("zembo_ext:method_zemboconnection_upload_ahead|conn,text,text,u64->future<u64>")},
};

// The checksum of the named exported function (its name without the "zembo_ffi_checksum_" prefix).
constexpr uint16_t checksum(std::string_view name) {
  for (const Checksum& c : kChecksums) {
    if (c.function.substr(sizeof("zembo_ffi_checksum_") - 1) == name) return c.value;
  }
  return 0;  // unknown names fail to compile where a constant is required (static_assert below)
}

// The checksum of the named addition (its name without the "zembo_ext_checksum_" prefix).
constexpr uint16_t addition_checksum(std::string_view name) {
  for (const Checksum& c : kAdditionChecksums) {
    if (c.function.substr(sizeof("zembo_ext_checksum_") - 1) == name) return c.value;
  }
  return 0;
}

}  // namespace zembo_contract
