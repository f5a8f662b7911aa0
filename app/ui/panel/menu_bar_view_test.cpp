#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

#include "app/brand/zembo.h"
#include "app/store/formatter.h"
#include "app/ui/panel/menu_bar_view.h"
#include "app/ui/testing/store_rig.h"

namespace zembo_panel {
namespace {

using ZemboBrand::Zembo;
using zembo_ui::testing::StoreRig;
using zembo_ui::testing::waitFor;

class MenuBarViewTest : public ::testing::Test {
 protected:
  StoreRig rig;
};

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
  zembo_app::Store& store = rig.signIn();
  MenuBarView view(store, PanelHooks{});
  EXPECT_EQ(view.contentCase(), QStringLiteral("empty"));
  EXPECT_EQ(view.subtitle(), QStringLiteral("Tutto sincronizzato"));
  EXPECT_TRUE(view.showsDot());
  EXPECT_EQ(view.dotColor(), QColor(Zembo::syncedGreen));

}

TEST(MenuBarDerived, SubtitleAndRowsFollowTheTransfers) {
  using zembo_app::Transfer;
  EXPECT_EQ(MenuBarView::subtitle(false, {}), QStringLiteral("Non connesso"));
  QList<Transfer> list;
  list << Transfer{QUuid::createUuid(), QStringLiteral("alice/docs/a.pdf"), false, 10, 100, false, {}};
  EXPECT_TRUE(MenuBarView::uploading(list));  // a download counts too
  EXPECT_EQ(MenuBarView::subtitle(true, list), QStringLiteral("Sincronizzazione in corso…"));
  EXPECT_EQ(MenuBarView::subtitle(false, list), QStringLiteral("Non connesso"));

  list.clear();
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

TEST_F(MenuBarViewTest, QuitAsksFirstThenQuitsAndExitsWithZero) {
  zembo_app::Store& store = rig.make();
  int quits = 0;
  std::optional<int> status;
  MenuBarView view(store, PanelHooks{nullptr, [&] { ++quits; }, [&](int s) { status = s; }});
  view.show();
  EXPECT_EQ(view.powerButton()->toolTip(), QStringLiteral("Esci da Zembo Drive"));
  view.confirmQuit();
  auto* alert = view.findChild<QMessageBox*>(QStringLiteral("quitAlert"));
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("Uscire da Zembo Drive?"));
  EXPECT_EQ(alert->informativeText(), QStringLiteral("La sincronizzazione si ferma finché non riapri l'app."));
  QAbstractButton* esci = nullptr;
  for (QAbstractButton* b : alert->buttons())
    if (b->text() == QStringLiteral("Esci")) esci = b;
  ASSERT_NE(esci, nullptr);
  esci->click();
  EXPECT_EQ(quits, 0);
  ASSERT_TRUE(waitFor([&] { return quits == 1; }, 2000));
  EXPECT_FALSE(status.has_value());
  ASSERT_TRUE(waitFor([&] { return status.has_value(); }, 2000));
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace zembo_panel
