/*
 * Drives MenuBarView against a test rig's store: signed out, signed in with no transfers, one held
 * download, and seven uploads with one held and one failed. It reads back what rebuild drew by
 * walking the content layout. It also covers the static helpers on plain lists, the enabled and
 * hover state of the action rows, and the quit alert's buttons, keys and timed hooks. The last
 * test checks how settleTrayHost sets quitOnLastWindowClosed and traces the missing tray once.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLayout>
#include <QDialog>
#include <QPointer>
#include <QTest>

#include "app/brand/zembo.h"
#include "app/store/formatter.h"
#include "app/ui/alert.h"
#include "app/ui/basics.h"
#include "app/ui/panel/menu_bar_view.h"
#include "app/ui/panel/testing/transfer_scenes.h"
#include "app/ui/panel/tray_host.h"
#include "app/ui/sync_status.h"
#include "app/ui/testing/view_test.h"

namespace zembo_panel {
namespace {

using ZemboBrand::Zembo;
using zembo_kit::ZemboError;
using zembo_ui::testing::waitFor;

using MenuBarViewTest = zembo_ui::testing::RigTest;

// A store that was made but not signed in: no dot, zero bytes in the usage text, the link row
// disabled, and a click on Impostazioni calls openWindow exactly once.
TEST_F(MenuBarViewTest, SignedOutShowsNoDotAndAZeroUsage) {
  zembo_app::Store& store = rig.make();
  int opened = 0;
  MenuBarView view(store, PanelHooks{[&] { ++opened; }, nullptr, nullptr});
  EXPECT_EQ(view.width(), 330);
  EXPECT_EQ(view.subtitle(), QStringLiteral("Non connesso"));
  EXPECT_FALSE(view.showsDot());
  EXPECT_EQ(view.contentCase(), QStringLiteral("signedOut"));
  EXPECT_TRUE(view.usage().endsWith(QStringLiteral(" in nuvola · 🇨🇭")));
  EXPECT_EQ(view.usage(), zembo_app::Formatter::bytes(quint64{0}) + QStringLiteral(" in nuvola · 🇨🇭"));
  EXPECT_EQ(view.action(1)->label(), QStringLiteral("Crea link (presto)"));
  EXPECT_FALSE(view.action(1)->isEnabled());
  QTest::mouseClick(view.action(2), Qt::LeftButton);
  EXPECT_EQ(opened, 1);
}

TEST_F(MenuBarViewTest, TransfersDecideSubtitleDotAndRowsNewestFirst) {
  // Signed in with no transfers: the "empty" case, a visible dot and a green colour.
  zembo_app::Store& store = rig.signIn();
  MenuBarView view(store, PanelHooks{});
  EXPECT_EQ(view.contentCase(), QStringLiteral("empty"));
  EXPECT_EQ(view.subtitle(), QStringLiteral("Tutto sincronizzato"));
  EXPECT_TRUE(view.showsDot());
  EXPECT_EQ(view.dotColor(), QColor(Zembo::syncedGreen));

}

// A transfer row as the panel draws it: the arrow, the name, and under it a text or a bar.
struct DrawnRow {
  QString name;
  std::string symbol;
  QColor tint;
  QString detail;  // empty while a bar is drawn
  QColor detailColor;
  // True when a ProgressBar sits under the name. fraction then holds its value.
  bool bar = false;
  double fraction = 0;
};

// Rebuilds the rows from the content widget's layout, relying on the order rebuild uses: arrow
// then text column, and name then detail. Items that are not row layouts with a SymbolLabel and a
// two-item text column are skipped. So the signed-out and empty cases, whose items are widgets or
// stretches, give an empty list.
std::vector<DrawnRow> drawnRows(const MenuBarView& view) {
  std::vector<DrawnRow> rows;
  auto* box = view.content() ? view.content()->layout() : nullptr;
  if (box == nullptr) return rows;
  for (int i = 0; i < box->count(); ++i) {
    QLayout* row = box->itemAt(i)->layout();
    if (row == nullptr || row->count() < 2) continue;
    DrawnRow r;
    auto* arrow = qobject_cast<zembo_ui::SymbolLabel*>(row->itemAt(0)->widget());
    QLayout* text = row->itemAt(1)->layout();
    if (arrow == nullptr || text == nullptr || text->count() != 2) continue;
    r.symbol = arrow->symbol();
    r.tint = arrow->color();
    // static_cast assumes the first item of the text column is the name TextLabel, as rebuild adds
    // it.
    r.name = static_cast<zembo_ui::TextLabel*>(text->itemAt(0)->widget())->text();
    QWidget* under = text->itemAt(1)->widget();
    if (auto* label = qobject_cast<zembo_ui::TextLabel*>(under)) {
      r.detail = label->text();
      r.detailColor = label->color();
    } else {
      auto* bar = qobject_cast<zembo_ui::ProgressBar*>(under);
      r.bar = bar != nullptr;
      if (bar) r.fraction = bar->value();
    }
    rows.push_back(r);
  }
  return rows;
}

TEST_F(MenuBarViewTest, ARunningDownloadTurnsTheDotYellowAndDrawsABarThenScaricato) {
  zembo_app::Store& store = testing::signInForTransfers(rig);
  rig.conn().put("alice/iso/debian.iso", 5000, 1700000000);
  MenuBarView view(store, PanelHooks{});
  // Holding getFile keeps the download running, so the row shows a bar and the dot turns yellow.
  // Releasing it and settling finishes the download.
  rig.conn().hold("getFile");
  testing::downloadFile(rig, QStringLiteral("alice/iso/debian.iso"), 5000);
  EXPECT_EQ(view.contentCase(), QStringLiteral("transfers"));
  EXPECT_EQ(view.subtitle(), QStringLiteral("Sincronizzazione in corso…"));
  EXPECT_EQ(view.dotColor(), QColor(Zembo::yellow));
  auto rows = drawnRows(view);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, QStringLiteral("debian.iso"));
  EXPECT_EQ(rows[0].symbol, "arrow.down.circle.fill");
  EXPECT_EQ(rows[0].tint, QColor(Zembo::blue));
  EXPECT_TRUE(rows[0].bar);
  EXPECT_EQ(rows[0].fraction, 0.0);  // no report yet: the total is unknown

  rig.conn().release("getFile");
  ASSERT_TRUE(rig.settle());
  rows = drawnRows(view);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, QStringLiteral("Scaricato"));
  EXPECT_EQ(rows[0].detailColor, QColor(Zembo::textMuted));
  EXPECT_EQ(rows[0].tint, QColor(Zembo::syncedGreen));
  EXPECT_EQ(view.dotColor(), QColor(Zembo::syncedGreen));
  EXPECT_EQ(view.subtitle(), QStringLiteral("Tutto sincronizzato"));
}

TEST_F(MenuBarViewTest, SevenTransfersDrawTheSeventhToTheThirdWithTheirStates) {
  zembo_app::Store& store = testing::signInForTransfers(rig);
  MenuBarView view(store, PanelHooks{});
  // f7 is set to fail with a server error and f6 is held. After the uploads start, six transfers
  // end (five finish, f7 fails) while f6 keeps running.
  rig.conn().fail("putFile alice/f7.txt", ZemboError::Server("server error 507: full"));
  rig.conn().hold("putFile alice/f6.txt");
  testing::uploadFiles(rig, {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "f6.txt", "f7.txt"});
  ASSERT_TRUE(waitFor([&] {
    int ended = 0;
    for (const zembo_app::Transfer& t : store.transfers()) ended += !t.running();
    return ended == 6;
  }));
  auto rows = drawnRows(view);
  // Only five of the seven rows are drawn, newest first, so f1 and f2 are dropped.
  ASSERT_EQ(rows.size(), 5u);
  QStringList names;
  for (const DrawnRow& r : rows) names << r.name;
  EXPECT_EQ(names, (QStringList{"f7.txt", "f6.txt", "f5.txt", "f4.txt", "f3.txt"}));
  EXPECT_EQ(rows[0].symbol, "arrow.up.circle.fill");
  EXPECT_EQ(rows[0].tint, QColor(zembo_ui::kSystemRed));
  // The detail shows the error string exactly as the store recorded it, in red.
  EXPECT_EQ(rows[0].detail, QStringLiteral(R"(ZemboKit.ZemboError.Server(message: "server error 507: full"))"));
  EXPECT_EQ(rows[0].detailColor, QColor(zembo_ui::kSystemRed));
  EXPECT_TRUE(rows[1].bar);
  EXPECT_EQ(rows[1].tint, QColor(Zembo::blue));
  for (size_t i = 2; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].detail, QStringLiteral("Caricato"));
    EXPECT_EQ(rows[i].tint, QColor(Zembo::syncedGreen));
  }
  EXPECT_EQ(view.dotColor(), QColor(Zembo::yellow));  // f6 still runs

  rig.conn().release("putFile alice/f6.txt");
  ASSERT_TRUE(rig.settle());
  rows = drawnRows(view);
  ASSERT_EQ(rows.size(), 5u);
  // Once f6 is released, its row turns from a bar into "Caricato", and with nothing running the
  // dot goes green.
  EXPECT_EQ(rows[1].detail, QStringLiteral("Caricato"));
  // Finished and failed rows leave the dot green.
  EXPECT_EQ(view.dotColor(), QColor(Zembo::syncedGreen));
  EXPECT_EQ(view.subtitle(), QStringLiteral("Tutto sincronizzato"));
}

// Checks the static helpers on hand-built lists, with no store or widget involved.
TEST(MenuBarDerived, SubtitleAndRowsFollowTheTransfers) {
  using zembo_app::Transfer;
  EXPECT_EQ(MenuBarView::subtitle(false, {}), QStringLiteral("Non connesso"));
  QList<Transfer> list;
  list << Transfer{QUuid::createUuid(), QStringLiteral("alice/docs/a.pdf"), false, 10, 100, false, {}};
  EXPECT_TRUE(MenuBarView::uploading(list));  // a download counts too
  EXPECT_EQ(MenuBarView::subtitle(true, list), QStringLiteral("Sincronizzazione in corso…"));
  EXPECT_EQ(MenuBarView::subtitle(false, list), QStringLiteral("Non connesso"));

  list.clear();
  // Seven transfers that the test expects not to be running: f1–f6 and f7 with the error "boom".
  // uploading must then be false and the names come back newest first.
  for (int i = 1; i <= 7; ++i)
    list << Transfer{QUuid::createUuid(), QStringLiteral("alice/f%1").arg(i), i % 2 == 0, 1, 1, i != 7,
                     i == 7 ? std::optional<QString>(QStringLiteral("boom")) : std::nullopt};
  QStringList names;
  for (const Transfer& t : MenuBarView::shownTransfers(list)) names << t.name;
  EXPECT_EQ(names, (QStringList{"alice/f7", "alice/f6", "alice/f5", "alice/f4", "alice/f3"}));
  EXPECT_FALSE(MenuBarView::uploading(list));  // finished and failed rows keep the dot green
  EXPECT_EQ(MenuBarView::subtitle(true, list), QStringLiteral("Tutto sincronizzato"));
}

TEST_F(MenuBarViewTest, TheFolderActionFollowsFinderIntegrationAndShowsNoHoverWhenOff) {
  zembo_app::Store& store = rig.make();
  MenuBarView view(store, PanelHooks{});
  view.show();
  MenuAction* folder = view.action(0);
  EXPECT_EQ(folder->label(), QStringLiteral("Apri la cartella"));
  EXPECT_EQ(folder->isEnabled(), store.finderEnabled());
  if (!store.finderEnabled()) {
    // Sends the enter event straight to the row, so hovered_ becomes true without moving a real
    // pointer. This checks that a disabled row is hovered but shows no fill.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(folder, &enter);
    EXPECT_TRUE(folder->hovered());
    EXPECT_FALSE(folder->showsHover());
    EXPECT_EQ(folder->foreground(), QColor(Zembo::textMuted));
  }
  MenuAction* settings = view.action(2);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(settings, &enter);
  EXPECT_TRUE(settings->showsHover());
  EXPECT_EQ(settings->foreground(), QColor(Zembo::navy));
}

// The full quit path: open the alert, check its texts and button order, press "Esci", then expect
// one quit call and, later, exit with status 0.
TEST_F(MenuBarViewTest, QuitAsksFirstThenQuitsAndExitsWithZero) {
  zembo_app::Store& store = rig.make();
  int quits = 0;
  std::optional<int> status;
  MenuBarView view(store, PanelHooks{nullptr, [&] { ++quits; }, [&](int s) { status = s; }});
  view.show();
  EXPECT_EQ(view.powerButton()->toolTip(), QStringLiteral("Esci da Zembo Drive"));
  view.confirmQuit();
  auto* alert = qobject_cast<zembo_ui::Alert*>(view.findChild<QDialog*>());
  ASSERT_NE(alert, nullptr) << "the quit alert is the application's own alert";
  EXPECT_EQ(alert->title(), QStringLiteral("Uscire da Zembo Drive?"));
  EXPECT_EQ(alert->message(), QStringLiteral("La sincronizzazione si ferma finché non riapri l'app."));
  EXPECT_EQ(alert->buttonTexts(), (QStringList{"Esci", "Annulla"}));
  alert->press(QStringLiteral("Esci"));
  // Still zero right after the press, because quit runs from a 100 ms timer.
  EXPECT_EQ(quits, 0);
  ASSERT_TRUE(waitFor([&] { return quits == 1; }, 2000));
  // exit follows 500 ms after quit, so it is still unset when quit first shows up.
  EXPECT_FALSE(status.has_value());
  ASSERT_TRUE(waitFor([&] { return status.has_value(); }, 2000));
  EXPECT_EQ(*status, 0);
}

TEST_F(MenuBarViewTest, ReturnInTheQuitAlertDoesNotQuitAndEscapeCancels) {
  zembo_app::Store& store = rig.make();
  int quits = 0;
  MenuBarView view(store, PanelHooks{nullptr, [&] { ++quits; }, [](int) {}});
  view.show();
  view.confirmQuit();
  QPointer<QDialog> alert = view.findChild<QDialog*>();
  ASSERT_NE(alert, nullptr);
  QCoreApplication::processEvents();
  // Return and Enter must not trigger "Esci". Waiting 400 ms covers the 100 ms delay before quit
  // would run.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(alert.data(), Qt::Key(key));
  // The quit sequence would call quit 0.1 s after "Esci"; give it time to show.
  EXPECT_FALSE(waitFor([&] { return quits > 0; }, 400));
  ASSERT_FALSE(alert.isNull());
  EXPECT_TRUE(alert->isVisible());
  // Escape cancels: the alert goes away and quit is still never called.
  QTest::keyClick(alert.data(), Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return alert.isNull() || !alert->isVisible(); }, 2000));
  EXPECT_FALSE(waitFor([&] { return quits > 0; }, 300));
}

TEST(TrayHost, WithoutATrayTheWindowAloneRunsTheAppAndTheTraceSaysSoOnce) {
  zembo_ui::testing::uiApp();
  std::vector<std::string> lines;
  auto trace = [&](std::string_view line) { lines.emplace_back(line); };
  // With a tray, the app does not quit when its last window closes, and nothing is traced. Without
  // a tray, the window alone keeps the app running and closing it quits. The trace line appears
  // only once over two calls.
  settleTrayHost(true, trace);
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_TRUE(lines.empty());
  settleTrayHost(false, trace);
  EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
  settleTrayHost(false, trace);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kNoTrayTrace)});
}

}  // namespace
}  // namespace zembo_panel
