/*
 * Shared harness for the screenshot programs, with state kept in three file-level globals.
 * openOutput fills the output directory or records a usage error. save, saveText and fail count
 * failures. exitStatus turns those flags into the exit code. run chains openOutput, setUp, then
 * forEachAppearance, which sets the light palette, settles the event loop and renders, then does
 * the same with the dark palette.
 */
#include "app/brand/testing/screenshots.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPalette>
#include <QStyle>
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
// A usage error outranks counted failures in exitStatus.
bool g_usageError = false;

void written(const QString& path) { std::printf("%s\n", qUtf8Printable(path)); }

void notWritten(const QString& path) {
  std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(path));
  ++g_failures;
}

}  // namespace

// Anything other than exactly one argument is a usage error, giving exit status 2. mkpath also
// succeeds when the directory already exists.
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
  // notWritten returns void, so returning its call both reports the failure and leaves the
  // function.
  if (!image.save(path)) return notWritten(path);
  written(path);
}

void saveText(const QByteArray& text, const QString& name) {
  QFile file(g_dir + QLatin1Char('/') + name);
  // A short write counts as a failure, just like a failed open.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
    return notWritten(file.fileName());
  }
  written(file.fileName());
}

void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  ++g_failures;
}

QPalette darkDesktopPalette() {
  // What a dark desktop theme hands Qt: dark window and base, light text, a blue highlight.
  const QColor window(0x2A, 0x2E, 0x32), base(0x1E, 0x21, 0x24), text(0xEE, 0xF0, 0xF1), muted(0x8A, 0x8F, 0x94);
  QPalette p(window);
  // All three colour groups get the same roles. Only Disabled swaps text roles to the muted grey
  // and uses a grey highlight.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = group == QPalette::Disabled;
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, off ? muted : text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, window);
    p.setColor(group, QPalette::Text, off ? muted : text);
    p.setColor(group, QPalette::PlaceholderText, muted);
    p.setColor(group, QPalette::Button, QColor(0x31, 0x36, 0x3B));
    p.setColor(group, QPalette::ButtonText, off ? muted : text);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Light, QColor(0x40, 0x46, 0x4C));
    p.setColor(group, QPalette::Midlight, QColor(0x38, 0x3D, 0x43));
    p.setColor(group, QPalette::Mid, QColor(0x24, 0x28, 0x2B));
    p.setColor(group, QPalette::Dark, QColor(0x18, 0x1A, 0x1D));
    p.setColor(group, QPalette::Shadow, QColor(0x0C, 0x0D, 0x0E));
    p.setColor(group, QPalette::Highlight, off ? QColor(0x40, 0x46, 0x4C) : QColor(0x3D, 0xAE, 0xE9));
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::Link, QColor(0x1D, 0x99, 0xF3));
    p.setColor(group, QPalette::ToolTipBase, window);
    p.setColor(group, QPalette::ToolTipText, text);
  }
  return p;
}

void forEachAppearance(const std::function<void(const QString& suffix)>& render) {
  // Each appearance as the application meets it on a desktop: the platform theme's palette, which
  // the brand colours and Qt's own widgets (scroll bars, fields, menus) both follow.
  ZemboBrand::setAppearanceOverride(std::nullopt);
  // Clearing the override lets the brand's appearance follow the application palette. The palette
  // set before each render then chooses light or dark.
  QApplication::setPalette(QApplication::style()->standardPalette());
  settle();
  render(QStringLiteral("light"));
  QApplication::setPalette(darkDesktopPalette());
  settle();
  render(QStringLiteral("dark"));
  // Restores the standard palette afterwards, so code that runs later sees the light appearance.
  QApplication::setPalette(QApplication::style()->standardPalette());
}

void settle() {
  // Ten rounds of processEvents with 2 ms sleeps, so at least about 20 ms. Work posted beyond
  // those rounds is not waited for.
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

// setUp runs only after the output directory exists. A bad directory skips it and returns status
// 1.
int run(int argc, char** argv, const std::function<void()>& setUp,
        const std::function<void(const QString& suffix)>& render) {
  if (!openOutput(argc, argv)) return exitStatus();
  setUp();
  forEachAppearance(render);
  return exitStatus();
}

}  // namespace zembo_shots
