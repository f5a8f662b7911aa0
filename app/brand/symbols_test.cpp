#include "app/brand/symbols.h"

#include "app/brand/test_app.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <set>
#include <string>

namespace ZemboBrand {
namespace {

using test_support::paintedBounds;

// Every symbol name the views draw.
const char* const kViewSymbols[] = {
    "arrow.down.circle.fill", "arrow.up.circle.fill", "checkmark.circle.fill", "chevron.right", "clock",
    "cloud.fill", "doc", "doc.richtext", "doc.text", "doc.zipper", "ellipsis.circle", "film", "folder",
    "folder.badge.plus", "folder.fill", "gearshape", "link", "link.badge.plus", "link.circle.fill",
    "magnifyingglass", "person.2", "person.2.badge.gearshape", "person.badge.plus",
    "person.badge.shield.checkmark", "person.crop.circle", "photo", "plus", "power", "trash", "waveform",
};

TEST(SymbolsTest, EveryViewSymbolHasAGlyphOfTheMaterialFont) {
  const QFont font = symbolFont(13);
  EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Material Icons"));
  const QFontMetricsF metrics(font);
  for (const char* name : kViewSymbols) {
    SCOPED_TRACE(name);
    const auto codepoint = symbolCodepoint(name);
    ASSERT_TRUE(codepoint.has_value());
    EXPECT_TRUE(metrics.inFontUcs4(*codepoint));
  }
  EXPECT_EQ(symbolTable().size(), std::size(kViewSymbols));
  EXPECT_FALSE(symbolCodepoint("folder.fil").has_value());
  EXPECT_FALSE(symbolCodepoint("").has_value());
}

TEST(SymbolsTest, DrawsInThePenColourCentredAtTheGivenSize) {
  QImage image(80, 80, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  bool drawn = false;
  {
    QPainter p(&image);
    p.setPen(QColor(0x2E5EF0));
    drawn = drawSymbol(p, QRectF(10, 10, 60, 60), "checkmark.circle.fill", 40);
  }
  ASSERT_TRUE(drawn);
  const QRect ink = paintedBounds(image, 128);
  // The filled circle is the glyph's whole ink: about 40 across, centred in the frame.
  EXPECT_NEAR(ink.width(), 40, 2);
  EXPECT_NEAR(ink.height(), 40, 2);
  EXPECT_NEAR(ink.center().x(), 40, 1.5);
  EXPECT_NEAR(ink.center().y(), 40, 1.5);
  // Left of the white check, inside the disc: the pen's colour.
  EXPECT_EQ(image.pixel(ink.left() + 3, ink.center().y()), 0xFF2E5EF0u);
}

TEST(SymbolsTest, FilledCircleSymbolsAreFilledDiscsWithTheirGlyphCutOut) {
  for (const char* name : {"arrow.down.circle.fill", "arrow.up.circle.fill", "checkmark.circle.fill", "link.circle.fill"}) {
    SCOPED_TRACE(name);
    // On a white ground, so that a cut-out shows the ground rather than the pen.
    QImage image(80, 80, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
      QPainter p(&image);
      p.setPen(QColor(0x2E5EF0));
      ASSERT_TRUE(drawSymbol(p, QRectF(10, 10, 60, 60), name, 40));
    }
    // Within the disc the symbol's ink covers: pixels in the pen's colour, counted inside a circle a
    // little smaller than the ink so that the antialiased rim does not count.
    int inside = 0, inked = 0;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 80; ++x) {
        if (std::hypot(x + 0.5 - 40, y + 0.5 - 40) > 17) continue;
        ++inside;
        inked += QColor(image.pixel(x, y)).blue() > 200 && QColor(image.pixel(x, y)).red() < 80;
      }
    }
    // A ring with a glyph inside covers well under half; a disc with a glyph cut out, most of it.
    EXPECT_GT(inked, inside * 6 / 10) << inked << " of " << inside;
    EXPECT_LT(inked, inside * 95 / 100) << "the glyph is cut out: " << inked << " of " << inside;
  }
}

TEST(SymbolsTest, UnknownNamesDrawNothing) {
  QImage image(30, 30, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    EXPECT_FALSE(drawSymbol(p, QRectF(0, 0, 30, 30), "no.such.symbol", 20));
  }
  EXPECT_TRUE(paintedBounds(image).isEmpty());
  EXPECT_TRUE(symbolIcon("no.such.symbol", Qt::black).isNull());
}

TEST(SymbolsTest, IconsAreTintedAndDimmedWhenDisabled) {
  const QIcon icon = symbolIcon("folder.fill", QColor(0x28A745));
  ASSERT_FALSE(icon.isNull());
  const QImage normal = icon.pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32);
  const QRect ink = paintedBounds(normal, 254);
  ASSERT_FALSE(ink.isEmpty());
  EXPECT_EQ(normal.pixel(ink.center()), 0xFF28A745u);
  const QImage disabled =
      icon.pixmap(QSize(24, 24), QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_NEAR(qAlpha(disabled.pixel(ink.center())), 102, 2);
}

}  // namespace
}  // namespace ZemboBrand
