// User administration through the window, over the real kit and core, against a devserver on
// loopback: the sidebar opens the users panel, the editor creates and changes an account, and the
// account signs in with what was typed.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTest>

#include "app/store/keychain.h"
#include "app/ui/content_view.h"
#include "app/ui/controls.h"
#include "app/ui/drive_window.h"
#include "app/ui/files_pane.h"
#include "app/ui/sheets/presenter.h"
#include "app/ui/sheets/users_panel.h"
#include "app/ui/testing/view_test.h"
#include "kit/testing/devserver_process.h"

namespace zembo_sheets {
namespace {

using zembo_app::ManagedUser;
using zembo_app::Store;
using zembo_kit::testing::DevServerProcess;
using zembo_ui::testing::StoreRig;
using zembo_ui::testing::type;
using zembo_ui::testing::waitFor;

class UsersEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DevServerProcess(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                   {{"root", "root@example.ch", "s3cret pass", true},
                                    {"alice", "alice@example.ch", "correct horse", false}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { zembo_ui::setSheetPresenter(std::make_shared<Presenter>(rig.pasteboard)); }
  void TearDown() override {
    windows_.clear();
    for (auto& s : stores_) waitFor([&] { return s->runningTasks() == 0; }, 30000);
    stores_.clear();
    zembo_ui::setSheetPresenter(nullptr);
  }

  // A Store of the real kit signed in (or not) with these credentials.
  Store& signIn(const QString& email, const QString& password) {
    // Without the token the last sign-in stored, which a new Store would reconnect with first.
    const QString server = QString::fromStdString(server_->server());
    zembo_app::Keychain::saveToken(QString(), server);
    QSettings().setValue(QStringLiteral("server"), server);
    zembo_app::StoreEnvironment env = rig.env();
    env.connector = nullptr;  // the kit's own
    stores_.push_back(std::make_unique<Store>(std::move(env)));
    Store& s = *stores_.back();
    s.setEmail(email);
    s.setPassword(password);
    s.login();
    EXPECT_TRUE(waitFor([&] { return !s.busy(); }, 30000));
    EXPECT_TRUE(waitFor([&] { return s.runningTasks() == 0; }, 30000));
    return s;
  }
  zembo_ui::MainWindow& openWindow(Store& s) {
    windows_.push_back(zembo_ui::testing::showWindow(s));
    return *windows_.back();
  }
  static std::optional<ManagedUser> row(UsersPanel& panel, const QString& name) {
    UserListModel* model = panel.list()->listModel();
    for (int i = 0; i < model->rowCount(); ++i)
      if (model->user(i).name == name) return model->user(i);
    return std::nullopt;
  }
  static int rowIndex(UsersPanel& panel, const QString& name) {
    UserListModel* model = panel.list()->listModel();
    for (int i = 0; i < model->rowCount(); ++i)
      if (model->user(i).name == name) return i;
    return -1;
  }
  static bool accountMenuHasUsers(zembo_ui::MainWindow& w) {
    std::unique_ptr<QMenu> menu(w.content()->driveWindow()->filesPane()->buildAccountMenu(nullptr));
    return zembo_ui::testing::menuAction(menu.get(), QStringLiteral("Gestione utenti…")) != nullptr;
  }

  StoreRig rig;  // home, settings and keyring of the test
  std::vector<std::unique_ptr<Store>> stores_;
  std::vector<std::unique_ptr<zembo_ui::MainWindow>> windows_;
  static DevServerProcess* server_;
};
DevServerProcess* UsersEndToEndTest::server_ = nullptr;

TEST_F(UsersEndToEndTest, AnAdministratorCreatesAndChangesAnAccountThatThenSignsIn) {
  Store& admin = signIn(QStringLiteral("root@example.ch"), QStringLiteral("s3cret pass"));
  ASSERT_TRUE(admin.connected());
  zembo_ui::MainWindow& window = openWindow(admin);
  EXPECT_TRUE(accountMenuHasUsers(window));
  zembo_ui::SidebarView* sidebar = window.content()->driveWindow()->sidebar();
  ASSERT_NE(sidebar->usersItem(), nullptr);
  sidebar->usersItem()->click();
  EXPECT_TRUE(sidebar->showUsers());
  auto* panel = sidebar->findChild<UsersPanel*>();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitFor([&] { return row(*panel, "alice").has_value(); }, 30000));
  EXPECT_TRUE(row(*panel, "root")->admin);

  // A new account, made in the editor.
  panel->newButton()->click();
  UserEditor* editor = panel->editor();
  ASSERT_NE(editor, nullptr);
  type(editor->nameField(), QStringLiteral("dora"));
  type(editor->emailField(), QStringLiteral("dora@example.ch"));
  type(editor->passwordField(), QStringLiteral("prima password"));
  editor->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return panel->editor() == nullptr; }, 30000)) << admin.adminError()->toStdString();
  ASSERT_TRUE(waitFor([&] { return row(*panel, "dora").has_value(); }, 30000));
  EXPECT_EQ(row(*panel, "dora")->email, QStringLiteral("dora@example.ch"));
  EXPECT_FALSE(row(*panel, "dora")->admin);

  // Its e-mail and password, changed from its row.
  const int dora = rowIndex(*panel, "dora");
  const QRectF rect(panel->list()->visualRect(panel->list()->model()->index(dora, 0)));
  QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, {}, UserRow::editZone(rect).center().toPoint());
  editor = panel->editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->nameValue()->text(), QStringLiteral("dora"));
  type(editor->emailField(), QStringLiteral("dora@nuova.ch"));
  type(editor->passwordField(), QStringLiteral("seconda password"));
  editor->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return panel->editor() == nullptr; }, 30000));
  ASSERT_TRUE(waitFor([&] { return row(*panel, "dora")->email == QStringLiteral("dora@nuova.ch"); }, 30000));
  EXPECT_EQ(admin.adminError(), std::nullopt);

  // The account signs in with them, and only with them.
  Store& old = signIn(QStringLiteral("dora@nuova.ch"), QStringLiteral("prima password"));
  EXPECT_FALSE(old.connected());
  EXPECT_EQ(old.errorMessage(), QStringLiteral("Email o password non corretti."));
  Store& user = signIn(QStringLiteral("dora@nuova.ch"), QStringLiteral("seconda password"));
  ASSERT_TRUE(user.connected()) << user.errorMessage().value_or(QString()).toStdString();
  EXPECT_EQ(user.identity(), QStringLiteral("dora@nuova.ch"));

  // Not an administrator: no entry leads to the panel.
  zembo_ui::MainWindow& userWindow = openWindow(user);
  EXPECT_EQ(userWindow.content()->driveWindow()->sidebar()->usersItem(), nullptr);
  EXPECT_FALSE(accountMenuHasUsers(userWindow));
}

TEST_F(UsersEndToEndTest, APlainUserSeesNoEntriesAndTheServerRefusesTheList) {
  Store& alice = signIn(QStringLiteral("alice@example.ch"), QStringLiteral("correct horse"));
  ASSERT_TRUE(alice.connected());
  zembo_ui::MainWindow& window = openWindow(alice);
  EXPECT_EQ(window.content()->driveWindow()->sidebar()->usersItem(), nullptr);
  EXPECT_FALSE(accountMenuHasUsers(window));
  // The list is the server's to refuse: asked directly, it answers with an error.
  EXPECT_THROW(zembo_kit::syncWait(alice.connection()->adminListUsers()), zembo_kit::ZemboError);
}

}  // namespace
}  // namespace zembo_sheets
