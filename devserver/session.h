// One authenticated connection's view of the devserver: answers its control-stream requests and its
// chunk streams against the shared Storage and Accounts.
//
// Rules every answer follows:
// - A key is reachable only when it lies under the account's home ("alice/..."); any other key is
//   refused with 403 before the store is consulted, so the answer tells nothing about other accounts.
// - A missing object answers 404 "no such key" (the clients look for that text).
// - A session belongs to the account's identity, not its name: the account is held (Accounts::hold)
//   for every request, so a deleted account gets 401, and so does an account made again under its
//   name, and a withdrawn administrator role takes effect at once. A session registered with a
//   SessionRegistry also ends, its connection closed, when its account is deleted or when a new
//   password revokes the token it signed in with.
// - Administration (AdminRpc) needs the administrator role (403 otherwise).
// - An upload is PutManifest (answered by Want: the digests the account does not hold, each once; see
//   Storage::missing), then the chunks, then
//   CommitManifest, which is refused (409) without an announced manifest for that key or while a chunk is
//   missing. A chunk the Want did not ask for stays the connection's to commit even when the objects
//   that held it are deleted before the commit. Only chunks of a manifest this connection announced are accepted, each verified (length
//   and digest) before it is stored.
//
// Account calls (SelfRpc op -> body members -> reply), replies are compact JSON with members in byte order:
//   set_password   password                  -> {}            (revokes the account's other tokens)
//   set_photo      photo_hash                -> {}            (hexadecimal; compared without regard to case)
//   bind_bucket    folder, name (optional)   -> {"bucket","folder"}   (folder: path below the home)
//   unbind_bucket  name                      -> {}            (404 "no such bucket" unless it is this account's)
//   bindings       -                         -> [{"bucket","folder"}, ...] sorted by folder
//   get_page       -                         -> {"handle","scene","title"}  (empty texts and 0 when never set)
//   set_page       handle, title, scene      -> {}
// Administration calls (AdminRpc):
//   list           -                         -> [{"admin","email","name","s3_access_key"}, ...] sorted by name
//   create         admin, email, name, password -> {"admin","email","name","s3_access_key","s3_secret_key"}
//   delete         name                      -> {}            (also removes the account's objects, bindings,
//                                                              page and links, and ends its connections)
//   set_admin      admin, name               -> {"admin","email","name","s3_access_key"}
//   regenerate     name                      -> {"name","s3_access_key","s3_secret_key"}  (a new S3 key pair)
//   set_credentials name, email (opt.), password (opt.) -> {"admin","email","name","s3_access_key"}
//                                            (a password revokes the account's tokens, but the caller's own)
// The S3 secret is shown only in the reply that makes it; the server keeps its digest. Refusals: 400 for a
// malformed body or value, 403 without the role, 404 for an unknown account, 409 for a name, e-mail,
// bucket or handle in use, for removing oneself or the last administrator.
//
// The chunks of a session's pending manifests are pinned in the Storage (Storage::announce) from the
// answer to their announcement until the announcement is gone (committed, replaced, or the session
// ended), so that reclamation never takes a chunk an upload under way relies on.
//
// Thread-safe: every member may run at the same time as any other, from any thread (the control stream
// calls handle() in its order while put_chunk() and get_chunk() serve chunk streams). All may block on
// disk, so none belongs on an I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/chunk.h"
#include "devserver/accounts.h"
#include "devserver/storage.h"
#include "proto/message.h"

namespace zembo_devserver {

class Session;

// The sessions of the open connections, by account identity: what ends them when their account is
// deleted or a new password revokes their token. Thread-safe.
class SessionRegistry {
 public:
  // Closes a session's connection with an application error code and a reason.
  using Closer = std::function<void(uint64_t code, std::string_view reason)>;
  // The application error code of a connection ended so.
  static constexpr uint64_t kCloseSignedOut = 10;

  // Ends every session of the account `id` except those that signed in with the token whose digest
  // is `keep` (none when empty): their requests are refused (401) from now on and their connections
  // closed with the reason. Waits for nothing.
  void end_account(uint64_t id, std::string_view reason, const std::string& keep = {});
  size_t size() const;  // sessions registered

 private:
  friend class Session;
  struct Entry {
    uint64_t account;
    std::string token_digest;
    Closer close;
    std::atomic<bool> ended{false};
    void end(std::string_view reason);
  };
  void add(const std::shared_ptr<Entry>& e);
  void remove(const std::shared_ptr<Entry>& e);
  mutable std::mutex mu_;
  std::unordered_multimap<uint64_t, std::shared_ptr<Entry>> by_account_;  // guarded by mu_
};

class Session {
 public:
  // owner, when given, is kept alive with the session: what storage and accounts belong to, so that
  // work still running for the session (a chunk written on a disk thread after its connection ended)
  // never outlives them. A session made so belongs to no registry and knows no token (a new password
  // revokes every token of the account).
  Session(Storage& storage, Accounts& accounts, Principal who, std::shared_ptr<const void> owner = nullptr);
  // A connection's session after its sign-in: registered in `registry` (which must outlive it), its
  // connection closed through `close` when it ends. A session whose account or token went away
  // between the sign-in and now ends at once.
  Session(Storage& storage, Accounts& accounts, const Granted& granted, SessionRegistry& registry,
          SessionRegistry::Closer close, std::shared_ptr<const void> owner = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A control-stream request -> its answer (an Error for anything refused or not a request).
  zembo_proto::Message handle(const zembo_proto::Message& request);
  // The same answer as handle() for a request that reads the index alone (Stat, GetManifest, and
  // PutManifest, whose announcement is held in memory), or a CommitManifest of a store that does not
  // sync (one append to the journal, left in the page cache), when it can be given without waiting
  // for a lock or the disk; nullopt otherwise, having changed nothing. Never blocks, so the
  // transport's own thread may answer with it and spare a request its trip to a disk thread.
  std::optional<zembo_proto::Message> answer_at_once(const zembo_proto::Message& request);
  // An upload chunk stream's header digest and data -> ChunkAck or Error.
  zembo_proto::Message put_chunk(const zembo_core::ChunkHash& h, std::span<const uint8_t> data);
  // The same answer as put_chunk for a chunk of at most kAtOnceChunkBytes stored by a store that does
  // not sync, when it can be given without waiting for a lock; nullopt otherwise (put_chunk then
  // gives it, and stores the same bytes again where they already went). Never blocks.
  std::optional<zembo_proto::Message> put_chunk_at_once(const zembo_core::ChunkHash& h, std::span<const uint8_t> data);
  // The refusal put_chunk would give a chunk of len bytes that no pending manifest announces (or
  // announces with another length), checked from the header alone so that such a chunk gets no
  // buffer; nullopt when it is announced. Never blocks.
  std::optional<zembo_proto::Message> refuse_chunk(const zembo_core::ChunkHash& h, uint64_t len);
  // A ChunkGet -> the 41-byte chunk header followed by the data, or Error 404 when the chunk is not part
  // of an object this account can reach.
  std::variant<std::vector<uint8_t>, zembo_proto::Message> get_chunk(const zembo_core::ChunkHash& h);
  // The same ChunkGet, for an answer sent in parts: the opened chunk, or the same refusal.
  std::variant<std::shared_ptr<ChunkFile>, zembo_proto::Message> open_chunk(const zembo_core::ChunkHash& h);

  static constexpr size_t kMaxPending = 1024;  // announced manifests awaiting their commit
  static constexpr size_t kMaxPendingChunks = size_t{1} << 19;  // their chunk entries together (2 TiB of data)
  static constexpr size_t kMaxKeyBytes = 1024;
  // Announcements of at most this many chunks are answered on the transport's thread when they can be.
  static constexpr size_t kAtOnceChunks = 64;
  // Chunks of at most this size are stored on the transport's thread when they can be: hashing and
  // copying them into the page cache costs less than their trip to a disk thread and back.
  static constexpr size_t kAtOnceChunkBytes = 64 * 1024;

 private:
  // The account as it stands now, held for the request, or the refusal to answer with.
  std::variant<Held, zembo_proto::Message> current();
  // The same without waiting: nullopt while the accounts are busy.
  std::optional<std::variant<Held, zembo_proto::Message>> current_at_once();
  std::optional<zembo_proto::Message> out_of_scope(const Principal& who, const std::string& key) const;

  // at_once: nullopt, changing nothing, where the answer would wait for a lock.
  std::optional<zembo_proto::Message> put_manifest(const Principal& who, const zembo_core::Manifest& m,
                                                   bool at_once = false);
  // at_once: nullopt, changing nothing, where the answer would wait for a lock or the disk.
  std::optional<zembo_proto::Message> commit(const Principal& who, const zembo_proto::CommitManifest& c,
                                             bool at_once = false);
  zembo_proto::Message list(const Principal& who, const zembo_proto::List& l);
  zembo_proto::Message self_rpc(const Principal& who, const zembo_proto::SelfRpc& r);
  zembo_proto::Message admin_rpc(const Principal& who, const zembo_proto::AdminRpc& r);

  void forget_pending(const std::string& key);  // mu_ held; unpins what no announcement names any more
  std::optional<zembo_proto::Message> refuse_unannounced(const zembo_core::ChunkHash& h, uint64_t len) const;  // mu_ held

  std::shared_ptr<const void> owner_;
  Storage& storage_;
  Accounts& accounts_;
  const std::string name_;
  const uint64_t id_;
  const std::string token_digest_;  // of the token the connection signed in with; empty when unknown
  SessionRegistry* const registry_;
  std::shared_ptr<SessionRegistry::Entry> entry_;  // in registry_; null without one

  std::mutex mu_;
  std::map<std::string, zembo_core::Manifest> pending_;  // by key; guarded by mu_
  size_t pending_chunks_ = 0;                             // chunk entries in pending_; guarded by mu_
  struct Announced {
    uint64_t len;
    size_t manifests;  // how many pending manifests name this chunk
  };
  std::unordered_map<zembo_core::ChunkHash, Announced> announced_;  // guarded by mu_
  // Chunks this connection uploaded, or was told it need not send, that pending manifests still name;
  // guarded by mu_.
  ChunkSet proven_;
};

}  // namespace zembo_devserver
