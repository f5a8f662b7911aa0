// Start-up, sign-in, sign-out and the account calls of the sign-in side.
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/store/testing/store_fixture.h"

namespace zembo_app::testing {
namespace {

using zembo_kit::ZemboError;

class StoreSignInTest : public StoreFixture {};

TEST_F(StoreSignInTest, FreshStartIsSignedOutWithTheDefaultServerAndNoTraffic) {
  QSettings().remove("server");
  Store& s = make();
  EXPECT_EQ(s.server(), "localhost:7443");
  EXPECT_FALSE(s.busy());
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.quotaBytes(), 5497558138880ULL);
  settle();
  EXPECT_TRUE(connector->calls().empty());
  EXPECT_EQ(domains->calls(), std::vector<std::string>{"list"});
  EXPECT_FALSE(QFile::exists(logPath));  // no launch flag, no log
}

TEST_F(StoreSignInTest, ServerComesFromTheSettingAndIsStoredThere) {
  QSettings().setValue("server", "files.example.ch:7443");
  Store& s = make();
  EXPECT_EQ(s.server(), "files.example.ch:7443");
  s.setServer("other:7443");
  EXPECT_EQ(QSettings().value("server").toString(), "other:7443");
}

TEST_F(StoreSignInTest, StartWithAStoredTokenSignsInAndStaysBusyUntilTheFirstListing) {
  Keychain::saveToken("tok-alice", server);
  conn().put("alice/a.txt", 3, 100);
  conn().hold("list ");
  Store& s = make();
  EXPECT_TRUE(s.busy());
  ASSERT_TRUE(waitFor([&] { return conn().waiting() == 1; }));
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(s.busy());
  conn().release("list ");
  settle();
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(s.objects().size(), 1);
  EXPECT_EQ(s.identity(), "alice@example.ch");
  EXPECT_EQ(s.currentPrefix(), "alice/");
  EXPECT_TRUE(s.polling());
  EXPECT_EQ(domains->count("reimport ch.zembo.drive"), 1u);
}

TEST_F(StoreSignInTest, ARefusedStoredTokenIsDeletedSilently) {
  Keychain::saveToken("tok-expired", server);
  Store& s = make();
  EXPECT_TRUE(s.busy());
  settle();
  EXPECT_FALSE(s.busy());
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.errorMessage(), std::nullopt);
  EXPECT_EQ(Keychain::loadToken(server), std::nullopt);
  // The next start does not try again.
  store.reset();
  Store& again = make();
  settle();
  EXPECT_FALSE(again.busy());
  EXPECT_EQ(connector->calls().size(), 1u);
}

TEST_F(StoreSignInTest, PasswordSignInPublishesEverythingInOrder) {
  Store& s = make();
  s.setEmail("alice@example.ch");
  s.setPassword("correct horse");
  QStringList order;
  QObject::connect(&s, &Store::connectionChanged, [&] { order << "connection"; });
  QObject::connect(&s, &Store::currentPrefixChanged, [&] { order << "prefix"; });
  QObject::connect(&s, &Store::objectsChanged, [&] { order << "objects"; });
  QObject::connect(&s, &Store::passwordChanged, [&] { order << "password"; });
  QObject::connect(&s, &Store::busyChanged, [&] { order << (s.busy() ? "busy" : "idle"); });
  conn().put("alice/x.txt", 1, 5);
  conn().bindingsReply = R"([{"folder":"Foto","bucket":"foto"}])";
  signedIn();
  EXPECT_EQ(order, (QStringList{"busy", "connection", "prefix", "objects", "password", "idle"}));
  EXPECT_EQ(s.password(), "");
  EXPECT_EQ(s.email(), "alice@example.ch");
  EXPECT_EQ(Keychain::loadToken(server), "tok-alice");
  EXPECT_EQ(s.home(), "alice");
  EXPECT_EQ(s.homePrefix(), "alice/");
  // The shared configuration for the plug-ins.
  QFile f(home.path() + "/.zembo/connection.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(f.readAll()).object().value("server").toString(), server);
  EXPECT_EQ(s.bindings().value("Foto"), "foto");
}

TEST_F(StoreSignInTest, SignInWithoutGrantedTokenLeavesTheKeychainAlone) {
  conn().token.reset();
  Store& s = signedIn();
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(Keychain::loadToken(server), std::nullopt);
}

TEST_F(StoreSignInTest, AccountWithoutHomeLeavesThePrefixesEmpty) {
  conn().home.reset();
  Store& s = signedIn();
  EXPECT_EQ(s.home(), "");
  EXPECT_EQ(s.homePrefix(), "");
  EXPECT_EQ(s.currentPrefix(), "");
}

TEST_F(StoreSignInTest, SignInFailureTexts) {
  struct Case {
    std::optional<ZemboError> connectError;
    std::string password;
    QString shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "wrong", "Email o password non corretti."},  // "401"
      {ZemboError::Server("server error 403: INVALID credentials"), "", "Email o password non corretti."},
      {ZemboError::Connect("connection failed: timed out"), "",
       R"(ZemboKit.ZemboError.Connect(message: "connection failed: timed out"))"},
  };
  Store& s = make();
  for (const Case& c : cases) {
    connector->connectError = c.connectError;
    s.setPassword(QString::fromStdString(c.password.empty() ? "x" : c.password));
    s.login();
    EXPECT_TRUE(s.busy());
    EXPECT_EQ(s.errorMessage(), std::nullopt);
    settle();
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.errorMessage(), c.shown);
    EXPECT_FALSE(s.password().isEmpty());  // kept for another try
  }
}

TEST_F(StoreSignInTest, RecoveryWithATextFileNeverReachesTheServer) {
  Store& s = make();
  QString path = home.path() + "/note.txt";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a picture");
  f.close();
  s.recoverWithPhoto(path);
  settle();
  EXPECT_EQ(s.errorMessage(), "Immagine non leggibile.");
  EXPECT_FALSE(s.busy());
  EXPECT_TRUE(connector->calls().empty());
}

TEST_F(StoreSignInTest, RecoveryWithAPhotoSignsInAndAsksForANewPassword) {
  QImage img(40, 30, QImage::Format_RGB32);
  img.fill(Qt::darkGreen);
  const QString path = home.path() + "/photo.png";
  ASSERT_TRUE(img.save(path));
  Store& s = make();
  s.setEmail("alice@example.ch");
  s.setPassword("typed");
  s.recoverWithPhoto(path);
  settle();
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.password(), "typed");
  EXPECT_EQ(s.finderMessage(),
            "Sei dentro con la foto di recupero — imposta una nuova password da ⋯ → Cambia password.");
  ASSERT_EQ(connector->calls().size(), 1u);
  EXPECT_EQ(connector->calls()[0], "recover " + server.toStdString() + " alice@example.ch " + std::string(64, '0'));
}

TEST_F(StoreSignInTest, SignOutKeepsWhatThePlugInsAndTheWindowNeed) {
  conn().put("alice/d/", 0, 9);
  conn().put("alice/a.txt", 1, 10);
  Store& s = signedIn();
  s.setCurrentPrefix("alice/d/");
  s.disconnect();
  EXPECT_FALSE(s.connected());
  EXPECT_FALSE(s.polling());
  EXPECT_EQ(s.identity(), std::nullopt);
  EXPECT_TRUE(s.objects().isEmpty());
  EXPECT_EQ(s.explicitFolders().size(), 1);
  EXPECT_EQ(s.currentPrefix(), "alice/d/");
  EXPECT_EQ(s.home(), "alice");
  EXPECT_EQ(Keychain::loadToken(server), std::nullopt);
  EXPECT_TRUE(QFile::exists(home.path() + "/.zembo/connection.json"));
}

TEST_F(StoreSignInTest, ChangePassword) {
  Store& s = make();
  std::optional<bool> result;
  startMain(&s, s.changePassword("new password"), [&](bool ok) { result = ok; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);  // signed out: nothing published
  EXPECT_EQ(s.finderMessage(), std::nullopt);
  EXPECT_EQ(s.errorMessage(), std::nullopt);

  signedIn();
  result.reset();
  startMain(&s, s.changePassword("new password"), [&](bool ok) { result = ok; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_EQ(s.finderMessage(), "Password aggiornata.");

  conn().fail("setPassword short", ZemboError::Server("server error 400: too short"));
  result.reset();
  startMain(&s, s.changePassword("short"), [&](bool ok) { result = ok; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_EQ(s.errorMessage(), R"(ZemboKit.ZemboError.Server(message: "server error 400: too short"))");
}

TEST_F(StoreSignInTest, SetRecoveryPhoto) {
  Store& s = signedIn();
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::white);
  const QString path = home.path() + "/p.png";
  ASSERT_TRUE(img.save(path));
  s.setRecoveryPhoto(path);
  settle();
  EXPECT_EQ(s.finderMessage(), "Foto di recupero registrata. Conserva l'originale: contano i byte esatti.");
  EXPECT_EQ(conn().count("setRecoveryPhoto " + std::string(64, '0')), 1u);
  s.setRecoveryPhoto(home.path() + "/missing.png");
  settle();
  EXPECT_EQ(s.errorMessage(), "Immagine non leggibile.");
}

TEST_F(StoreSignInTest, TasksKeepTheirConnectionAfterSignOut) {
  Store& s = signedIn();
  conn().hold("selfRpc");
  std::optional<std::optional<QString>> saved;
  startMain(&s, s.savePage(PageConfig{"h", "t", 1}), [&](std::optional<QString> r) { saved = r; });
  ASSERT_TRUE(waitFor([&] { return conn().waiting() == 1; }));
  s.disconnect();
  conn().release("selfRpc");
  ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
  EXPECT_EQ(*saved, std::nullopt);
}

}  // namespace
}  // namespace zembo_app::testing
