// Listing, derived values, polling, the Finder switch and the launch flags.
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/store/finder_log.h"
#include "app/store/testing/store_fixture.h"

namespace zembo_app::testing {
namespace {

using zembo_kit::ZemboError;
using zembo_fp::Error;

// Tests of the Store over the fixture's fake connection, fake domain manager and log file.
class StoreListingTest : public StoreFixture {
 protected:
  // The log's lines without their dates.
  QStringList logMessages() {
    // A log that does not exist yet reads as no lines, which the tests take as nothing logged.
    QFile f(logPath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    // Each line starts with date, time, zone offset and a space, 26 characters in all
    // (10+1+8+1+5+1), which mid(26) drops.
    for (const QByteArray& line : f.readAll().split('\n')) {
      // Skips the empty piece after the final newline.
      if (line.isEmpty()) continue;
      // "2026-01-31 08:05:09 +0000 message"
      out << QString::fromUtf8(line.mid(26));
    }
    return out;
  }
  // Runs one refresh on the main loop and waits for its completion callback; an ASSERT failing
  // here returns only from this helper, not from the test.
  void refreshNow(Store& s) {
    bool done = false;
    startMain(&s, s.refresh(), [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
  }
  // The call the fake domain manager records when the Finder working set is signalled.
  const std::string kSignal = "signal ch.zembo.drive";
};

// Keys ending in "/" are folder markers: they become explicitFolders entries, without the slash
// and with their mtime, and never objects.
TEST_F(StoreListingTest, RefreshBuildsFilesAndFolderMarkersInListingOrder) {
  conn().put("alice/", 0, 1);
  conn().put("alice/a/x.txt", 10, 20);
  conn().put("alice/b/", 0, 30);
  conn().put("alice/c.txt", 5, 40);
  Store& s = signedIn();
  EXPECT_EQ(s.objects(), (QList<RemoteObject>{{"alice/a/x.txt", 10, 20}, {"alice/c.txt", 5, 40}}));
  EXPECT_EQ(s.explicitFolders(), (QMap<QString, qint64>{{"alice", 1}, {"alice/b", 30}}));
  // Subfolders come both from file paths (a) and from markers (b) under the current prefix; the
  // home marker itself is not listed.
  EXPECT_EQ(s.currentFolders(), (QStringList{"a", "b"}));
  EXPECT_EQ(s.currentFiles(), (QList<RemoteObject>{{"alice/c.txt", 5, 40}}));
  EXPECT_TRUE(s.breadcrumb().isEmpty());
  // FolderInfo is count, bytes and mtime: a holds one 10-byte file with mtime 20, while b has only
  // its marker, whose mtime 30 is used.
  EXPECT_EQ(s.folderInfo("a"), (FolderInfo{1, 10, 20}));
  EXPECT_EQ(s.folderInfo("b"), (FolderInfo{0, 0, 30}));
  // Search ignores case and looks at the whole key.
  EXPECT_EQ(s.searchResults("X.TXT"), (QList<RemoteObject>{{"alice/a/x.txt", 10, 20}}));
}

TEST_F(StoreListingTest, FailedRefreshKeepsTheListingAndTheNextOneClearsTheError) {
  conn().put("alice/a.txt", 1, 1);
  Store& s = signedIn();
  const auto before = s.objects();
  conn().put("alice/b.txt", 2, 2);
  // The failure of one stat fails the whole refresh: the earlier listing stays and the error shows
  // the kit's rendering of it.
  conn().fail("stat alice/b.txt", ZemboError::Server("server error 404: no such key"));
  refreshNow(s);
  EXPECT_EQ(s.objects(), before);
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Server(message: "server error 404: no such key"))");
  // The "list " prefix makes the listing call itself fail, which likewise keeps the earlier
  // listing and replaces the error.
  conn().fail("list ", ZemboError::Connect("connection failed: closed"));
  refreshNow(s);
  EXPECT_EQ(s.objects(), before);
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Connect(message: "connection failed: closed"))");
  // Once calls succeed again, a single refresh both loads the new file and clears the error.
  conn().clearFailures();
  refreshNow(s);
  EXPECT_EQ(s.objects().size(), 2);
  EXPECT_EQ(s.errorMessage(), std::nullopt);
}

TEST_F(StoreListingTest, WorkingSetIsSignalledOnlyWhenTheListingChanged) {
  conn().put("alice/a.txt", 1, 1);
  Store& s = signedIn();
  ASSERT_FALSE(s.finderEnabled());
  const size_t first = domains->count(kSignal);
  EXPECT_EQ(first, 1u);  // the first listing changed it
  refreshNow(s);
  settle();
  // A refresh returning the same listing sends no signal.
  EXPECT_EQ(domains->count(kSignal), first);
  conn().put("alice/a.txt", 1, 2);  // a new mtime
  refreshNow(s);
  settle();
  EXPECT_EQ(domains->count(kSignal), first + 1);  // even while Finder is off
}

TEST_F(StoreListingTest, ClosedConnectionIsReopenedWithTheStoredToken) {
  conn().put("alice/a.txt", 1, 1);
  Store& s = signedIn();
  auto old = s.connection();
  auto fresh = std::make_shared<FakeConnection>();
  fresh->put("alice/new.txt", 1, 1);
  connector->next = fresh;
  // With the old connection closed, the refresh asks the connector, which hands out next,
  // reopening with the stored token.
  static_cast<FakeConnection*>(old.get())->setClosed(true);
  refreshNow(s);
  EXPECT_EQ(s.connection(), fresh);
  EXPECT_EQ(s.objects().size(), 1);
  EXPECT_EQ(s.objects()[0].key, "alice/new.txt");
  // The home prefix is kept after reopening.
  EXPECT_EQ(s.currentPrefix(), "alice/");
}

TEST_F(StoreListingTest, RefreshesAskedForWhileOneRunsBecomeOneMore) {
  for (int i = 0; i < 20; ++i) conn().put("alice/f" + std::to_string(i), 1, 1);
  Store& s = signedIn();
  const int before = s.refreshesStarted();
  // Holding the first stat keeps the first refresh running, so the five later calls all arrive
  // while it is in flight.
  conn().hold("stat alice/f0");
  int ended = 0;
  startMain(&s, s.refresh(), [&] { ++ended; });
  ASSERT_TRUE(waitFor([&] { return conn().waiting() == 1; }));
  // Added after the first refresh took its listing, so only a later refresh can see it.
  conn().put("alice/late", 1, 1);
  for (int i = 0; i < 5; ++i) startMain(&s, s.refresh(), [&] { ++ended; });
  QCoreApplication::processEvents();
  conn().release("stat alice/f0");
  ASSERT_TRUE(waitFor([&] { return ended == 6; }));
  // Six callers, two refreshes: the running one and a single follow-up shared by the five that
  // waited; all six completion callbacks still run.
  EXPECT_EQ(s.refreshesStarted() - before, 2);
  // 20 files plus the late one make 21.
  EXPECT_EQ(s.objects().size(), 21);  // the later listing won
}

TEST_F(StoreListingTest, ASignInElsewhereDoesNotWaitForTheStuckRefreshOfTheOldConnection) {
  conn().put("alice/old.txt", 1, 1);
  Store& s = signedIn();
  // Still the connection that signedIn used.
  std::shared_ptr<FakeConnection> old = connector->next;
  old->hold("list ");
  bool oldEnded = false;
  startMain(&s, s.refresh(), [&] { oldEnded = true; });
  ASSERT_TRUE(waitFor([&] { return old->waiting() == 1; }));
  // Disconnecting does not end the held refresh; it stays pending.
  s.disconnect();

  connector->next = std::make_shared<FakeConnection>();
  conn().put("alice/new.txt", 2, 2);
  // Signs in again with the password the fake connector accepts.
  s.setPassword(QString::fromStdString(connector->password));
  s.login();
  // The sign-in's own listing runs at once over the new connection.
  ASSERT_TRUE(waitFor([&] { return !s.busy(); }));
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.objects(), (QList<RemoteObject>{{"alice/new.txt", 2, 2}}));
  EXPECT_EQ(s.errorMessage(), std::nullopt);
  // Further refreshes over it do not queue behind the old one either.
  bool newEnded = false;
  startMain(&s, s.refresh(), [&] { newEnded = true; });
  ASSERT_TRUE(waitFor([&] { return newEnded; }));
  // The old refresh is still held after the new one finished; releasing it lets it end on its own.
  EXPECT_FALSE(oldEnded);
  old->release("list ");
  ASSERT_TRUE(waitFor([&] { return oldEnded; }));
}

// With coalescing off, three overlapping calls start three refreshes.
TEST_F(StoreListingTest, WithoutCoalescingEveryCallerRefreshes) {
  StoreEnvironment e = env();
  e.coalesceRefreshes = false;
  make(std::move(e));
  conn().put("alice/a", 1, 1);
  Store& s = signedIn();
  const int before = s.refreshesStarted();
  int ended = 0;
  for (int i = 0; i < 3; ++i) startMain(&s, s.refresh(), [&] { ++ended; });
  ASSERT_TRUE(waitFor([&] { return ended == 3; }));
  EXPECT_EQ(s.refreshesStarted() - before, 3);
}

TEST_F(StoreListingTest, PollingRefreshesAndSignalsFinderOnChangedFiles) {
  StoreEnvironment e = env();
  e.pollInterval = std::chrono::milliseconds(30);
  make(std::move(e));
  // Registering the domain before signing in lets the Store find Finder enabled.
  domains->setRegistered({Store::finderDomain()});
  Store& s = signedIn();
  ASSERT_TRUE(waitFor([&] { return s.finderEnabled(); }));
  const size_t sent = domains->count(kSignal);
  conn().put("alice/new.txt", 1, 1);
  // The refresh's own signal and the poll's signalFinder().
  ASSERT_TRUE(waitFor([&] { return s.objects().size() == 1 && domains->count(kSignal) >= sent + 2; }));
  // A change of markers alone: only the refresh's signal.
  conn().put("alice/dir/", 0, 1);
  ASSERT_TRUE(waitFor([&] { return s.explicitFolders().size() == 1; }));
  settle();
  s.disconnect();
  // Counts listings at sign-out; 100 ms spans several 30 ms intervals, so an unchanged count shows
  // polling stopped.
  const size_t lists = conn().count("list ");
  QThread::msleep(100);
  QCoreApplication::processEvents();
  settle();
  EXPECT_EQ(conn().count("list "), lists);  // no polling after sign-out
}

TEST_F(StoreListingTest, SearchIgnoresCaseAndHowAccentsAreComposed) {
  conn().put("alice/Perche\u0301.txt", 1, 1);  // e and a combining acute accent
  conn().put("alice/STRADA.md", 1, 1);
  conn().put("alice/Perche senza accento.txt", 1, 1);
  Store& s = signedIn();
  struct Case {
    QString text;
    QStringList keys;
  };
  // The decomposed key is found by both its precomposed and decomposed spellings, so forms are
  // normalized before comparing; yet "perche" does not find the accented key, so accents still
  // count, and "ALICE/S" shows the home part of the key is searched too.
  const std::vector<Case> cases = {
      {QString::fromUtf8("perch\u00e9"), {QString::fromUtf8("alice/Perche\u0301.txt")}},
      {QString::fromUtf8("PERCHE\u0301"), {QString::fromUtf8("alice/Perche\u0301.txt")}},
      {QStringLiteral("perche"), {QStringLiteral("alice/Perche senza accento.txt")}},
      {QStringLiteral("ALICE/S"), {QStringLiteral("alice/STRADA.md")}},
  };
  for (const Case& c : cases) {
    QStringList found;
    for (const RemoteObject& o : s.searchResults(c.text)) found << o.key;
    EXPECT_EQ(found, c.keys) << c.text.toStdString();
  }
}

TEST_F(StoreListingTest, BreadcrumbAndNavigation) {
  conn().put("alice/Foto/2024/a.jpg", 1, 1);
  Store& s = signedIn();
  s.setCurrentPrefix("alice/Foto/2024/");
  EXPECT_EQ(s.breadcrumb(), (QStringList{"Foto", "2024"}));
  // navigate(n) keeps the first n breadcrumb entries: 1 keeps "Foto", an index past the end leaves
  // the prefix unchanged, and 0 returns home.
  s.navigate(1);
  EXPECT_EQ(s.currentPrefix(), "alice/Foto/");
  s.navigate(5);
  EXPECT_EQ(s.currentPrefix(), "alice/Foto/");
  s.navigate(0);
  EXPECT_EQ(s.currentPrefix(), "alice/");
}

TEST_F(StoreListingTest, WithoutHomeTheBreadcrumbSplitsTheWholePrefix) {
  // Without a home the root is the empty prefix, so every segment shows in the breadcrumb and
  // navigate(0) yields "".
  conn().home.reset();
  Store& s = signedIn();
  s.setCurrentPrefix("x/y/");
  EXPECT_EQ(s.breadcrumb(), (QStringList{"x", "y"}));
  s.navigate(0);
  EXPECT_EQ(s.currentPrefix(), "");
}

TEST_F(StoreListingTest, FolderSizesThatOverflowSaturate) {
  // The maximum minus 1 plus 10 would wrap; the sum stops at the maximum instead, and the latest
  // mtime of the two is 7.
  conn().put("alice/big/a", std::numeric_limits<uint64_t>::max() - 1, 5);
  conn().put("alice/big/sub/b", 10, 7);
  Store& s = signedIn();
  EXPECT_EQ(s.folderInfo("big"), (FolderInfo{2, std::numeric_limits<quint64>::max(), 7}));
  // An unknown folder gives all zeros.
  EXPECT_EQ(s.folderInfo("none"), (FolderInfo{0, 0, 0}));
}

TEST_F(StoreListingTest, FinderSwitch) {
  Store& s = make();
  // No token stored for the server: nothing is registered.
  s.enableFinder();
  EXPECT_EQ(s.finderMessage(), "config condivisa non scrivibile (~/.zembo)");
  settle();
  EXPECT_EQ(domains->count("add ch.zembo.drive"), 0u);

  signedIn();
  s.enableFinder();
  ASSERT_TRUE(waitFor([&] { return s.finderEnabled(); }));
  EXPECT_EQ(s.finderMessage(), "Zembo Drive è ora in Finder → Posizioni");
  // A successful add writes exactly one log line.
  EXPECT_EQ(logMessages(), QStringList{"domain add OK"});

  // A failed remove shows the error's text and leaves Finder on; clearing the failure lets the
  // next disable succeed and clear the message.
  domains->failRemove(Error("ch.zembo.drive.fileprovider", 5, "Il dominio non è registrato."));
  s.disableFinder();
  ASSERT_TRUE(waitFor([&] { return s.finderMessage() == "Il dominio non è registrato."; }));
  EXPECT_TRUE(s.finderEnabled());
  domains->failRemove(std::nullopt);
  s.disableFinder();
  ASSERT_TRUE(waitFor([&] { return !s.finderEnabled(); }));
  EXPECT_EQ(s.finderMessage(), std::nullopt);

  // A failed add shows its text behind the registration label, leaves Finder off and logs the
  // error with its domain and code.
  domains->failAdd(Error("ch.zembo.drive.fileprovider", 2, "FUSE non disponibile: installa il pacchetto fuse3."));
  s.enableFinder();
  ASSERT_TRUE(waitFor([&] { return s.finderMessage().has_value(); }));
  EXPECT_EQ(s.finderMessage(), "registrazione Finder: FUSE non disponibile: installa il pacchetto fuse3.");
  EXPECT_FALSE(s.finderEnabled());
  settle();
  EXPECT_EQ(logMessages().last(),
            "domain add FAILED: Error Domain=ch.zembo.drive.fileprovider Code=2 \"FUSE non disponibile: installa "
            "il pacchetto fuse3.\"");
}

TEST_F(StoreListingTest, FinderStateFollowsTheRegistry) {
  domains->setRegistered({Store::finderDomain()});
  Store& s = make();
  ASSERT_TRUE(waitFor([&] { return s.finderEnabled(); }));
  // When listing the registered domains fails, Finder counts as off.
  domains->failList(Error("d", 1, "x"));
  s.refreshFinderState();
  ASSERT_TRUE(waitFor([&] { return !s.finderEnabled(); }));
}

// With --signal-finder present, only signalling happens; --reset-finder removes the domain before
// adding it; "--enable-finder=1" is not taken as the flag, so nothing is logged or called.
TEST_F(StoreListingTest, LaunchFlags) {
  struct Case {
    QStringList args;
    QStringList log;
    std::vector<std::string> calls;  // after "list"
  };
  const std::vector<Case> cases = {
      {{"ZemboDrive", "--signal-finder", "--enable-finder"},
       {"signalling working set", "signal result: OK"},
       {"controller ch.zembo.drive", "signal ch.zembo.drive"}},
      {{"ZemboDrive", "--enable-finder", "--reset-finder"},
       {"removing finder domain first", "domain remove: OK", "requesting finder domain add", "domain add OK"},
       {"remove ch.zembo.drive", "add ch.zembo.drive"}},
      {{"ZemboDrive", "--enable-finder"}, {"requesting finder domain add", "domain add OK"}, {"add ch.zembo.drive"}},
      {{"ZemboDrive", "--enable-finder=1"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QFile::remove(logPath);
    domains->setRegistered({Store::finderDomain()});
    domains->clearCalls();
    Store& s = make(c.args);
    // Waits for the expected number of lines, then pauses so any extra line or call that comes
    // late is caught too.
    ASSERT_TRUE(waitFor([&] { return logMessages().size() == c.log.size(); }));
    QThread::msleep(100);
    QCoreApplication::processEvents();
    settle();
    EXPECT_EQ(logMessages(), c.log);
    auto calls = domains->calls();
    std::erase(calls, "list");
    EXPECT_EQ(calls, c.calls);
    // Finder stays on wherever enabling was asked for without signalling.
    if (c.args.contains("--enable-finder") && !c.args.contains("--signal-finder")) {
      EXPECT_TRUE(s.finderEnabled());
    }
    // Destroys this case's Store so the next make builds one with the next arguments.
    store.reset();
  }
}

TEST_F(StoreListingTest, SignalFlagLogsTheErrorAndNothingWithoutAManager) {
  domains->failSignal(Error("ch.zembo.drive.fileprovider", -1005, "Il dominio non è registrato."));
  make({"ZemboDrive", "--signal-finder"});
  ASSERT_TRUE(waitFor([&] { return logMessages().size() == 2; }));
  // The failed signal is logged as the second line, with the error's domain, code and text.
  EXPECT_EQ(logMessages()[1],
            "signal result: Error Domain=ch.zembo.drive.fileprovider Code=-1005 \"Il dominio non è registrato.\"");
  store.reset();
  QFile::remove(logPath);
  // Without a controller only the first line appears; no result line follows.
  domains->noController(true);
  make({"ZemboDrive", "--signal-finder"});
  settle();
  QThread::msleep(50);
  EXPECT_EQ(logMessages(), QStringList{"signalling working set"});
}

TEST_F(StoreListingTest, LaunchFlagsRunAgainWhenAsked) {
  Store& s = make({"ZemboDrive", "--enable-finder"});
  ASSERT_TRUE(waitFor([&] { return logMessages().size() == 2; }));
  // Calling it again repeats what the flags asked for: two more lines and a second add.
  s.autoEnableFinderIfRequested();
  ASSERT_TRUE(waitFor([&] { return logMessages().size() == 4; }));
  EXPECT_EQ(domains->count("add ch.zembo.drive"), 2u);
}

TEST_F(StoreListingTest, LogIsAppendedNeverReplacedAndNoLinkIsFollowed) {
  appendFinderLog(logPath, "one");
  appendFinderLog(logPath, "two");
  EXPECT_EQ(logMessages(), (QStringList{"one", "two"}));
  // The log is created without group read and without other read or write.
  EXPECT_EQ(QFile::permissions(logPath) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
  const std::string line = finderLogLine(0, "x");
  EXPECT_EQ(line, "1970-01-01 00:00:00 +0000 x\n");

  const QString target = home.path() + "/victim";
  QFile v(target);
  ASSERT_TRUE(v.open(QIODevice::WriteOnly));
  v.write("keep");
  v.close();
  // A symbolic link at the log path pointing to another file: appending must not write through it,
  // so the target keeps its content.
  const QString planted = home.path() + "/planted.log";
  ASSERT_EQ(symlink(target.toLocal8Bit().constData(), planted.toLocal8Bit().constData()), 0);
  appendFinderLog(planted, "attack");
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), "keep");
}

TEST_F(StoreListingTest, LogLinesGoOnlyToARegularFileOfThisUserAndNeverBlock) {
  // A FIFO planted where the log goes: no reader, so a blocking open would never return.
  const QString fifo = home.path() + "/fifo.log";
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0666), 0);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    appendFinderLog(fifo, "into a fifo");
    returned = true;
  });
  // The writer gets 5 seconds; opening a FIFO for writing with no reader blocks unless the open
  // avoids it.
  const bool inTime = waitFor([&] { return returned.load(); }, 5000);
  // A reader now: it releases a writer that blocked, and sees what reached the FIFO.
  const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  writer.join();
  EXPECT_TRUE(inTime) << "appending to a FIFO blocked";
  // Once a reader exists, a writer no longer blocks on open: the line must still be refused.
  appendFinderLog(fifo, "with a reader");
  char buf[256];
  // A read of zero or less means no line reached the FIFO even after a reader appeared.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);

  // Another user's file, which root could write to.
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const QString foreign = home.path() + "/foreign.log";
  QFile f(foreign);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("theirs\n");
  f.close();
  // Giving the file to another owner needs root, hence the skip above.
  ASSERT_EQ(chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
  appendFinderLog(foreign, "not mine");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The foreign file keeps its content unchanged.
  EXPECT_EQ(f.readAll(), "theirs\n");
}

}  // namespace
}  // namespace zembo_app::testing
