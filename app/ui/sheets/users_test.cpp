/*
 * Tests of the administrators' user panel and its editor, run against a rig whose fake connection
 * records each request as text, can hold, fail or release it, and answers listings with whatever
 * usersReply holds at that moment. Each fixture test starts from openPanel, which signs in as an
 * administrator and shows the panel, so one listing is already counted; later listing counts are
 * read against that first one. Changes are made through the row menu, the "Modifica" zone, the
 * editor's buttons or the Store directly. The tests then check the reload, the error line and
 * whether the editor stays open. One plain test checks UserEditor::canSave on its own.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMenu>
#include <QTest>

#include "app/ui/controls.h"
#include "app/ui/sheets/presenter.h"
#include "app/ui/sheets/user_editor.h"
#include "app/ui/sheets/users_panel.h"
#include "app/ui/testing/view_test.h"

namespace zembo_sheets {
namespace {

using zembo_app::ManagedUser;
using zembo_kit::ZemboError;
using zembo_ui::testing::menuAction;
using zembo_ui::testing::menuTexts;
using zembo_ui::testing::type;
using zembo_ui::testing::waitFor;
using ZemboBrand::Zembo;

// An administrator with an e-mail and an extra field, then a non-administrator whose e-mail is
// null, so both row symbols and both detail texts appear.
constexpr const char* kTwoUsers =
    R"([{"name":"root","email":"root@example.ch","admin":true,"s3_access_key":"AK1"},)"
    R"({"name":"bob","email":null,"admin":false}])";

class UsersTest : public zembo_ui::testing::RigTest {
 protected:
  // An administrator's store with the panel shown over the server's list.
  UsersPanel& openPanel(const char* reply = kTwoUsers) {
    // Both are set before the panel is shown, because its showEvent asks the Store for the list
    // and that first listing is answered from usersReply.
    rig.conn().admin = true;
    rig.conn().usersReply = reply;
    zembo_app::Store& store = rig.signIn();
    panel = std::make_unique<UsersPanel>(store);
    panel->show();
    // Lets the listing started by showEvent finish, so the model already holds the rows when the
    // test reads them.
    rig.settle();
    return *panel;
  }
  // The row's rectangle in viewport coordinates, the same frame the delegate paints into and the
  // zones are measured from.
  QRectF rowRect(int row) { return QRectF(panel->list()->visualRect(panel->list()->model()->index(row, 0))); }
  void clickZone(int row, QRectF (*zone)(const QRectF&)) {
    // Clicks the centre of the zone, so the view's own hit test of that zone is what opens the
    // editor or the menu.
    QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, {}, zone(rowRect(row)).center().toPoint());
  }
  // The editor of a new user with these values typed in, or nullptr when the button opened none.
  static UserEditor* newUser(UsersPanel& p, const QString& name, const QString& email, const QString& password) {
    // Returns nullptr when no editor opened, so the caller's ASSERT fails instead of dereferencing
    // a null editor.
    p.newButton()->click();
    UserEditor* editor = p.editor();
    if (editor == nullptr) return nullptr;
    type(editor->nameField(), name);
    type(editor->emailField(), email);
    type(editor->passwordField(), password);
    return editor;
  }
  // Counts recorded adminListUsers requests; it is already 1 right after openPanel.
  int listings() { return int(rig.conn().count("adminListUsers")); }

  // A member of the derived fixture, so it is destroyed before the base fixture's members,
  // including the rig whose Store the panel refers to.
  std::unique_ptr<UsersPanel> panel;
};

TEST_F(UsersTest, PanelLoadsTheListWhenShownAndDrawsOneRowPerUserInTheServersOrder) {
  UsersPanel& p = openPanel();
  EXPECT_EQ(p.width(), 560);
  EXPECT_EQ(p.height(), 460);
  EXPECT_EQ(listings(), 1);
  UserListModel* model = p.list()->listModel();
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(model->user(0).name, QStringLiteral("root"));
  EXPECT_EQ(model->user(1).name, QStringLiteral("bob"));
  EXPECT_EQ(UserRow::detail(model->user(0)), QStringLiteral("root@example.ch"));
  EXPECT_EQ(UserRow::detail(model->user(1)), QStringLiteral("— nessuna email"));
  EXPECT_STREQ(UserRow::symbol(model->user(0)), "person.badge.shield.checkmark");
  EXPECT_STREQ(UserRow::symbol(model->user(1)), "person.crop.circle");
  EXPECT_TRUE(p.errorLabel()->parentWidget()->isHidden());
  EXPECT_EQ(p.editor(), nullptr);

  // Each row ends in its divider, inset 52 from the leading edge.
  const QImage image = p.grab().toImage();
  // The bottom pixel row of the first row's rectangle, where the divider is drawn.
  const int bottom = p.list()->visualRect(model->index(0, 0)).bottom();
  // The grab is of the whole panel, so viewport points are mapped into panel coordinates first.
  auto at = [&](int x) { return image.pixelColor(p.list()->viewport()->mapTo(&p, QPoint(x, bottom))); };
  // With the divider inset 52, x = 100 lies on it and x = 30 lies before it, on the background.
  EXPECT_EQ(at(100), QColor(Zembo::borderSoft));
  EXPECT_EQ(at(30), QColor(Zembo::cream));

  // Shown again, it asks again.
  p.hide();
  // showEvent asks again, so the listing count goes from 1 to 2.
  p.show();
  rig.settle();
  EXPECT_EQ(listings(), 2);
}

TEST_F(UsersTest, RowMenuPromotesDemotesAndDeletesWithoutAskingThenReloads) {
  UsersPanel& p = openPanel();
  // Built with no parent and owned here, so they are freed at the end of the test.
  std::unique_ptr<QMenu> rootMenu(p.list()->menuFor(0, nullptr));
  std::unique_ptr<QMenu> bobMenu(p.list()->menuFor(1, nullptr));
  EXPECT_EQ(menuTexts(rootMenu.get()), (QStringList{"Rimuovi admin", "--", "Elimina"}));
  EXPECT_EQ(menuTexts(bobMenu.get()), (QStringList{"Rendi admin", "--", "Elimina"}));
  // Drawn like the rows' menus: "Elimina" in red, the others not.
  EXPECT_NE(qobject_cast<zembo_ui::BrandMenu*>(bobMenu.get()), nullptr);
  EXPECT_TRUE(zembo_ui::isDestructive(menuAction(bobMenu.get(), QStringLiteral("Elimina"))));
  EXPECT_FALSE(zembo_ui::isDestructive(menuAction(bobMenu.get(), QStringLiteral("Rendi admin"))));

  menuAction(bobMenu.get(), QStringLiteral("Rendi admin"))->trigger();
  rig.settle();
  EXPECT_EQ(rig.conn().count("adminSetAdmin bob true"), 1u);
  // Each change reloads the list: the count goes 1, 2, then 3 after the demotion.
  EXPECT_EQ(listings(), 2);
  menuAction(rootMenu.get(), QStringLiteral("Rimuovi admin"))->trigger();
  rig.settle();
  EXPECT_EQ(rig.conn().count("adminSetAdmin root false"), 1u);
  EXPECT_EQ(listings(), 3);

  // Set before the delete, so the reload that follows returns only root and the rows drop from 2
  // to 1.
  rig.conn().usersReply = R"([{"name":"root","admin":true}])";
  menuAction(bobMenu.get(), QStringLiteral("Elimina"))->trigger();
  // Checked before settling, right after the trigger, when a confirmation dialog would already be
  // modal.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // no confirmation
  rig.settle();
  EXPECT_EQ(rig.conn().count("adminDeleteUser bob"), 1u);
  ASSERT_EQ(p.list()->listModel()->rowCount(), 1);
  EXPECT_EQ(p.list()->listModel()->user(0).name, QStringLiteral("root"));
}

TEST_F(UsersTest, TheMenuButtonOfARowOpensItsMenu) {
  UsersPanel& p = openPanel();
  clickZone(1, UserRow::menuZone);
  // The menu is found as a child of the list view; row 1 is bob, so its first entry is the
  // promotion.
  auto* menu = p.list()->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(menuTexts(menu).first(), QStringLiteral("Rendi admin"));
  menu->close();
}

TEST_F(UsersTest, AFailedChangeShowsTheErrorLineAndKeepsTheList) {
  UsersPanel& p = openPanel();
  rig.conn().fail("adminDeleteUser bob", ZemboError::Server("server error 403: admin only"));
  rig.store->deleteUser(QStringLiteral("bob"));
  rig.settle();
  EXPECT_FALSE(p.errorLabel()->parentWidget()->isHidden());
  EXPECT_EQ(p.errorLabel()->text(), QStringLiteral(R"(ZemboKit.ZemboError.Server(message: "server error 403: admin only"))"));
  // A failed change does not reload, so the listing count stays at the first one.
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(p.list()->listModel()->rowCount(), 2);

  // A failed listing keeps the rows too; a good one clears the line.
  rig.conn().fail("adminListUsers ", ZemboError::Server("server error 500: down"));
  rig.store->loadUsers();
  rig.settle();
  EXPECT_EQ(p.errorLabel()->text(), QStringLiteral(R"(ZemboKit.ZemboError.Server(message: "server error 500: down"))"));
  EXPECT_EQ(p.list()->listModel()->rowCount(), 2);
  // With the failure cleared, a good listing hides the error box again.
  rig.conn().clearFailures();
  rig.store->loadUsers();
  rig.settle();
  EXPECT_TRUE(p.errorLabel()->parentWidget()->isHidden());
}

TEST(UserEditorRules, CreateNeedsNameEmailAndEightCharactersEditNeedsNothing) {
  struct Case {
    const char* name;
    const char* email;
    QString password;
    bool create;
  };
  // Creating needs a non-empty name and e-mail and a password of at least eight characters. The
  // last password is eight UTF-16 units but seven characters once é and its combining mark are
  // counted as one, and it is rejected, so the rule counts characters, not code units.
  const Case cases[] = {
      {"", "", "", false},
      {"dora", "dora@example.ch", "1234567", false},  // seven characters
      {"dora", "dora@example.ch", "12345678", true},
      {"", "dora@example.ch", "12345678", false},
      {"dora", "", "12345678", false},
      {" ", " ", "        ", true},  // spaces are characters: the prompt only suggests
      {"Dora Bianchi", "x", "12345678", true},
      {"dora", "d@x", QString::fromUtf8("abcdef\xC3\xA9\xCC\x81"), false},  // seven with a combining mark
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's values.
    SCOPED_TRACE(std::string(c.name) + " / " + c.email + " / " + c.password.toStdString());
    EXPECT_EQ(UserEditor::canSave(false, c.name, c.email, c.password, false), c.create);
    // With the first flag set, every case can be saved while the last flag is false.
    EXPECT_TRUE(UserEditor::canSave(true, c.name, c.email, c.password, false));
    // With the last flag set, no case can be saved, in either mode.
    EXPECT_FALSE(UserEditor::canSave(false, c.name, c.email, c.password, true));
    EXPECT_FALSE(UserEditor::canSave(true, c.name, c.email, c.password, true));
  }
}

TEST_F(UsersTest, NewUserEditorEnablesCreaOnlyWhenFilledAndClosesAfterCreating) {
  UsersPanel& p = openPanel();
  p.newButton()->click();
  EXPECT_TRUE(p.showNew());
  UserEditor* editor = p.editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->width(), 420);
  EXPECT_FALSE(editor->mode().isEdit());
  EXPECT_EQ(editor->saveButton()->text(), QStringLiteral("Crea"));
  EXPECT_EQ(editor->passwordField()->label(), QStringLiteral("Password"));
  EXPECT_EQ(editor->nameField()->lineEdit()->placeholderText(), QStringLiteral("acme (minuscolo, no spazi)"));
  EXPECT_EQ(editor->adminBox()->text(), QStringLiteral("Amministratore"));
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  type(editor->nameField(), QStringLiteral("dora"));
  type(editor->emailField(), QStringLiteral("dora@example.ch"));
  type(editor->passwordField(), QStringLiteral("1234567"));
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  QTest::keyClicks(editor->passwordField()->lineEdit(), QStringLiteral("8"));
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  editor->adminBox()->setChecked(true);

  // Holding the request keeps the editor busy long enough to check its disabled button.
  rig.conn().hold("adminCreateUser");
  editor->saveButton()->click();
  EXPECT_TRUE(editor->busy());
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  // Waits until the request has reached the connection, so the reply below is the one the reload
  // after creation will see.
  ASSERT_TRUE(waitFor([&] { return rig.conn().waiting() == 1; }));
  rig.conn().usersReply = R"([{"name":"root","admin":true},{"name":"dora","email":"dora@example.ch","admin":true}])";
  rig.conn().release("adminCreateUser");
  ASSERT_TRUE(waitFor([&] { return p.editor() == nullptr; }));
  rig.settle();
  // The recorded text ends in "admin" because the checkbox was ticked.
  EXPECT_EQ(rig.conn().count("adminCreateUser dora dora@example.ch 12345678 admin"), 1u);
  EXPECT_FALSE(p.showNew());
  ASSERT_EQ(p.list()->listModel()->rowCount(), 2);
  EXPECT_EQ(p.list()->listModel()->user(1).name, QStringLiteral("dora"));
}

TEST_F(UsersTest, AFailedCreationKeepsTheEditorOpenWithItsValuesAndShowsTheErrorBehindIt) {
  UsersPanel& p = openPanel();
  UserEditor* editor = newUser(p, QStringLiteral("bob"), QStringLiteral("bob@example.ch"), QStringLiteral("password lunga"));
  ASSERT_NE(editor, nullptr);
  rig.conn().fail("adminCreateUser bob bob@example.ch password lunga",
                  ZemboError::Server("server error 409: user exists"));
  editor->saveButton()->click();
  // The editor stays open with its typed values, and the panel's error line shows the server's
  // message; the listing count stays 1.
  ASSERT_TRUE(waitFor([&] { return !editor->busy(); }));
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(p.editor(), editor);
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  EXPECT_EQ(editor->nameField()->text(), QStringLiteral("bob"));
  EXPECT_EQ(editor->passwordField()->text(), QStringLiteral("password lunga"));
  EXPECT_EQ(p.errorLabel()->text(), QStringLiteral(R"(ZemboKit.ZemboError.Server(message: "server error 409: user exists"))"));
  EXPECT_FALSE(p.errorLabel()->parentWidget()->isHidden());
  EXPECT_EQ(listings(), 1);
  // Cancelling clears both the editor pointer and showNew.
  editor->cancelButton()->click();
  EXPECT_EQ(p.editor(), nullptr);
  EXPECT_FALSE(p.showNew());
}

TEST_F(UsersTest, CreatingWhileSignedOutOnlyEnablesTheButtonAgain) {
  // A store that is not signed in: saving only ends busy, and sets no admin error.
  zembo_app::Store& store = rig.make();
  UserEditor editor(store, UserEditor::Mode::create());
  editor.show();
  type(editor.nameField(), QStringLiteral("dora"));
  type(editor.emailField(), QStringLiteral("dora@example.ch"));
  type(editor.passwordField(), QStringLiteral("password lunga"));
  editor.saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return !editor.busy(); }));
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(editor.saveButton()->isEnabled());
  EXPECT_EQ(store.adminError(), std::nullopt);
}

TEST_F(UsersTest, ModificaOpensTheEditEditorWhoseEmptyFieldsSendOnlyTheName) {
  UsersPanel& p = openPanel();
  clickZone(0, UserRow::editZone);
  UserEditor* editor = p.editor();
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(p.editing().has_value());
  EXPECT_EQ(p.editing()->name, QStringLiteral("root"));
  EXPECT_TRUE(editor->mode().isEdit());
  // In edit mode the name is a plain label and there is no admin box, so both field getters return
  // nullptr.
  EXPECT_EQ(editor->nameField(), nullptr);
  EXPECT_EQ(editor->adminBox(), nullptr);
  EXPECT_EQ(editor->nameValue()->text(), QStringLiteral("root"));
  EXPECT_EQ(editor->emailField()->text(), QStringLiteral("root@example.ch"));
  EXPECT_EQ(editor->passwordField()->text(), QString());
  EXPECT_EQ(editor->passwordField()->label(), QStringLiteral("Nuova password"));
  EXPECT_EQ(editor->saveButton()->text(), QStringLiteral("Salva"));
  EXPECT_TRUE(editor->saveButton()->isEnabled());

  // The emptied e-mail and the untouched password are both sent as empty fields, shown as [] in
  // the recorded request.
  type(editor->emailField(), QString());
  editor->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return p.editor() == nullptr; }));
  rig.settle();
  EXPECT_EQ(rig.conn().count("adminSetCredentials root [] []"), 1u);
  EXPECT_FALSE(p.editing().has_value());
  // A successful edit closes the editor, clears editing and reloads, giving a listing count of 2.
  EXPECT_EQ(listings(), 2);

  // A user without an e-mail starts with an empty field; a failure keeps the editor open.
  clickZone(1, UserRow::editZone);
  editor = p.editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->emailField()->text(), QString());
  type(editor->passwordField(), QStringLiteral("nuova password"));
  // The password typed here appears in the recorded request, so failing exactly this text makes
  // the save fail.
  rig.conn().fail("adminSetCredentials bob [] [nuova password]", ZemboError::Server("server error 500: no"));
  editor->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return !editor->busy(); }));
  EXPECT_TRUE(editor->isVisible());
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  EXPECT_FALSE(p.errorLabel()->parentWidget()->isHidden());
  editor->reject();
}

TEST_F(UsersTest, ClosingTheEditorWhileItSavesLetsTheRequestFinishAndReachTheStore) {
  UsersPanel& p = openPanel();
  UserEditor* editor = newUser(p, QStringLiteral("dora"), QStringLiteral("dora@example.ch"), QStringLiteral("password lunga"));
  ASSERT_NE(editor, nullptr);
  rig.conn().hold("adminCreateUser");
  editor->saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return rig.conn().waiting() == 1; }));
  // Cancelling while the request is held closes the editor, but the request is left to finish.
  editor->cancelButton()->click();
  ASSERT_TRUE(waitFor([&] { return p.editor() == nullptr; }));
  rig.conn().usersReply = R"([{"name":"dora","admin":false}])";
  rig.conn().release("adminCreateUser");
  rig.settle();
  // The creation still reaches the Store, which reloads, so the list shows only the reply set
  // above.
  EXPECT_EQ(listings(), 2);
  ASSERT_EQ(p.list()->listModel()->rowCount(), 1);
  EXPECT_EQ(p.list()->listModel()->user(0).name, QStringLiteral("dora"));
}

TEST_F(UsersTest, ThePresenterOpensTheUsersPanelForTheUsersSheet) {
  zembo_app::Store& store = rig.make();
  Presenter presenter(rig.pasteboard);
  std::unique_ptr<QDialog> dialog(presenter.makeSheet(zembo_ui::Sheet::users, store, nullptr));
  ASSERT_NE(dynamic_cast<UsersPanel*>(dialog.get()), nullptr);
  // Signed out: showing it asks nothing and shows the last list, empty at first.
  dialog->show();
  rig.settle();
  EXPECT_EQ(static_cast<UsersPanel*>(dialog.get())->list()->listModel()->rowCount(), 0);
}

}  // namespace
}  // namespace zembo_sheets
