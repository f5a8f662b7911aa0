/*
 * Gives each Message alternative its wire form and its debug text. encode_message writes the
 * variant index as a varint and then calls the alternative's enc overload. decode_message reads
 * the index and switches to a dec_ function that reads the fields in the order enc wrote them. All
 * readers share one Decoder, and ZEMBO_TRY returns the first failing read's error at once, so no
 * partial message is built.
 */
#include "proto/message.h"

#include "core/debug.h"

namespace zembo_proto {

using zembo_core::Err;
namespace dbg = zembo_core::debug;

namespace {

// Binds the value of a Decoded<T> to name, or returns its error from the enclosing function.
#define ZEMBO_TRY(name, expr)          \
  auto name##_r = (expr);              \
  if (!name##_r) return Err{name##_r.error()}; \
  auto name = std::move(name##_r).value()

// n takes unsigned and i signed values, so a negative mtime or expiry reaches dbg::number as
// int64_t instead of converting to a huge unsigned number.
std::string q(const std::string& s) { return dbg::quoted(s); }
std::string n(uint64_t v) { return dbg::number(v); }
std::string i(int64_t v) { return dbg::number(v); }
std::string cls(DurabilityClass c) { return std::string(zembo_core::debug_string(c)); }
// Elements of text sequences and optionals are quoted with q, giving forms such as ["a", "b/"] and
// Some("b/").
std::string texts(const std::vector<std::string>& v) { return dbg::sequence(v, q); }
std::string opt_text(const std::optional<std::string>& v) { return dbg::optional(v, q); }

// --- encoding, one overload per message -------------------------------------------------------

void enc(Encoder& e, const Hello& m) {
  // The write order here is the wire layout and must match dec_hello: version byte, capability
  // count and texts, parallelism, then auth.
  e.u8(m.version);
  e.count(m.capabilities.size());
  for (const auto& c : m.capabilities) e.text(c);
  // The uint16_t parallelism goes out as a varint, so 300 takes the two bytes AC 02; dec_hello
  // reads it back with u16.
  e.varint(m.parallelism);
  e.bytes(m.auth);
}
void enc(Encoder& e, const HelloAck& m) {
  e.u8(m.version);
  e.count(m.capabilities.size());
  for (const auto& c : m.capabilities) e.text(c);
  e.varint(m.parallelism);
}
void enc(Encoder& e, const PutManifest& m) { e.manifest(m.manifest); }
void enc(Encoder& e, const Want& m) {
  // The count goes first so the decoder knows how many hashes to read; each hash is written as its
  // fixed bytes with no length.
  e.count(m.hashes.size());
  for (const auto& h : m.hashes) e.hash(h);
}
void enc(Encoder& e, const ChunkAck& m) {
  e.hash(m.hash);
  e.durability(m.durabilityClass);
}
void enc(Encoder& e, const CommitManifest& m) {
  e.text(m.key);
  e.durability(m.required);
}
void enc(Encoder& e, const Ack& m) { e.durability(m.durabilityClass); }
void enc(Encoder& e, const GetManifest& m) { e.text(m.key); }
void enc(Encoder& e, const ManifestOk& m) { e.manifest(m.manifest); }
void enc(Encoder& e, const ChunkGet& m) { e.hash(m.hash); }
void enc(Encoder& e, const DeleteManifest& m) { e.text(m.key); }
void enc(Encoder& e, const Stat& m) { e.text(m.key); }
void enc(Encoder& e, const StatOk& m) {
  // size is a plain varint while mtime goes through i64, which the byte tests show as zigzag, so
  // -1 becomes the single byte 01.
  e.varint(m.size);
  e.i64(m.mtime);
  e.durability(m.durabilityClass);
}
// Tag 0 alone means absent, and tag 1 is followed by the text; the decoder rejects any other tag.
void enc_opt_text(Encoder& e, const std::optional<std::string>& v) {
  e.option_tag(v.has_value());
  if (v) e.text(*v);
}
void enc(Encoder& e, const List& m) {
  e.text(m.prefix);
  enc_opt_text(e, m.cursor);
}
void enc(Encoder& e, const ListOk& m) {
  e.count(m.keys.size());
  for (const auto& k : m.keys) e.text(k);
  enc_opt_text(e, m.cursor);
}
void enc(Encoder& e, const Error& m) {
  // code is written as a varint but read back with u16, so only values up to 65535 survive a round
  // trip.
  e.varint(m.code);
  e.text(m.message);
}
void enc(Encoder& e, const MakeLink& m) {
  e.text(m.key);
  e.varint(m.ttl_secs);
}
void enc(Encoder& e, const LinkOk& m) {
  e.text(m.url);
  e.i64(m.expires_at);
}
void enc(Encoder& e, const AdminRpc& m) {
  e.text(m.op);
  e.text(m.json);
}
void enc(Encoder& e, const AdminReply& m) { e.text(m.json); }
void enc(Encoder& e, const SelfRpc& m) {
  e.text(m.op);
  e.text(m.json);
}
void enc(Encoder& e, const SelfReply& m) { e.text(m.json); }

// --- decoding, one function per message ----------------------------------------------------------

Decoded<Message> dec_hello(Decoder& d) {
  // Each field read can fail; ZEMBO_TRY then returns that DecodeError, so nothing later is read
  // and no Hello is built.
  ZEMBO_TRY(version, d.u8());
  ZEMBO_TRY(caps, d.texts());
  ZEMBO_TRY(par, d.u16());
  ZEMBO_TRY(auth, d.bytes());
  return Message{Hello{version, std::move(caps), par, std::move(auth)}};
}
Decoded<Message> dec_hello_ack(Decoder& d) {
  ZEMBO_TRY(version, d.u8());
  ZEMBO_TRY(caps, d.texts());
  ZEMBO_TRY(par, d.u16());
  return Message{HelloAck{version, std::move(caps), par}};
}
Decoded<Message> dec_put_manifest(Decoder& d) {
  ZEMBO_TRY(m, d.manifest());
  return Message{PutManifest{std::move(m)}};
}
Decoded<Message> dec_want(Decoder& d) {
  ZEMBO_TRY(count, d.count());
  Want w;
  // count comes from the input and may be as large as the ten-byte count in the frame tests. The
  // reservation therefore goes through reserve_hint with the 32-byte hash size rather than count
  // itself, and a short body fails at the first missing hash.
  w.hashes.reserve(d.reserve_hint(count, 32));
  for (uint64_t k = 0; k < count; ++k) {
    ZEMBO_TRY(h, d.hash());
    w.hashes.push_back(h);
  }
  return Message{std::move(w)};
}
Decoded<Message> dec_chunk_ack(Decoder& d) {
  ZEMBO_TRY(h, d.hash());
  ZEMBO_TRY(c, d.durability());
  return Message{ChunkAck{h, c}};
}
Decoded<Message> dec_commit(Decoder& d) {
  ZEMBO_TRY(key, d.text());
  ZEMBO_TRY(c, d.durability());
  return Message{CommitManifest{std::move(key), c}};
}
Decoded<Message> dec_ack(Decoder& d) {
  ZEMBO_TRY(c, d.durability());
  return Message{Ack{c}};
}
// Shared by every message whose only field is a text, built by aggregate initialization from it.
template <class M>
Decoded<Message> dec_one_text(Decoder& d) {
  ZEMBO_TRY(t, d.text());
  return Message{M{std::move(t)}};
}
template <class M>
Decoded<Message> dec_two_texts(Decoder& d) {
  ZEMBO_TRY(a, d.text());
  ZEMBO_TRY(b, d.text());
  return Message{M{std::move(a), std::move(b)}};
}
Decoded<Message> dec_manifest_ok(Decoder& d) {
  ZEMBO_TRY(m, d.manifest());
  return Message{ManifestOk{std::move(m)}};
}
Decoded<Message> dec_chunk_get(Decoder& d) {
  ZEMBO_TRY(h, d.hash());
  return Message{ChunkGet{h}};
}
Decoded<Message> dec_stat_ok(Decoder& d) {
  // Read back with the same widths enc used: u64 for the varint size and i64 for the signed mtime.
  ZEMBO_TRY(size, d.u64());
  ZEMBO_TRY(mtime, d.i64());
  ZEMBO_TRY(c, d.durability());
  return Message{StatOk{size, mtime, c}};
}
Decoded<Message> dec_list(Decoder& d) {
  ZEMBO_TRY(prefix, d.text());
  // optional_text reads the option tag written by enc_opt_text and, on tag 1, the text.
  ZEMBO_TRY(cursor, d.optional_text());
  return Message{List{std::move(prefix), std::move(cursor)}};
}
Decoded<Message> dec_list_ok(Decoder& d) {
  ZEMBO_TRY(keys, d.texts());
  ZEMBO_TRY(cursor, d.optional_text());
  return Message{ListOk{std::move(keys), std::move(cursor)}};
}
Decoded<Message> dec_error(Decoder& d) {
  // Read as u16 to fit Error::code; a varint beyond 16 bits fails here with the width error.
  ZEMBO_TRY(code, d.u16());
  ZEMBO_TRY(text, d.text());
  return Message{Error{code, std::move(text)}};
}
Decoded<Message> dec_make_link(Decoder& d) {
  ZEMBO_TRY(key, d.text());
  ZEMBO_TRY(ttl, d.u64());
  return Message{MakeLink{std::move(key), ttl}};
}
Decoded<Message> dec_link_ok(Decoder& d) {
  ZEMBO_TRY(url, d.text());
  ZEMBO_TRY(exp, d.i64());
  return Message{LinkOk{std::move(url), exp}};
}

// --- debug forms ---------------------------------------------------------------------------------

std::string dbg_of(const Hello& m) {
  return dbg::Record("Hello")
      .field("version", n(m.version))
      .field("capabilities", texts(m.capabilities))
      .field("parallelism", n(m.parallelism))
      .field("auth", dbg::bytes(m.auth))
      .finish();
}
std::string dbg_of(const HelloAck& m) {
  return dbg::Record("HelloAck")
      .field("version", n(m.version))
      .field("capabilities", texts(m.capabilities))
      .field("parallelism", n(m.parallelism))
      .finish();
}
std::string dbg_of(const PutManifest& m) {
  return dbg::Record("PutManifest").field("manifest", m.manifest.debug_string()).finish();
}
std::string dbg_of(const Want& m) {
  return dbg::Record("Want")
      .field("hashes", dbg::sequence(m.hashes, [](const ChunkHash& h) { return h.debug_string(); }))
      .finish();
}
std::string dbg_of(const ChunkAck& m) {
  // The durabilityClass member is labelled class, as in the Ack and StatOk forms.
  return dbg::Record("ChunkAck").field("hash", m.hash.debug_string()).field("class", cls(m.durabilityClass)).finish();
}
std::string dbg_of(const CommitManifest& m) {
  return dbg::Record("CommitManifest").field("key", q(m.key)).field("required", cls(m.required)).finish();
}
std::string dbg_of(const Ack& m) { return dbg::Record("Ack").field("class", cls(m.durabilityClass)).finish(); }
std::string dbg_of(const GetManifest& m) { return dbg::Record("GetManifest").field("key", q(m.key)).finish(); }
std::string dbg_of(const ManifestOk& m) {
  return dbg::Record("ManifestOk").field("manifest", m.manifest.debug_string()).finish();
}
std::string dbg_of(const ChunkGet& m) { return dbg::Record("ChunkGet").field("hash", m.hash.debug_string()).finish(); }
std::string dbg_of(const DeleteManifest& m) { return dbg::Record("DeleteManifest").field("key", q(m.key)).finish(); }
std::string dbg_of(const Stat& m) { return dbg::Record("Stat").field("key", q(m.key)).finish(); }
std::string dbg_of(const StatOk& m) {
  return dbg::Record("StatOk")
      .field("size", n(m.size))
      .field("mtime", i(m.mtime))
      .field("class", cls(m.durabilityClass))
      .finish();
}
std::string dbg_of(const List& m) {
  return dbg::Record("List").field("prefix", q(m.prefix)).field("cursor", opt_text(m.cursor)).finish();
}
std::string dbg_of(const ListOk& m) {
  return dbg::Record("ListOk").field("keys", texts(m.keys)).field("cursor", opt_text(m.cursor)).finish();
}
std::string dbg_of(const Error& m) {
  return dbg::Record("Error").field("code", n(m.code)).field("message", q(m.message)).finish();
}
std::string dbg_of(const MakeLink& m) {
  return dbg::Record("MakeLink").field("key", q(m.key)).field("ttl_secs", n(m.ttl_secs)).finish();
}
std::string dbg_of(const LinkOk& m) {
  return dbg::Record("LinkOk").field("url", q(m.url)).field("expires_at", i(m.expires_at)).finish();
}
std::string dbg_of(const AdminRpc& m) {
  return dbg::Record("AdminRpc").field("op", q(m.op)).field("json", q(m.json)).finish();
}
std::string dbg_of(const AdminReply& m) { return dbg::Record("AdminReply").field("json", q(m.json)).finish(); }
std::string dbg_of(const SelfRpc& m) {
  return dbg::Record("SelfRpc").field("op", q(m.op)).field("json", q(m.json)).finish();
}
std::string dbg_of(const SelfReply& m) { return dbg::Record("SelfReply").field("json", q(m.json)).finish(); }

// Names in variant index order. The static_assert below checks only the count, so reordering
// Message without reordering this array would mislabel messages.
constexpr const char* NAMES[] = {"Hello",     "HelloAck", "PutManifest", "Want",       "ChunkAck",   "CommitManifest",
                                 "Ack",       "GetManifest", "ManifestOk", "ChunkGet", "DeleteManifest", "Stat",
                                 "StatOk",    "List",     "ListOk",      "Error",      "MakeLink",   "LinkOk",
                                 "AdminRpc",  "AdminReply", "SelfRpc",   "SelfReply"};
static_assert(std::size(NAMES) == std::variant_size_v<Message>);

}  // namespace

std::string debug_string(const Message& m) {
  // The generic lambda is instantiated for every alternative, so adding one to Message without a
  // dbg_of overload stops compilation.
  return std::visit([](const auto& v) { return dbg_of(v); }, m);
}

const char* message_name(const Message& m) { return NAMES[m.index()]; }

void encode_message(Encoder& out, const Message& m) {
  // Every index is below 128, so the varint is one byte and the body's second byte is the index
  // itself.
  out.varint(m.index());
  // As in debug_string, each alternative needs an enc overload or this does not compile.
  std::visit([&](const auto& v) { enc(out, v); }, m);
}

Decoded<Message> decode_message(Decoder& in) {
  // Read as a u32 varint, so an overlong form such as 86 00 still yields 6, while a value past 32
  // bits fails with the width error.
  ZEMBO_TRY(index, in.u32());
  switch (index) {
    case 0: return dec_hello(in);
    case 1: return dec_hello_ack(in);
    case 2: return dec_put_manifest(in);
    case 3: return dec_want(in);
    case 4: return dec_chunk_ack(in);
    case 5: return dec_commit(in);
    case 6: return dec_ack(in);
    case 7: return dec_one_text<GetManifest>(in);
    case 8: return dec_manifest_ok(in);
    case 9: return dec_chunk_get(in);
    case 10: return dec_one_text<DeleteManifest>(in);
    case 11: return dec_one_text<Stat>(in);
    case 12: return dec_stat_ok(in);
    case 13: return dec_list(in);
    case 14: return dec_list_ok(in);
    case 15: return dec_error(in);
    case 16: return dec_make_link(in);
    case 17: return dec_link_ok(in);
    case 18: return dec_two_texts<AdminRpc>(in);
    case 19: return dec_one_text<AdminReply>(in);
    case 20: return dec_two_texts<SelfRpc>(in);
    case 21: return dec_one_text<SelfReply>(in);
    // An index that fits in u32 but names no alternative, such as 22 or 2^32−1, is BadValue.
    default: return Err{DecodeError{DecodeError::Kind::BadValue}};
  }
}

#undef ZEMBO_TRY

}  // namespace zembo_proto
