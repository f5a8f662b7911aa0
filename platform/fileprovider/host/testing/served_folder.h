// The domain's folder served for real, for tests that use it as a user would: a devserver with the
// account alice, the settings published as the application publishes them, the domain manager
// starting the ZemboFileProvider host, and a second connection of the kit that sees (and changes) the
// account as another client would. Everything lives in a scratch home; the destructor stops the
// host, takes its mount away and stops the server.
//
// Every call blocks until done; kit calls throw the kit's errors, domain calls return them.
#pragma once

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/drive_config.h"
#include "kit/scratch_home_for_tests.h"
#include "kit/testing/devserver_process.h"
#include "kit/zembo_kit.h"
#include "platform/fileprovider/host/control_socket.h"
#include "platform/fileprovider/host/domain_manager_impl.h"
#include "platform/fileprovider/host/fuse_host.h"
#include "platform/fileprovider/host/host_paths.h"
#include "platform/fileprovider/host/testing/fuse_fixture.h"

namespace zembo_fp::host::testing {

struct ServedFolderPrograms {
  std::string devserver;   // zembo-devserver
  std::string makeTestCa;  // devserver/make-test-ca
  std::string host;        // ZemboFileProvider
};

class ServedFolder {
 public:
  static inline const Domain kDomain{"ch.zembo.drive", "Zembo Drive"};
  static constexpr const char* kHome = "alice";

  explicit ServedFolder(const ServedFolderPrograms& programs) {
    server_ = std::make_unique<zembo_kit::testing::DevServerProcess>(
        programs.devserver, programs.makeTestCa,
        std::vector<zembo_kit::testing::TestAccount>{{"alice", "alice@example.ch", "alice-pw", false}});
    kit_ = zembo_kit::syncWait(zembo_kit::ZemboConnection::login(server_->server(), "alice@example.ch", "alice-pw"));
    zembo_kit::DriveConfig config{server_->server(), kit_->grantedToken().value_or("")};
    if (!config.save()) throw std::runtime_error("the settings cannot be published");
    ManagerOptions o;
    o.hostExecutable = programs.host;
    manager_ = HostDomainManager::create(o);
    mountpoint_ = home_.home() / "Library" / "CloudStorage" / "ZemboDrive-ZemboDrive";
  }

  ~ServedFolder() {
    stopHost();
    manager_.reset();
  }
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  const std::filesystem::path& mountpoint() const { return mountpoint_; }
  const zembo_kit::testing::ScratchHome& home() const { return home_; }
  zembo_kit::ZemboConnection& kit() { return *kit_; }

  std::optional<Error> add() { return await([&](DomainCompletion done) { manager_->addDomain(kDomain, done); }); }
  std::optional<Error> remove() {
    return await([&](DomainCompletion done) { manager_->removeDomain(kDomain, done); });
  }
  std::optional<Error> signal() {
    auto controller = manager_->controllerFor(kDomain);
    return await([&](DomainCompletion done) { controller->signalWorkingSetEnumerator(done); });
  }

  pid_t hostPid() {
    auto p = domainPaths(kDomain);
    if (!p) return 0;
    auto r = sendControl(p->socket, "ping", 5);
    return r ? r->peer : 0;
  }

  // Stops the host, waits for it to end and makes sure its mount is gone (also after a crash).
  void stopHost() {
    auto p = domainPaths(kDomain);
    if (!p) return;
    if (auto r = sendControl(p->socket, "stop", 10); r && r->peer > 0) {
      for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(r->peer) + "/fd"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    recoverStaleMount(p->mountpoint, "fusermount3");
    if (isFuseMount(p->mountpoint)) ::umount2(p->mountpoint.c_str(), MNT_DETACH);
  }

  // A host that hangs: killed, and its mount detached, so that whatever waits on the folder ends.
  void killHost(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }

  // The account as another client sees it; keys are relative to the home folder ("docs/a.txt").
  void put(const std::string& key, const std::string& bytes) {
    auto f = home_.tmp() / "kit-upload";
    zembo_kit::testing::writeText(f, bytes);
    zembo_kit::syncWait(kit_->putFile(f.string(), full(key), std::make_shared<NoProgress>()));
    std::filesystem::remove(f);
  }
  std::string get(const std::string& key) {
    auto f = home_.tmp() / "kit-download";
    zembo_kit::syncWait(kit_->getFile(full(key), f.string(), std::make_shared<NoProgress>()));
    std::string bytes = zembo_kit::testing::readText(f);
    std::filesystem::remove(f);
    return bytes;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    const std::string prefix = std::string(kHome) + "/";
    for (auto& k : zembo_kit::syncWait(kit_->list(prefix))) out.push_back(k.substr(prefix.size()));
    return out;
  }
  void deleteKey(const std::string& key) { zembo_kit::syncWait(kit_->deleteKey(full(key))); }
  void renameKey(const std::string& from, const std::string& to) {
    zembo_kit::syncWait(kit_->rename(full(from), full(to)));
  }

  static std::string full(const std::string& key) { return std::string(kHome) + "/" + key; }

 private:
  struct NoProgress final : zembo_kit::TransferProgress {
    void onProgress(uint64_t, uint64_t) override {}
  };

  static std::optional<Error> await(const std::function<void(DomainCompletion)>& call) {
    auto p = std::make_shared<std::promise<std::optional<Error>>>();
    auto f = p->get_future();
    call([p](std::optional<Error> e) { p->set_value(std::move(e)); });
    return f.get();
  }

  zembo_kit::testing::ScratchHome home_;
  std::unique_ptr<zembo_kit::testing::DevServerProcess> server_;
  std::shared_ptr<zembo_kit::ZemboConnection> kit_;
  std::shared_ptr<HostDomainManager> manager_;
  std::filesystem::path mountpoint_;
};

}  // namespace zembo_fp::host::testing
