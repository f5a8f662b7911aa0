#include "proto/account.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_escape.h"

namespace zembo_proto {

using zembo_core::Err;
using zembo_core::Result;

std::string json_string(std::string_view value) { return zembo_core::json_quoted(value, zembo_core::Slash::plain); }

JsonBody& JsonBody::text(std::string name, std::string_view value) {
  members_.emplace_back(std::move(name), json_string(value));
  return *this;
}

JsonBody& JsonBody::text_if_not_empty(std::string name, std::string_view value) {
  if (!value.empty()) text(std::move(name), value);
  return *this;
}

JsonBody& JsonBody::boolean(std::string name, bool value) {
  members_.emplace_back(std::move(name), value ? "true" : "false");
  return *this;
}

std::string JsonBody::write() const {
  auto sorted = members_;
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) out += ',';
    first = false;
    out += json_string(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string set_password_body(std::string_view password) { return JsonBody().text("password", password).write(); }

std::string set_photo_body(std::string_view photo_hash) { return JsonBody().text("photo_hash", photo_hash).write(); }

std::string bind_bucket_body(std::string_view folder, std::string_view name) {
  return JsonBody().text("folder", folder).text_if_not_empty("name", name).write();
}

std::string unbind_bucket_body(std::string_view name) { return JsonBody().text("name", name).write(); }

std::string create_user_body(std::string_view name, std::string_view email, std::string_view password, bool admin) {
  return JsonBody().boolean("admin", admin).text("email", email).text("name", name).text("password", password).write();
}

std::string delete_user_body(std::string_view name) { return JsonBody().text("name", name).write(); }

std::string set_admin_body(std::string_view name, bool admin) {
  return JsonBody().boolean("admin", admin).text("name", name).write();
}

std::string regenerate_body(std::string_view name) { return JsonBody().text("name", name).write(); }

std::string set_credentials_body(std::string_view name, std::string_view email, std::string_view password) {
  return JsonBody()
      .text_if_not_empty("email", email)
      .text("name", name)
      .text_if_not_empty("password", password)
      .write();
}

Result<std::string, std::string> bucket_from_answer(std::string_view answer) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(answer.begin(), answer.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Err{std::string(e.what())};
  }
  if (value.is_object()) {
    auto it = value.find("bucket");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

namespace {

Task<ClientResult<void>> self_discarding(ControlChannel& control, std::string op, std::string body) {
  auto r = co_await self_rpc(control, std::move(op), std::move(body));
  if (!r) co_return Err{std::move(r).error()};
  co_return ClientResult<void>{};
}

Task<ClientResult<void>> admin_discarding(ControlChannel& control, std::string op, std::string body) {
  auto r = co_await admin_rpc(control, std::move(op), std::move(body));
  if (!r) co_return Err{std::move(r).error()};
  co_return ClientResult<void>{};
}

}  // namespace

Task<ClientResult<void>> set_password(ControlChannel& control, std::string password) {
  return self_discarding(control, "set_password", set_password_body(password));
}

Task<ClientResult<void>> set_recovery_photo(ControlChannel& control, std::string photo_hash) {
  return self_discarding(control, "set_photo", set_photo_body(photo_hash));
}

Task<Result<std::string, BindBucketError>> bind_bucket(ControlChannel& control, std::string folder,
                                                       std::string name) {
  std::string body = bind_bucket_body(folder, name);
  auto answer = co_await self_rpc(control, "bind_bucket", std::move(body));
  if (!answer) co_return Err{BindBucketError{std::move(answer).error(), {}}};
  auto bucket = bucket_from_answer(answer.value());
  if (!bucket) co_return Err{BindBucketError{std::nullopt, std::move(bucket).error()}};
  co_return std::move(bucket).value();
}

Task<ClientResult<void>> unbind_bucket(ControlChannel& control, std::string name) {
  return self_discarding(control, "unbind_bucket", unbind_bucket_body(name));
}

Task<ClientResult<std::string>> list_bindings(ControlChannel& control) {
  return self_rpc(control, "bindings", std::string(EMPTY_BODY));
}

Task<ClientResult<std::string>> admin_list_users(ControlChannel& control) {
  return admin_rpc(control, "list", std::string(EMPTY_BODY));
}

Task<ClientResult<std::string>> admin_create_user(ControlChannel& control, std::string name, std::string email,
                                                  std::string password, bool admin) {
  return admin_rpc(control, "create", create_user_body(name, email, password, admin));
}

Task<ClientResult<void>> admin_delete_user(ControlChannel& control, std::string name) {
  return admin_discarding(control, "delete", delete_user_body(name));
}

Task<ClientResult<std::string>> admin_set_admin(ControlChannel& control, std::string name, bool admin) {
  return admin_rpc(control, "set_admin", set_admin_body(name, admin));
}

Task<ClientResult<std::string>> admin_regenerate(ControlChannel& control, std::string name) {
  return admin_rpc(control, "regenerate", regenerate_body(name));
}

Task<ClientResult<std::string>> admin_set_credentials(ControlChannel& control, std::string name, std::string email,
                                                      std::string password) {
  return admin_rpc(control, "set_credentials", set_credentials_body(name, email, password));
}

}  // namespace zembo_proto
