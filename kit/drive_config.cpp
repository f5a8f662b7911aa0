/*
 * Reads and publishes the connection settings. Load reads the connection file, decodes it into a
 * server and an optional file token, and asks the secret store for the item filed under that
 * server. Save creates the state directory, stores the token in that item, and only then writes a
 * file that names the server alone. Errors travel as LocalStateError results: load turns any of
 * them into one trace line and an empty optional, while save returns the first one and stops.
 */
#include "kit/drive_config.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "kit/config.h"
#include "kit/json_text.h"
#include "kit/trace_log.h"
#include "platform/secret_store.h"

namespace zembo_kit {
namespace {

using zembo_core::Err;
using zembo_platform::SecretStore;

// The token is set only when the file held "token" as a string; the server is always present once
// decoding succeeds.
struct FileContent {
  std::string server;
  std::optional<std::string> token;
};

// The error texts describe the shape of the file only: the file may hold a token, and no part of its
// content may reach a trace line.
zembo_core::Result<FileContent, LocalStateError> decodeConnectionFile(const std::string& bytes) {
  // With exceptions off, malformed input yields a discarded value instead of throwing, so every
  // parse failure becomes one of the error results below.
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Err{LocalStateError{"the data is not valid JSON"}};
  if (!doc.is_object()) return Err{LocalStateError{"the data is not a JSON object"}};
  const auto server = doc.find("server");
  if (server == doc.end()) return Err{LocalStateError{"the key \"server\" is missing"}};
  if (!server->is_string()) return Err{LocalStateError{"the value of \"server\" is not a string"}};
  FileContent content{server->get<std::string>(), std::nullopt};
  // An optional key of the wrong type counts as absent rather than failing the whole file.
  if (const auto token = doc.find("token"); token != doc.end() && token->is_string())
    content.token = token->get<std::string>();
  return content;
}

// A found item wins even over a token in the file. A file token is used when the item is absent or
// the lookup failed. Only when neither gives a token does the lookup error or the missing item
// become the failure.
zembo_core::Result<DriveConfig, LocalStateError> readPublished(const std::filesystem::path& url) {
  auto bytes = readWholeFile(url);
  if (!bytes.ok()) {  // the trace line names the file already
    const int code = bytes.error().code;
    // A nonzero errno becomes its plain strerror text with the code kept, so ENOENT reads "No such
    // file or directory"; a code of 0 keeps the reader's own error as it is.
    return Err{code ? LocalStateError{std::strerror(code), code} : std::move(bytes.error())};
  }
  auto content = decodeConnectionFile(*bytes);
  if (!content.ok()) return Err{std::move(content.error())};
  auto item = SecretStore::find(config::kSharedTokenService, content->server);
  // item.ok() must hold before it is dereferenced; the inner optional is empty when the store has
  // no item for this server.
  if (item.ok() && item->has_value()) return DriveConfig{content->server, std::move(**item)};
  if (content->token) return DriveConfig{content->server, std::move(*content->token)};
  if (!item.ok()) return Err{LocalStateError{"secret store: " + item.error().message}};
  return Err{LocalStateError{"no shared token item for server " + content->server}};
}

}  // namespace

std::filesystem::path DriveConfig::realHome() { return zembo_kit::realHome(); }

std::filesystem::path DriveConfig::configURL() { return stateDirectory() / config::kConnectionFileName; }

std::optional<DriveConfig> DriveConfig::load() {
  const std::filesystem::path url = configURL();
  auto published = readPublished(url);
  if (!published.ok()) {
    // Each failure of readPublished ends here as the only trace line of the call; its message
    // carries no file content.
    debugTrace("read " + url.string() + " failed: " + published.error().message);
    return std::nullopt;
  }
  return std::move(*published);
}

zembo_core::Result<void, LocalStateError> DriveConfig::save() const {
  const std::filesystem::path url = configURL();
  if (auto made = createStateDirectory(url.parent_path()); !made.ok()) return made;
  // The server is the item's account, so each server keeps its own token, and saving for another
  // server leaves the earlier item in place.
  auto stored = SecretStore::add(config::kSharedTokenService, server, "Zembo Drive shared token for " + server, token);
  if (!stored.ok()) return Err{LocalStateError{"store the shared token item failed: " + stored.error().message}};
  // Written last, so a failed directory or token step leaves the previous connection.json
  // untouched.
  return writeFileAtomically(url, encodeConnectionFile(server));
}

void DriveConfig::debugTrace(std::string_view message) { appendTrace(message); }

std::string encodeConnectionFile(std::string_view server) {
  std::string out;
  // Only the server key is written; the token never reaches this file.
  json::ObjectWriter(out).string("server", server).close();
  return out;
}

}  // namespace zembo_kit
