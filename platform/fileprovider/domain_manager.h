// The system side of the file-provider domains: which domains the application has registered, and
// the manager of one domain. The application registers its one domain here; the host process that
// serves a registered domain as a folder listens for the per-domain requests (working-set signal,
// re-import).
//
// Every operation returns at once. Its completion is called exactly once, later, on a thread of the
// manager's own (never the caller's thread, never inline): callers that keep state on a particular
// thread must hop there themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/error.h"

namespace zembo_fp {

// Errors are zembo_fp::Error: domain, code and the localized description shown to the user; its
// printed description (for logs) adds the domain and the code.
// nullopt on success.
using DomainCompletion = std::function<void(std::optional<Error>)>;
// The registered domains, or an error (then the list is empty).
using DomainListCompletion = std::function<void(std::vector<Domain>, std::optional<Error>)>;

// The manager of one domain: requests addressed to whatever serves it.
class DomainController {
 public:
  virtual ~DomainController() = default;

  virtual void signalWorkingSetEnumerator(DomainCompletion done) = 0;
  // Asks the server of the domain to ask the extension for changes (an anchor cycle). Fails when the
  // domain is not registered.

  virtual void reimportItemsBelowRoot(DomainCompletion done) = 0;
  // Drops everything known below the root container and enumerates it again.
};

// The system's registry of an application's domains.
class DomainManager {
 public:
  virtual ~DomainManager() = default;

  virtual void addDomain(const Domain& domain, DomainCompletion done) = 0;
  // Registers the domain and starts serving it; harmless when it is already registered and served.
  // Fails with a description that names the cause and the fix when it cannot be served here.

  virtual void removeDomain(const Domain& domain, DomainCompletion done) = 0;
  // Stops serving the domain and forgets it. Removing a domain that is not registered fails.

  virtual void getDomains(DomainListCompletion done) = 0;
  // Every registered domain of the application.

  virtual std::shared_ptr<DomainController> controllerFor(const Domain& domain) = 0;
  // The manager of one domain, or nullptr when none can be had (no registry, bad identifier). A
  // controller may be had for a domain that is not registered; its requests then fail.
};

}  // namespace zembo_fp
