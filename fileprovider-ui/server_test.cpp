// The action extension against a devserver: the program itself (arguments, exit statuses, standard
// error, delays) and the controller over a real connection (clipboard, what the server records).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fileprovider-ui/action_view_controller.h"
#include "fileprovider-ui/item_paths.h"
#include "fileprovider-ui/testing_support.h"
#include "kit/drive_config.h"
#include "kit/item_map.h"
#include "kit/scratch_home_for_tests.h"
#include "kit/testing/devserver_process.h"
#include "kit/zembo_kit.h"

extern char** environ;

namespace zembo_ui {
namespace {

namespace fs = std::filesystem;
using zembo_kit::DriveConfig;
using zembo_kit::ItemMap;
using zembo_kit::syncWait;
using zembo_kit::ZemboConnection;
using zembo_kit::testing::DevServerProcess;
using zembo_kit::testing::ScratchHome;
using Clock = std::chrono::steady_clock;

struct Exit {
  int status = -1;
  std::string standardError;
  std::chrono::milliseconds elapsed{0};
};

// This process's environment with set's entries in place of its own of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const auto named = [&v](const std::string& s) { return v.starts_with(s.substr(0, s.find('=') + 1)); };
    if (std::none_of(set.begin(), set.end(), named)) env.emplace_back(v);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Pointers to strings for exec, ending with nullptr; strings must outlive them. Made before fork: a
// child of a process with threads may not allocate before exec.
std::vector<char*> exec_vector(std::vector<std::string>& strings) {
  std::vector<char*> v;
  for (auto& s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// A started ZemboFileProviderUI with its own ZEMBO_HOME; the rest of the environment (keyring session,
// trusted CA, offscreen platform) is this process's.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args, const fs::path& home) {
    std::vector<std::string> env =
        environment_with({"ZEMBO_HOME=" + home.string(), "ZEMBO_S3_SUFFIX=.s3.test.example"});
    std::vector<std::string> argv = {ZEMBO_ACTIONS_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::vector<char*> a = exec_vector(argv), e = exec_vector(env);
    start_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~ProgramRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Waits (at most 30 s) for the program to end.
  Exit wait() {
    Exit out;
    char buf[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n > 0) {
          out.standardError.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) break;  // the program closed standard error: it has ended
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    // Qt may warn about the runtime directory; the request's own line is what counts.
    std::string kept;
    std::istringstream lines(out.standardError);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("QStandardPaths:")) continue;
      kept += line + "\n";
    }
    out.standardError = kept;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  Clock::time_point start_;
};

struct Quiet : zembo_kit::TransferProgress {
  void onProgress(uint64_t, uint64_t) override {}
};

class ActionServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DevServerProcess(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                   {{"alice", "alice@example.ch", "correct horse", false}});
    auto alice = syncWait(ZemboConnection::login(server_->server(), "alice@example.ch", "correct horse"));
    token_ = new std::string(*alice->grantedToken());
    const std::string local = server_->dir() + "/report.pdf";
    std::ofstream(local) << "una relazione";
    auto progress = std::make_shared<Quiet>();
    syncWait(alice->putFile(local, "alice/Documenti/Relazione.pdf", progress));
    syncWait(alice->putFile(local, "alice/Documenti/Seconda.pdf", progress));
    syncWait(alice->putFile(local, "alice/Montato.txt", progress));
    syncWait(alice->createFolder("alice/Foto/Vacanze/MARE"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete token_;
    server_ = nullptr;
  }

  // A home whose shared settings name the devserver (token in the keyring) and whose identifier map
  // holds the account's items.
  struct Home {
    ScratchHome scratch;
    std::string file, second, folder, homeFolder;
  };
  static std::unique_ptr<Home> signedInHome(const std::string& server, const std::string& token) {
    auto h = std::make_unique<Home>();
    ScratchHome::makeDir(h->scratch.state());
    const DriveConfig settings{server, token};
    EXPECT_TRUE(settings.save().ok());
    ItemMap map(h->scratch.state());
    h->file = map.identifier("alice/Documenti/Relazione.pdf", false);
    h->second = map.identifier("alice/Documenti/Seconda.pdf", false);
    h->folder = map.identifier("alice/Foto/Vacanze/MARE", true);
    h->homeFolder = map.identifier("alice", true);
    return h;
  }

  static std::string metaJson() {
    std::ifstream in(server_->dir() + "/store/meta.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static DevServerProcess* server_;
  static std::string* token_;
};
DevServerProcess* ActionServerTest::server_ = nullptr;
std::string* ActionServerTest::token_ = nullptr;

const std::string kUnknown = "ch.zembo.drive, code 1: Elemento non riconosciuto \u2014 riprova tra qualche secondo.\n";

TEST_F(ActionServerTest, TheProgramEndsEachRequestWithItsStatusErrorAndDelay) {
  // Every home is made first (the settings land in the one keyring), then every program runs at once.
  auto good = signedInHome(server_->server(), *token_);
  auto noSettings = signedInHome(server_->server(), *token_);
  fs::remove(noSettings->scratch.state() / "connection.json");
  // Another spelling of the same server has its own token item: a rejected one.
  auto rejected = signedInHome("localhost:" + std::to_string(server_->port()), "not-a-token");

  struct Case {
    const char* name;
    const Home* home;
    std::vector<std::string> args;
    int status;
    std::string standardError;
  };
  const Home& g = *good;
  const std::vector<Case> cases = {
      {"two files, one link", &g, {"ch.zembo.drive.makelink", g.file, g.second}, 0, ""},
      {"a bucket from a folder", &g, {"ch.zembo.drive.s3", g.folder}, 0, ""},
      {"the home folder itself", &g, {"ch.zembo.drive.s3", g.homeFolder}, 1,
       "ch.zembo.drive, code 1: Cartella fuori dalla tua nuvola.\n"},
      {"no item", &g, {"ch.zembo.drive.makelink"}, 1, kUnknown},
      {"no path", &g, {"ch.zembo.drive.makelink", "--path"}, 1, kUnknown},
      {"an identifier not in the map", &g, {"ch.zembo.drive.makelink", "00000000-0000-0000-0000-000000000000"}, 1,
       kUnknown},
      {"a path outside the domain folder", &g, {"ch.zembo.drive.makelink", "--path", "/etc/hostname"}, 1, kUnknown},
      {"unknown action", &g, {"ch.zembo.drive.other", g.file}, 1, "ch.zembo.drive, code 1: Azione sconosciuta.\n"},
      {"make-link on a folder", &g, {"ch.zembo.drive.makelink", g.folder}, 1,
       "ch.zembo.drive, code 1: Il link si crea da un file \u2014 per le cartelle usa l'app.\n"},
      {"no settings", noSettings.get(), {"ch.zembo.drive.makelink", noSettings->file}, 1,
       "ch.zembo.drive, code 1: Apri prima l'app Zembo Drive e accedi.\n"},
      {"unknown action, no settings", noSettings.get(), {"ch.zembo.drive.other", noSettings->file}, 1,
       "ch.zembo.drive, code 1: Apri prima l'app Zembo Drive e accedi.\n"},
      {"rejected token", rejected.get(), {"ch.zembo.drive.makelink", rejected->file}, 1,
       "ch.zembo.drive, code 1: ZemboKit.ZemboError.Server(message: \"server error 401: invalid credentials\")\n"},
  };
  std::vector<std::unique_ptr<ProgramRun>> runs;
  for (const Case& c : cases) runs.push_back(std::make_unique<ProgramRun>(c.args, c.home->scratch.home()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Exit e = runs[i]->wait();
    EXPECT_EQ(e.status, cases[i].status);
    EXPECT_EQ(e.standardError, cases[i].standardError);
    // The outcome stays on screen for its delay; generous upper bounds for a loaded machine.
    const auto least = std::chrono::milliseconds(cases[i].status == 0 ? 2200 : 3500);
    EXPECT_GE(e.elapsed, least);
    EXPECT_LT(e.elapsed, least + std::chrono::seconds(15));
  }
  // One link, for the first file only; the bucket has the folder's lower-cased name.
  const std::string meta = metaJson();
  EXPECT_NE(meta.find("\"key\": \"alice/Documenti/Relazione.pdf\""), std::string::npos) << meta;
  EXPECT_EQ(meta.find("Seconda.pdf"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"bucket\": \"mare\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"folder\": \"Foto/Vacanze/MARE\""), std::string::npos) << meta;
}

TEST_F(ActionServerTest, UsageErrorsEndWithStatusTwoAndTheUsage) {
  ScratchHome scratch;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--path", "/x"}}) {
    ProgramRun run(args, scratch.home());
    Exit e = run.wait();
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.standardError.find("Usage: ZemboFileProviderUI ACTION-ID ITEM-ID..."), std::string::npos);
  }
}

TEST_F(ActionServerTest, PathsInTheDomainFolderAreReadThroughTheirAttribute) {
  // The host's folder stood in by a plain folder whose entries carry the attribute the host sets.
  auto home = signedInHome(server_->server(), *token_);
  const fs::path domain = home->scratch.home() / "Library/CloudStorage/ZemboDrive-ZemboDrive";
  fs::create_directories(domain / "Documenti");
  std::ofstream(domain / "Documenti" / "Relazione.pdf") << "x";
  std::ofstream(domain / "Documenti" / "senza attributo.pdf") << "x";
  const std::string id = home->file;
  ASSERT_EQ(::setxattr((domain / "Documenti" / "Relazione.pdf").c_str(), kItemIdentifierAttribute, id.data(),
                       id.size(), 0),
            0);

  ProgramRun ok({"ch.zembo.drive.makelink", "--path", (domain / "Documenti" / "Relazione.pdf").string()},
                home->scratch.home());
  ProgramRun untagged({"ch.zembo.drive.makelink", "--path", (domain / "Documenti" / "senza attributo.pdf").string()},
                      home->scratch.home());
  Exit e = ok.wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.standardError, "");
  Exit u = untagged.wait();
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.standardError, kUnknown);
}

TEST_F(ActionServerTest, TheControllerPutsTheLinkOnTheClipboardAndTheServerKnowsIt) {
  auto home = signedInHome(server_->server(), *token_);
  ItemMap map(home->scratch.state());
  ActionServices services = ActionServices::system();
  services.resolveItem = [&](const std::string& id) { return map.resolve(id); };
  testing::HeldTimers timers;
  services.schedule = timers.scheduler();
  testing::RecordingContext::Log ended;

  QGuiApplication::clipboard()->setText("vecchio");
  ActionViewController controller(services);
  controller.setExtensionContext(std::make_unique<testing::RecordingContext>(&ended));
  controller.prepareForAction(makeLinkActionIdentifier(), {home->file, home->second});
  testing::waitForOutcome(controller);

  const QString text = controller.message()->text();
  const QString prefix = QString::fromUtf8("\U0001F517 Link copiato negli appunti \u2014 scade tra 7 giorni.\n");
  ASSERT_TRUE(text.startsWith(prefix)) << text.toStdString();
  const std::string url = text.mid(prefix.size()).toStdString();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url);
  ASSERT_TRUE(url.starts_with("https://"));
  const std::string id = url.substr(url.rfind('/') + 1);
  const std::string meta = metaJson();
  EXPECT_NE(meta.find("\"id\": \"" + id + "\""), std::string::npos) << meta;

  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0].delay, std::chrono::milliseconds(2200));
  timers.timers[0].fn();
  EXPECT_EQ(ended.completed, 1);
}

TEST_F(ActionServerTest, AFileInTheMountedFolderGetsALinkTheServerKnows) {
  // Through a real FUSE mount of the domain folder, served by ZemboFileProvider with the account's
  // extension: the identifier on the mounted entry is the one the extension put in the map.
  const std::string host = ZEMBO_PROVIDER_HOST_EXE;
  if (host.empty()) GTEST_SKIP() << "the file-provider host is not part of this build";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here: FUSE tests need it";
  if (::system("command -v fusermount3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "fusermount3 is not installed";

  auto home = signedInHome(server_->server(), *token_);
  const fs::path tmp = home->scratch.tmp();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<std::string> env =
      environment_with({"ZEMBO_HOME=" + home->scratch.home().string(), "TMPDIR=" + tmp.string()});
  std::vector<std::string> args = {host, "--domain", "ch.zembo.drive", "--display-name", "Zembo Drive", "--ready-fd",
                                   std::to_string(ready[1])};
  const std::vector<char*> hostArgv = exec_vector(args), hostEnv = exec_vector(env);
  const pid_t hostPid = ::fork();
  if (hostPid == 0) {
    ::close(ready[0]);
    ::execve(hostArgv[0], hostArgv.data(), hostEnv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string answer;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') answer += c;
  ::close(ready[0]);
  struct StopHost {
    pid_t pid;
    ~StopHost() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{hostPid};
  ASSERT_EQ(answer, "ok");

  const fs::path mounted = domainFolder() / "Montato.txt";
  std::optional<std::string> id = itemIdentifierAtPath(mounted);
  ASSERT_TRUE(id.has_value()) << mounted;
  EXPECT_EQ(ItemMap(home->scratch.state()).resolve(*id), (ItemMap::Entry{"alice/Montato.txt", false}));

  ProgramRun run({"ch.zembo.drive.makelink", "--path", mounted.string()}, home->scratch.home());
  Exit e = run.wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.standardError, "");
  EXPECT_NE(metaJson().find("\"key\": \"alice/Montato.txt\""), std::string::npos);
}

}  // namespace
}  // namespace zembo_ui
