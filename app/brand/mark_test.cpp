#include "app/brand/mark.h"

#include "app/brand/test_app.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>

namespace ZemboBrand {
namespace {

using test_support::paintedBounds;

// Expected placement: an artwork point p lands at centre + (p - (190, 206)) * s.
struct Fit {
  const char* what;
  QRectF target;
  qreal scale;
  QRectF frame;  // where markFrame lands
};

const Fit kFits[] = {
    {"288 x 300 at the origin: the frame fills it", QRectF(0, 0, 288, 300), 1.0, QRectF(0, 0, 288, 300)},
    {"576 x 300: s stays 1, centred across", QRectF(0, 0, 576, 300), 1.0, QRectF(144, 0, 288, 300)},
    {"288 x 600: s stays 1, centred down", QRectF(0, 0, 288, 600), 1.0, QRectF(0, 150, 288, 300)},
    {"half size, offset", QRectF(10, 20, 144, 150), 0.5, QRectF(10, 20, 144, 150)},
    {"84 x 60 (the empty-state cloud)", QRectF(0, 0, 84, 60), 0.2, QRectF(13.2, 0, 57.6, 60)},
};

TEST(ZemboMarkShapeTest, PlacesTheArtworkSoItsFrameFitsTheTarget) {
  for (const Fit& f : kFits) {
    SCOPED_TRACE(f.what);
    const QPainterPath both = ZemboMarkShape(ZemboMarkShape::Part::both).path(f.target);
    const QPainterPath& cloud = ZemboMark::cloud();
    const QPainterPath& bolt = ZemboMark::bolt();
    ASSERT_EQ(both.elementCount(), cloud.elementCount() + bolt.elementCount());
    auto expectPlaced = [&](const QPainterPath::Element& art, const QPainterPath::Element& got) {
      EXPECT_EQ(got.type, art.type);
      EXPECT_NEAR(got.x, f.target.center().x() + (art.x - 190) * f.scale, 1e-9);
      EXPECT_NEAR(got.y, f.target.center().y() + (art.y - 206) * f.scale, 1e-9);
    };
    for (int i = 0; i < cloud.elementCount(); ++i) expectPlaced(cloud.elementAt(i), both.elementAt(i));
    for (int i = 0; i < bolt.elementCount(); ++i) expectPlaced(bolt.elementAt(i), both.elementAt(cloud.elementCount() + i));
    // The frame's corners, by the same mapping, land on the expected rectangle inside the target.
    const QPointF topLeft = f.target.center() + (ZemboMark::markFrame.topLeft() - QPointF(190, 206)) * f.scale;
    const QPointF bottomRight = f.target.center() + (ZemboMark::markFrame.bottomRight() - QPointF(190, 206)) * f.scale;
    EXPECT_NEAR(topLeft.x(), f.frame.left(), 1e-9);
    EXPECT_NEAR(topLeft.y(), f.frame.top(), 1e-9);
    EXPECT_NEAR(bottomRight.x(), f.frame.right(), 1e-9);
    EXPECT_NEAR(bottomRight.y(), f.frame.bottom(), 1e-9);
    // Everything drawn stays inside the target (the cloud reaches half a unit past the frame's right
    // edge; s <= 1 keeps that within a pixel).
    EXPECT_TRUE(f.target.adjusted(-0.6, -0.6, 0.6, 0.6).contains(both.boundingRect()));
    EXPECT_EQ(both.fillRule(), Qt::WindingFill);
  }
}

TEST(ZemboMarkShapeTest, PartsSelectTheirArtwork) {
  const QRectF target(0, 0, 288, 300);
  const QPainterPath cloud = ZemboMarkShape(ZemboMarkShape::Part::cloud).path(target);
  const QPainterPath bolt = ZemboMarkShape(ZemboMarkShape::Part::bolt).path(target);
  QPainterPath expectedCloud = ZemboMark::cloud().translated(-46, -56);
  QPainterPath expectedBolt = ZemboMark::bolt().translated(-46, -56);
  expectedCloud.setFillRule(Qt::WindingFill);
  expectedBolt.setFillRule(Qt::WindingFill);
  EXPECT_EQ(cloud, expectedCloud);
  EXPECT_EQ(bolt, expectedBolt);
  // The bolt crosses the cloud's lower edge and hangs below it.
  EXPECT_LT(bolt.boundingRect().top(), cloud.boundingRect().bottom());
  EXPECT_GT(bolt.boundingRect().bottom(), cloud.boundingRect().bottom() + 100);
}

QImage renderStatusIcon(const QIcon& icon, QSize size, qreal scale = 1.0) {
  return icon.pixmap(size, scale).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(ZemboStatusIconTest, FitsItsSquareOrRectangleWithAMargin) {
  for (QSize size : {QSize(18, 18), QSize(16, 16), QSize(64, 64), QSize(288, 300), QSize(576, 300)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    // Drawn into R inside a larger canvas: nothing lands outside R.
    QImage image(size + QSize(40, 40), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    const QRectF r(20, 20, size.width(), size.height());
    {
      QPainter p(&image);
      ASSERT_TRUE(ZemboStatusIcon::draw(&p, r, Qt::black));
    }
    const QRect painted = paintedBounds(image);
    ASSERT_FALSE(painted.isEmpty());
    EXPECT_TRUE(r.contains(QRectF(painted))) << "painted " << painted.x() << "," << painted.y() << " "
                                             << painted.width() << "x" << painted.height();
    // The scaled frame, s = 0.98 * min(w / 288, h / 300), centred on R: the bolt's tip is the lowest
    // point (y 352.5) and the cloud's left edge (x 70.6, less half the stroke) the leftmost.
    const qreal s = 0.98 * std::min(size.width() / 288.0, size.height() / 300.0);
    EXPECT_NEAR(painted.bottom() + 1, r.center().y() + (352.5 - 206) * s, 1.0);
    EXPECT_NEAR(painted.left(), r.center().x() + (70.6 - 190) * s - ZemboStatusIcon::kCloudStrokePixels / 2, 1.0);
    // The image's pixmaps have the size asked for.
    EXPECT_EQ(ZemboStatusIcon::image().pixmap(size).size(), size);
  }
}

TEST(ZemboStatusIconTest, IsAMonochromeMaskAndKeepsCloudAndBoltApartAt18) {
  const QIcon& icon = ZemboStatusIcon::image();
  EXPECT_TRUE(icon.isMask());
  const QImage image = renderStatusIcon(icon, QSize(18, 18));
  int painted = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qAlpha(p) == 0) continue;
      ++painted;
      EXPECT_EQ(qRed(p) | qGreen(p) | qBlue(p), 0) << "pixel " << x << "," << y << " is not black";
    }
  }
  // A line drawing, not a blot: well under half the square is covered.
  EXPECT_GT(painted, 18 * 18 / 10);
  EXPECT_LT(painted, 18 * 18 * 45 / 100);
  // Inside the cloud, left of the bolt, the image stays clear (the interior between line and bolt).
  const qreal s = 0.98 * 18 / 300.0;
  auto at = [&](qreal ax, qreal ay) {
    return image.pixel(static_cast<int>(9 + (ax - 190) * s), static_cast<int>(9 + (ay - 206) * s));
  };
  EXPECT_EQ(qAlpha(at(125, 165)), 0);
  EXPECT_EQ(qAlpha(at(280, 160)), 0);
  // ... while the bolt's middle is solid.
  EXPECT_EQ(qAlpha(at(200, 255)), 255);
}

TEST(ZemboStatusIconTest, TintedAndHighResolutionImages) {
  const QImage tinted = renderStatusIcon(ZemboStatusIcon::image(Qt::white), QSize(32, 32));
  const QRect painted = paintedBounds(tinted, 254);
  ASSERT_FALSE(painted.isEmpty());
  EXPECT_EQ(tinted.pixel(painted.center()) | 0xFF000000u, 0xFFFFFFFFu);
  const QPixmap sharp = ZemboStatusIcon::image().pixmap(QSize(18, 18), 2.0);
  EXPECT_EQ(sharp.size(), QSize(36, 36));
  EXPECT_DOUBLE_EQ(sharp.devicePixelRatio(), 2.0);
  EXPECT_FALSE(ZemboStatusIcon::image().availableSizes().isEmpty());
}

TEST(ZemboStatusIconTest, DrawsNothingWithoutAnActivePainter) {
  EXPECT_FALSE(ZemboStatusIcon::draw(nullptr, QRectF(0, 0, 18, 18), Qt::black));
  QPainter inactive;
  EXPECT_FALSE(ZemboStatusIcon::draw(&inactive, QRectF(0, 0, 18, 18), Qt::black));
}

TEST(ZemboStatusIconTest, DisabledImageIsOneEvenTranslucentShape) {
  // Overlapping pieces must not come out darker where they overlap.
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    ZemboStatusIcon::image().paint(&p, QRect(0, 0, 64, 64), Qt::AlignCenter, QIcon::Disabled);
  }
  int maxAlpha = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) maxAlpha = std::max(maxAlpha, qAlpha(image.pixel(x, y)));
  EXPECT_NEAR(maxAlpha, 102, 2);  // 40 % of 255
}

}  // namespace
}  // namespace ZemboBrand
