// zembo-domains: the file-provider domains of this user, for scripts that end what they started.
//
//   zembo-domains remove IDENTIFIER [--server SERVER]
//
// Stops the host of the registered domain IDENTIFIER, makes sure its folder is unmounted and forgets
// the domain, so that no later start of the application brings a host back for it. With --server it
// does so only while the published connection settings (~/.zembo/connection.json) name SERVER or are
// missing: a folder that serves another server is the user's and is kept.
//
// Prints one line saying what it did. Exit status: 0 when the domain is gone (removed now, or not
// registered) or kept on purpose, 1 when it could not be removed or the settings cannot be read, 2 for
// a wrong command line.
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kit/config.h"
#include "kit/local_files.h"
#include "platform/fileprovider/host/domain_manager_impl.h"
#include "platform/fileprovider/host/host_paths.h"

namespace {

using zembo_fp::Domain;
using zembo_fp::Error;

int usage() {
  std::cerr << "usage: zembo-domains remove IDENTIFIER [--server SERVER]\n";
  return 2;
}

// The server the published settings name: nullopt when there are none; an error text when they
// cannot be read.
zembo_core::Result<std::optional<std::string>, std::string> publishedServer() {
  const auto file = zembo_kit::stateDirectory() / zembo_kit::config::kConnectionFileName;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::optional<std::string>{};
  auto bytes = zembo_kit::readWholeFile(file);
  if (!bytes.ok()) return zembo_core::Err{bytes.error().message};
  const auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("server") || !doc["server"].is_string())
    return zembo_core::Err{file.string() + " names no server"};
  return std::optional<std::string>{doc["server"].get<std::string>()};
}

int remove(const std::string& identifier, const std::optional<std::string>& onlyFor) {
  if (!zembo_fp::host::isValidDomainIdentifier(identifier)) {
    std::cerr << "zembo-domains: not a domain identifier: " << identifier << "\n";
    return 2;
  }
  auto registered = zembo_fp::host::readDomainRegistry();
  if (!registered) {
    std::cerr << "zembo-domains: " << registered.error().localizedDescription() << "\n";
    return 1;
  }
  std::optional<Domain> domain;
  for (const Domain& d : *registered)
    if (d.identifier == identifier) domain = d;
  if (!domain) {
    std::cout << "zembo-domains: " << identifier << " is not registered\n";
    return 0;
  }
  if (onlyFor) {
    auto server = publishedServer();
    if (!server) {
      std::cerr << "zembo-domains: kept " << identifier << ": " << server.error() << "\n";
      return 1;
    }
    if (*server && **server != *onlyFor) {
      std::cout << "zembo-domains: kept " << identifier << ": its folder serves " << **server << "\n";
      return 0;
    }
  }
  std::promise<std::optional<Error>> outcome;
  {
    auto manager = zembo_fp::host::HostDomainManager::create();
    manager->removeDomain(*domain, [&](std::optional<Error> e) { outcome.set_value(std::move(e)); });
  }  // the manager finishes its queued requests before it goes
  if (auto e = outcome.get_future().get()) {
    std::cerr << "zembo-domains: removing " << identifier << " failed: " << e->localizedDescription() << "\n";
    return 1;
  }
  auto paths = zembo_fp::host::domainPaths(*domain);
  std::cout << "zembo-domains: removed " << identifier;
  if (paths) std::cout << " (its folder " << paths->mountpoint.string() << " is unmounted)";
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "remove") return usage();
  std::optional<std::string> server;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--server" && i + 1 < argc) server = argv[++i];
    else return usage();
  }
  return remove(argv[2], server);
}
