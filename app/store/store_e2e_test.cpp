// The Store over the real kit and core, against a devserver on loopback.
#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>

#include "app/store/testing/store_fixture.h"
#include "kit/testing/devserver_process.h"

namespace zembo_app::testing {
namespace {

using zembo_kit::testing::DevServerProcess;

// Each test drives a Store wired to the real kit against one devserver shared by the whole suite,
// which starts with two accounts: an ordinary one and one whose last field marks it as
// administrator.
class StoreEndToEndTest : public StoreFixture {
 protected:
  // Runs once before the suite's first test, so every test talks to the same server process and
  // finds the accounts created here.
  static void SetUpTestSuite() {
    server_process_ = new DevServerProcess(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                           {{"alice", "alice@example.ch", "correct horse", false},
                                            {"root", "root@example.ch", "s3cret pass", true}});
  }
  // Frees the shared process after the last test and clears the pointer so nothing later can reach
  // a freed object.
  static void TearDownTestSuite() {
    delete server_process_;
    server_process_ = nullptr;
  }
  // After the fixture's own setup, the server's address is kept in the member and also written
  // under the "server" settings key.
  void SetUp() override {
    StoreFixture::SetUp();
    server = QString::fromStdString(server_process_->server());
    QSettings().setValue("server", server);
  }
  // A null connector makes the Store use the kit's own; login is given 30 seconds to leave the
  // busy state, and failures are recorded with EXPECT so the caller still gets the Store and
  // checks connected() itself.
  Store& signIn(const QString& email, const QString& password) {
    StoreEnvironment e = env();
    e.connector = nullptr;  // the kit's own
    Store& s = make(std::move(e));
    s.setEmail(email);
    s.setPassword(password);
    s.login();
    EXPECT_TRUE(waitFor([&] { return !s.busy(); }, 30000));
    settle();
    EXPECT_EQ(s.errorMessage(), std::nullopt);
    return s;
  }
  // Keeps the order of objects(), so comparing against a list also checks the order.
  QStringList keys(const Store& s) {
    QStringList out;
    for (const RemoteObject& o : s.objects()) out << o.key;
    return out;
  }
  // The devserver answers more slowly than the fake.
  template <class T>
  T await(Store& s, MainTask<T> task) {
    // Same as the fixture's await but with a 30 second limit.
    return StoreFixture::await(s, std::move(task), 30000);
  }

  // Shared by all tests of the suite; set in SetUpTestSuite and null outside it.
  static DevServerProcess* server_process_;
};
DevServerProcess* StoreEndToEndTest::server_process_ = nullptr;

TEST_F(StoreEndToEndTest, WrongPasswordIsShownAsSuch) {
  StoreEnvironment e = env();
  e.connector = nullptr;
  Store& s = make(std::move(e));
  s.setEmail("alice@example.ch");
  s.setPassword("wrong");
  s.login();
  // ASSERT rather than EXPECT: if login never finishes, the checks below would read a half-done
  // state.
  ASSERT_TRUE(waitFor([&] { return !s.busy(); }, 30000));
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.errorMessage(), "Email o password non corretti.");
}

TEST_F(StoreEndToEndTest, FolderTreeUploadRenameDeleteAndLinks) {
  Store& s = signIn("alice@example.ch", "correct horse");
  ASSERT_TRUE(s.connected());
  EXPECT_EQ(s.currentPrefix(), "alice/");
  // A successful sign-in leaves a token in the keychain under the server's address.
  EXPECT_EQ(Keychain::loadToken(server).has_value(), true);

  const QString tree = home.path() + "/local/Tree";
  local("Tree/a.txt", "alpha");
  // 100000 bytes plus the 5 of "alpha" give the 100005 checked below; the empty directory yields
  // no object, only an explicit folder marker.
  local("Tree/sub/b.txt", QByteArray(100000, 'b'));
  QDir().mkpath(tree + "/Empty");
  s.upload({tree});
  settle();
  for (const Transfer& t : s.transfers()) EXPECT_TRUE(t.finished) << t.name.toStdString();
  EXPECT_EQ(keys(s), (QStringList{"alice/Tree/a.txt", "alice/Tree/sub/b.txt"}));
  EXPECT_TRUE(s.explicitFolders().contains("alice/Tree/Empty"));
  // The count covers files in subfolders too: a.txt and sub/b.txt make 2.
  EXPECT_EQ(s.folderInfo("Tree").count, 2);
  EXPECT_EQ(s.folderInfo("Tree").bytes, 100005u);

  // Renaming moves every key and the empty folder's marker under the new name.
  s.renameFolder("Tree", "Moved");
  settle();
  EXPECT_EQ(keys(s), (QStringList{"alice/Moved/a.txt", "alice/Moved/sub/b.txt"}));
  EXPECT_TRUE(s.explicitFolders().contains("alice/Moved/Empty"));

  s.createLink(RemoteObject{"alice/Moved/a.txt", 5, 0});
  settle();
  ASSERT_TRUE(s.createdLink().has_value());
  EXPECT_EQ(s.createdLink()->name, "a.txt");
  EXPECT_FALSE(s.createdLink()->url.isEmpty());
  // Creating a link also puts its URL on the pasteboard.
  EXPECT_EQ(pasteboard->text(), s.createdLink()->url);

  // The folder holds one file, so sharing it produces one link, and the message reports that
  // count.
  s.shareFolder("Moved");
  settle();
  EXPECT_EQ(s.finderMessage(), "🔗 1 link copiati negli appunti — scadono tra 7 giorni");

  // Deleting the folder removes both files and the marker of the empty subfolder.
  s.deleteFolder("Moved");
  settle();
  EXPECT_TRUE(s.objects().isEmpty());
  EXPECT_FALSE(s.explicitFolders().contains("alice/Moved/Empty"));
}

TEST_F(StoreEndToEndTest, AFileWhoseNameIsNotUtf8IsUploadedUnderItsLatin1Name) {
  Store& s = signIn("alice@example.ch", "correct horse");
  ASSERT_TRUE(s.connected());
  const QString folder = home.path() + "/local/Vecchio";
  ASSERT_TRUE(QDir().mkpath(folder));
  // The name is built as raw bytes: the lone 0xE9 byte is not valid UTF-8, so Qt's usual file name
  // conversion cannot express it.
  const std::string name = QFile::encodeName(folder).toStdString() + "/caf\xe9.txt";
  // std::ofstream uses the bytes as given, creating a file that Qt's APIs cannot name.
  std::ofstream(name, std::ios::binary) << "espresso";
  s.upload({folder});
  settle();
  ASSERT_EQ(s.transfers().size(), 1);
  EXPECT_EQ(s.transfers()[0].error, std::nullopt);
  EXPECT_TRUE(s.transfers()[0].finished);
  // The mtime is copied from the result itself, since only key and size are under test.
  EXPECT_EQ(s.objects(), (QList<RemoteObject>{{QString::fromUtf8("alice/Vecchio/caf\u00e9.txt"), 8, s.objects().value(0).mtime}}));
  // Qt cannot name the file to remove it with the temporary home.
  std::filesystem::remove(name);
}

TEST_F(StoreEndToEndTest, BucketsAndTransferPage) {
  Store& s = signIn("alice@example.ch", "correct horse");
  ASSERT_TRUE(s.connected());
  s.createFolder("Foto");
  settle();
  // The bucket name given with spaces and capitals is trimmed and lowercased, as the message and
  // bindingFor show.
  s.bindFolder("Foto", " Foto-Alice ");
  settle();
  EXPECT_EQ(s.finderMessage(), "📦 Foto è ora il bucket S3 “foto-alice” — endpoint copiato");
  // The binding is polled rather than read at once, since it may appear only after the message.
  ASSERT_TRUE(waitFor([&] { return s.bindingFor("Foto").has_value(); }));
  EXPECT_EQ(s.bindingFor("Foto"), "foto-alice");
  s.unbindFolder("Foto");
  settle();
  EXPECT_EQ(s.finderMessage(), "Bucket “foto-alice” scollegato — la cartella e i file restano.");
  EXPECT_TRUE(waitFor([&] { return s.bindings().isEmpty(); }));

  // savePage yields nullopt on success; loading it back shows the trimmed, lowercased name.
  EXPECT_EQ(await(s, s.savePage(PageConfig{" Alice ", "Benvenuti / Willkommen", 2})), std::nullopt);
  EXPECT_EQ(await(s, s.loadPage()), (PageConfig{"alice", "Benvenuti / Willkommen", 2}));
}

TEST_F(StoreEndToEndTest, AdministratorsManageUsers) {
  Store& s = signIn("root@example.ch", "s3cret pass");
  ASSERT_TRUE(s.connected());
  (void)zembo_kit::syncWait(s.connection()->adminCreateUser("carol", "carol@example.ch", "long password", false));
  s.loadUsers();
  settle();
  // Searches users() afresh on each call, so every check sees the list as it stands after the last
  // operation.
  auto find = [&](const QString& name) -> std::optional<ManagedUser> {
    for (const ManagedUser& u : s.users()) {
      if (u.name == name) return u;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(find("carol"));
  EXPECT_FALSE(find("carol")->admin);
  s.setAdmin("carol", true);
  settle();
  ASSERT_TRUE(find("carol"));
  EXPECT_TRUE(find("carol")->admin);
  // setCredentials yields true on success; the password is passed empty and only the email change
  // is checked.
  EXPECT_TRUE(await(s, s.setCredentials("carol", "carol@new.ch", "")));
  settle();
  EXPECT_EQ(find("carol")->email, "carol@new.ch");
  s.deleteUser("carol");
  settle();
  EXPECT_FALSE(find("carol"));
  // None of the administrator calls left an error behind.
  EXPECT_EQ(s.adminError(), std::nullopt);
}

}  // namespace
}  // namespace zembo_app::testing
