#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QFontMetricsF>

#include "app/store/formatter.h"
#include "app/ui/controls.h"
#include "app/ui/sheets/link_sheet.h"
#include "app/ui/sheets/page_sheet.h"
#include "app/ui/sheets/password_sheet.h"
#include "app/store/app_settings.h"
#include <QComboBox>
#include "app/ui/sheets/presenter.h"
#include "app/ui/testing/view_test.h"

namespace zembo_sheets {
namespace {

using zembo_kit::ZemboError;
using zembo_ui::testing::StoreRig;
using zembo_ui::testing::type;
using zembo_ui::testing::waitFor;

using SheetsTest = zembo_ui::testing::RigTest;

zembo_app::CreatedLink sampleLink(qint64 expiresAt) {
  return {QUuid::createUuid(), QStringLiteral("preventivo.pdf"), QStringLiteral("https://s.zembo.ch/l/abc123"),
          expiresAt};
}

TEST_F(SheetsTest, LinkSheetStartsCopiedAndCopiesAgainKeepingTheLabel) {
  LinkSheet sheet(sampleLink(1'800'000'000), rig.pasteboard);
  EXPECT_TRUE(sheet.copied());
  EXPECT_EQ(sheet.copyButton()->text(), QStringLiteral("Copiato ✓"));
  EXPECT_EQ(rig.pasteboard->writes(), 0);
  sheet.copyButton()->click();
  EXPECT_EQ(rig.pasteboard->text(), QStringLiteral("https://s.zembo.ch/l/abc123"));
  EXPECT_EQ(rig.pasteboard->writes(), 1);
  EXPECT_EQ(sheet.copyButton()->text(), QStringLiteral("Copiato ✓"));
  EXPECT_EQ(sheet.width(), 430);
}

TEST_F(SheetsTest, LinkSheetShowsAWholeLinkOnWrappedSelectableLines) {
  struct Case {
    QString url;
    int lines;  // at least
  };
  const Case cases[] = {
      {QStringLiteral("https://s.zembo.ch/l/abc123"), 1},
      {QStringLiteral("https://localhost:27931/s/4cdd072a93fa044b1e7f3c9d2a8b6e5f4cdd072a93fa044b1e7f3c9d2a8b6e5f"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    LinkSheet sheet({QUuid::createUuid(), QStringLiteral("preventivo.pdf"), c.url, 1'800'000'000}, rig.pasteboard);
    sheet.show();
    QCoreApplication::processEvents();
    QTextEdit* view = sheet.urlView();
    ASSERT_NE(view, nullptr);
    // Selectable, and what is selected is the link itself, with nothing added for the line breaks.
    EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(view->isReadOnly());
    view->selectAll();
    EXPECT_EQ(view->textCursor().selectedText(), c.url);
    // Every line fits the chip, and the chip is tall enough for all of them, inside the sheet's padding.
    const qreal lineHeight = QFontMetricsF(view->font()).lineSpacing();
    const QSizeF text = view->document()->size();
    EXPECT_LE(text.width(), view->viewport()->width());
    EXPECT_LE(text.height(), view->viewport()->height());
    EXPECT_GE(text.height(), c.lines * lineHeight - 1);
    if (c.lines == 1) {
      EXPECT_LT(text.height(), 2 * lineHeight);
    }
    const QRect inSheet(view->mapTo(&sheet, QPoint(0, 0)), view->size());
    EXPECT_GE(inSheet.left(), 28 + 16);
    EXPECT_LE(inSheet.right(), 430 - 28 - 16);
  }
}

TEST_F(SheetsTest, LinkSheetShowsTheExpiryAsAnItalianLongDate) {
  const qint64 created = QDateTime::currentSecsSinceEpoch();
  const QString text = LinkSheet::expiryText(created + 604800);
  EXPECT_EQ(text, QStringLiteral("Scade il ") + zembo_app::Formatter::longDateTime(created + 604800));
  const QDate week = QDateTime::fromSecsSinceEpoch(created + 604800).date();
  static const char* months[] = {"gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
                                 "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};
  EXPECT_TRUE(text.contains(QStringLiteral("%1 %2 %3").arg(week.day()).arg(months[week.month() - 1]).arg(week.year())))
      << text.toStdString();
}

TEST_F(SheetsTest, ClosingTheLinkSheetLetsGoOfTheStoresLink) {
  zembo_app::Store& store = rig.make();
  store.setCreatedLink(sampleLink(1'800'000'000));
  Presenter presenter(rig.pasteboard);
  QDialog* dialog = presenter.makeSheet(zembo_ui::Sheet::link, store, nullptr);
  ASSERT_NE(dialog, nullptr);
  dialog->show();
  auto* sheet = static_cast<LinkSheet*>(dialog);
  QTest::keyClick(sheet->closeButton(), Qt::Key_Return);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(store.createdLink().has_value());
  delete dialog;
  EXPECT_EQ(presenter.makeSheet(zembo_ui::Sheet::link, store, nullptr), nullptr);
}

TEST(PasswordRules, CountCharactersAndCompareCanonically) {
  struct Case {
    QString password, confirm;
    bool mismatch, canSave;
  };
  const QString eAcute = QString::fromUtf8("\xC3\xA9");         // precomposed
  const QString eCombining = QString::fromUtf8("e\xCC\x81");    // base and combining mark
  const Case cases[] = {
      {"", "", false, false},
      {"abcdefgh", "", false, false},
      {"abcdefgh", "abcdefg", true, false},
      {"abcdefg", "abcdefg", false, false},
      {"abcdefgh", "abcdefgh", false, true},
      {"abcdefgh", "abcdefgH", true, false},
      {"abcdefg" + eAcute, "abcdefg" + eCombining, false, true},
      // seven letters and a combining mark are seven characters, not eight
      {"abcdef" + eCombining, "abcdef" + eCombining, false, false},
      // four flags: eight code points, four characters
      {QString::fromUtf8("🇨🇭🇮🇹🇫🇷🇩🇪"), QString::fromUtf8("🇨🇭🇮🇹🇫🇷🇩🇪"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.toStdString() + " / " + c.confirm.toStdString());
    EXPECT_EQ(PasswordSheet::mismatch(c.password, c.confirm), c.mismatch);
    EXPECT_EQ(PasswordSheet::canSave(c.password, c.confirm, false), c.canSave);
    EXPECT_FALSE(PasswordSheet::canSave(c.password, c.confirm, true));
  }
}

TEST_F(SheetsTest, PasswordSheetShowsTheMismatchAndEnablesSaveOnlyForEqualPasswords) {
  zembo_app::Store& store = rig.make();
  PasswordSheet sheet(store);
  sheet.show();
  EXPECT_TRUE(sheet.mismatchLabel()->isHidden());
  EXPECT_EQ(sheet.mismatchLabel()->text(), QStringLiteral("Le password non coincidono."));
  EXPECT_FALSE(sheet.saveButton()->isEnabled());
  type(sheet.passwordField(), QStringLiteral("segreto-nuovo"));
  EXPECT_TRUE(sheet.mismatchLabel()->isHidden());
  type(sheet.confirmField(), QStringLiteral("segreto"));
  EXPECT_FALSE(sheet.mismatchLabel()->isHidden());
  EXPECT_FALSE(sheet.saveButton()->isEnabled());
  type(sheet.confirmField(), QStringLiteral("segreto-nuovo"));
  EXPECT_TRUE(sheet.mismatchLabel()->isHidden());
  EXPECT_TRUE(sheet.saveButton()->isEnabled());
  EXPECT_EQ(sheet.width(), 400);
}

TEST_F(SheetsTest, PasswordSheetFitsItsHeightToTheMismatchLine) {
  zembo_app::Store& store = rig.make();
  PasswordSheet sheet(store);
  sheet.show();
  QCoreApplication::processEvents();
  const int height = sheet.height();
  const int saveY = sheet.saveButton()->mapTo(&sheet, QPoint(0, 0)).y();
  type(sheet.passwordField(), QStringLiteral("segreto-nuovo"));
  type(sheet.confirmField(), QStringLiteral("segreto"));
  QCoreApplication::processEvents();
  ASSERT_FALSE(sheet.mismatchLabel()->isHidden());
  EXPECT_GT(sheet.height(), height);
  type(sheet.confirmField(), QStringLiteral("segreto-nuovo"));
  QCoreApplication::processEvents();
  ASSERT_TRUE(sheet.mismatchLabel()->isHidden());
  EXPECT_EQ(sheet.height(), height);
  EXPECT_EQ(sheet.saveButton()->mapTo(&sheet, QPoint(0, 0)).y(), saveY);
}

TEST_F(SheetsTest, PasswordSheetIsBusyWhileSavingAndClosesOnSuccess) {
  zembo_app::Store& store = rig.signIn();
  PasswordSheet sheet(store);
  sheet.show();
  type(sheet.passwordField(), QStringLiteral("segreto-nuovo"));
  type(sheet.confirmField(), QStringLiteral("segreto-nuovo"));
  rig.conn().hold("setPassword");
  sheet.saveButton()->click();
  EXPECT_TRUE(sheet.busy());
  EXPECT_FALSE(sheet.saveButton()->isEnabled());
  ASSERT_TRUE(waitFor([&] { return rig.conn().waiting() == 1; }));
  sheet.saveButton()->click();  // disabled: no second change
  rig.conn().release("setPassword");
  ASSERT_TRUE(waitFor([&] { return !sheet.busy(); }));
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_EQ(store.finderMessage(), QStringLiteral("Password aggiornata."));
}

// A change that cannot be made leaves the sheet open with what was typed, ready for another try;
// only the server's refusal is an error to show.
TEST(PasswordSheetTest, StaysOpenWithItsFieldsWhenTheChangeCannotBeMade) {
  const struct Case {
    const char* name;
    bool signedIn;  // and the server refuses the change
  } cases[] = {{"refused by the server", true}, {"signed out", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig rig;
    zembo_app::Store& store = c.signedIn ? rig.signIn() : rig.make();
    if (c.signedIn) rig.conn().fail("setPassword segreto-nuovo", ZemboError::Server("server error 500: no"));
    PasswordSheet sheet(store);
    sheet.show();
    type(sheet.passwordField(), QStringLiteral("segreto-nuovo"));
    type(sheet.confirmField(), QStringLiteral("segreto-nuovo"));
    sheet.saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return !sheet.busy(); }));
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.passwordField()->text(), QStringLiteral("segreto-nuovo"));
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    EXPECT_EQ(store.errorMessage().has_value(), c.signedIn);
  }
}

TEST_F(SheetsTest, PageSheetWithoutSavedSettingsShowsEmptyFieldsAndNoCopyLink) {
  zembo_app::Store& store = rig.signIn();
  PageSheet sheet(store, rig.pasteboard);
  sheet.show();
  // The load is the sheet's own task, not the Store's: wait for its answer, not for the Store.
  ASSERT_TRUE(waitFor([&] { return sheet.loaded(); }));
  EXPECT_EQ(rig.conn().count("selfRpc get_page"), 1u);
  EXPECT_EQ(sheet.handleField()->text(), QString());
  EXPECT_EQ(sheet.titleField()->text(), QString());
  EXPECT_EQ(sheet.scenePicker()->currentText(), QStringLiteral("Sera sul Ceresio"));
  EXPECT_TRUE(sheet.copyLinkButton()->isHidden());
  EXPECT_TRUE(sheet.messageLabel()->isHidden());
  EXPECT_EQ(sheet.width(), 400);
}

TEST_F(SheetsTest, PageSheetLoadReplacesTheFieldsAndAnUnknownSceneSelectsNothing) {
  zembo_app::Store& store = rig.signIn();
  rig.conn().pageReply = R"({"handle":"mario","title":"Ciao","scene":2})";
  PageSheet sheet(store, rig.pasteboard);
  QTest::keyClicks(sheet.handleField(), "typed");
  ASSERT_TRUE(waitFor([&] { return sheet.loaded(); }));
  EXPECT_EQ(sheet.handleField()->text(), QStringLiteral("mario"));
  EXPECT_EQ(sheet.titleField()->text(), QStringLiteral("Ciao"));
  EXPECT_EQ(sheet.scenePicker()->currentText(), QStringLiteral("Nebbia sul Piano di Magadino"));

  rig.conn().pageReply = R"({"handle":"mario","title":"Ciao","scene":7})";
  PageSheet other(store, rig.pasteboard);
  ASSERT_TRUE(waitFor([&] { return other.loaded(); }));
  EXPECT_EQ(other.scenePicker()->currentIndex(), -1);
  EXPECT_EQ(other.config().scene, 7);
}

TEST_F(SheetsTest, PageSheetCopiesTheHandleAsTypedAndSaysSoInGreen) {
  zembo_app::Store& store = rig.signIn();
  PageSheet sheet(store, rig.pasteboard);
  sheet.show();
  ASSERT_TRUE(waitFor([&] { return sheet.loaded(); }));
  QTest::keyClicks(sheet.handleField(), " ");
  EXPECT_FALSE(sheet.copyLinkButton()->isHidden());  // a handle of spaces shows it too
  sheet.handleField()->clear();
  QTest::keyClicks(sheet.handleField(), "M");
  EXPECT_FALSE(sheet.copyLinkButton()->isHidden());
  QTest::keyClicks(sheet.handleField(), "ario");
  sheet.copyLinkButton()->click();
  EXPECT_EQ(rig.pasteboard->text(), QStringLiteral("https://Mario") + zembo_app::settings::pageHostSuffix());
  EXPECT_EQ(sheet.message(), QStringLiteral("✓ Link copiato"));
  EXPECT_EQ(QColor(sheet.messageLabel()->color()), QColor(ZemboBrand::Zembo::syncedGreen));
}

TEST_F(SheetsTest, PageSheetSavesWithReturnAndShowsTheOutcome) {
  zembo_app::Store& store = rig.signIn();
  PageSheet sheet(store, rig.pasteboard);
  sheet.show();
  ASSERT_TRUE(waitFor([&] { return sheet.loaded(); }));
  QTest::keyClicks(sheet.handleField(), " Mario ");
  QTest::keyClicks(sheet.titleField(), "Studio");
  sheet.scenePicker()->setCurrentIndex(1);
  emit sheet.scenePicker()->activated(1);
  rig.conn().hold("selfRpc set_page");
  QTest::keyClick(sheet.titleField(), Qt::Key_Return);
  EXPECT_TRUE(sheet.saving());
  EXPECT_EQ(sheet.saveButton()->text(), QStringLiteral("Salvo…"));
  EXPECT_FALSE(sheet.saveButton()->isEnabled());
  EXPECT_TRUE(sheet.closeButton()->isEnabled());
  rig.conn().release("selfRpc set_page");
  ASSERT_TRUE(waitFor([&] { return !sheet.saving(); }));
  EXPECT_EQ(rig.conn().count(R"(selfRpc set_page {"handle":"mario","scene":1,"title":"Studio"})"), 1u);
  EXPECT_EQ(sheet.message(), QStringLiteral("✓ Pagina salvata"));
  EXPECT_EQ(sheet.saveButton()->text(), QStringLiteral("Salva"));
  EXPECT_EQ(sheet.handleField()->text(), QStringLiteral(" Mario "));  // the field keeps what was typed
  EXPECT_TRUE(sheet.isVisible());

  rig.conn().fail(R"(selfRpc set_page {"handle":"mario","scene":1,"title":"Studio"})",
                  ZemboError::Server("server error 409: taken"));
  sheet.saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return !sheet.saving(); }));
  EXPECT_EQ(sheet.message(),
            QStringLiteral(R"(Errore: ZemboKit.ZemboError.Server(message: "server error 409: taken"))"));
  EXPECT_EQ(QColor(sheet.messageLabel()->color()), QColor(zembo_ui::kSystemRed));
}

TEST_F(SheetsTest, PageSheetSceneLabelReadsOnTheSheetInBothAppearances) {
  zembo_app::Store& store = rig.make();
  PageSheet sheet(store, rig.pasteboard);
  ASSERT_TRUE(waitFor([&] { return sheet.loaded(); }));  // the load it starts ends while the sheet is there
  EXPECT_EQ(sheet.sceneLabel()->text(), QStringLiteral("Sfondo"));
  for (auto a : {ZemboBrand::Appearance::light, ZemboBrand::Appearance::dark}) {
    const QColor text = sheet.sceneLabel()->color().resolve(a);
    const QColor background = ZemboBrand::Zembo::cream.resolve(a);
    EXPECT_GT(std::abs(text.lightnessF() - background.lightnessF()), 0.4) << int(a);
  }
}

TEST_F(SheetsTest, PageSheetSignedOutSaysNotConnected) {
  zembo_app::Store& store = rig.make();
  PageSheet sheet(store, rig.pasteboard);
  sheet.show();
  ASSERT_TRUE(waitFor([&] { return sheet.loaded(); }));
  sheet.saveButton()->click();
  ASSERT_TRUE(waitFor([&] { return !sheet.saving(); }));
  EXPECT_EQ(sheet.message(), QStringLiteral("Errore: non connesso"));
}

}  // namespace
}  // namespace zembo_sheets
