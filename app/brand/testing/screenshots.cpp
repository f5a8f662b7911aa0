#include "app/brand/testing/screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QWidget>

#include <cstdio>

#include "app/brand/appearance.h"

namespace zembo_shots {
namespace {

QString g_dir;
int g_failures = 0;
bool g_usageError = false;

void written(const QString& path) { std::printf("%s\n", qUtf8Printable(path)); }

void notWritten(const QString& path) {
  std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(path));
  ++g_failures;
}

}  // namespace

bool openOutput(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    g_usageError = true;
    return false;
  }
  g_dir = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(g_dir)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    ++g_failures;
    return false;
  }
  return true;
}

void save(const QImage& image, const QString& name) {
  const QString path = g_dir + QLatin1Char('/') + name;
  if (!image.save(path)) return notWritten(path);
  written(path);
}

void saveText(const QByteArray& text, const QString& name) {
  QFile file(g_dir + QLatin1Char('/') + name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
    return notWritten(file.fileName());
  }
  written(file.fileName());
}

void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  ++g_failures;
}

void forEachAppearance(const std::function<void(const QString& suffix)>& render) {
  ZemboBrand::setAppearanceOverride(ZemboBrand::Appearance::light);
  render(QStringLiteral("light"));
  ZemboBrand::setAppearanceOverride(ZemboBrand::Appearance::dark);
  render(QStringLiteral("dark"));
}

void settle() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(2);
  }
}

QImage grab(QWidget& widget) {
  settle();
  return widget.grab().toImage();
}

int exitStatus() {
  if (g_usageError) return 2;
  return g_failures == 0 ? 0 : 1;
}

int run(int argc, char** argv, const std::function<void()>& setUp,
        const std::function<void(const QString& suffix)>& render) {
  if (!openOutput(argc, argv)) return exitStatus();
  setUp();
  forEachAppearance(render);
  return exitStatus();
}

}  // namespace zembo_shots
