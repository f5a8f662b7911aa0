#include "app/store/photo_hash.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "app/store/formatter.h"
#include "app/store/testing/store_fixture.h"

namespace zembo_app {
namespace {

class PhotoHashTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::testApp(); }
  QString save(const QImage& img, const QString& name) {
    const QString path = dir_.path() + "/" + name;
    EXPECT_TRUE(img.save(path));
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(PhotoHashTest, UniformPictureGivesZeros) {
  for (QColor c : {QColor(Qt::white), QColor(Qt::black), QColor(12, 200, 99)}) {
    QImage img(640, 480, QImage::Format_RGB32);
    img.fill(c);
    EXPECT_EQ(PhotoHash::perceptualHex(save(img, "u.png")), QString(64, '0'));
  }
}

TEST_F(PhotoHashTest, ColumnsDarkerToTheRightGiveAllOnes) {
  QImage img(17, 16, QImage::Format_Grayscale8);
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 17; ++c) img.setPixel(c, r, qRgb(255 - c * 15, 255 - c * 15, 255 - c * 15));
  }
  EXPECT_EQ(PhotoHash::perceptualHex(save(img, "g.png")), QString(64, 'f'));
}

TEST_F(PhotoHashTest, PinnedValueOfAFixedPicture) {
  // Left half light, right half dark, a dark top-left square, drawn in a 68 x 64 RGB picture.
  QImage img(68, 64, QImage::Format_RGB32);
  img.fill(qRgb(230, 230, 230));
  for (int y = 0; y < 64; ++y) {
    for (int x = 34; x < 68; ++x) img.setPixel(x, y, qRgb(20, 40, 60));
  }
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) img.setPixel(x, y, qRgb(0, 0, 0));
  }
  const auto a = PhotoHash::perceptualHex(save(img, "p.png"));
  const auto b = PhotoHash::perceptualHex(save(img, "p2.png"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);  // the same picture, the same hash
  EXPECT_EQ(a->size(), 64);
  // Every row steps down across the middle (smoothed over columns 7 to 9); the dark square's edge is
  // a step up, which sets no bit.
  EXPECT_EQ(*a, QString("0180").repeated(16));
}

TEST_F(PhotoHashTest, TransparencyIsCompositedOverBlack) {
  QImage clear(20, 20, QImage::Format_ARGB32);
  clear.fill(qRgba(255, 255, 255, 0));
  for (int y = 0; y < 20; ++y) clear.setPixel(0, y, qRgba(255, 255, 255, 255));
  const auto h = PhotoHash::perceptualHex(save(clear, "a.png"));
  ASSERT_TRUE(h);
  // Only the opaque white left column is brighter than its right neighbour.
  EXPECT_EQ(*h, QString("8000").repeated(16));
}

TEST_F(PhotoHashTest, NotAPictureGivesNone) {
  QFile f(dir_.path() + "/t.txt");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("hello");
  f.close();
  EXPECT_EQ(PhotoHash::perceptualHex(f.fileName()), std::nullopt);
  EXPECT_EQ(PhotoHash::perceptualHex(dir_.path() + "/missing.png"), std::nullopt);
}

TEST(FormatterTest, ByteCounts) {
  const std::vector<std::pair<quint64, QString>> cases = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 byte"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999499, "999 KB"},
      {999500, "1 MB"},
      {1500000, "1,5 MB"},
      {5000000, "5 MB"},
      {2250000000ULL, "2,25 GB"},
      {5497558138880ULL, "5,5 TB"},
      {999999999999999ULL, "1 PB"},
      {18446744073709551615ULL, "18,45 EB"},
  };
  for (auto& [n, text] : cases) EXPECT_EQ(Formatter::bytes(n), text) << n;
  EXPECT_EQ(Formatter::bytes(qint64(-1500)), "-2 KB");
  EXPECT_EQ(Formatter::bytes(std::numeric_limits<qint64>::min()), "-9,22 EB");
}

TEST(FormatterTest, Dates) {
  const QTimeZone utc = QTimeZone::utc();
  EXPECT_EQ(Formatter::abbreviatedDateTime(0, utc), "1 gen 1970, 00:00");
  EXPECT_EQ(Formatter::abbreviatedDateTime(1797281040, utc), "14 dic 2026, 20:44");
  EXPECT_EQ(Formatter::longDateTime(1797281040, utc), "14 dicembre 2026 alle ore 20:44");
  EXPECT_EQ(Formatter::abbreviatedDateTime(0, QTimeZone("Europe/Zurich")), "1 gen 1970, 01:00");
}

}  // namespace
}  // namespace zembo_app
