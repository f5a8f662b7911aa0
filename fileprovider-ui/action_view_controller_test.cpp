// The action controller against a stand-in connection: texts, calls, clipboard, delays and the end of
// the request.
#include "fileprovider-ui/action_view_controller.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <future>
#include <map>
#include <mutex>

#include "fileprovider-ui/testing_support.h"
#include "kit/scratch_home_for_tests.h"

namespace zembo_ui {
namespace {

using testing::HeldTimers;
using testing::RecordingContext;
using testing::FakeConnection;
using testing::ServerScript;
using testing::failWith;
using zembo_kit::ItemMap;
using zembo_kit::Task;
using zembo_kit::ZemboError;

const std::string kFileA = "8A0D3B5E-1111-4C4C-9D9D-000000000001";
const std::string kFileB = "8A0D3B5E-1111-4C4C-9D9D-000000000002";
const std::string kFolder = "8A0D3B5E-1111-4C4C-9D9D-000000000003";

class ActionControllerTest : public ::testing::Test {
 public:  // the case tables arrange the fixture from outside
  ActionServices services() {
    ActionServices s;
    s.resolveItem = [this](const std::string& id) -> std::optional<ItemMap::Entry> {
      ++resolves;
      auto it = items.find(id);
      if (it == items.end()) return std::nullopt;
      return it->second;
    };
    s.loadSettings = [this] {
      ++settingsLoads;
      return settings;
    };
    s.connect = [this](std::string server, std::string token) -> Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>> {
      script.record("connect " + server + " " + token);
      if (script.connectError) return failWith<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>>(*script.connectError);
      return [](ServerScript* s) -> Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>> {
        co_return std::make_shared<FakeConnection>(s);
      }(&script);
    };
    s.schedule = timers.scheduler();
    s.setClipboard = [this](const QString& text) { clipboard.push_back(text.toStdString()); };
    s.s3EndpointSuffix = ".s3.example.test";
    return s;
  }

  // Runs one request and returns the text the view ended with.
  std::string run(const std::string& action, const std::vector<std::string>& ids) {
    controller = std::make_unique<ActionViewController>(services());
    controller->setExtensionContext(std::make_unique<RecordingContext>(&ended));
    controller->view();
    controller->prepareForAction(action, ids);
    testing::waitForOutcome(*controller);
    return controller->message()->text().toStdString();
  }

  std::map<std::string, ItemMap::Entry> items = {
      {kFileA, {"alice/Documenti/a.pdf", false}},
      {kFileB, {"alice/Documenti/b.pdf", false}},
      {kFolder, {"alice/Foto/Mare", true}},
  };
  std::optional<zembo_kit::DriveConfig> settings = zembo_kit::DriveConfig{"drive.example.test:7443", "tok"};
  ServerScript script;
  HeldTimers timers;
  RecordingContext::Log ended;
  std::vector<std::string> clipboard;
  int resolves = 0, settingsLoads = 0;
  std::unique_ptr<ActionViewController> controller;
};

const std::string kLink = makeLinkActionIdentifier();
const std::string kBucket = bucketActionIdentifier();

TEST_F(ActionControllerTest, ActionIdentifiersAreTheBundleIdentifiersWithTheirSuffixes) {
  EXPECT_EQ(kLink, "ch.zembo.drive.makelink");
  EXPECT_EQ(kBucket, "ch.zembo.drive.s3");
}

TEST_F(ActionControllerTest, TwoFilesMakeOneLinkForTheFirstAndCompleteAfterTwoPointTwoSeconds) {
  const std::string text = run(kLink, {kFileA, kFileB});
  EXPECT_EQ(text, "\U0001F517 Link copiato negli appunti \u2014 scade tra 7 giorni.\nhttps://localhost:7443/s/abc");
  EXPECT_EQ(script.calls, (std::vector<std::string>{"connect drive.example.test:7443 tok",
                                                    "makeLink alice/Documenti/a.pdf 604800"}));
  EXPECT_EQ(clipboard, std::vector<std::string>{"https://localhost:7443/s/abc"});
  EXPECT_EQ(resolves, 1);  // the second item is never looked at

  // The outcome stays on screen until the one timer fires; only then is the request completed.
  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0].delay, std::chrono::milliseconds(2200));
  EXPECT_EQ(controller->phase(), ActionViewController::Phase::outcomeShown);
  EXPECT_EQ(ended.completed, 0);
  timers.timers[0].fn();
  EXPECT_EQ(ended.completed, 1);
  EXPECT_TRUE(ended.cancelled.empty());
  EXPECT_EQ(controller->phase(), ActionViewController::Phase::ended);
  timers.timers[0].fn();  // a second firing ends nothing more
  EXPECT_EQ(ended.completed, 1);
}

struct BucketCase {
  const char* name;
  std::optional<std::string> home;
  std::string folder;
  std::optional<std::string> boundName;
  std::string expectedCall;  // "" when bindBucket must not be called
  std::string expectedText;
};

TEST_F(ActionControllerTest, BucketActionBindsTheFolderRelativeToTheHomeWithItsLowerCasedName) {
  const std::string published = "\U0001F4E6 Pubblicata come bucket S3 \u2014 endpoint copiato.\n";
  const std::vector<BucketCase> cases = {
      {"no home folder: the whole path", std::nullopt, "Foto/Vacanze/MARE", std::nullopt,
       "bindBucket Foto/Vacanze/MARE mare", published + "https://mare.s3.example.test"},
      {"empty home folder", std::string(""), "Progetti", std::nullopt, "bindBucket Progetti progetti",
       published + "https://progetti.s3.example.test"},
      {"two levels down", std::string("alice"), "alice/Foto/ÄRCHIV", std::nullopt,
       "bindBucket Foto/ÄRCHIV ärchiv", published + "https://ärchiv.s3.example.test"},
      {"the server's name wins", std::string("alice"), "alice/Foto", std::string("foto-2"),
       "bindBucket Foto foto", published + "https://foto-2.s3.example.test"},
      {"the home folder itself", std::string("alice"), "alice", std::nullopt, "",
       "Cartella fuori dalla tua nuvola."},
      {"a sibling that shares the home's first letters", std::string("alice"), "alicette/Foto", std::nullopt, "",
       "Cartella fuori dalla tua nuvola."},
      {"another account's folder", std::string("alice"), "bob/Foto", std::nullopt, "",
       "Cartella fuori dalla tua nuvola."},
  };
  for (const BucketCase& c : cases) {
    SCOPED_TRACE(c.name);
    script.calls.clear();
    clipboard.clear();
    timers.timers.clear();
    ended = {};
    script.home = c.home;
    script.boundName = c.boundName;
    items[kFolder] = {c.folder, true};
    EXPECT_EQ(run(kBucket, {kFolder}), c.expectedText);
    const bool ok = !c.expectedCall.empty();
    ASSERT_EQ(script.calls.size(), ok ? 2u : 1u);
    if (ok) {
      EXPECT_EQ(script.calls[1], c.expectedCall);
      EXPECT_EQ(clipboard, std::vector<std::string>{c.expectedText.substr(published.size())});
    } else {
      EXPECT_TRUE(clipboard.empty());
    }
    ASSERT_EQ(timers.timers.size(), 1u);
    EXPECT_EQ(timers.timers[0].delay, std::chrono::milliseconds(ok ? 2200 : 3500));
  }
}

struct FailureCase {
  const char* name;
  std::function<void(ActionControllerTest&)> arrange;
  std::string action;
  std::vector<std::string> ids;
  std::string expectedText;
  int expectedConnects;
};

TEST_F(ActionControllerTest, EveryFailureShowsItsTextThenCancelsAfterThreePointFiveSeconds) {
  const ZemboError rejected = ZemboError::Server("server error 401: invalid credentials");
  const ZemboError unreachable =
      ZemboError::Connect("connection failed: resolving drive.example.test:7443: Name or service not known");
  const std::vector<FailureCase> cases = {
      {"no item", [](auto&) {}, kLink, {}, "Elemento non riconosciuto \u2014 riprova tra qualche secondo.", 0},
      {"item not in the map", [](auto&) {}, kLink, {"NOT-A-KNOWN-ID"},
       "Elemento non riconosciuto \u2014 riprova tra qualche secondo.", 0},
      {"path without an identifier", [](auto&) {}, kLink, {""},
       "Elemento non riconosciuto \u2014 riprova tra qualche secondo.", 0},
      {"only the first item counts", [](auto&) {}, kLink, {"NOT-A-KNOWN-ID", kFileA},
       "Elemento non riconosciuto \u2014 riprova tra qualche secondo.", 0},
      {"unknown action, item not in the map", [](auto&) {}, "ch.zembo.drive.other", {"NOT-A-KNOWN-ID"},
       "Elemento non riconosciuto \u2014 riprova tra qualche secondo.", 0},
      {"no settings", [](auto& t) { t.settings.reset(); }, kLink, {kFileA},
       "Apri prima l'app Zembo Drive e accedi.", 0},
      {"unknown action, no settings", [](auto& t) { t.settings.reset(); }, "ch.zembo.drive.other", {kFileA},
       "Apri prima l'app Zembo Drive e accedi.", 0},
      {"unknown action", [](auto&) {}, "ch.zembo.drive.other", {kFileA}, "Azione sconosciuta.", 1},
      {"an action identifier is compared whole", [](auto&) {}, "ch.zembo.drive.makelink ", {kFileA},
       "Azione sconosciuta.", 1},
      {"unknown action, server unreachable", [&](auto& t) { t.script.connectError = unreachable; },
       "ch.zembo.drive.other", {kFileA}, unreachable.description(), 1},
      {"make-link action on a folder", [](auto&) {}, kLink, {kFolder},
       "Il link si crea da un file \u2014 per le cartelle usa l'app.", 1},
      {"bucket action on a file", [](auto&) {}, kBucket, {kFileA}, "Il bucket S3 si crea da una cartella.", 1},
      {"rejected token", [&](auto& t) { t.script.connectError = rejected; }, kLink, {kFileA},
       "ZemboKit.ZemboError.Server(message: \"server error 401: invalid credentials\")", 1},
      {"link refused", [&](auto& t) { t.script.callError = ZemboError::Server("server error 404: no such key"); },
       kLink, {kFileA}, "ZemboKit.ZemboError.Server(message: \"server error 404: no such key\")", 1},
      {"bucket refused", [&](auto& t) { t.script.callError = ZemboError::Server("server error 409: bucket taken"); },
       kBucket, {kFolder}, "ZemboKit.ZemboError.Server(message: \"server error 409: bucket taken\")", 1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    script.calls.clear();
    script.connectError.reset();
    script.callError.reset();
    settings = zembo_kit::DriveConfig{"drive.example.test:7443", "tok"};
    clipboard.clear();
    timers.timers.clear();
    ended = {};
    c.arrange(*this);

    EXPECT_EQ(run(c.action, c.ids), c.expectedText);
    int connects = 0;
    for (const auto& call : script.calls) connects += call.starts_with("connect ") ? 1 : 0;
    EXPECT_EQ(connects, c.expectedConnects);
    EXPECT_TRUE(clipboard.empty());
    EXPECT_TRUE(controller->spinner()->isHidden());
    EXPECT_FALSE(controller->spinner()->isAnimating());

    ASSERT_EQ(timers.timers.size(), 1u);
    EXPECT_EQ(timers.timers[0].delay, std::chrono::milliseconds(3500));
    EXPECT_TRUE(ended.cancelled.empty());
    timers.timers[0].fn();
    ASSERT_EQ(ended.cancelled.size(), 1u);
    EXPECT_EQ(ended.cancelled[0].domain, "ch.zembo.drive");
    EXPECT_EQ(ended.cancelled[0].code, 1);
    EXPECT_EQ(ended.cancelled[0].localizedDescription, c.expectedText);
    EXPECT_EQ(ended.completed, 0);
  }
}

TEST_F(ActionControllerTest, MissingItemAndSettingsAreFoundBeforeAnyNetworkActivity) {
  settings.reset();
  run(kLink, {"NOT-A-KNOWN-ID"});
  EXPECT_EQ(settingsLoads, 0);  // the item is checked first
  EXPECT_TRUE(script.calls.empty());
  run(kLink, {kFileA});
  EXPECT_EQ(settingsLoads, 1);
  EXPECT_TRUE(script.calls.empty());
}

TEST_F(ActionControllerTest, AnErrorFromTheSystemIsShownAsAFailure) {
  controller = std::make_unique<ActionViewController>(services());
  controller->setExtensionContext(std::make_unique<RecordingContext>(&ended));
  controller->prepareForError(ExtensionError{"org.example.host", 7, "Il dominio non è disponibile."});
  EXPECT_EQ(controller->message()->text().toStdString(), "Il dominio non è disponibile.");
  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0].delay, std::chrono::milliseconds(3500));
  timers.timers[0].fn();
  ASSERT_EQ(ended.cancelled.size(), 1u);
  EXPECT_EQ(ended.cancelled[0].domain, "ch.zembo.drive");
  EXPECT_EQ(ended.cancelled[0].code, 1);
  EXPECT_EQ(ended.cancelled[0].localizedDescription, "Il dominio non è disponibile.");
}

TEST_F(ActionControllerTest, TheViewHasTheSizeAndPlacesOfItsControls) {
  controller = std::make_unique<ActionViewController>(services());
  EXPECT_EQ(controller->message()->text().toStdString(), "\u2026");
  EXPECT_EQ(controller->phase(), ActionViewController::Phase::created);

  QWidget* view = controller->view();
  EXPECT_EQ(controller->phase(), ActionViewController::Phase::loaded);
  EXPECT_EQ(view->size(), QSize(420, 110));
  EXPECT_EQ(controller->message()->text().toStdString(), "Un attimo\u2026");
  EXPECT_TRUE(controller->spinner()->isAnimating());
  EXPECT_EQ(controller->spinner()->parentWidget(), view);
  EXPECT_EQ(controller->message()->parentWidget(), view);

  const QRect spin = controller->spinner()->geometry();
  EXPECT_EQ(spin.left() * 2 + spin.width(), view->width());  // centred
  EXPECT_EQ(spin.top(), 22);
  const QRect msg = controller->message()->geometry();
  EXPECT_EQ(msg.top(), spin.bottom() + 1 + 12);
  EXPECT_EQ(msg.left(), 24);
  EXPECT_EQ(view->width() - (msg.right() + 1), 24);
  EXPECT_TRUE(controller->message()->wordWrap());
  EXPECT_TRUE(controller->message()->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(controller->message()->font().pixelSize(), 13);
  EXPECT_EQ(controller->message()->font().weight(), QFont::Medium);
  EXPECT_EQ(controller->view(), view);  // loaded once

  // The outcome with its link fits the view: the long address wraps inside the message's width.
  controller->message()->setText(
      QString::fromUtf8("\U0001F517 Link copiato negli appunti \u2014 scade tra 7 giorni.\n"
                        "https://localhost:7443/s/7Qm2c4lKpZ0x9YtW3eRbN8uJvA1sDfGh6iOoLkEqTzUy"));
  EXPECT_LE(msg.top() + controller->message()->heightForWidth(msg.width()), view->height());
}

TEST_F(ActionControllerTest, ClosingTheWindowEndsTheRequestAtOnce) {
  // After an outcome: the pending end runs now, once.
  run(kLink, {kFileA});
  controller->view()->show();
  controller->view()->close();
  EXPECT_EQ(ended.completed, 1);
  timers.timers[0].fn();
  EXPECT_EQ(ended.completed, 1);

  // While working (the server never answers): cancelled as closed by the user, not with the view's
  // "Un attimo…", and an answer that arrives later changes nothing.
  ended = {};
  timers.timers.clear();
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  ActionServices s = services();
  // The late answer's calls run on the kit's pool and may outlast this test's fixture: they get a
  // script that lives as long as the process.
  static ServerScript* lateScript = new ServerScript;
  s.connect = [opened](std::string, std::string) -> Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>> {
    return [](ServerScript* script, std::shared_future<void> wait) -> Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>> {
      wait.wait();
      co_return std::make_shared<FakeConnection>(script);
    }(lateScript, opened);
  };
  controller = std::make_unique<ActionViewController>(s);
  controller->setExtensionContext(std::make_unique<RecordingContext>(&ended));
  controller->view()->show();
  controller->prepareForAction(kLink, {kFileA});
  EXPECT_EQ(controller->phase(), ActionViewController::Phase::working);
  controller->view()->close();
  ASSERT_EQ(ended.cancelled.size(), 1u);
  EXPECT_EQ(ended.cancelled[0].domain, "ch.zembo.drive");
  EXPECT_EQ(ended.cancelled[0].code, 1);
  EXPECT_EQ(ended.cancelled[0].localizedDescription, "Azione annullata \u2014 la finestra \u00e8 stata chiusa.");
  gate->set_value();
  clipboard.clear();
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(clipboard.empty());
  EXPECT_TRUE(timers.timers.empty());
  EXPECT_EQ(ended.completed, 0);
}

TEST_F(ActionControllerTest, AnIdentifierRegisteredAfterTheMapWasReadIsNotRecognised) {
  zembo_kit::testing::ScratchHome scratch;
  zembo_kit::testing::ScratchHome::makeDir(scratch.state());
  const std::string early = ItemMap(scratch.state()).identifier("alice/early.txt", false);
  ItemMap readOnce(scratch.state());  // what this process read when it first used the map
  const std::string late = ItemMap(scratch.state()).identifier("alice/late.txt", false);  // the provider, later

  ActionServices s = services();
  s.resolveItem = [&](const std::string& id) { return readOnce.resolve(id); };
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {late, "Elemento non riconosciuto \u2014 riprova tra qualche secondo."},
           {early, "\U0001F517 Link copiato negli appunti \u2014 scade tra 7 giorni.\nhttps://localhost:7443/s/abc"}}) {
    controller = std::make_unique<ActionViewController>(s);
    controller->prepareForAction(kLink, {id});
    testing::waitForOutcome(*controller);
    EXPECT_EQ(controller->message()->text().toStdString(), text);
  }
  EXPECT_EQ(script.calls.back(), "makeLink alice/early.txt 604800");
}

TEST(ClipboardTest, HoldsOnlyTheLinkAsPlainText) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto* before = new QMimeData;
  before->setHtml("<b>vecchio</b>");
  before->setText("vecchio");
  before->setData("application/x-zembo-test", "x");
  clipboard->setMimeData(before);

  putOnClipboard("https://localhost:7443/s/abc");
  const QMimeData* now = clipboard->mimeData();
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->formats(), QStringList{"text/plain"});
  EXPECT_EQ(clipboard->text(), "https://localhost:7443/s/abc");
  if (clipboard->supportsSelection()) {
    EXPECT_EQ(clipboard->text(QClipboard::Selection), "https://localhost:7443/s/abc");
  }
}

TEST(ActionTextsTest, PathsNamesAndAddresses) {
  struct Row {
    std::string path, last;
  };
  for (const Row& r : std::vector<Row>{{"a/b", "b"},
                                        {"a/b/", "b"},
                                        {"b", "b"},
                                        {"Foto//Mare//", "Mare"},
                                        {"", ""},
                                        {"/", "/"},
                                        {"///", "/"},
                                        {"/Foto", "Foto"}}) {
    EXPECT_EQ(lastPathComponent(r.path), r.last) << r.path;
  }
  EXPECT_EQ(lowercased("ÄRCHIV Ünd İ"), QString::fromUtf8("ÄRCHIV Ünd İ").toLower().toStdString());
  EXPECT_EQ(lowercased("MARE-2024"), "mare-2024");
  EXPECT_EQ(lowercased("ÉTÉ"), "été");
  EXPECT_EQ(endpointAddress("mare", ".s3.localhost"), "https://mare.s3.localhost");
}

}  // namespace
}  // namespace zembo_ui
