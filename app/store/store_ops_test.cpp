// File and folder operations, transfers, links, buckets, the transfer page and user administration.
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/store/testing/store_fixture.h"

namespace zembo_app::testing {
namespace {

using zembo_kit::ZemboError;

class ScriptedSavePanel : public SavePanel {
 public:
  std::optional<QString> answer;
  QStringList asked;
  std::optional<QString> askSavePath(const QString& proposedName) override {
    asked << proposedName;
    return answer;
  }
};

class StoreOpsTest : public StoreFixture {
 protected:
  QString localDir(const QString& rel) {
    const QString path = home.path() + "/local/" + rel;
    QDir().mkpath(path);
    return path;
  }
  QStringList rowNames(const Store& s) {
    QStringList out;
    for (const Transfer& t : s.transfers()) out << t.name;
    return out;
  }
};

TEST_F(StoreOpsTest, UploadWalkOfADroppedFolder) {
  const QString photos = localDir("Photos");
  local("Photos/a.jpg");
  local("Photos/.DS_Store");
  localDir("Photos/Empty");
  local("Photos/Old/.DS_Store");
  Store& s = signedIn();
  s.upload({photos});
  EXPECT_EQ(rowNames(s), QStringList{"alice/Photos/a.jpg"});
  settle();
  EXPECT_EQ(conn().count("createFolder "), 1u);
  EXPECT_EQ(conn().count("createFolder alice/Photos/Empty"), 1u);
  EXPECT_EQ(conn().count("putFile "), 1u);
  EXPECT_TRUE(s.transfers()[0].finished);
  EXPECT_EQ(s.transfers()[0].done, 1u);
  EXPECT_EQ(s.objects().size(), 1);
}

TEST_F(StoreOpsTest, UploadOfAFileAtTheTopOfAnAccountWithoutHome) {
  conn().home.reset();
  Store& s = signedIn();
  s.upload({local("note.txt")});
  settle();
  EXPECT_EQ(rowNames(s), QStringList{"note.txt"});
  EXPECT_TRUE(conn().keys().count("note.txt"));
}

TEST_F(StoreOpsTest, UploadSkipsMissingPathsAndDoesNotFollowLinksToDirectories) {
  const QString top = localDir("Top");
  local("Top/a.txt");
  local("Other/b.txt");
  ASSERT_EQ(symlink((home.path() + "/local/Other").toLocal8Bit().constData(),
                    (top + "/link").toLocal8Bit().constData()), 0);
  ASSERT_EQ(symlink(top.toLocal8Bit().constData(), (top + "/loop").toLocal8Bit().constData()), 0);
  ASSERT_EQ(symlink((top + "/a.txt").toLocal8Bit().constData(), (top + "/alias.txt").toLocal8Bit().constData()), 0);
  Store& s = signedIn();
  s.upload({top, home.path() + "/local/missing"});
  settle();
  EXPECT_EQ(rowNames(s), (QStringList{"alice/Top/a.txt", "alice/Top/alias.txt"}));
  EXPECT_EQ(conn().count("createFolder"), 0u);
}

TEST_F(StoreOpsTest, APickedOrDroppedLinkToAFolderIsFollowedButNotTheLinksInsideIt) {
  local("Real/a.txt");
  local("Real/sub/b.txt");
  local("Elsewhere/c.txt");
  const QString real = home.path() + "/local/Real";
  ASSERT_EQ(symlink((home.path() + "/local/Elsewhere").toLocal8Bit().constData(),
                    (real + "/inner").toLocal8Bit().constData()), 0);
  const QString dropped = home.path() + "/local/Shortcut";
  ASSERT_EQ(symlink(real.toLocal8Bit().constData(), dropped.toLocal8Bit().constData()), 0);
  Store& s = signedIn();
  s.upload({dropped});
  settle();
  EXPECT_EQ(rowNames(s), (QStringList{"alice/Shortcut/a.txt", "alice/Shortcut/sub/b.txt"}));
  EXPECT_TRUE(conn().keys().count("alice/Shortcut/sub/b.txt"));
}

TEST_F(StoreOpsTest, NamesThatAreNotUtf8AreUploadedFromTheirBytes) {
  // A folder written by a legacy system: one name in ISO 8859-1, one in UTF-8.
  const QString folder = localDir("Archivio");
  const std::string dir = QFile::encodeName(folder).toStdString();
  for (const std::string& name : {std::string("caf\xe9.txt"), std::string("caf\xc3\xa9 2.txt")}) {
    std::ofstream(dir + "/" + name, std::ios::binary) << "dati";
  }
  std::ofstream(dir + "/\xe8", std::ios::binary) << "e";
  Store& s = signedIn();
  s.upload({folder});
  settle();
  EXPECT_EQ(rowNames(s), (QStringList{"alice/Archivio/café 2.txt", "alice/Archivio/café.txt", "alice/Archivio/è"}));
  for (const Transfer& t : s.transfers()) EXPECT_TRUE(t.finished) << t.name.toStdString();
  EXPECT_EQ(conn().objects()["alice/Archivio/café.txt"].contents, "dati");
  EXPECT_EQ(conn().objects()["alice/Archivio/è"].contents, "e");

  // Given as bytes at the top (a dropped file: URL), the name is mapped the same way.
  s.upload(std::vector<std::filesystem::path>{dir + "/caf\xe9.txt"});
  settle();
  EXPECT_EQ(s.transfers().last().name, "alice/café.txt");
  EXPECT_TRUE(s.transfers().last().finished);
  // Qt cannot name these files to remove them with the temporary home.
  std::filesystem::remove_all(dir);
}

TEST_F(StoreOpsTest, EveryCharacterOfANameReachesTheKeyAndTwoNamesForOneKeyFailTheSecond) {
  const QString folder = localDir("Misto");
  const std::string dir = QFile::encodeName(folder).toStdString();
  // U+FEFF is an ordinary character in a name, also at its start and alone.
  const std::string bom = "\xef\xbb\xbf";
  std::ofstream(dir + "/" + bom, std::ios::binary) << "solo";
  std::ofstream(dir + "/" + bom + "nota.txt", std::ios::binary) << "nota";
  // One name in UTF-8 and the same name in ISO 8859-1: both read "café.txt".
  std::ofstream(dir + "/caf\xc3\xa9.txt", std::ios::binary) << "utf8";
  std::ofstream(dir + "/caf\xe9.txt", std::ios::binary) << "latin1";
  Store& s = signedIn();
  s.upload(std::vector<std::filesystem::path>{dir + "/" + bom});
  settle();
  ASSERT_EQ(s.transfers().size(), 1);
  EXPECT_EQ(s.transfers()[0].name, QString::fromUtf8("alice/\ufeff"));
  EXPECT_EQ(conn().objects()["alice/" + bom].contents, "solo");
  EXPECT_FALSE(conn().keys().count("alice/"));

  s.clearFinishedTransfers();
  s.upload({folder});
  const QString cafe = QString::fromUtf8("alice/Misto/café.txt");
  EXPECT_EQ(rowNames(s), (QStringList{cafe, cafe, QString::fromUtf8("alice/Misto/\ufeff"),
                                      QString::fromUtf8("alice/Misto/\ufeffnota.txt")}));
  settle();
  for (int i : {0, 2, 3}) EXPECT_TRUE(s.transfers()[i].finished) << i;
  // Names sort by their bytes: the UTF-8 name comes first and is the one uploaded.
  EXPECT_FALSE(s.transfers()[1].finished);
  EXPECT_EQ(s.transfers()[1].error,
            QStringLiteral("Nome già usato da un altro file di questo caricamento: file non caricato."));
  EXPECT_EQ(conn().count("putFile alice/Misto/caf\xc3\xa9.txt"), 1u);
  EXPECT_EQ(conn().objects()["alice/Misto/caf\xc3\xa9.txt"].contents, "utf8");
  EXPECT_EQ(conn().objects()["alice/Misto/" + bom + "nota.txt"].contents, "nota");
  std::filesystem::remove_all(dir);
}

TEST_F(StoreOpsTest, APathWithoutANameFailsItsRowAndTheOthersGoOn) {
  Store& s = signedIn();
  const QString ok = local("ok.txt");
  local("here/inside.txt");
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(home.path() + "/local/here"));
  // "." names no folder of its own (nor does "/"): its key would be the current folder's, and what
  // is inside it would land one "/" too deep.
  s.upload(std::vector<std::filesystem::path>{".", QFile::encodeName(ok).toStdString()});
  QDir::setCurrent(cwd);
  ASSERT_EQ(s.transfers().size(), 2);
  settle();
  EXPECT_EQ(s.transfers()[0].name, "alice/");
  EXPECT_FALSE(s.transfers()[0].finished);
  EXPECT_EQ(s.transfers()[0].error, QStringLiteral("Nome vuoto: file non caricato."));
  EXPECT_TRUE(s.transfers()[1].finished);
  EXPECT_EQ(conn().count("putFile "), 1u);
  EXPECT_EQ(conn().count("createFolder"), 0u);
  EXPECT_EQ(conn().keys(), (std::set<std::string>{"alice/ok.txt"}));
}

TEST_F(StoreOpsTest, UploadsRunBoundedWhileEveryRowAppearsAtOnce) {
  QStringList paths;
  for (int i = 0; i < 12; ++i) paths << local(QString("many/f%1").arg(i, 2, 10, QChar('0')));
  StoreEnvironment e = env();
  e.maxConcurrentUploads = 3;
  make(std::move(e));
  Store& s = signedIn();
  conn().hold("putFile");
  s.upload(paths);
  EXPECT_EQ(s.transfers().size(), 12);
  EXPECT_EQ(s.transfers()[0].name, "alice/f00");
  EXPECT_EQ(s.transfers()[11].name, "alice/f11");
  ASSERT_TRUE(waitFor([&] { return conn().waiting() == 3; }));
  QThread::msleep(50);
  QCoreApplication::processEvents();
  EXPECT_EQ(conn().waiting(), 3);
  EXPECT_EQ(s.runningUploads(), 3);
  conn().release("putFile");
  settle();
  for (const Transfer& t : s.transfers()) EXPECT_TRUE(t.finished);
  EXPECT_EQ(s.objects().size(), 12);
  // The first three rows were the ones started first; every row was uploaded once.
  std::vector<std::string> puts;
  for (auto& c : conn().calls()) {
    if (c.rfind("putFile ", 0) == 0) puts.push_back(c);
  }
  ASSERT_EQ(puts.size(), 12u);
  EXPECT_EQ(std::set<std::string>(puts.begin(), puts.begin() + 3),
            (std::set<std::string>{"putFile alice/f00", "putFile alice/f01", "putFile alice/f02"}));
  EXPECT_EQ(std::set<std::string>(puts.begin(), puts.end()).size(), 12u);
}

TEST_F(StoreOpsTest, FailedUploadRowKeepsItsErrorUntilCleared) {
  Store& s = signedIn();
  conn().fail("putFile alice/bad.txt", ZemboError::Server("server error 507: quota"));
  conn().hold("putFile alice/slow.txt");
  s.upload({local("bad.txt"), local("ok.txt"), local("slow.txt")});
  ASSERT_TRUE(waitFor([&] { return s.transfers()[0].error.has_value() && s.transfers()[1].finished; }));
  EXPECT_FALSE(s.transfers()[0].finished);
  EXPECT_EQ(s.transfers()[0].error, R"(ZemboKit.ZemboError.Server(message: "server error 507: quota"))");
  EXPECT_EQ(s.errorMessage(), std::nullopt);
  s.clearFinishedTransfers();
  EXPECT_EQ(rowNames(s), QStringList{"alice/slow.txt"});
  conn().release("putFile alice/slow.txt");
}

TEST_F(StoreOpsTest, ProgressReportsArriveInOrderEvenWhenFasterThanTheMainThread) {
  conn().setProgressSteps(500);
  Store& s = signedIn();
  std::vector<quint64> seen;
  QObject::connect(&s, &Store::transfersChanged, [&] {
    if (!s.transfers().isEmpty()) seen.push_back(s.transfers()[0].done);
  });
  s.upload({local("big.bin", QByteArray(500 * 7, 'z'))});
  settle();
  // Every report, one per queued call: 500 distinct values in the order they were made.
  std::vector<quint64> reported;
  for (int i = 1; i <= 500; ++i) reported.push_back(quint64(3500) * quint64(i) / 500);
  std::vector<quint64> progress(seen.begin(), seen.end());
  std::erase(progress, 0u);
  progress.erase(std::unique(progress.begin(), progress.end()), progress.end());
  EXPECT_EQ(progress, reported);
  EXPECT_EQ(s.transfers()[0].total, 3500u);
}

TEST_F(StoreOpsTest, NameRule) {
  struct Case {
    QString typed;
    std::optional<QString> name;
  };
  const std::vector<Case> cases = {
      {"  Foto\t", "Foto"}, {"a/b", std::nullopt}, {" \t ", std::nullopt}, {"", std::nullopt},
      {"riga\n", "riga\n"}, {" spazi dentro ", "spazi dentro"},
  };
  for (const Case& c : cases) EXPECT_EQ(Store::validName(c.typed), c.name) << c.typed.toStdString();
}

TEST_F(StoreOpsTest, CreateFolderUsesTheBasePrefixAndTheNameRule) {
  Store& s = signedIn();
  s.createFolder("  Foto  ");
  s.createFolder("a/b");
  s.createFolder("   ");
  settle();
  EXPECT_EQ(conn().count("createFolder "), 1u);
  EXPECT_EQ(conn().count("createFolder alice/Foto"), 1u);
  EXPECT_EQ(s.explicitFolders().count("alice/Foto"), 1);
  conn().fail("createFolder alice/X", ZemboError::Server("server error 403: outside home"));
  s.createFolder("X");
  settle();
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Server(message: "server error 403: outside home"))");
}

TEST_F(StoreOpsTest, RenameAndDeleteAFile) {
  conn().put("alice/docs/old.txt", 3, 1);
  conn().put("top.txt", 3, 1);
  Store& s = signedIn();
  s.renameFile(RemoteObject{"alice/docs/old.txt", 3, 1}, " new.txt ");
  s.renameFile(RemoteObject{"top.txt", 3, 1}, "renamed.txt");
  settle();
  EXPECT_EQ(conn().count("rename alice/docs/old.txt alice/docs/new.txt"), 1u);
  EXPECT_EQ(conn().count("rename top.txt renamed.txt"), 1u);
  s.deleteKey(RemoteObject{"alice/docs/new.txt", 3, 1});
  settle();
  EXPECT_FALSE(conn().keys().count("alice/docs/new.txt"));
  s.deleteKey(RemoteObject{"alice/gone", 3, 1});
  settle();
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Server(message: "server error 404: no such key"))");
}

TEST_F(StoreOpsTest, FolderRenameMovesEveryKeyEvenWhenTheUserNavigatesAway) {
  conn().put("alice/A/", 0, 1);
  conn().put("alice/A/x/y.txt", 1, 1);
  conn().put("alice/A/z.txt", 1, 1);
  Store& s = signedIn();
  conn().hold("list alice/A/");
  s.renameFolder("A", "B");
  s.setCurrentPrefix("alice/A/x/");
  conn().release("list alice/A/");
  settle();
  EXPECT_EQ(conn().keys(), (std::set<std::string>{"alice/B/", "alice/B/x/y.txt", "alice/B/z.txt"}));
  s.setCurrentPrefix("alice/");
  s.renameFolder("B", " B ");  // same name: nothing
  settle();
  EXPECT_EQ(conn().count("list alice/B/"), 0u);
}

TEST_F(StoreOpsTest, FolderRenameAndDeletionStopAtTheFirstFailure) {
  conn().put("alice/A/1", 1, 1);
  conn().put("alice/A/2", 1, 1);
  conn().put("alice/A/3", 1, 1);
  Store& s = signedIn();
  const int refreshes = s.refreshesStarted();
  conn().fail("rename alice/A/2 alice/B/2", ZemboError::Server("server error 500: disk"));
  s.renameFolder("A", "B");
  settle();
  EXPECT_EQ(conn().keys(), (std::set<std::string>{"alice/B/1", "alice/A/2", "alice/A/3"}));
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Server(message: "server error 500: disk"))");
  EXPECT_EQ(s.refreshesStarted(), refreshes);  // no refresh after a failure

  conn().fail("delete alice/A/3", ZemboError::Server("server error 500: disk"));
  s.deleteFolder("A");
  settle();
  EXPECT_EQ(conn().keys(), (std::set<std::string>{"alice/B/1", "alice/A/3"}));
  conn().clearFailures();
  s.deleteFolder("B");
  settle();
  EXPECT_EQ(conn().keys(), (std::set<std::string>{"alice/A/3"}));
  EXPECT_EQ(s.refreshesStarted(), refreshes + 1);
}

TEST_F(StoreOpsTest, DownloadAsksWhereAndAddsADownloadRow) {
  auto panel = std::make_shared<ScriptedSavePanel>();
  StoreEnvironment e = env();
  e.savePanel = panel;
  make(std::move(e));
  conn().put("alice/docs/r.pdf", 4, 1);
  Store& s = signedIn();
  const auto objects = s.objects();
  s.download(RemoteObject{"alice/docs/r.pdf", 4, 1});  // cancelled
  EXPECT_TRUE(s.transfers().isEmpty());
  panel->answer = home.path() + "/r.pdf";
  s.download(RemoteObject{"alice/docs/r.pdf", 4, 1});
  settle();
  EXPECT_EQ(panel->asked, (QStringList{"r.pdf", "r.pdf"}));
  ASSERT_EQ(s.transfers().size(), 1);
  EXPECT_FALSE(s.transfers()[0].upload);
  EXPECT_TRUE(s.transfers()[0].finished);
  EXPECT_EQ(s.objects(), objects);
  EXPECT_EQ(conn().count("getFile alice/docs/r.pdf"), 1u);
}

TEST_F(StoreOpsTest, EveryOperationDoesNothingWhileSignedOut) {
  Store& s = make();
  s.upload({local("a")});
  s.createFolder("x");
  s.deleteKey(RemoteObject{"k", 1, 1});
  s.renameFolder("a", "b");
  s.createLink(RemoteObject{"k", 1, 1});
  s.shareFolder("a");
  s.loadUsers();
  s.bindFolder("a", "b");
  EXPECT_EQ(await(s, s.savePage(PageConfig{})), QString("non connesso"));
  EXPECT_EQ(await(s, s.loadPage()), PageConfig{});
  settle();
  EXPECT_TRUE(s.transfers().isEmpty());
  EXPECT_TRUE(conn().calls().empty());
}

TEST_F(StoreOpsTest, LinkForOneFile) {
  Store& s = signedIn();
  s.createLink(RemoteObject{"alice/docs/r.pdf", 4, 1});
  settle();
  ASSERT_TRUE(s.createdLink().has_value());
  EXPECT_EQ(s.createdLink()->name, "r.pdf");
  EXPECT_EQ(s.createdLink()->url, "https://z.example/l/alice/docs/r.pdf");
  EXPECT_EQ(s.createdLink()->expiresAt, 1700604800);
  EXPECT_EQ(pasteboard->text(), "https://z.example/l/alice/docs/r.pdf");
  EXPECT_EQ(conn().count("makeLink alice/docs/r.pdf 604800"), 1u);
  conn().fail("makeLink alice/x 604800", ZemboError::Server("server error 404: no such key"));
  s.createLink(RemoteObject{"alice/x", 4, 1});
  settle();
  EXPECT_EQ(s.errorMessage(), R"(Crea link: ZemboKit.ZemboError.Server(message: "server error 404: no such key"))");
}

TEST_F(StoreOpsTest, LinksForAFolder) {
  conn().put("alice/F/a.txt", 1, 1);
  conn().put("alice/F/b.txt", 1, 1);
  conn().put("alice/F/sub/", 0, 1);
  conn().put("alice/F/sub/c.txt", 1, 1);
  conn().put("alice/G/sub/c.txt", 1, 1);
  Store& s = signedIn();
  s.shareFolder("F");
  settle();
  EXPECT_EQ(pasteboard->text(), "a.txt: https://z.example/l/alice/F/a.txt\nb.txt: https://z.example/l/alice/F/b.txt");
  EXPECT_EQ(s.finderMessage(), "🔗 2 link copiati negli appunti — scadono tra 7 giorni");
  s.shareFolder("G");
  settle();
  EXPECT_EQ(s.finderMessage(), "Nessun file da condividere in G.");
  EXPECT_EQ(pasteboard->writes(), 1);
  conn().fail("makeLink alice/F/b.txt 604800", ZemboError::Server("server error 500: x"));
  s.shareFolder("F");
  settle();
  EXPECT_EQ(pasteboard->writes(), 1);
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Server(message: "server error 500: x"))");
  EXPECT_EQ(s.createdLink(), std::nullopt);
}

TEST_F(StoreOpsTest, BucketBindings) {
  conn().bindingsReply = R"([{"folder":"Foto/2024","bucket":"foto-2024"},{"folder":"x"}])";
  Store& s = signedIn();
  EXPECT_EQ(s.bindings(), (QMap<QString, QString>{{"Foto/2024", "foto-2024"}}));
  s.setCurrentPrefix("alice/Foto/");
  EXPECT_EQ(s.bindingFor("2024"), "foto-2024");
  EXPECT_EQ(s.bindingFor("2025"), std::nullopt);

  s.bindFolder("2025", "  Vacanze\t");
  settle();
  EXPECT_EQ(conn().count("bindBucket Foto/2025 [vacanze]"), 1u);
  EXPECT_EQ(pasteboard->text(), "https://vacanze.s3.localhost");
  EXPECT_EQ(s.finderMessage(), "📦 2025 è ora il bucket S3 “vacanze” — endpoint copiato");
  s.bindFolder("2026", "");
  settle();
  EXPECT_EQ(conn().count("bindBucket Foto/2026 []"), 1u);

  s.unbindFolder("2024");
  settle();
  EXPECT_EQ(conn().count("unbindBucket foto-2024"), 1u);
  EXPECT_EQ(s.finderMessage(), "Bucket “foto-2024” scollegato — la cartella e i file restano.");
  s.unbindFolder("none");  // no binding: nothing
  settle();
  EXPECT_EQ(conn().count("unbindBucket"), 1u);

  // A reply with a number member leaves the map; an empty array empties it.
  conn().bindingsReply = R"([{"folder":"a","bucket":"b","n":1}])";
  s.loadBindings();
  settle();
  EXPECT_EQ(s.bindings().size(), 1);
  conn().bindingsReply = "[]";
  s.loadBindings();
  settle();
  EXPECT_TRUE(s.bindings().isEmpty());
}

TEST_F(StoreOpsTest, TransferPage) {
  Store& s = signedIn();
  EXPECT_EQ(await(s, s.savePage(PageConfig{" Mario ", "Benvenuti a/b", 3})), std::nullopt);
  EXPECT_EQ(conn().count(R"(selfRpc set_page {"handle":"mario","scene":3,"title":"Benvenuti a\/b"})"), 1u);
  conn().fail(R"(selfRpc set_page {"handle":"x","scene":0,"title":""})", ZemboError::Server("server error 409: taken"));
  EXPECT_EQ(await(s, s.savePage(PageConfig{"x", "", 0})),
            QString(R"(ZemboKit.ZemboError.Server(message: "server error 409: taken"))"));
  // A lone surrogate, as an input method can leave one, in the title or in the handle.
  const QString lone = QString(QChar(0xD83D));
  for (const PageConfig& bad : {PageConfig{"mario", "Ciao " + lone, 0}, PageConfig{lone + "mario", "Ciao", 0}}) {
    conn().clearCalls();
    EXPECT_EQ(await(s, s.savePage(bad)), QString("configurazione non valida"));
    EXPECT_EQ(conn().count("selfRpc set_page"), 0u);
  }

  struct Case {
    std::string reply;
    PageConfig page;
  };
  const std::vector<Case> cases = {
      {R"({"handle":"mario","title":"Ciao","scene":2})", {"mario", "Ciao", 2}},
      {R"({"handle":"mario","title":"Ciao"})", {"mario", "Ciao", 0}},
      {R"({"handle":1,"title":null,"scene":2.5})", {"", "", 0}},
      {"not json", {}},
      {"[1]", {}},
  };
  for (const Case& c : cases) {
    conn().pageReply = c.reply;
    EXPECT_EQ(await(s, s.loadPage()), c.page) << c.reply;
  }
}

TEST_F(StoreOpsTest, UserAdministration) {
  conn().usersReply = R"([{"name":"alice","email":"a@x.ch","admin":true},{"name":"bob","email":null,"admin":false}])";
  Store& s = signedIn();
  s.loadUsers();  // not an administrator: nothing
  settle();
  EXPECT_TRUE(s.users().isEmpty());
  EXPECT_EQ(conn().count("adminListUsers"), 0u);

  conn().admin = true;
  s.loadUsers();
  settle();
  ASSERT_EQ(s.users().size(), 2);
  EXPECT_EQ(s.users()[0].name, "alice");
  EXPECT_EQ(s.users()[1].email, std::nullopt);

  conn().fail("adminSetAdmin bob true", ZemboError::Server("server error 403: forbidden"));
  s.setAdmin("bob", true);
  settle();
  EXPECT_EQ(s.adminError(), R"(ZemboKit.ZemboError.Server(message: "server error 403: forbidden"))");
  EXPECT_EQ(s.users().size(), 2);

  conn().usersReply = R"([{"name":"alice","admin":true}])";
  s.deleteUser("bob");
  settle();
  EXPECT_EQ(conn().count("adminDeleteUser bob"), 1u);
  EXPECT_EQ(s.users().size(), 1);
  EXPECT_EQ(s.adminError(), std::nullopt);

  EXPECT_TRUE(await(s, s.setCredentials("alice", "", "")));
  EXPECT_EQ(conn().count("adminSetCredentials alice [] []"), 1u);

  conn().usersReply = R"([{"name":"alice"}])";  // no "admin": the whole list is empty
  s.loadUsers();
  settle();
  EXPECT_TRUE(s.users().isEmpty());
  EXPECT_EQ(s.adminError(), std::nullopt);

  conn().fail("adminListUsers ", ZemboError::Connect("connection failed: x"));
  conn().usersReply = R"([{"name":"z","admin":false}])";
  s.loadUsers();
  settle();
  EXPECT_TRUE(s.users().isEmpty());
  EXPECT_EQ(s.adminError(), R"(ZemboKit.ZemboError.Connect(message: "connection failed: x"))");
}

TEST(ManagedUserTest, JsonForms) {
  auto users = ManagedUser::decodeList(R"([{"name":"a","admin":false,"s3_access_key":"K","other":1}])");
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)[0], (ManagedUser{"a", std::nullopt, false, QString("K")}));
  EXPECT_EQ((*users)[0].encode(), R"({"admin":false,"name":"a","s3_access_key":"K"})");
  EXPECT_FALSE(ManagedUser::decodeList(R"([{"name":"a","admin":"yes"}])"));
  EXPECT_FALSE(ManagedUser::decodeList(R"({"name":"a","admin":true})"));
  EXPECT_FALSE(ManagedUser::decodeList(R"([{"name":"a","admin":true,"email":3}])"));
}

}  // namespace
}  // namespace zembo_app::testing
