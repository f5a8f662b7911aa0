// ZemboConnection: the core's connection object behind a connection handle of the exported
// interface. It holds its protocol client for its whole life; releasing the last reference drops
// the client, which closes the QUIC connection and its control stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "ffi/error.h"
#include "proto/client.h"
#include "proto/files.h"
#include "proto/requests.h"
#include "async/task.h"

namespace zembo_ffi {

class ZemboConnection {
 public:
  using Opened = zembo_core::Result<std::shared_ptr<ZemboConnection>, ZemboError>;

  // Signs in with a stored token.
  static zembo_proto::Task<Opened> connect(std::string server, std::string token);
  // Signs in with an e-mail address and a password.
  static zembo_proto::Task<Opened> login(std::string server, std::string email, std::string password);
  // Signs in with an e-mail address and the hash of a recovery photo (hexadecimal text).
  static zembo_proto::Task<Opened> recover(std::string server, std::string email, std::string photo_hash);

  // The open sequence: resolve server ("host:port" or an IP socket address; Connect "resolving
  // {}: {}" or "no address for {}"), take the TLS name (the text before the last ':'), set up a new
  // client endpoint (Other: the setup error with its causes), then the client's connect and
  // handshake (its ClientError converted by ZemboError::from). No retry, no time limit of its own;
  // a failure leaves nothing behind.
  static zembo_proto::Task<Opened> open(std::string server, std::vector<uint8_t> auth);

  explicit ZemboConnection(std::unique_ptr<zembo_proto::ZemboClient> client) : client_(std::move(client)) {}
  zembo_proto::ZemboClient& client() { return *client_; }
  bool is_closed() const { return client_->is_closed(); }

  // The operations of a connection. Each runs its request of the protocol client once with its
  // arguments unchanged and converts a ClientError with ZemboError::from. The returned task refers to
  // this object, which its owner keeps alive until the task has finished or been destroyed (the
  // exported interface holds a reference for exactly that long).
  template <class T>
  using Outcome = zembo_core::Result<T, ZemboError>;
  using ProgressFn = zembo_proto::ProgressFn;

  zembo_proto::Task<Outcome<zembo_proto::ObjectStat>> stat(std::string key);  // class in its text form
  zembo_proto::Task<Outcome<void>> deleteKey(std::string key);
  zembo_proto::Task<Outcome<std::vector<std::string>>> list(std::string prefix);
  zembo_proto::Task<Outcome<zembo_proto::ShareLink>> make_link(std::string key, uint64_t ttl_secs);
  zembo_proto::Task<Outcome<std::string>> self_rpc(std::string op, std::string json);

  // Transfers; progress is called from the runtime thread (upload) or the polling thread (download).
  zembo_proto::Task<Outcome<zembo_proto::PutSummary>> put_file(std::string path, std::string key, ProgressFn progress);
  zembo_proto::Task<Outcome<void>> create_folder(std::string path);
  zembo_proto::Task<Outcome<uint64_t>> get_file(std::string key, std::string dest, ProgressFn progress);
  zembo_proto::Task<Outcome<uint64_t>> get_file_in_place(std::string key, std::string dest, ProgressFn progress);
  zembo_proto::Task<Outcome<void>> rename(std::string from, std::string to);
  // Sends ahead the first length bytes of a file whose upload under key follows on this connection
  // (zembo_proto::upload_ahead, with this connection's record of what it sent ahead); the bytes sent.
  // put_file of key forgets that record.
  zembo_proto::Task<Outcome<uint64_t>> upload_ahead(std::string path, std::string key, uint64_t length);

  // Account of the signed-in user. bind_bucket's answer that is not JSON gives Other with the JSON
  // reader's text.
  zembo_proto::Task<Outcome<void>> set_password(std::string password);
  zembo_proto::Task<Outcome<void>> set_recovery_photo(std::string photo_hash_hex);
  zembo_proto::Task<Outcome<std::string>> bind_bucket(std::string folder, std::string name);
  zembo_proto::Task<Outcome<void>> unbind_bucket(std::string name);
  zembo_proto::Task<Outcome<std::string>> list_bindings();

  // Administration; the server decides whether the account may.
  zembo_proto::Task<Outcome<std::string>> admin_list_users();
  zembo_proto::Task<Outcome<std::string>> admin_create_user(std::string name, std::string email, std::string password,
                                                           bool admin);
  zembo_proto::Task<Outcome<void>> admin_delete_user(std::string name);
  zembo_proto::Task<Outcome<std::string>> admin_set_admin(std::string name, bool admin);
  zembo_proto::Task<Outcome<std::string>> admin_regenerate(std::string name);
  zembo_proto::Task<Outcome<std::string>> admin_set_credentials(std::string name, std::string email,
                                                               std::string password);

 private:
  std::unique_ptr<zembo_proto::ZemboClient> client_;
  zembo_proto::AheadAnnouncements ahead_;
};

}  // namespace zembo_ffi
