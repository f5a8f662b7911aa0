// The application state's costs, in one run against a devserver on loopback, printed as
// `name: value` lines with the ratios against baselines measured in the same run:
//
//   refresh of N keys through the Store        against one list + N stats through the kit directly
//   derived values of N objects after a change  (current folders and files, every shown folder's
//                                                totals, a search over every key), in ms
//   upload of a folder of 1,000 files of 10 KiB into an account of 1,000 keys, rows and final
//   listing included, with coalesced refreshes and bounded uploads, and without (each upload its
//   own refresh, all at once) under a time limit
//
//   store_bench [--keys N] [--files N] [--uncoalesced-limit SECONDS]
//
// Runs inside scripts/with-keyring (the Store keeps its token in the secret store) with ZEMBO_HOME
// set to a throwaway directory by the program itself.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "app/store/store.h"
#include "app/store/testing/fake_connection.h"
#include "kit/testing/devserver_process.h"
#include "kit/zembo_kit.h"
#include "platform/fileprovider/testing/fake_domain_manager.h"

namespace {

using namespace zembo_app;
using zembo_kit::syncWait;
using zembo_kit::Task;

// Turns the event loop, sleeping while it has nothing to do (a spinning main thread would take a
// core from the threads being measured), until pred() holds or ms pass.
bool waitFor(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  QTimer tick;  // wakes the loop to look at the deadline
  tick.start(50);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void print(const char* name, double value, const char* unit = "") {
  std::printf("%s: %.3f%s\n", name, value, unit);
  std::fflush(stdout);
}

Task<void> listAndStat(std::shared_ptr<zembo_kit::ZemboConnection> c) {
  auto keys = co_await c->list("");
  for (const std::string& k : keys) (void)co_await c->stat(k);
}

struct NoProgress : zembo_kit::TransferProgress {
  void onProgress(uint64_t, uint64_t) override {}
};

// Fills an account with n small files (setup, not measured).
void populate(const std::shared_ptr<zembo_kit::ZemboConnection>& c, const std::string& prefix, int n,
              const std::string& file) {
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/old/k%05d", prefix.c_str(), i);
    (void)syncWait(c->putFile(file, name, std::make_shared<NoProgress>()));
  }
}

std::unique_ptr<Store> signIn(const std::string& server, const QString& email, const QString& password,
                              StoreEnvironment env) {
  QSettings().setValue("server", QString::fromStdString(server));
  auto s = std::make_unique<Store>(std::move(env));
  s->setEmail(email);
  s->setPassword(password);
  s->login();
  if (!waitFor([&] { return !s->busy(); }, 600000) || !s->connected()) {
    std::cerr << "store_bench: sign-in failed: " << s->errorMessage().value_or("?").toStdString() << "\n";
    std::exit(1);
  }
  waitFor([&] { return s->runningTasks() == 0; }, 600000);
  return s;
}

StoreEnvironment environment(std::shared_ptr<zembo_fp::testing::FakeDomainManager> domains) {
  StoreEnvironment e;
  e.domains = std::move(domains);
  e.arguments = QStringList{"store_bench"};
  e.pollInterval = std::chrono::hours(1);
  return e;
}

// Uploads a folder of files into the signed-in account; seconds until every row ended and the
// listing holds every file, or -1 after limit seconds.
double timeUpload(Store& s, const QString& folder, int files, int expectedObjects, int limitSeconds) {
  QElapsedTimer t;
  t.start();
  s.upload({folder});
  if ((int)s.transfers().size() != files) std::cerr << "store_bench: rows missing\n";
  const bool done = waitFor(
      [&] {
        if (s.runningTasks() != 0) return false;
        for (const Transfer& tr : s.transfers()) {
          if (tr.running()) return false;
        }
        return (int)s.objects().size() >= expectedObjects;
      },
      limitSeconds * 1000);
  return done ? t.elapsed() / 1000.0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int nkeys = 10000, nfiles = 1000, uncoalescedLimit = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--keys") nkeys = std::atoi(argv[i + 1]);
    if (a == "--files") nfiles = std::atoi(argv[i + 1]);
    if (a == "--uncoalesced-limit") uncoalescedLimit = std::atoi(argv[i + 1]);
  }
  QTemporaryDir home;
  setenv("ZEMBO_HOME", home.path().toLocal8Bit().constData(), 1);
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName("zembo-store-bench");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/config");
  auto domains = std::make_shared<zembo_fp::testing::FakeDomainManager>();

  auto serverProcess = std::make_unique<zembo_kit::testing::DevServerProcess>(
      ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
      std::vector<zembo_kit::testing::TestAccount>{{"lister", "lister@example.ch", "bench pass", false},
                                               {"up1", "up1@example.ch", "bench pass", false},
                                               {"up2", "up2@example.ch", "bench pass", false}});
  auto& server = *serverProcess;
  const QString tiny = home.path() + "/tiny";
  {
    QFile f(tiny);
    f.open(QIODevice::WriteOnly);
    f.write("x");
  }

  // ---- refresh of nkeys keys ------------------------------------------------------------------------
  {
    auto c = syncWait(zembo_kit::ZemboConnection::login(server.server(), "lister@example.ch", "bench pass"));
    std::cerr << "store_bench: writing " << nkeys << " keys\n";
    populate(c, "lister", nkeys, tiny.toStdString());
    auto s = signIn(server.server(), "lister@example.ch", "bench pass", environment(domains));
    if ((int)s->objects().size() != nkeys) std::cerr << "store_bench: listing incomplete\n";
    double best_kit = 1e9, best_store = 1e9;
    for (int round = 0; round < 3; ++round) {
      QElapsedTimer t;
      t.start();
      syncWait(listAndStat(c));
      best_kit = std::min(best_kit, t.elapsed() / 1000.0);
      bool ended = false;
      t.restart();
      startMain(s.get(), s->refresh(), [&] { ended = true; });
      waitFor([&] { return ended; }, 600000);
      best_store = std::min(best_store, t.elapsed() / 1000.0);
    }
    print("refresh_keys", nkeys);
    print("kit_list_and_stats_s", best_kit);
    print("store_refresh_s", best_store);
    print("store_refresh_ratio", best_store / best_kit);

    // ---- derived values after a publish -------------------------------------------------------------
    // nkeys objects in 100 folders of 10 subfolders; the Store recomputes on the change of prefix.
    auto fake = std::make_shared<testing::FakeConnection>();
    for (int i = 0; i < nkeys; ++i) {
      char key[96];
      std::snprintf(key, sizeof key, "alice/d%03d/s%d/file%05d.txt", i % 100, i % 10, i);
      fake->put(key, 1000 + i, i);
    }
    auto connector = std::make_shared<testing::FakeConnector>();
    connector->next = fake;
    StoreEnvironment e = environment(domains);
    e.connector = connector;
    auto d = signIn("localhost:1", "alice@example.ch", "correct horse", e);
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
      QElapsedTimer t;
      t.start();
      d->setCurrentPrefix(round % 2 ? "alice/d007/" : "alice/");  // a publish
      const QStringList folders = d->currentFolders();
      qint64 sink = d->currentFiles().size();
      for (const QString& f : folders) sink += d->folderInfo(f).count;
      sink += d->searchResults("FILE0").size();
      const double ms = t.nsecsElapsed() / 1e6;
      if (sink < 0) std::cerr << "";
      best = std::min(best, ms);
    }
    print("derived_objects", nkeys);
    print("derived_after_publish_ms", best);
    d.reset();
    s.reset();
  }

  // ---- folder upload --------------------------------------------------------------------------------
  const QString folder = home.path() + "/upload";
  QDir().mkpath(folder);
  {
    const QByteArray blob(10 * 1024, 'u');
    for (int i = 0; i < nfiles; ++i) {
      QFile f(QString("%1/f%2").arg(folder).arg(i, 5, 10, QChar('0')));
      f.open(QIODevice::WriteOnly);
      QByteArray b = blob;
      b.replace(0, 16, QByteArray::number(i).leftJustified(16, '-'));  // distinct contents
      f.write(b);
    }
  }
  for (const char* who : {"up1", "up2"}) {
    auto c = syncWait(zembo_kit::ZemboConnection::login(server.server(), std::string(who) + "@example.ch",
                                                        "bench pass"));
    populate(c, who, 1000, tiny.toStdString());
  }
  {
    auto s = signIn(server.server(), "up1@example.ch", "bench pass", environment(domains));
    const double secs = timeUpload(*s, folder, nfiles, 1000 + nfiles, 600);
    print("upload_files", nfiles);
    print("upload_coalesced_s", secs);
    print("upload_coalesced_refreshes", s->refreshesStarted());
  }
  {
    StoreEnvironment e = environment(domains);
    e.coalesceRefreshes = false;
    e.maxConcurrentUploads = 0;
    auto s = signIn(server.server(), "up2@example.ch", "bench pass", e);
    const double secs = timeUpload(*s, folder, nfiles, 1000 + nfiles, uncoalescedLimit);
    print("upload_uncoalesced_limit_s", uncoalescedLimit);
    print("upload_uncoalesced_s", secs);  // -1: not finished within the limit
    print("upload_uncoalesced_refreshes_started", s->refreshesStarted());
    int finished = 0;
    for (const Transfer& tr : s->transfers()) finished += tr.finished;
    print("upload_uncoalesced_rows_finished", finished);
    // Refreshes may still be queued without coalescing: stop the server under them and end the
    // process without waiting for them.
    s.release();
    serverProcess.reset();
    std::fflush(stdout);
    std::_Exit(0);
  }
}
