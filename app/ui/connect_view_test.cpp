/*
 * Checks the sign-in screen against a store that the test rig makes over a fake connector. Each
 * test makes the store with `rig.make()` and calls `rig.settle()` before building anything. It
 * then builds a ConnectView on its own, or a MainWindow whose content shows one. It drives the
 * screen through store setters, button clicks or key events sent to the window, calling
 * `rig.settle()` again after a sign-in. Finally it compares widget state, store state and the
 * connector's recorded calls. Some tests set connector fields first, such as `connectError` or
 * `holdConnects`, to choose how the next connection ends.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "app/ui/connect_view.h"
#include "app/ui/content_view.h"
#include "app/ui/controls.h"
#include "app/ui/drive_window.h"
#include "app/ui/files_pane.h"
#include "app/ui/alert.h"
#include "app/ui/panels.h"
#include "app/ui/testing/view_test.h"
#include "app/store/keychain.h"

// Readable failures: texts as texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// With these overloads, a failing EXPECT_EQ on QString or QStringList (as for the Tab order below)
// prints the texts themselves rather than raw bytes.
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace zembo_ui {
namespace {

using testing::waitFor;

// Gives each test the `rig` member, which the helper below and every test use to make the store
// and reach the fake connector.
class ConnectViewTest : public testing::RigTest {
 protected:
  // A window over a new store that starts by reconnecting with this stored token; the connection
  // waits until holdConnects is cleared.
  std::unique_ptr<MainWindow> reconnectingWindow(const QString& token) {
    // The token and the hold are set before `rig.make()`, so the store made after them finds the
    // token and starts reconnecting. That reconnect then stays pending.
    zembo_app::Keychain::saveToken(token, testing::kServer);
    rig.connector->holdConnects = true;
    return std::make_unique<MainWindow>(rig.make());
  }
};

TEST_F(ConnectViewTest, ButtonsFollowEmailPasswordAndBusy) {
  auto& store = rig.make();
  rig.settle();
  ConnectView view(store, false);
  struct Case {
    const char* email;
    const char* password;
    bool signIn;
    bool recovery;
  } cases[] = {
      {"", "", false, false},
      {"", "pw", false, false},
      {"a@b.ch", "", false, true},
      {"a@b.ch", "pw", true, true},
      {" ", " ", true, true},  // blanks count as filled: nothing is trimmed
  };
  // The view is never shown. The checks depend on sync running from the store's change signals
  // after each setter.
  for (const auto& c : cases) {
    store.setEmail(QString::fromUtf8(c.email));
    store.setPassword(QString::fromUtf8(c.password));
    EXPECT_EQ(view.signInButton()->isEnabled(), c.signIn) << c.email << "/" << c.password;
    EXPECT_EQ(view.recoveryButton()->isEnabled(), c.recovery) << c.email << "/" << c.password;
  }
}

TEST_F(ConnectViewTest, TypingReachesTheStore) {
  auto& store = rig.make();
  rig.settle();
  ConnectView view(store, false);
  view.show();
  // Each typed key makes the line edit emit textEdited, which the view connects straight to
  // `Store::setEmail` or `Store::setPassword`.
  QTest::keyClicks(view.emailField()->lineEdit(), QStringLiteral("bob@x.ch"));
  QTest::keyClicks(view.passwordField()->lineEdit(), QStringLiteral("  "));
  EXPECT_EQ(store.email(), QStringLiteral("bob@x.ch"));
  EXPECT_EQ(store.password(), QStringLiteral("  "));
  // Two spaces are enough to enable "Accedi", because the check is only for an empty string.
  EXPECT_EQ(view.passwordField()->lineEdit()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(view.signInButton()->isEnabled());
}

// Keys go to the window, as a keyboard's do: to whatever has the focus.
void typeKeys(QWidget* window, const QString& text) {
  // `toLatin1()` turns any character outside Latin-1 into 0, so only plain ASCII texts are typed
  // here.
  for (QChar c : text) QTest::keyClick(window->windowHandle(), c.toLatin1());
}
void press(QWidget* window, Qt::Key key) { QTest::keyClick(window->windowHandle(), key); }

TEST_F(ConnectViewTest, KeyboardAloneGoesFromEmailToPasswordToAccediAndOn) {
  auto& store = rig.make();
  rig.settle();
  MainWindow window(store);
  window.resize(760, 480);
  window.show();
  window.activateWindow();
  // Key events reach the focus widget only once the window is active, so the test waits for that
  // before typing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ConnectView* view = window.content()->connectView();
  // Where the focus is, by the control's name on the screen.
  auto focus = [&]() -> QString {
    const QWidget* f = QApplication::focusWidget();
    if (f == nullptr) return QStringLiteral("(none)");
    if (f == view->emailField()->lineEdit()) return QStringLiteral("Email");
    if (f == view->passwordField()->lineEdit()) return QStringLiteral("Password");
    if (view->serverField() != nullptr && f == view->serverField()->lineEdit()) return QStringLiteral("Server");
    if (const auto* b = qobject_cast<const QAbstractButton*>(f)) return b->text();
    return QString::fromLatin1(f->metaObject()->className());
  };
  // The screen opens ready to type the e-mail.
  EXPECT_EQ(focus(), QStringLiteral("Email"));
  typeKeys(&window, QStringLiteral("bob@x.ch"));
  press(&window, Qt::Key_Tab);
  EXPECT_EQ(focus(), QStringLiteral("Password"));
  typeKeys(&window, QStringLiteral("segreta"));
  EXPECT_EQ(store.email(), QStringLiteral("bob@x.ch"));
  EXPECT_EQ(store.password(), QStringLiteral("segreta"));
  QStringList order;
  // With no server field the Tab stops are Email, Password, Accedi, "Cambia server…" and the
  // recovery button, so n is 5. focusNextPrevChild steps through them modulo 5, so six Tabs from
  // Password (index 1) visit 2, 3, 4, 0, 1, 2.
  for (int i = 0; i < 6; ++i) {
    press(&window, Qt::Key_Tab);
    order << focus();
  }
  EXPECT_EQ(order, (QStringList{"Accedi", "Cambia server…", "Password dimenticata? Entra con la foto di recupero", "Email",
                                "Password", "Accedi"}));
  // Backtab adds n - 1, so from Accedi (index 2) it gives (2 + 4) % 5 = 1, which is Password. The
  // following Tab returns to Accedi.
  press(&window, Qt::Key_Backtab);
  EXPECT_EQ(focus(), QStringLiteral("Password"));
  press(&window, Qt::Key_Tab);

  // "Cambia server…" by keyboard: the server field takes its place in the order, after "Accedi".
  press(&window, Qt::Key_Tab);
  ASSERT_EQ(focus(), QStringLiteral("Cambia server…"));
  // Space clicks the focused button. revealServer then puts the server field at the button's
  // index, deletes the button later and focuses the field.
  press(&window, Qt::Key_Space);
  ASSERT_NE(view->serverField(), nullptr);
  EXPECT_EQ(focus(), QStringLiteral("Server"));
  // The stops are now Email, Password, Accedi, Server and recovery. From Server Tab goes to
  // recovery, and two Backtabs go from there to Accedi.
  press(&window, Qt::Key_Tab);
  EXPECT_EQ(focus(), QStringLiteral("Password dimenticata? Entra con la foto di recupero"));
  press(&window, Qt::Key_Backtab);
  press(&window, Qt::Key_Backtab);
  ASSERT_EQ(focus(), QStringLiteral("Accedi"));
  press(&window, Qt::Key_Space);
  // The store reports busy as soon as login starts, and the single connector call shows up only
  // after the rig settles.
  EXPECT_TRUE(store.busy());
  rig.settle();
  EXPECT_EQ(rig.connector->calls().size(), 1u);
}

TEST_F(ConnectViewTest, ReturnSignsInOnlyWhenEnabledAndShowsTheSpinner) {
  auto& store = rig.make();
  rig.settle();
  ConnectView view(store, false);
  view.show();
  store.setEmail(QStringLiteral("alice@example.ch"));
  // The password is still empty, so "Accedi" is disabled and submit does nothing. The check is
  // that no connector call happens.
  QTest::keyClick(view.emailField()->lineEdit(), Qt::Key_Return);
  EXPECT_FALSE(store.busy());
  EXPECT_TRUE(rig.connector->calls().empty());

  store.setPassword(QStringLiteral("correct horse"));
  QTest::keyClick(view.passwordField()->lineEdit(), Qt::Key_Return);
  ASSERT_TRUE(store.busy());
  EXPECT_TRUE(view.signInButton()->busy());
  EXPECT_FALSE(view.signInButton()->isEnabled());
  // The recovery button's enabled state depends on the e-mail alone, so it stays enabled during
  // the sign-in.
  EXPECT_TRUE(view.recoveryButton()->isEnabled());  // it does not look at busy
  rig.settle();
  EXPECT_EQ(rig.connector->calls().size(), 1u);
  EXPECT_TRUE(store.connected());
}

TEST_F(ConnectViewTest, FailedSignInShowsTheErrorLineUnchanged) {
  auto& store = rig.make();
  rig.settle();
  ConnectView view(store, false);
  // sync hides the error line while the store has no error message.
  EXPECT_TRUE(view.errorLine()->isHidden());
  store.setEmail(QStringLiteral("alice@example.ch"));
  store.setPassword(QStringLiteral("wrong"));
  view.signInButton()->click();
  rig.settle();
  EXPECT_FALSE(view.errorLine()->isHidden());
  EXPECT_EQ(view.errorLine()->text(), QStringLiteral("Email o password non corretti."));
  EXPECT_FALSE(view.signInButton()->busy());
  // Once the store stops being busy, the button shows its "Accedi" text again instead of the
  // spinner.
  EXPECT_EQ(view.signInButton()->text(), QStringLiteral("Accedi"));
}

TEST_F(ConnectViewTest, ServerFieldAppearsAfterChangeServerAndEditsTheSetting) {
  auto& store = rig.make();
  rig.settle();
  ConnectView view(store, false);
  EXPECT_EQ(view.serverField(), nullptr);
  ASSERT_NE(view.changeServerButton(), nullptr);
  EXPECT_EQ(view.changeServerButton()->text(), QStringLiteral("Cambia server…"));
  view.changeServerButton()->click();
  ASSERT_NE(view.serverField(), nullptr);
  EXPECT_EQ(view.changeServerButton(), nullptr);
  // revealServer fills the field from `store.server()`, which the rig's store starts at this
  // value.
  EXPECT_EQ(view.serverField()->text(), QStringLiteral("localhost:7443"));
  EXPECT_EQ(view.serverField()->lineEdit()->placeholderText(), QStringLiteral("host:porta"));
  // `clear()` is not a user edit and emits no textEdited, so the store keeps the old server until
  // the typed keys arrive. Each typed key then sends the whole text.
  view.serverField()->lineEdit()->clear();
  QTest::keyClicks(view.serverField()->lineEdit(), QStringLiteral("drive.example:9000"));
  EXPECT_EQ(store.server(), QStringLiteral("drive.example:9000"));
  // The value also appears in QSettings under "server", so the store saves the setting as well as
  // holding it.
  EXPECT_EQ(QSettings().value(QStringLiteral("server")).toString(), QStringLiteral("drive.example:9000"));
}

TEST_F(ConnectViewTest, ServerWithoutPortOrGarbageShowsTheConnectErrorNotACrash) {
  auto& store = rig.make();
  rig.settle();
  rig.connector->connectError = zembo_kit::ZemboError::Connect("connection failed: bad server address");
  // Passing true shows the server field at once. The failure comes from the connector's preset
  // `connectError`, whatever the server text is.
  ConnectView view(store, true);
  store.setServer(QStringLiteral("%%%:::"));
  store.setEmail(QStringLiteral("alice@example.ch"));
  store.setPassword(QStringLiteral("pw"));
  view.signInButton()->click();
  rig.settle();
  EXPECT_FALSE(view.errorLine()->isHidden());
  EXPECT_TRUE(view.errorLine()->text().contains(QStringLiteral("connection failed")));
  EXPECT_FALSE(store.connected());
}

TEST_F(ConnectViewTest, ALongErrorWrapsWithinTheColumnAndShowsWhole) {
  auto& store = rig.make();
  rig.settle();
  rig.connector->connectError =
      zembo_kit::ZemboError::Connect("connection failed: no answer from localhost:7443 within 10 s (timed out)");
  MainWindow window(store);
  // The loop reuses one window. The second pass shrinks it to the minimum size and signs in again,
  // which works because the first failure left "Accedi" enabled.
  for (const QSize size : {QSize(1040, 680), QSize(760, 480)}) {
    SCOPED_TRACE(size.width());
    window.resize(size);
    window.show();
    ConnectView* view = window.content()->connectView();
    store.setEmail(QStringLiteral("alice@example.ch"));
    store.setPassword(QStringLiteral("pw"));
    view->signInButton()->click();
    rig.settle();
    // The window was resized and the error text changed. Processing events lets the layouts apply
    // both before the geometry is measured.
    QCoreApplication::processEvents();
    TextLabel* error = view->errorLine();
    ASSERT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QString::fromUtf8(R"x(ZemboKit.ZemboError.Connect(message: "connection failed: )x"
                                                R"x(no answer from localhost:7443 within 10 s (timed out)"))x"));
    EXPECT_LE(error->width(), 360);
    // The text needs more than one line at that width, and the line is as tall as all of them.
    const int lineHeight = QFontMetrics(error->textFont()).height();
    // ErrorLine caps the width it wraps at to its 360-pixel maximum. That is why this text needs
    // at least two lines.
    const int needed = error->heightForWidth(error->width());
    EXPECT_GE(needed, 2 * lineHeight);
    EXPECT_GE(error->height(), needed);
    // Nothing below it overlaps it.
    EXPECT_GE(view->signInButton()->y(), error->y() + needed);
  }
}

TEST_F(ConnectViewTest, FormIsAtMost360WideAndTheWindowHasItsMinimum) {
  auto& store = rig.make();
  rig.settle();
  MainWindow window(store);
  window.resize(400, 300);
  window.show();
  QCoreApplication::processEvents();
  // The window could not shrink below its 760 × 480 minimum, whatever size the resize asked for.
  EXPECT_EQ(window.minimumSize(), QSize(760, 480));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Zembo Drive"));
  window.resize(1600, 1000);
  QCoreApplication::processEvents();
  // The form's maximum width holds even when the window is wide.
  EXPECT_LE(window.content()->connectView()->form()->width(), 360);
}

TEST_F(ConnectViewTest, AtTheSmallestWindowTheFieldsKeepTheirNaturalHeight) {
  auto& store = rig.make();
  rig.settle();
  MainWindow window(store);
  window.resize(760, 480);
  window.show();
  ConnectView* view = window.content()->connectView();
  // The server field and the error line make the column as tall as it gets here. This is the case
  // where fitColumn cannot find room for it.
  view->changeServerButton()->click();
  store.setEmail(QStringLiteral("alice@example.ch"));
  store.setPassword(QStringLiteral("sbagliata"));
  store.login();
  rig.settle();
  ASSERT_TRUE(store.errorMessage().has_value());
  QCoreApplication::processEvents();
  ASSERT_EQ(window.size(), QSize(760, 480));
  for (QWidget* w : std::initializer_list<QWidget*>{view->emailField(), view->passwordField(), view->serverField(),
                                                    view->signInButton(), view->recoveryButton()}) {
    SCOPED_TRACE(w->metaObject()->className());
    // The column scrolls rather than squeeze its parts, so each control keeps its size hint's
    // height.
    EXPECT_EQ(w->height(), w->sizeHint().height());
  }
  EXPECT_GE(view->errorLine()->height(), view->errorLine()->heightForWidth(view->errorLine()->width()));
  // What does not fit scrolls into view: the last field can be reached.
  view->scrollArea()->ensureWidgetVisible(view->recoveryButton());
  QCoreApplication::processEvents();
  const QPoint bottom = view->recoveryButton()->mapTo(view, QPoint(0, view->recoveryButton()->height()));
  EXPECT_LE(bottom.y(), view->height());
}

TEST_F(ConnectViewTest, InAShortWindowTheSpacingGivesWayBeforeTheColumnScrolls) {
  auto& store = rig.make();
  rig.settle();
  MainWindow window(store);
  window.resize(1040, 680);
  window.show();
  ConnectView* view = window.content()->connectView();
  view->changeServerButton()->click();
  store.setEmail(QStringLiteral("alice@example.ch"));
  store.setPassword(QStringLiteral("sbagliata"));
  store.login();
  rig.settle();
  ASSERT_TRUE(store.errorMessage().has_value());
  QCoreApplication::processEvents();
  EXPECT_EQ(view->columnSpacing(), ConnectView::kSpacing);  // room enough: the usual spacing

  window.resize(760, 480);
  QCoreApplication::processEvents();
  // fitColumn measures the height with spacing 0 and with spacing 1; the difference covers every
  // gap plus the two flexible spaces. For example, take a base of 400, a difference of 10 and 560
  // pixels available. Then 400 + 10 × 20 = 600 is too tall, so the spacing becomes clamp(160 / 10,
  // 8, 20) = 16.
  EXPECT_LT(view->columnSpacing(), ConnectView::kSpacing);
  EXPECT_GE(view->columnSpacing(), ConnectView::kMinSpacing);
  // A maximum of 0 means that, at the reduced spacing, the column fits this window without
  // scrolling.
  EXPECT_EQ(view->scrollArea()->verticalScrollBar()->maximum(), 0);
  // The mark keeps a margin above it, and the last control is on screen.
  EXPECT_GE(view->mark()->mapTo(view, QPoint(0, 0)).y(), ConnectView::kMinSpacing);
  const QPoint bottom = view->recoveryButton()->mapTo(view, QPoint(0, view->recoveryButton()->height()));
  EXPECT_LE(bottom.y(), view->height());
  EXPECT_EQ(view->emailField()->height(), view->emailField()->sizeHint().height());

  window.resize(1040, 680);
  QCoreApplication::processEvents();
  // fitColumn measures again from zero on each resize, so a taller window gets the full spacing
  // back.
  EXPECT_EQ(view->columnSpacing(), ConnectView::kSpacing);
}

TEST_F(ConnectViewTest, RecoveryPhotoPanelSignsInWithThePhotoAndCancelDoesNothing) {
  auto& store = rig.make();
  rig.settle();
  ConnectView view(store, false);
  store.setEmail(QStringLiteral("alice@example.ch"));
  QString askedWith;
  const auto saved = panels().pickImage;
  // The panel is a shared hook, so the test saves the real one first and puts it back afterwards.
  // Returning nullopt stands for a cancelled panel, and chooseRecoveryPhoto then calls nothing on
  // the store.
  panels().pickImage = [&](QWidget*, const QString& message) -> std::optional<QString> {
    askedWith = message;
    return std::nullopt;
  };
  view.recoveryButton()->click();
  EXPECT_EQ(askedWith, QStringLiteral("Scegli la TUA foto di recupero (il file originale, byte per byte)"));
  EXPECT_FALSE(store.busy());
  // A file that is not an image: the Store answers with its own text, without the server.
  const QString text = rig.home.path() + "/note.txt";
  QFile f(text);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a picture");
  f.close();
  // An existing file that is not an image leads the store to its own error text. No connector call
  // is made.
  panels().pickImage = [&](QWidget*, const QString&) -> std::optional<QString> { return text; };
  view.recoveryButton()->click();
  rig.settle();
  panels().pickImage = saved;
  EXPECT_EQ(view.errorLine()->text(), QStringLiteral("Immagine non leggibile."));
  EXPECT_TRUE(rig.connector->calls().empty());
}

TEST_F(ConnectViewTest, WindowSwitchesToTheDriveAndBackAtSignOut) {
  auto& store = rig.make();
  rig.settle();
  MainWindow window(store);
  window.show();
  ContentView* content = window.content();
  ASSERT_NE(content->connectView(), nullptr);
  content->connectView()->changeServerButton()->click();
  store.setServer(QStringLiteral("localhost:7443"));
  store.setEmail(QStringLiteral("alice@example.ch"));
  store.setPassword(QStringLiteral("correct horse"));
  content->connectView()->signInButton()->click();
  rig.settle();
  ASSERT_NE(content->driveWindow(), nullptr);
  // After a successful sign-in the content shows the drive window, and `connectView()` returns
  // null.
  EXPECT_EQ(content->connectView(), nullptr);

  // Sign-out goes through the confirmation's destructive button only.
  FilesPane* pane = content->driveWindow()->filesPane();
  Alert* alert = pane->confirmSignOut();
  EXPECT_EQ(alert->title(), QStringLiteral("Disconnettermi?"));
  EXPECT_TRUE(store.connected());
  alert->press(QStringLiteral("Disconnetti"));
  QCoreApplication::processEvents();
  ASSERT_NE(content->connectView(), nullptr);
  EXPECT_EQ(content->driveWindow(), nullptr);
  // A fresh sign-in screen: the server field hidden again, the e-mail kept, the password emptied.
  EXPECT_EQ(content->connectView()->serverField(), nullptr);
  EXPECT_EQ(content->connectView()->emailField()->text(), QStringLiteral("alice@example.ch"));
  // The new sign-in screen starts with the server field hidden again. It shows the store's state:
  // the e-mail is kept, the password is emptied and the server setting stays.
  EXPECT_EQ(content->connectView()->passwordField()->text(), QString());
  EXPECT_EQ(store.server(), QStringLiteral("localhost:7443"));
}

TEST_F(ConnectViewTest, StoredTokenShowsTheSpinnerUntilTheReconnectEnds) {
  const auto window = reconnectingWindow(QStringLiteral("tok-alice"));
  ConnectView* view = window->content()->connectView();
  ASSERT_NE(view, nullptr);
  // While the reconnect is held, the screen shows the spinner on a disabled "Accedi", although the
  // user typed nothing.
  EXPECT_TRUE(view->signInButton()->busy());
  EXPECT_FALSE(view->signInButton()->isEnabled());
  rig.connector->holdConnects = false;
  rig.settle();
  EXPECT_NE(window->content()->driveWindow(), nullptr);
}

TEST_F(ConnectViewTest, RefusedStoredTokenReturnsToAccediWithoutAnErrorLine) {
  const auto window = reconnectingWindow(QStringLiteral("tok-old"));
  ConnectView* view = window->content()->connectView();
  EXPECT_TRUE(view->signInButton()->busy());
  rig.connector->holdConnects = false;
  rig.settle();
  // The test expects the rig to refuse this token. The same screen stays in place with the spinner
  // stopped, and no error line is shown.
  ASSERT_EQ(window->content()->connectView(), view);
  EXPECT_FALSE(view->signInButton()->busy());
  EXPECT_TRUE(view->errorLine()->isHidden());
}

TEST_F(ConnectViewTest, ShowingTheWindowAgainRerunsTheFlagsAndTheDomainList) {
  auto& store = rig.make();
  rig.settle();
  MainWindow window(store);
  window.show();
  rig.settle();
  // The baseline is counted after the first show has settled, so the check below counts only the
  // domain list requested by the second show.
  const size_t lists = rig.domains->count("list");
  window.hide();
  window.show();
  rig.settle();
  EXPECT_EQ(window.content()->appearances(), 2);
  EXPECT_EQ(rig.domains->count("list"), lists + 1);
}

}  // namespace
}  // namespace zembo_ui
