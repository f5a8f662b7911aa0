#include "app/ui/desktop_services.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTranslator>

#include "app/brand/appearance.h"
#include "app/ui/content_view.h"
#include "app/ui/testing/view_test.h"

namespace zembo_ui {
namespace {

// The colour of the tray image's most opaque pixel: its ink.
QColor inkOf(const QIcon& icon) {
  const QImage image = icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
  QColor ink;
  int best = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qAlpha(p) > best) {
        best = qAlpha(p);
        ink = QColor::fromRgba(p);
      }
    }
  }
  return ink;
}

QPalette darkPalette() {
  QPalette p(QColor(0x2A, 0x2E, 0x32));
  p.setColor(QPalette::WindowText, QColor(0xEE, 0xF0, 0xF1));
  return p;
}

TEST(TrayIconTest, TheImageIsLightOnADarkDesktopAndFollowsItsChanges) {
  testing::StoreRig rig;
  zembo_app::Store& store = rig.make();
  const QPalette saved = QApplication::palette();
  ZemboBrand::setAppearanceOverride(std::nullopt);
  struct Case {
    const char* desktop;
    QPalette palette;
    int lightness;  // of the image's ink, about
  };
  const Case cases[] = {{"light", QApplication::style()->standardPalette(), 0}, {"dark", darkPalette(), 255},
                        {"light again", QApplication::style()->standardPalette(), 0}};
  // Built while the desktop is dark, then following it as it changes.
  QApplication::setPalette(darkPalette());
  MainWindow window(store);
  TrayIcon tray(store, window);
  EXPECT_EQ(inkOf(tray.icon()->icon()).lightness(), 255);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    QApplication::setPalette(c.palette);
    QCoreApplication::processEvents();
    const QColor ink = inkOf(tray.icon()->icon());
    EXPECT_EQ(ink.alpha(), 255);
    EXPECT_NEAR(ink.lightness(), c.lightness, 8);
  }
  QApplication::setPalette(saved);
}

TEST(QtTranslationsTest, QtsOwnDialogsSpeakItalian) {
  testing::uiApp();
  const QString english = QStringLiteral("Look in:");
  ASSERT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), english);
  {
    const std::unique_ptr<QTranslator> translator = installQtTranslations();
    ASSERT_NE(translator, nullptr) << "Qt's Italian catalogue (qt6-translations-l10n) is missing";
    const QString italian = QCoreApplication::translate("QFileDialog", "Look in:");
    EXPECT_NE(italian, english);
    EXPECT_FALSE(italian.isEmpty());
  }
  // Gone with its translator: other tests see Qt's own texts.
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), english);
}

}  // namespace
}  // namespace zembo_ui
