/*
 * Tests for ZemboLockup. The first test checks, for each background and appearance, that the
 * colour getters and the pixels painted into each region of geometry() agree. The second checks
 * the row's layout at natural size and in a larger widget, and the font of the wordmark.
 */
#include "app/brand/lockup.h"

#include "app/brand/test_app.h"
#include "app/brand/zembo.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <optional>

namespace ZemboBrand {
namespace {

using test_support::dominantOpaqueColor;

class ZemboLockupTest : public ::testing::Test {
 protected:
  // The appearance override is global, so it is reset here to keep one test's appearance from
  // carrying into the next.
  void TearDown() override { setAppearanceOverride(std::nullopt); }
};

struct ColourCase {
  const char* what;
  bool onDark;
  Appearance appearance;
  QRgb mark;
  QRgb zembo;
  QRgb drive;
};

// Each case gives the expected mark, "zembo " and "drive" colours as ARGB values for one
// background and appearance.
const ColourCase kColourCases[] = {
    {"on dark", true, Appearance::light, 0xFF4D79FF, 0xFFFFFFFF, 0xFF4D79FF},
    {"on light", false, Appearance::light, 0xFF2E5EF0, 0xFF1B2559, 0xFF2E5EF0},
    // the palette colours follow the appearance; white and blueLight have one value
    {"on light, dark appearance", false, Appearance::dark, 0xFF6E8FFF, 0xFFE9EDFF, 0xFF6E8FFF},
    {"on dark, dark appearance", true, Appearance::dark, 0xFF4D79FF, 0xFFFFFFFF, 0xFF4D79FF},
};

TEST_F(ZemboLockupTest, PaintsMarkAndTwoToneWordmarkInTheColoursOfItsBackground) {
  for (const ColourCase& c : kColourCases) {
    SCOPED_TRACE(c.what);
    setAppearanceOverride(c.appearance);
    ZemboLockup lockup(60, 56, c.onDark);
    EXPECT_EQ(lockup.markColor().rgba(), c.mark);
    EXPECT_EQ(lockup.zemboColor().rgba(), c.zembo);
    EXPECT_EQ(lockup.driveColor().rgba(), c.drive);

    // What is painted: the dominant solid colour of each region.
    lockup.resize(lockup.sizeHint());
    // The image has the widget's size, so geometry()'s widget coordinates are pixel coordinates,
    // and it starts transparent so unpainted pixels stay clear.
    QImage image(lockup.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
      // The painter is scoped so painting ends before the image is read.
      QPainter painter(&image);
      lockup.paint(painter);
    }
    const ZemboLockup::Geometry g = lockup.geometry();
    EXPECT_EQ(dominantOpaqueColor(image, g.mark.toAlignedRect()).rgba(), c.mark);
    // The word box is split at driveX: the left part holds "zembo " and the right part holds
    // "drive". toAlignedRect rounds both outward to whole pixels.
    const QRect zembo = QRectF(QPointF(g.word.left(), g.word.top()), QPointF(g.driveX, g.word.bottom())).toAlignedRect();
    const QRect drive = QRectF(QPointF(g.driveX, g.word.top()), g.word.bottomRight()).toAlignedRect();
    EXPECT_EQ(dominantOpaqueColor(image, zembo).rgba(), c.zembo);
    EXPECT_EQ(dominantOpaqueColor(image, drive).rgba(), c.drive);
  }
}

TEST_F(ZemboLockupTest, RowOfMarkAndWordmarkEightApartCentredAtNaturalSize) {
  ZemboLockup lockup(30, 21, false);
  const QSize natural = lockup.sizeHint();
  EXPECT_EQ(lockup.minimumSizeHint(), natural);
  EXPECT_EQ(lockup.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  lockup.resize(natural);
  const ZemboLockup::Geometry g = lockup.geometry();
  EXPECT_DOUBLE_EQ(g.mark.width(), 30);
  EXPECT_DOUBLE_EQ(g.mark.height(), 30);
  // The mark's right edge and the word box's left edge are exactly 8 apart.
  EXPECT_DOUBLE_EQ(g.word.left() - g.mark.right(), 8);
  EXPECT_NEAR(g.mark.center().y(), g.word.center().y(), 1e-9);
  EXPECT_LE(g.word.right(), natural.width());
  EXPECT_GT(g.driveX, g.word.left());
  EXPECT_LT(g.driveX, g.word.right());
  // The wordmark is the display face, bold, tightened by half a pixel per letter.
  const QFont font = lockup.wordFont();
  EXPECT_TRUE(QFontInfo(font).family().startsWith(QLatin1String("Bricolage Grotesque")));
  EXPECT_EQ(QFontInfo(font).weight(), QFont::Bold);
  EXPECT_EQ(font.letterSpacingType(), QFont::AbsoluteSpacing);
  EXPECT_DOUBLE_EQ(font.letterSpacing(), -0.5);
  // In a wider widget the row stays whole and centred.
  lockup.resize(natural.width() + 100, natural.height() + 40);
  const ZemboLockup::Geometry wide = lockup.geometry();
  // With 100 more pixels of width and the row centred, each side gains 50, so the mark moves right
  // by 50; 0.5 allows for rounding.
  EXPECT_NEAR(wide.mark.left(), 50 + g.mark.left(), 0.5);
  EXPECT_NEAR(wide.word.width(), g.word.width(), 1e-9);
  // The row's vertical centre follows the new height of natural + 40.
  EXPECT_NEAR(wide.mark.center().y(), (natural.height() + 40) / 2.0, 0.5);
}

}  // namespace
}  // namespace ZemboBrand
