#include "app/brand/test_app.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <map>
#include <memory>

namespace ZemboBrand::test_support {
namespace {

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // ctest sets the offscreen platform too; a direct run of the binary gets it here.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zembo_brand_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace

QRect paintedBounds(const QImage& source, int minAlpha) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  QRect bounds;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(line[x]) > minAlpha) bounds |= QRect(x, y, 1, 1);
    }
  }
  return bounds;
}

QColor dominantOpaqueColor(const QImage& source, const QRect& area) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  std::map<QRgb, int> counts;
  const QRect clipped = area & image.rect();
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      if (qAlpha(line[x]) == 255) ++counts[line[x]];
    }
  }
  QRgb best = 0;
  int bestCount = 0;
  for (const auto& [rgb, count] : counts) {
    if (count > bestCount) {
      best = rgb;
      bestCount = count;
    }
  }
  return bestCount == 0 ? QColor() : QColor::fromRgb(best);
}

}  // namespace ZemboBrand::test_support
