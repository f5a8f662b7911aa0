// Account operations of the signed-in user and administration of user accounts. Each is one SelfRpc
// or AdminRpc exchange whose body is a compact JSON object written byte for byte as the server
// expects it: members in ascending byte order of their names, no whitespace, minimal escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "proto/requests.h"
#include "async/task.h"

namespace zembo_proto {

// A JSON object of text and boolean members, written in one fixed form whatever order the members
// were added in.
class JsonBody {
 public:
  JsonBody& text(std::string name, std::string_view value);
  // Adds the member only when value is not empty (nothing is trimmed or examined).
  JsonBody& text_if_not_empty(std::string name, std::string_view value);
  JsonBody& boolean(std::string name, bool value);
  // "{" + members sorted by name (bytewise), as "name":value joined by "," + "}".
  std::string write() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // name, value already written
};

// value as a JSON string: '"' and '\' escaped, \b \t \n \f \r, other characters below U+0020 as
// \u00xx (lowercase hex), everything else (including '/', U+007F and non-ASCII) as its bytes.
std::string json_string(std::string_view value);

// The bodies of the operations below.
std::string set_password_body(std::string_view password);
std::string set_photo_body(std::string_view photo_hash);
std::string bind_bucket_body(std::string_view folder, std::string_view name);
std::string unbind_bucket_body(std::string_view name);
std::string create_user_body(std::string_view name, std::string_view email, std::string_view password, bool admin);
std::string delete_user_body(std::string_view name);
std::string set_admin_body(std::string_view name, bool admin);
std::string regenerate_body(std::string_view name);
std::string set_credentials_body(std::string_view name, std::string_view email, std::string_view password);
inline constexpr std::string_view EMPTY_BODY = "{}";

// The bucket name in bind_bucket's answer: the string member "bucket" of an object, unescaped; the
// empty text when the value is not an object or has no string "bucket". An answer that is not one
// JSON value (surrounding whitespace allowed) fails with the JSON reader's text.
zembo_core::Result<std::string, std::string> bucket_from_answer(std::string_view answer);

// bind_bucket's failure: the exchange's ClientError, or an answer that is not JSON.
struct BindBucketError {
  std::optional<ClientError> client;  // set for a failed exchange
  std::string json_error;             // the JSON reader's text otherwise

  std::string to_string() const { return client ? client->to_string() : json_error; }
};

// Account operations of the signed-in user (SelfRpc). Discarded answers are never parsed.
Task<ClientResult<void>> set_password(ControlChannel& control, std::string password);        // "set_password"
Task<ClientResult<void>> set_recovery_photo(ControlChannel& control, std::string photo_hash);  // "set_photo"
Task<zembo_core::Result<std::string, BindBucketError>> bind_bucket(ControlChannel& control, std::string folder,
                                                                   std::string name);  // "bind_bucket"
Task<ClientResult<void>> unbind_bucket(ControlChannel& control, std::string name);      // "unbind_bucket"
Task<ClientResult<std::string>> list_bindings(ControlChannel& control);                 // "bindings"

// Administration (AdminRpc); the server decides whether the account may.
Task<ClientResult<std::string>> admin_list_users(ControlChannel& control);  // "list"
Task<ClientResult<std::string>> admin_create_user(ControlChannel& control, std::string name, std::string email,
                                                  std::string password, bool admin);  // "create"
Task<ClientResult<void>> admin_delete_user(ControlChannel& control, std::string name);  // "delete"
Task<ClientResult<std::string>> admin_set_admin(ControlChannel& control, std::string name, bool admin);  // "set_admin"
Task<ClientResult<std::string>> admin_regenerate(ControlChannel& control, std::string name);  // "regenerate"
Task<ClientResult<std::string>> admin_set_credentials(ControlChannel& control, std::string name, std::string email,
                                                      std::string password);  // "set_credentials"

}  // namespace zembo_proto
