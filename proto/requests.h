// The simple requests of a connection, each one or more exchanges on the control channel, and the
// link through which a connection's operations reach their channel, transport and parallelism.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "async/channel.h"
#include "proto/client_error.h"
#include "proto/control.h"
#include "proto/message.h"
#include "async/task.h"

namespace zembo_proto {

// What an operation of one connection needs: the control channel, the connection for chunk streams
// and the negotiated parallelism (at least 1). All three belong to the connection, which must
// outlive every operation started through the link.
struct ClientLink {
  ControlChannel& control;
  Transport& transport;
  uint16_t parallelism = 1;
};

template <class T>
using ClientResult = zembo_core::Result<T, ClientError>;

// Records handed to the exported interface.
struct ObjectStat {
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string durabilityClass;  // text form, e.g. "ram-replicated"
  bool operator==(const ObjectStat&) const = default;
};
struct ShareLink {
  std::string url;
  int64_t expires_at = 0;
  bool operator==(const ShareLink&) const = default;
};
ObjectStat object_stat(const StatOk& s);
ShareLink share_link(const LinkOk& l);

// In every request below, an answer of another kind than the expected one gives unexpected(answer),
// and an error of call() is returned unchanged. Channels are taken by reference and must outlive the
// returned task.

// Stat { key } -> StatOk (size, mtime, class).
Task<ClientResult<StatOk>> stat(ControlChannel& control, std::string key);

// DeleteManifest { key } -> Ack; the class is dropped.
Task<ClientResult<void>> deleteKey(ControlChannel& control, std::string key);

// All keys under prefix: List { prefix, cursor } repeated while the answer carries a cursor, keys
// appended in the order received (neither sorted nor de-duplicated). Any failure discards the keys
// gathered so far.
Task<ClientResult<std::vector<std::string>>> list(ControlChannel& control, std::string prefix);

// MakeLink { key, ttl_secs } -> LinkOk (url, expires_at).
Task<ClientResult<LinkOk>> make_link(ControlChannel& control, std::string key, uint64_t ttl_secs);

// SelfRpc { op, json } -> SelfReply; the reply's json text.
Task<ClientResult<std::string>> self_rpc(ControlChannel& control, std::string op, std::string json);

// AdminRpc { op, json } -> AdminReply; the reply's json text.
Task<ClientResult<std::string>> admin_rpc(ControlChannel& control, std::string op, std::string json);

}  // namespace zembo_proto
