/*
 * Serves the requests of one signed-in connection against the storage and account stores. Each
 * request first re-checks the account through current() or current_at_once(), then is dispatched
 * by message type to manifest, chunk, listing, link and JSON account or administration operations.
 * An upload runs in order: PutManifest announces a manifest and pins the chunks new to the
 * session, chunks then arrive through put_chunk and are marked proven, and CommitManifest hands
 * the pending manifest and the proven set to storage. pending_, announced_, proven_ and
 * pending_chunks_ are shared under mu_, and pins are released once no pending manifest names a
 * chunk. The *_at_once variants only try locks and storage, and return nullopt where they would
 * have to wait.
 */
#include "devserver/session.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/durability.h"
#include "core/manifest.h"

namespace zembo_devserver {

using zembo_core::ChunkHash;
using zembo_core::ChunkRef;
using zembo_core::Manifest;
using zembo_proto::Message;
using json = nlohmann::json;

namespace {

// Refusals from storage and accounts carry a code and a text, which pass straight into a protocol
// Error.
Message error(uint16_t code, std::string message) { return zembo_proto::Error{code, std::move(message)}; }
Message error(const Refusal& r) { return zembo_proto::Error{r.code, r.message}; }
Message no_such_key() { return error(404, "no such key"); }

// Indent -1 gives compact one-line JSON, and the replace handler substitutes invalid UTF-8 instead
// of throwing, so a stored string with bad bytes cannot abort a reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The body of an account or administration call: a JSON object, or the reason it is not one.
struct Body {
  json value;
  std::optional<Refusal> refusal;

  static Body parse(const std::string& text) {
    Body b;
    // With exceptions off, a syntax error yields a discarded value rather than throwing; arrays
    // and scalars are refused as well.
    b.value = json::parse(text, nullptr, false);
    if (b.value.is_discarded() || !b.value.is_object()) b.refusal = Refusal{400, "body is not a JSON object"};
    return b;
  }
  // A text member; absent (or empty when `optional`) gives "".
  std::optional<std::string> text(const char* name, bool optional = false) {
    auto it = value.find(name);
    if (it == value.end() && optional) return std::string();
    // The refusal is sticky: a later member read does not clear it, so callers may read several
    // members and test body.refusal once, and the last failing member's message is the one sent.
    if (it == value.end() || !it->is_string()) {
      refusal = Refusal{400, std::string("member \"") + name + "\" must be a string"};
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  std::optional<bool> boolean(const char* name) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_boolean()) {
      refusal = Refusal{400, std::string("member \"") + name + "\" must be a boolean"};
      return std::nullopt;
    }
    return it->get<bool>();
  }
  std::optional<int64_t> integer(const char* name) {
    auto it = value.find(name);
    // Signed and unsigned JSON integers are accepted, and floats such as 1.0 are not; an unsigned
    // value above INT64_MAX, e.g. 9223372036854775808, is refused rather than wrapped by
    // get<int64_t>.
    if (it == value.end() || !(it->is_number_integer() || it->is_number_unsigned()) ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      refusal = Refusal{400, std::string("member \"") + name + "\" must be an integer"};
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
};

json user_json(const UserInfo& u) {
  // The S3 secret is not part of this; create adds it to its own reply.
  return json{{"name", u.name}, {"email", u.email}, {"admin", u.admin}, {"s3_access_key", u.s3_access_key}};
}

// Checks the layout an upload relies on: version 0, contiguous chunks adding up to the size, every chunk
// 1 to CHUNK_SIZE bytes, and one length per digest.
std::optional<Refusal> check_upload(const Manifest& m) {
  if (m.version != 0) return Refusal{400, "unsupported manifest version " + std::to_string(m.version)};
  if (auto r = zembo_core::check_manifest(m); !r) return Refusal{400, "malformed manifest: " + r.error().to_string()};
  // A digest may repeat within a manifest when content repeats, but each time with the same
  // length: hash X at 4096 bytes and again at 100 bytes is refused.
  std::unordered_map<ChunkHash, uint64_t> lens;
  for (const ChunkRef& c : m.chunks) {
    if (c.len == 0 || c.len > zembo_core::CHUNK_SIZE) {
      return Refusal{400, "malformed manifest: chunk length " + std::to_string(c.len) + " out of range"};
    }
    auto [it, fresh] = lens.emplace(c.hash, c.len);
    if (!fresh && it->second != c.len) return Refusal{400, "malformed manifest: one digest with two lengths"};
  }
  return std::nullopt;
}

}  // namespace

// The exchange makes the closer run at most once, even when a deletion and a password change end
// the same session at the same time.
void SessionRegistry::Entry::end(std::string_view reason) {
  if (ended.exchange(true)) return;
  if (close) close(kCloseSignedOut, reason);
}

// A multimap keyed by account id, so one account may have several live sessions.
void SessionRegistry::add(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  by_account_.emplace(e->account, e);
}

// Only the entry with this exact pointer is erased, leaving the account's other sessions
// registered.
void SessionRegistry::remove(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  auto [begin, end] = by_account_.equal_range(e->account);
  for (auto it = begin; it != end; ++it) {
    if (it->second == e) {
      by_account_.erase(it);
      return;
    }
  }
}

size_t SessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return by_account_.size();
}

// An empty keep ends every session of the account; otherwise the session whose token digest equals
// keep survives. Entries are copied under the lock so the shared_ptrs outlive a concurrent remove.
void SessionRegistry::end_account(uint64_t id, std::string_view reason, const std::string& keep) {
  std::vector<std::shared_ptr<Entry>> ending;
  {
    std::lock_guard lock(mu_);
    auto [begin, end] = by_account_.equal_range(id);
    for (auto it = begin; it != end; ++it) {
      if (keep.empty() || it->second->token_digest != keep) ending.push_back(it->second);
    }
  }
  // Outside the lock: a closer may take locks of its own.
  for (const auto& e : ending) e->end(reason);
}

// Unregistered: entry_ stays null, so end_account never reaches this session and current() skips
// the ended check.
Session::Session(Storage& storage, Accounts& accounts, Principal who, std::shared_ptr<const void> owner)
    : owner_(std::move(owner)),
      storage_(storage),
      accounts_(accounts),
      name_(std::move(who.name)),
      id_(who.id),
      registry_(nullptr) {}

Session::Session(Storage& storage, Accounts& accounts, const Granted& granted, SessionRegistry& registry,
                 SessionRegistry::Closer close, std::shared_ptr<const void> owner)
    : owner_(std::move(owner)),
      storage_(storage),
      accounts_(accounts),
      name_(granted.who.name),
      id_(granted.who.id),
      token_digest_(token_digest(granted.token)),
      registry_(&registry),
      entry_(std::make_shared<SessionRegistry::Entry>()) {
  // The entry is filled before add() publishes it, so end_account never sees a half-built entry.
  entry_->account = id_;
  entry_->token_digest = token_digest_;
  entry_->close = std::move(close);
  registry.add(entry_);
  // Checked once registered: a deletion or a new password since the sign-in either found this
  // session in the registry or is seen here.
  if (!accounts.accepts(id_, token_digest_)) entry_->end("signed out");
}

// Pins taken in put_manifest are otherwise released only when forget_pending drops a chunk's count
// to zero, so every chunk still announced is unpinned here.
Session::~Session() {
  if (registry_) registry_->remove(entry_);
  std::vector<ChunkHash> pinned;
  pinned.reserve(announced_.size());
  for (const auto& [h, _] : announced_) pinned.push_back(h);
  storage_.unpin(pinned);
}

std::variant<Held, Message> Session::current() {
  // An ended session is refused before touching accounts, even if the account still exists.
  if (entry_ && entry_->ended.load()) return error(401, "invalid credentials");
  // The returned Held carries a lock that a deletion waits on, so keeping it for the whole request
  // keeps the account from being deleted mid-request.
  std::optional<Held> held = accounts_.hold(name_, id_);
  if (!held) return error(401, "invalid credentials");
  return std::move(*held);
}

// Three outcomes: nullopt when accounts would have to wait, a refusal message, or the held
// account.
std::optional<std::variant<Held, Message>> Session::current_at_once() {
  if (entry_ && entry_->ended.load()) return error(401, "invalid credentials");
  std::optional<Held> held;
  if (!accounts_.try_hold(name_, id_, held)) return std::nullopt;
  if (!held) return error(401, "invalid credentials");
  return std::move(*held);
}

// The key must begin with the home plus "/": with home "u1", "u1/a" passes while "u1" and "u10/a"
// are refused. Length is checked first.
std::optional<Message> Session::out_of_scope(const Principal& who, const std::string& key) const {
  if (key.size() > kMaxKeyBytes) return error(400, "key too long");
  if (!key.starts_with(who.home + "/")) return error(403, "forbidden: key outside your home");
  return std::nullopt;
}

Message Session::handle(const Message& request) {
  auto cur = current();
  if (auto* refused = std::get_if<Message>(&cur)) return *refused;
  Held& held = std::get<Held>(cur);
  const Principal& who = held.who;
  if (auto* r = std::get_if<zembo_proto::AdminRpc>(&request)) {
    // Not held: a deletion waits for the requests of the account it deletes, and two
    // administrators may delete each other's accounts at once.
    Principal admin = who;
    held.lock.unlock();
    return admin_rpc(admin, *r);
  }

  // Called with at_once false, put_manifest always returns a message, and commit's empty result
  // belongs only to the at-once path.
  if (auto* r = std::get_if<zembo_proto::PutManifest>(&request)) return *put_manifest(who, r->manifest);
  if (auto* r = std::get_if<zembo_proto::CommitManifest>(&request)) return *commit(who, *r);
  if (auto* r = std::get_if<zembo_proto::GetManifest>(&request)) {
    if (auto refused = out_of_scope(who, r->key)) return *refused;
    auto m = storage_.get(r->key);
    if (!m) return no_such_key();
    return zembo_proto::ManifestOk{std::move(*m)};
  }
  if (auto* r = std::get_if<zembo_proto::DeleteManifest>(&request)) {
    if (auto refused = out_of_scope(who, r->key)) return *refused;
    auto done = storage_.remove(r->key);
    if (!done) return error(done.error());
    return zembo_proto::Ack{*done};
  }
  if (auto* r = std::get_if<zembo_proto::Stat>(&request)) {
    if (auto refused = out_of_scope(who, r->key)) return *refused;
    auto s = storage_.stat(r->key);
    if (!s) return no_such_key();
    return zembo_proto::StatOk{s->size, s->mtime, s->durability};
  }
  if (auto* r = std::get_if<zembo_proto::List>(&request)) return list(who, *r);
  if (auto* r = std::get_if<zembo_proto::MakeLink>(&request)) {
    if (auto refused = out_of_scope(who, r->key)) return *refused;
    auto link = storage_.make_link(r->key, r->ttl_secs);
    if (!link) return error(link.error());
    return zembo_proto::LinkOk{link->url, link->expires_at};
  }
  if (auto* r = std::get_if<zembo_proto::SelfRpc>(&request)) return self_rpc(who, *r);
  // Chunk messages are not handled here; they come through put_chunk, get_chunk and open_chunk.
  return error(400, std::string("unexpected message: ") + zembo_proto::message_name(request));
}

// Only Stat, GetManifest, PutManifest and CommitManifest can be answered on the transport's
// thread; nullopt sends the request to handle() instead.
std::optional<Message> Session::answer_at_once(const Message& request) {
  const auto* stat = std::get_if<zembo_proto::Stat>(&request);
  const auto* get = std::get_if<zembo_proto::GetManifest>(&request);
  const auto* put = std::get_if<zembo_proto::PutManifest>(&request);
  const auto* commit_request = std::get_if<zembo_proto::CommitManifest>(&request);
  // A long manifest's checks would hold the transport's thread: those go to a disk thread.
  if (put && put->manifest.chunks.size() > kAtOnceChunks) return std::nullopt;
  // Commits are answered at once only on Cached storage; every other durability class is left to
  // the waiting path.
  if (commit_request && storage_.durability() != zembo_core::DurabilityClass::Cached) return std::nullopt;
  if (!stat && !get && !put && !commit_request) return std::nullopt;
  auto cur = current_at_once();
  if (!cur) return std::nullopt;
  if (auto* refused = std::get_if<Message>(&*cur)) return *refused;
  const Principal& who = std::get<Held>(*cur).who;
  if (put) return put_manifest(who, put->manifest, true);
  if (commit_request) return commit(who, *commit_request, true);
  // By here exactly one of stat or get is set, since the other two types returned above.
  const std::string& key = stat ? stat->key : get->key;
  if (auto refused = out_of_scope(who, key)) return *refused;
  if (stat) {
    std::optional<ObjectStat> s;
    if (!storage_.try_stat(key, s)) return std::nullopt;
    if (!s) return no_such_key();
    return zembo_proto::StatOk{s->size, s->mtime, s->durability};
  }
  std::optional<Manifest> m;
  if (!storage_.try_get(key, m)) return std::nullopt;
  if (!m) return no_such_key();
  return zembo_proto::ManifestOk{std::move(*m)};
}

// Checks that need no shared state (scope, layout) run before mu_ is taken; in the at-once path a
// busy mu_ gives nullopt.
std::optional<Message> Session::put_manifest(const Principal& who, const Manifest& m, bool at_once) {
  if (auto refused = out_of_scope(who, m.key)) return *refused;
  if (auto refused = check_upload(m)) return error(*refused);
  std::unique_lock lock(mu_, std::defer_lock);
  if (!at_once) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return std::nullopt;
  }
  // Announcements are held in memory until their commit: bounded, so that a connection cannot exhaust it.
  auto replaced = pending_.find(m.key);
  // Replacing a key frees its chunk count first: with pending_chunks_ at 100, swapping a 30-chunk
  // manifest for a 50-chunk one tests 120 against the limit. The subtraction cannot wrap, since
  // the replaced chunks are part of pending_chunks_.
  size_t replaced_chunks = replaced == pending_.end() ? 0 : replaced->second.chunks.size();
  if (replaced == pending_.end() && pending_.size() >= kMaxPending) return error(429, "too many announced manifests");
  if (pending_chunks_ - replaced_chunks + m.chunks.size() > kMaxPendingChunks) {
    return error(429, "too many announced chunks");
  }
  // The chunks this announcement is the first of the session's to name: pinned with the answer, so
  // that what it does not want is still there at the commit.
  std::vector<ChunkHash> fresh;
  {
    std::unordered_set<ChunkHash> seen;
    for (const ChunkRef& c : m.chunks) {
      // seen removes repeats within the manifest: chunks [A, B, A] with A already announced give
      // fresh = [B].
      if (!announced_.count(c.hash) && seen.insert(c.hash).second) fresh.push_back(c.hash);
    }
  }
  // Worked out before anything changes, so that an answer given up for a busy index leaves the
  // announcements as they were. The change below keeps every chunk of m proven that is proven now.
  std::vector<ChunkHash> want;
  if (!at_once) {
    want = storage_.announce(m, proven_, fresh);
  } else if (!storage_.try_announce(m, proven_, fresh, want)) {
    return std::nullopt;
  }
  for (const ChunkRef& c : m.chunks) {
    // Counted per occurrence, so a chunk named twice in one manifest counts 2; forget_pending also
    // decrements per occurrence, keeping the count balanced.
    ++announced_.emplace(c.hash, Announced{c.len, 0}).first->second.manifests;
  }
  // What the account held when announced is this connection's to commit, like what it sent itself:
  // the objects that held it may go before the commit, and the chunk stays (pinned).
  if (want.size() < m.chunks.size()) {
    std::unordered_set<ChunkHash> wanted(want.begin(), want.end());
    for (const ChunkRef& c : m.chunks) {
      if (!wanted.count(c.hash)) proven_.insert(c.hash);
    }
  }
  // A new announcement replaces an earlier one for the same key; counted in first, so that chunks both
  // name stay announced (and proven).
  forget_pending(m.key);
  pending_.emplace(m.key, m);
  pending_chunks_ += m.chunks.size();
  return zembo_proto::Want{std::move(want)};
}

// Runs with mu_ held by its callers. Only chunks whose count drops to zero lose their proven mark
// and their pin; chunks other pending manifests still name keep both.
void Session::forget_pending(const std::string& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  std::vector<ChunkHash> unannounced;
  for (const ChunkRef& c : it->second.chunks) {
    auto a = announced_.find(c.hash);
    if (a != announced_.end() && --a->second.manifests == 0) {
      announced_.erase(a);
      proven_.erase(c.hash);
      unannounced.push_back(c.hash);
    }
  }
  pending_chunks_ -= it->second.chunks.size();
  pending_.erase(it);
  storage_.unpin(unannounced);
}

std::optional<Message> Session::commit(const Principal& who, const zembo_proto::CommitManifest& c, bool at_once) {
  if (auto refused = out_of_scope(who, c.key)) return *refused;
  // Durability classes are compared by order: requiring a class above what the store offers gives
  // 409 before any lock is taken.
  if (c.required > storage_.durability()) {
    return error(409, "durability " + std::string(zembo_core::to_text(c.required)) + " not available");
  }
  std::unique_lock lock(mu_, std::defer_lock);
  if (!at_once) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return std::nullopt;
  }
  auto it = pending_.find(c.key);
  if (it == pending_.end()) return error(409, "no manifest announced for this key");
  // proven_ goes with the manifest so storage can tell which chunks this session has shown it may
  // reference.
  auto done = at_once ? storage_.try_commit(it->second, proven_) : storage_.commit(it->second, proven_);
  if (!done) return std::nullopt;  // only at once: a lock or the disk would have to be waited for
  if (!*done) return error(done->error());  // the announcement stays: the missing chunks may still come
  // Only after a successful commit are the announcement, its counts and its pins released.
  forget_pending(c.key);
  return zembo_proto::Ack{**done};
}

Message Session::list(const Principal& who, const zembo_proto::List& l) {
  // The account sees keys under its home only: a prefix that reaches beyond it (such as "") is narrowed
  // to the home, one that lies elsewhere is refused.
  std::string home = who.home + "/";
  // With home "u1/": prefix "u1/photos" is kept, "" or "u" is narrowed to "u1/", and "u2/" is
  // refused.
  std::string prefix;
  if (l.prefix.starts_with(home)) {
    prefix = l.prefix;
  } else if (home.starts_with(l.prefix)) {
    prefix = home;
  } else {
    return error(403, "forbidden: prefix outside your home");
  }
  // Checked after narrowing, so the length limit applies to the prefix actually used.
  if (prefix.size() > kMaxKeyBytes) return error(400, "prefix too long");
  ListPage page = storage_.list(prefix, l.cursor);
  return zembo_proto::ListOk{std::move(page.keys), std::move(page.cursor)};
}

// refuse_unannounced expects mu_ held by its caller; this wrapper takes it.
std::optional<Message> Session::refuse_chunk(const ChunkHash& h, uint64_t len) {
  std::lock_guard lock(mu_);
  return refuse_unannounced(h, len);
}

std::optional<Message> Session::refuse_unannounced(const ChunkHash& h, uint64_t len) const {
  auto it = announced_.find(h);
  if (it == announced_.end()) return error(409, "chunk not announced by a manifest");
  // The length must match the one announced, e.g. a 100-byte body for a chunk announced at 4096
  // bytes is refused.
  if (it->second.len != len) {
    return error(400, "chunk length " + std::to_string(len) + " does not match the manifest's " +
                          std::to_string(it->second.len));
  }
  return std::nullopt;
}

Message Session::put_chunk(const ChunkHash& h, std::span<const uint8_t> data) {
  auto cur = current();
  if (auto* refused = std::get_if<Message>(&cur)) return *refused;
  // Checked again: the manifests that announced it may have been dropped since its header came.
  if (auto refused = refuse_chunk(h, data.size())) return *refused;
  // The store runs without mu_, so a slow write does not block announcements on this connection;
  // mu_ is taken again afterwards.
  auto stored = storage_.put_chunk(h, data);
  if (!stored) return error(stored.error());
  std::lock_guard lock(mu_);
  if (announced_.count(h)) proven_.insert(h);  // else its manifests were dropped meanwhile
  return zembo_proto::ChunkAck{h, *stored};
}

std::optional<Message> Session::put_chunk_at_once(const ChunkHash& h, std::span<const uint8_t> data) {
  // Only small chunks on Cached storage are tried on the transport's thread.
  if (data.size() > kAtOnceChunkBytes || storage_.durability() != zembo_core::DurabilityClass::Cached) {
    return std::nullopt;
  }
  auto cur = current_at_once();
  if (!cur) return std::nullopt;
  if (auto* refused = std::get_if<Message>(&*cur)) return *refused;
  {
    // try_to_lock: a busy mu_ defers the chunk to put_chunk rather than waiting.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // Checked again: the manifests that announced it may have been dropped since its header came.
    if (auto refused = refuse_unannounced(h, data.size())) return *refused;
  }
  // nullopt from try_put_chunk means storage would have to wait; an inner error is a real refusal.
  auto stored = storage_.try_put_chunk(h, data);
  if (!stored) return std::nullopt;
  if (!*stored) return error(stored->error());
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;  // put_chunk finds the chunk stored and marks it
  if (announced_.count(h)) proven_.insert(h);  // else its manifests were dropped meanwhile
  return zembo_proto::ChunkAck{h, **stored};
}

// The whole chunk file is read from offset 0 in one call and returned as a byte vector.
std::variant<std::vector<uint8_t>, Message> Session::get_chunk(const ChunkHash& h) {
  auto opened = open_chunk(h);
  if (auto* refused = std::get_if<Message>(&opened)) return std::move(*refused);
  const auto& file = std::get<std::shared_ptr<ChunkFile>>(opened);
  auto framed = file->read(0, file->size(), true);
  if (!framed) return error(framed.error());
  return std::move(framed).value();
}

std::variant<std::shared_ptr<ChunkFile>, Message> Session::open_chunk(const ChunkHash& h) {
  auto cur = current();
  if (auto* refused = std::get_if<Message>(&cur)) return *refused;
  const Principal& who = std::get<Held>(cur).who;
  // A chunk not reachable from the account's home gets the same 404 as a missing one.
  if (!storage_.chunk_in_home(who.home, h)) return error(404, "no such chunk");
  auto file = storage_.open_chunk(h);
  if (!file) return error(file.error());
  return std::make_shared<ChunkFile>(std::move(file).value());
}

Message Session::self_rpc(const Principal& who, const zembo_proto::SelfRpc& r) {
  Body body = Body::parse(r.json);
  if (body.refusal) return error(*body.refusal);
  auto reply = [](const json& j) -> Message { return zembo_proto::SelfReply{dump(j)}; };
  // For calls whose result has only an error() and a success state; success answers an empty JSON
  // object.
  auto done = [&](const auto& result) -> Message {
    if (!result) return error(result.error());
    return reply(json::object());
  };

  if (r.op == "set_password") {
    auto pw = body.text("password");
    if (!pw) return error(*body.refusal);
    // This connection's token stays good: the application goes on using it.
    auto changed = accounts_.set_password(who.name, *pw, token_digest_);
    // Every other session of the account is ended; this one is kept by its token digest.
    if (changed && registry_) registry_->end_account(id_, "password changed", token_digest_);
    return done(changed);
  }
  if (r.op == "set_photo") {
    auto photo = body.text("photo_hash");
    if (!photo) return error(*body.refusal);
    return done(accounts_.set_photo(who.name, *photo));
  }
  if (r.op == "bind_bucket") {
    auto folder = body.text("folder");
    auto name = body.text("name", true);
    // Both members are read before the check, so the refusal reports whichever failed last.
    if (body.refusal) return error(*body.refusal);
    auto bound = storage_.bind(who.home, *folder, *name);
    if (!bound) return error(bound.error());
    return reply(json{{"bucket", bound->bucket}, {"folder", bound->folder}});
  }
  if (r.op == "unbind_bucket") {
    auto name = body.text("name");
    if (!name) return error(*body.refusal);
    return done(storage_.unbind(who.home, *name));
  }
  if (r.op == "bindings") {
    json out = json::array();
    for (const Binding& b : storage_.bindings(who.home)) out.push_back(json{{"folder", b.folder}, {"bucket", b.bucket}});
    return reply(out);
  }
  if (r.op == "get_page") {
    PageSettings p = storage_.page(who.home);
    return reply(json{{"handle", p.handle}, {"title", p.title}, {"scene", p.scene}});
  }
  if (r.op == "set_page") {
    auto handle = body.text("handle");
    auto title = body.text("title");
    auto scene = body.integer("scene");
    // All three members are read first; any failure refuses the whole call before the dereferences
    // below.
    if (body.refusal) return error(*body.refusal);
    return done(storage_.set_page(who.home, PageSettings{*handle, *title, *scene}));
  }
  return error(400, "unknown operation");
}

Message Session::admin_rpc(const Principal& who, const zembo_proto::AdminRpc& r) {
  // Checked on the principal captured before the account lock was released in handle().
  if (!who.admin) return error(403, "forbidden: administrators only");
  Body body = Body::parse(r.json);
  if (body.refusal) return error(*body.refusal);
  auto reply = [](const json& j) -> Message { return zembo_proto::AdminReply{dump(j)}; };

  if (r.op == "list") {
    json out = json::array();
    for (const UserInfo& u : accounts_.list_users()) out.push_back(user_json(u));
    return reply(out);
  }
  if (r.op == "create") {
    auto admin = body.boolean("admin");
    auto email = body.text("email");
    auto name = body.text("name");
    auto password = body.text("password");
    if (body.refusal) return error(*body.refusal);
    // Members are dereferenced only after the single refusal check above.
    auto keys = accounts_.create(*name, *email, *password, *admin);
    if (!keys) return error(keys.error());
    json out = user_json(UserInfo{*name, *email, *admin, keys->access_key});
    out["s3_secret_key"] = keys->secret_key;  // shown this once; only its digest is kept
    return reply(out);
  }
  if (r.op == "delete") {
    auto name = body.text("name");
    if (!name) return error(*body.refusal);
    // Deleting receives a callback that drops the user's home, and returns the account id used to
    // end that account's sessions.
    auto gone = accounts_.delete_user(*name, who.name, [&] { return storage_.drop_home(*name); });
    if (!gone) return error(gone.error());
    if (registry_) registry_->end_account(*gone, "account deleted");
    return reply(json::object());
  }
  if (r.op == "set_admin") {
    auto admin = body.boolean("admin");
    auto name = body.text("name");
    if (body.refusal) return error(*body.refusal);
    auto user = accounts_.set_admin(*name, *admin);
    if (!user) return error(user.error());
    return reply(user_json(*user));
  }
  if (r.op == "regenerate") {
    auto name = body.text("name");
    if (!name) return error(*body.refusal);
    auto keys = accounts_.regenerate_s3(*name);
    if (!keys) return error(keys.error());
    return reply(json{{"name", *name}, {"s3_access_key", keys->access_key}, {"s3_secret_key", keys->secret_key}});
  }
  if (r.op == "set_credentials") {
    auto email = body.text("email", true);
    auto name = body.text("name");
    auto password = body.text("password", true);
    if (body.refusal) return error(*body.refusal);
    // An administrator resetting their own password goes on with this connection, as after set_password.
    const std::string keep = *name == who.name ? token_digest_ : std::string();
    auto user = accounts_.set_credentials(*name, *email, *password, keep);
    if (!user) return error(user.error());
    // An empty password (allowed as optional) ends no sessions; only a given password does.
    if (!password->empty() && registry_) registry_->end_account(user->id, "password reset", keep);
    return reply(user_json(*user));
  }
  return error(400, "unknown operation");
}

}  // namespace zembo_devserver
