#include "app/brand/zembo.h"

#include "app/brand/test_app.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QRawFont>

#include <functional>

namespace ZemboBrand {
namespace {

struct Family {
  const char* name;
  std::function<QFont(qreal, QFont::Weight)> make;
  int lightest;  // the lightest and heaviest faces the package ships
  int heaviest;
};

const Family kFamilies[] = {
    {"Bricolage Grotesque", Zembo::display, 200, 800},
    {"Outfit", Zembo::ui, 100, 900},
};

TEST(BrandFontsTest, EveryFaceLoads) { EXPECT_TRUE(loadBrandFonts()); }

TEST(BrandFontsTest, EveryWeightResolvesToTheBrandFaceNotAFallback) {
  const QString fallback = QFontInfo(QFont(QStringLiteral("No Such Family Zz"))).family();
  for (const Family& family : kFamilies) {
    qreal previousWidth = 0;
    qreal lightestWidth = 0;
    for (int weight = 100; weight <= 900; weight += 100) {
      SCOPED_TRACE(testing::Message() << family.name << " " << weight);
      const QFont font = family.make(20, static_cast<QFont::Weight>(weight));
      const QFontInfo info(font);
      // The family Qt matched is the one asked for, one of the brand's registered names.
      EXPECT_EQ(info.family(), font.families().value(0));
      EXPECT_TRUE(info.family().startsWith(QLatin1String(family.name))) << info.family().toStdString();
      EXPECT_NE(info.family(), fallback);
      // And the glyphs really come from that file.
      EXPECT_TRUE(QRawFont::fromFont(font).familyName().startsWith(QLatin1String(family.name)));
      // Heavier weights are heavier faces (wider, for both designs), outside the shipped range the
      // nearest face.
      const qreal width = QFontMetricsF(font).horizontalAdvance(QStringLiteral("zembo drive Perché"));
      if (weight <= family.lightest) {
        if (lightestWidth == 0) lightestWidth = width;
        EXPECT_DOUBLE_EQ(width, lightestWidth);
      } else if (weight <= family.heaviest) {
        EXPECT_GT(width, previousWidth);
      } else {
        EXPECT_DOUBLE_EQ(width, previousWidth);
      }
      previousWidth = width;
    }
  }
}

TEST(BrandFontsTest, SizesAreLogicalPixels) {
  for (qreal size : {11.0, 13.0, 22.0, 40.0}) {
    EXPECT_EQ(QFontInfo(Zembo::ui(size, QFont::Normal)).pixelSize(), static_cast<int>(size));
    EXPECT_EQ(QFontInfo(Zembo::display(size, QFont::Bold)).pixelSize(), static_cast<int>(size));
  }
  // Qt's font engines draw at whole pixel sizes: a half size draws at the next whole one.
  const auto em = [](qreal size) {
    return QFontMetricsF(Zembo::ui(size, QFont::Normal)).horizontalAdvance(QStringLiteral("MMMMMMMMMM"));
  };
  EXPECT_DOUBLE_EQ(em(12.5), em(13.0));
  EXPECT_GT(em(12.5), em(12.0));
}

TEST(BrandFontsTest, FacesCoverTheItalianTexts) {
  const QString text = QStringLiteral("àèéìòùÀÈÉÌÒÙ“”‘’…—–·«»€");
  for (const Family& family : kFamilies) {
    for (QFont::Weight weight : {QFont::Normal, QFont::Bold}) {
      const QFontMetricsF metrics(family.make(14, weight));
      for (QChar c : text) EXPECT_TRUE(metrics.inFont(c)) << family.name << " lacks U+" << std::hex << static_cast<int>(c.unicode());
    }
  }
}

TEST(BrandFontsTest, LicencesTravelWithTheFonts) {
  for (const char* package : {"bricolage-grotesque", "outfit"}) {
    QFile licence(QStringLiteral(":/zembo/fonts/%1/LICENSE").arg(QLatin1String(package)));
    ASSERT_TRUE(licence.open(QIODevice::ReadOnly)) << package;
    EXPECT_TRUE(licence.readAll().contains("SIL Open Font License")) << package;
  }
}

TEST(BrandFontsTest, SwissFlagDrawsInColourBesideBrandText) {
  // "🇨🇭 Fatto e ospitato in Svizzera": the flag comes from the colour emoji font through fallback.
  QImage image(200, 60, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setFont(Zembo::ui(32, QFont::Normal));
    p.setPen(Qt::black);
    p.drawText(QPointF(4, 44), QStringLiteral("🇨🇭 Svizzera"));
  }
  int red = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = image.pixel(x, y);
      if (qRed(px) > 200 && qGreen(px) < 80 && qBlue(px) < 80) ++red;
    }
  EXPECT_GT(red, 200);
}

}  // namespace
}  // namespace ZemboBrand
