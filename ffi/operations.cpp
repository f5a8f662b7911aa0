// The connection object's operations: one protocol-client request each, its ClientError converted.
#include "ffi/connection.h"
#include "proto/account.h"

namespace zembo_ffi {

using zembo_core::Err;
using zembo_proto::ClientResult;
using zembo_proto::Task;

namespace {

template <class T>
Task<zembo_core::Result<T, ZemboError>> converted(Task<ClientResult<T>> request) {
  auto r = co_await std::move(request);
  if (!r.ok()) co_return Err{ZemboError::from(std::move(r).error())};
  co_return std::move(r).value();
}

Task<zembo_core::Result<void, ZemboError>> converted(Task<ClientResult<void>> request) {
  auto r = co_await std::move(request);
  if (!r.ok()) co_return Err{ZemboError::from(std::move(r).error())};
  co_return zembo_core::Result<void, ZemboError>{};
}

}  // namespace

Task<ZemboConnection::Outcome<zembo_proto::ObjectStat>> ZemboConnection::stat(std::string key) {
  auto r = co_await zembo_proto::stat(client_->control(), std::move(key));
  if (!r.ok()) co_return Err{ZemboError::from(std::move(r).error())};
  co_return zembo_proto::object_stat(r.value());
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::deleteKey(std::string key) {
  return converted(zembo_proto::deleteKey(client_->control(), std::move(key)));
}

Task<ZemboConnection::Outcome<std::vector<std::string>>> ZemboConnection::list(std::string prefix) {
  return converted(zembo_proto::list(client_->control(), std::move(prefix)));
}

Task<ZemboConnection::Outcome<zembo_proto::ShareLink>> ZemboConnection::make_link(std::string key, uint64_t ttl_secs) {
  auto r = co_await zembo_proto::make_link(client_->control(), std::move(key), ttl_secs);
  if (!r.ok()) co_return Err{ZemboError::from(std::move(r).error())};
  co_return zembo_proto::share_link(r.value());
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::self_rpc(std::string op, std::string json) {
  return converted(zembo_proto::self_rpc(client_->control(), std::move(op), std::move(json)));
}

Task<ZemboConnection::Outcome<zembo_proto::PutSummary>> ZemboConnection::put_file(std::string path, std::string key,
                                                                                ProgressFn progress) {
  return converted(
      zembo_proto::put_file(client_->link(), std::move(path), std::move(key), std::move(progress), &ahead_));
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::create_folder(std::string path) {
  return converted(zembo_proto::create_folder(client_->control(), std::move(path)));
}

Task<ZemboConnection::Outcome<uint64_t>> ZemboConnection::get_file(std::string key, std::string dest,
                                                                 ProgressFn progress) {
  return converted(zembo_proto::get_file(client_->link(), std::move(key), std::move(dest), std::move(progress)));
}

Task<ZemboConnection::Outcome<uint64_t>> ZemboConnection::get_file_in_place(std::string key, std::string dest,
                                                                          ProgressFn progress) {
  return converted(
      zembo_proto::get_file_in_place(client_->link(), std::move(key), std::move(dest), std::move(progress)));
}

Task<ZemboConnection::Outcome<uint64_t>> ZemboConnection::upload_ahead(std::string path, std::string key,
                                                                     uint64_t length) {
  return converted(zembo_proto::upload_ahead(client_->link(), ahead_, std::move(path), std::move(key), length));
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::rename(std::string from, std::string to) {
  return converted(zembo_proto::rename(client_->control(), std::move(from), std::move(to)));
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::set_password(std::string password) {
  return converted(zembo_proto::set_password(client_->control(), std::move(password)));
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::set_recovery_photo(std::string photo_hash_hex) {
  return converted(zembo_proto::set_recovery_photo(client_->control(), std::move(photo_hash_hex)));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::bind_bucket(std::string folder, std::string name) {
  auto r = co_await zembo_proto::bind_bucket(client_->control(), std::move(folder), std::move(name));
  if (r.ok()) co_return std::move(r).value();
  zembo_proto::BindBucketError e = std::move(r).error();
  if (e.client) co_return Err{ZemboError::from(std::move(*e.client))};
  co_return Err{ZemboError::other(std::move(e.json_error))};
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::unbind_bucket(std::string name) {
  return converted(zembo_proto::unbind_bucket(client_->control(), std::move(name)));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::list_bindings() {
  return converted(zembo_proto::list_bindings(client_->control()));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::admin_list_users() {
  return converted(zembo_proto::admin_list_users(client_->control()));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::admin_create_user(std::string name, std::string email,
                                                                             std::string password, bool admin) {
  return converted(zembo_proto::admin_create_user(client_->control(), std::move(name), std::move(email),
                                                  std::move(password), admin));
}

Task<ZemboConnection::Outcome<void>> ZemboConnection::admin_delete_user(std::string name) {
  return converted(zembo_proto::admin_delete_user(client_->control(), std::move(name)));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::admin_set_admin(std::string name, bool admin) {
  return converted(zembo_proto::admin_set_admin(client_->control(), std::move(name), admin));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::admin_regenerate(std::string name) {
  return converted(zembo_proto::admin_regenerate(client_->control(), std::move(name)));
}

Task<ZemboConnection::Outcome<std::string>> ZemboConnection::admin_set_credentials(std::string name, std::string email,
                                                                                 std::string password) {
  return converted(
      zembo_proto::admin_set_credentials(client_->control(), std::move(name), std::move(email), std::move(password)));
}

}  // namespace zembo_ffi
