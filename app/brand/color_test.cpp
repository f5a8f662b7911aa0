/*
 * Checks the named palette against the expected light and dark values, the channel split in
 * colorFromHex, how the override and the window lightness choose the appearance, and that the
 * notifier emits once per actual change. AppearanceTest clears the override and restores a light
 * palette after each test, because both are process-wide and would otherwise carry over into later
 * tests.
 */
#include "app/brand/zembo.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include <cstdint>
#include <optional>
#include <string>

namespace ZemboBrand {
namespace {

struct Swatch {
  const char* name;
  std::uint32_t light;
  std::uint32_t dark;
};

// The brand's palette as the design gives it.
constexpr Swatch kExpected[] = {
    {"blue", 0x2E5EF0, 0x6E8FFF},          {"blueHover", 0x1F4BD8, 0x1F4BD8},
    {"blueLight", 0x4D79FF, 0x4D79FF},     {"blueDark", 0x1E49CC, 0x1E49CC},
    {"navy", 0x1B2559, 0xE9EDFF},          {"navyDarker", 0x141A38, 0x141A38},
    {"yellow", 0xFFC838, 0xFFC838},        {"cream", 0xFFFDF8, 0x131830},
    {"sectionBlue", 0xEFF3FF, 0x181E3C},   {"cardBlue", 0xF6F8FF, 0x1B2144},
    {"chipBlue", 0xE2EAFF, 0x27305E},      {"textSecondary", 0x5C668C, 0xA9B2D8},
    {"textMuted", 0x8A94B8, 0x7C86AE},     {"border", 0xDDE4F7, 0x2D3663},
    {"borderSoft", 0xE7ECFA, 0x252D54},    {"syncedGreen", 0x28A745, 0x4CCB6C},
    {"syncedGreenBg", 0xEAF9EF, 0x16301E}, {"slate", 0x3C4257, 0xC2C8DC},
    {"surface", 0xFFFFFF, 0x1D2348},
};

// Resolved colours have alpha 255, so the expected 0xRRGGBB value gets a full alpha byte before it
// is compared with rgba().
QRgb opaque(std::uint32_t rgb) { return 0xFF000000u | rgb; }

class AppearanceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setAppearanceOverride(std::nullopt);
    // Clearing the override before resetting the palette leaves later tests starting from the
    // light appearance, with nothing forced.
    QApplication::setPalette(QPalette(QColor(0xF0, 0xF0, 0xF0)));
  }
  static void useWindowColor(QColor window) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, window);
    QApplication::setPalette(palette);
  }
};

TEST(PaletteTest, NineteenColoursWithTheirLightAndDarkValues) {
  const auto& palette = Zembo::palette();
  // ASSERT ends the test on a size mismatch, so the loop never indexes past the end of kExpected.
  ASSERT_EQ(palette.size(), std::size(kExpected));
  for (std::size_t i = 0; i < palette.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(std::string(palette[i].name), kExpected[i].name);
    EXPECT_EQ(palette[i].color->resolve(Appearance::light).rgba(), opaque(kExpected[i].light));
    EXPECT_EQ(palette[i].color->resolve(Appearance::dark).rgba(), opaque(kExpected[i].dark));
    // Resolved colours are plain RGB: converting to RGB changes nothing (QColor equality includes the model).
    const QColor dark = palette[i].color->resolve(Appearance::dark);
    EXPECT_EQ(dark.convertTo(QColor::Rgb), dark);
  }
}

TEST(PaletteTest, ColorFromHexSplitsTheChannels) {
  const QColor c = colorFromHex(0xFFC838);
  EXPECT_DOUBLE_EQ(c.redF(), 1.0);
  EXPECT_NEAR(c.greenF(), 200.0 / 255.0, 1e-6);
  EXPECT_NEAR(c.blueF(), 56.0 / 255.0, 1e-6);
  EXPECT_DOUBLE_EQ(c.alphaF(), 1.0);
  // Bits above the 24 colour bits play no part.
  EXPECT_EQ(colorFromHex(0xAB123456).rgba(), colorFromHex(0x123456).rgba());
}

TEST_F(AppearanceTest, OverrideElsePaletteWindowLightnessChoosesTheValue) {
  struct Case {
    const char* what;
    std::optional<Appearance> forced;
    QColor window;
    Appearance expected;
    std::uint32_t blue;
    std::uint32_t cream;
  };
  // The two mid-grey cases pin down the threshold: window lightness 127 resolves dark and 128
  // resolves light.
  const Case cases[] = {
      {"light palette", std::nullopt, QColor(0xF0, 0xF0, 0xF0), Appearance::light, 0x2E5EF0, 0xFFFDF8},
      {"dark palette", std::nullopt, QColor(0x20, 0x20, 0x24), Appearance::dark, 0x6E8FFF, 0x131830},
      {"mid-grey just below half", std::nullopt, QColor(0x7F, 0x7F, 0x7F), Appearance::dark, 0x6E8FFF, 0x131830},
      {"mid-grey at half", std::nullopt, QColor(0x80, 0x80, 0x80), Appearance::light, 0x2E5EF0, 0xFFFDF8},
      {"dark override on a light palette", Appearance::dark, QColor(0xF0, 0xF0, 0xF0), Appearance::dark, 0x6E8FFF,
       0x131830},
      {"light override on a dark palette", Appearance::light, QColor(0x20, 0x20, 0x24), Appearance::light, 0x2E5EF0,
       0xFFFDF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useWindowColor(c.window);
    // The palette is already in place when the override is set, so the override cases show that
    // the override wins over it.
    setAppearanceOverride(c.forced);
    EXPECT_EQ(currentAppearance(), c.expected);
    const QColor blue = Zembo::blue;  // the implicit conversion resolves now
    EXPECT_EQ(blue.rgba(), opaque(c.blue));
    EXPECT_EQ(Zembo::cream.current().rgba(), opaque(c.cream));
    // A colour with one value is the same either way.
    EXPECT_EQ(Zembo::yellow.current().rgba(), opaque(0xFFC838));
  }
}

// The notifier is the process-wide singleton, and changed fires only when the resolved appearance
// differs from the last one it reported.
TEST_F(AppearanceTest, NotifierReportsEachChangeOfTheAppearanceInEffect) {
  useWindowColor(QColor(0xF0, 0xF0, 0xF0));
  std::vector<Appearance> seen;
  auto connection = QObject::connect(&AppearanceNotifier::instance(), &AppearanceNotifier::changed,
                                     [&](Appearance a) { seen.push_back(a); });
  setAppearanceOverride(Appearance::dark);
  setAppearanceOverride(Appearance::dark);  // no change, no signal
  // With the override cleared, the light palette takes over, which is a change from dark, so light
  // is reported.
  setAppearanceOverride(std::nullopt);      // back to the light palette
  // The expected third entry depends on the notifier's event filter seeing the
  // ApplicationPaletteChange that this palette change sends to the application.
  useWindowColor(QColor(0x10, 0x10, 0x10));  // the palette turns dark
  setAppearanceOverride(Appearance::dark);   // already dark: no signal
  // The notifier outlives the test while seen is a local, so the lambda must be disconnected
  // before seen goes out of scope.
  QObject::disconnect(connection);
  EXPECT_EQ(seen, (std::vector<Appearance>{Appearance::dark, Appearance::light, Appearance::dark}));
}

}  // namespace
}  // namespace ZemboBrand
