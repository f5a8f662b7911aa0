// The protocol's messages. Message::index() is the variant index sent on the wire, so the order of
// the alternatives below is part of the protocol and must never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chunk.h"
#include "core/durability.h"
#include "core/manifest.h"
#include "proto/encoding.h"

namespace zembo_proto {

using zembo_core::ChunkHash;
using zembo_core::DurabilityClass;
using zembo_core::Manifest;

// 0. client: first message on the control stream
struct Hello {
  uint8_t version = 0;
  std::vector<std::string> capabilities;
  uint16_t parallelism = 0;
  std::vector<uint8_t> auth;
  bool operator==(const Hello&) const = default;
};
// 1. server: answer to Hello
struct HelloAck {
  uint8_t version = 0;
  std::vector<std::string> capabilities;
  uint16_t parallelism = 0;
  bool operator==(const HelloAck&) const = default;
};
// 2. client: announces an object to store
struct PutManifest {
  Manifest manifest;
  bool operator==(const PutManifest&) const = default;
};
// 3. server: the announced chunks that it lacks
struct Want {
  std::vector<ChunkHash> hashes;
  bool operator==(const Want&) const = default;
};
// 4. server: on a chunk stream, after the chunk's data
struct ChunkAck {
  ChunkHash hash;
  DurabilityClass durabilityClass = DurabilityClass::Cached;  // "class" on the wire and in debug forms
  bool operator==(const ChunkAck&) const = default;
};
// 5. client: makes the announced manifest the object's current one
struct CommitManifest {
  std::string key;
  DurabilityClass required = DurabilityClass::Cached;
  bool operator==(const CommitManifest&) const = default;
};
// 6. server: answer to CommitManifest and DeleteManifest
struct Ack {
  DurabilityClass durabilityClass = DurabilityClass::Cached;
  bool operator==(const Ack&) const = default;
};
// 7. client
struct GetManifest {
  std::string key;
  bool operator==(const GetManifest&) const = default;
};
// 8. server: answer to GetManifest
struct ManifestOk {
  Manifest manifest;
  bool operator==(const ManifestOk&) const = default;
};
// 9. client: on a chunk stream, asks for one chunk
struct ChunkGet {
  ChunkHash hash;
  bool operator==(const ChunkGet&) const = default;
};
// 10. client
struct DeleteManifest {
  std::string key;
  bool operator==(const DeleteManifest&) const = default;
};
// 11. client
struct Stat {
  std::string key;
  bool operator==(const Stat&) const = default;
};
// 12. server: answer to Stat
struct StatOk {
  uint64_t size = 0;
  int64_t mtime = 0;
  DurabilityClass durabilityClass = DurabilityClass::Cached;
  bool operator==(const StatOk&) const = default;
};
// 13. client
struct List {
  std::string prefix;
  std::optional<std::string> cursor;
  bool operator==(const List&) const = default;
};
// 14. server: answer to List; a present cursor means more keys follow
struct ListOk {
  std::vector<std::string> keys;
  std::optional<std::string> cursor;
  bool operator==(const ListOk&) const = default;
};
// 15. server: in place of any answer
struct Error {
  uint16_t code = 0;
  std::string message;
  bool operator==(const Error&) const = default;
};
// 16. client
struct MakeLink {
  std::string key;
  uint64_t ttl_secs = 0;
  bool operator==(const MakeLink&) const = default;
};
// 17. server: answer to MakeLink
struct LinkOk {
  std::string url;
  int64_t expires_at = 0;
  bool operator==(const LinkOk&) const = default;
};
// 18. client: administration call
struct AdminRpc {
  std::string op;
  std::string json;
  bool operator==(const AdminRpc&) const = default;
};
// 19. server: answer to AdminRpc
struct AdminReply {
  std::string json;
  bool operator==(const AdminReply&) const = default;
};
// 20. client: account call
struct SelfRpc {
  std::string op;
  std::string json;
  bool operator==(const SelfRpc&) const = default;
};
// 21. server: answer to SelfRpc
struct SelfReply {
  std::string json;
  bool operator==(const SelfReply&) const = default;
};

using Message = std::variant<Hello, HelloAck, PutManifest, Want, ChunkAck, CommitManifest, Ack, GetManifest,
                             ManifestOk, ChunkGet, DeleteManifest, Stat, StatOk, List, ListOk, Error, MakeLink,
                             LinkOk, AdminRpc, AdminReply, SelfRpc, SelfReply>;
static_assert(std::variant_size_v<Message> == 22);

// The message in the debug notation, e.g. "Ack { class: Durable }".
std::string debug_string(const Message& m);
// The message's name, e.g. "Ack".
const char* message_name(const Message& m);

// Appends the variant index and the fields.
void encode_message(Encoder& out, const Message& m);
// Reads one message from the front of the decoder's input; bytes after it are left unread.
Decoded<Message> decode_message(Decoder& in);

}  // namespace zembo_proto
