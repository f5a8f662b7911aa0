// Renders the action view to PNG files for a reviewer: while working, after a link was made and after
// a rejected token, in light and dark.
//   zembo_fileprovider_ui_screenshots OUTPUT-DIRECTORY
#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>
#include <map>

#include "fileprovider-ui/action_view_controller.h"
#include "fileprovider-ui/testing_support.h"

namespace {

using namespace zembo_ui;

QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x32, 0x32, 0x34));
  p.setColor(QPalette::WindowText, QColor(0xEC, 0xEC, 0xEC));
  p.setColor(QPalette::Text, QColor(0xEC, 0xEC, 0xEC));
  p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
  p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
  p.setColor(QPalette::ButtonText, QColor(0xEC, 0xEC, 0xEC));
  return p;
}

bool save(QWidget* view, const QString& dir, const QString& name) {
  view->ensurePolished();
  view->setAttribute(Qt::WA_DontShowOnScreen);
  view->show();
  QCoreApplication::processEvents();
  const QString file = dir + "/" + name + ".png";
  // Rendered at twice the size, as on a high-density screen.
  QPixmap image(view->size() * 2);
  image.setDevicePixelRatio(2);
  view->render(&image);
  if (!image.save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);

  testing::ServerScript script;
  script.linkUrl = "https://localhost:7443/s/7Qm2c4lKpZ0x9YtW3eRbN8uJvA1sDfGh";
  const std::string file = "8A0D3B5E-1111-4C4C-9D9D-000000000001";
  testing::HeldTimers timers;
  auto services = [&] {
    ActionServices s;
    s.resolveItem = [&](const std::string& id) -> std::optional<zembo_kit::ItemMap::Entry> {
      if (id == file) return zembo_kit::ItemMap::Entry{"alice/Documenti/Preventivo 2025.pdf", false};
      return std::nullopt;
    };
    s.loadSettings = [] { return zembo_kit::DriveConfig{"localhost:7443", "t"}; };
    s.connect = [&](std::string, std::string) -> zembo_kit::Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>> {
      if (script.connectError) {
        return testing::failWith<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>>(*script.connectError);
      }
      return [](testing::ServerScript* s) -> zembo_kit::Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>> {
        co_return std::make_shared<testing::FakeConnection>(s);
      }(&script);
    };
    s.schedule = timers.scheduler();
    s.setClipboard = [](const QString&) {};
    s.s3EndpointSuffix = ".s3.localhost";
    return s;
  };

  bool ok = true;
  for (const auto& [appearance, palette] : std::map<QString, QPalette>{
           {"light", QApplication::style()->standardPalette()}, {"dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    {
      ActionViewController working(services());
      ok &= save(working.view(), dir, "actions-working-" + appearance);
    }
    {
      script.connectError.reset();
      ActionViewController success(services());
      success.view();
      success.prepareForAction(makeLinkActionIdentifier(), {file});
      testing::waitForOutcome(success);
      ok &= save(success.view(), dir, "actions-success-" + appearance);
    }
    {
      script.connectError = zembo_kit::ZemboError::Server("server error 401: invalid credentials");
      ActionViewController failure(services());
      failure.view();
      failure.prepareForAction(makeLinkActionIdentifier(), {file});
      testing::waitForOutcome(failure);
      ok &= save(failure.view(), dir, "actions-failure-" + appearance);
    }
  }
  return ok ? 0 : 1;
}
