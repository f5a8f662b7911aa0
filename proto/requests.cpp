#include "proto/requests.h"

#include <utility>

namespace zembo_proto {

using zembo_core::Err;

// Requests are built as named locals before they are awaited, here and in every coroutine of this
// layer: GCC 12 relocates a braced temporary inside a co_await expression bitwise, which corrupts
// any member that points into itself (a short std::string).

ObjectStat object_stat(const StatOk& s) {
  return ObjectStat{s.size, s.mtime, std::string(zembo_core::to_text(s.durabilityClass))};
}

ShareLink share_link(const LinkOk& l) { return ShareLink{l.url, l.expires_at}; }

Task<ClientResult<StatOk>> stat(ControlChannel& control, std::string key) {
  Message request = Stat{std::move(key)};
  auto answer = co_await control.call(std::move(request));
  if (!answer) co_return Err{std::move(answer).error()};
  if (auto* ok = std::get_if<StatOk>(&answer.value())) co_return *ok;
  co_return Err{unexpected(answer.value())};
}

Task<ClientResult<void>> deleteKey(ControlChannel& control, std::string key) {
  Message request = DeleteManifest{std::move(key)};
  auto answer = co_await control.call(std::move(request));
  if (!answer) co_return Err{std::move(answer).error()};
  if (!std::holds_alternative<Ack>(answer.value())) co_return Err{unexpected(answer.value())};
  co_return ClientResult<void>{};
}

Task<ClientResult<std::vector<std::string>>> list(ControlChannel& control, std::string prefix) {
  std::vector<std::string> keys;
  std::optional<std::string> cursor;
  while (true) {
    Message request = List{prefix, std::move(cursor)};
    auto answer = co_await control.call(std::move(request));
    if (!answer) co_return Err{std::move(answer).error()};
    auto* page = std::get_if<ListOk>(&answer.value());
    if (!page) co_return Err{unexpected(answer.value())};
    for (auto& k : page->keys) keys.push_back(std::move(k));
    if (!page->cursor) co_return std::move(keys);
    cursor = std::move(page->cursor);
  }
}

Task<ClientResult<LinkOk>> make_link(ControlChannel& control, std::string key, uint64_t ttl_secs) {
  Message request = MakeLink{std::move(key), ttl_secs};
  auto answer = co_await control.call(std::move(request));
  if (!answer) co_return Err{std::move(answer).error()};
  if (auto* ok = std::get_if<LinkOk>(&answer.value())) co_return std::move(*ok);
  co_return Err{unexpected(answer.value())};
}

Task<ClientResult<std::string>> self_rpc(ControlChannel& control, std::string op, std::string json) {
  Message request = SelfRpc{std::move(op), std::move(json)};
  auto answer = co_await control.call(std::move(request));
  if (!answer) co_return Err{std::move(answer).error()};
  if (auto* ok = std::get_if<SelfReply>(&answer.value())) co_return std::move(ok->json);
  co_return Err{unexpected(answer.value())};
}

Task<ClientResult<std::string>> admin_rpc(ControlChannel& control, std::string op, std::string json) {
  Message request = AdminRpc{std::move(op), std::move(json)};
  auto answer = co_await control.call(std::move(request));
  if (!answer) co_return Err{std::move(answer).error()};
  if (auto* ok = std::get_if<AdminReply>(&answer.value())) co_return std::move(ok->json);
  co_return Err{unexpected(answer.value())};
}

}  // namespace zembo_proto
