// The domain manager of this system: a registry of the application's domains in
// ~/.zembo/fp-domains.json (0600, replaced atomically) and one ZemboFileProvider host process per
// registered domain, started detached (its own session) and reached over its control socket.
//
//   - addDomain starts the domain's host (nothing happens when one already serves it) and waits
//     until it serves the folder or says why it cannot (no FUSE, mount refused: the description
//     names the cause and the fix); only then is the domain registered.
//   - removeDomain stops the host, makes sure the folder is unmounted and forgets the domain.
//   - Every call first starts the host of each registered domain that has none (after a reboot or
//     a crash); startRegisteredHosts() does only that, for the application's start.
//   - Completions run on one thread of the manager's own, one request at a time, in call order.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/fileprovider/domain_manager.h"

namespace zembo_fp::host {

struct ManagerOptions {
  std::filesystem::path hostExecutable;
  // The ZemboFileProvider program; empty: $ZEMBO_FILE_PROVIDER_HOST, else ZemboFileProvider beside
  // the running executable, else ../fileprovider/ZemboFileProvider from it (the build tree), else
  // ZemboFileProvider in PATH.
  std::vector<std::string> extraHostArguments;  // appended to the host's command line
  int startTimeoutSeconds = 60;                 // for the host to mount or fail
  int requestTimeoutSeconds = 900;              // for a signal or re-import to finish
};

class HostDomainManager final : public DomainManager, public std::enable_shared_from_this<HostDomainManager> {
 public:
  static std::shared_ptr<HostDomainManager> create(ManagerOptions options = {});
  ~HostDomainManager() override;  // finishes the queued requests first

  void addDomain(const Domain& domain, DomainCompletion done) override;
  void removeDomain(const Domain& domain, DomainCompletion done) override;
  void getDomains(DomainListCompletion done) override;
  std::shared_ptr<DomainController> controllerFor(const Domain& domain) override;

  void startRegisteredHosts(DomainCompletion done);
  // Starts the host of every registered domain that has none; the first failure is reported.

  class Impl;

 private:
  explicit HostDomainManager(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

std::filesystem::path domainRegistryFile();  // <real home>/.zembo/fp-domains.json

zembo_core::Result<std::vector<Domain>, Error> readDomainRegistry();
// A missing file is an empty registry.

}  // namespace zembo_fp::host
