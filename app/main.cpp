// ZemboDrive: one Store for the process, the main window and the tray icon.
#include <QApplication>
#include <QGuiApplication>
#include <QTranslator>

#include <memory>

#include "app/brand/mark.h"
#include "app/brand/zembo.h"
#include "app/store/store.h"
#include "app/ui/content_view.h"
#include "app/ui/desktop_services.h"
#include "app/ui/panel/tray_host.h"
#include "app/ui/sheets/presenter.h"
#include "platform/fileprovider/host/domain_manager_impl.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Zembo"));
  QApplication::setApplicationName(QStringLiteral("ZemboDrive"));
  QApplication::setApplicationDisplayName(QStringLiteral("Zembo Drive"));
  QGuiApplication::setDesktopFileName(QStringLiteral("ch.zembo.drive"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/zembo/app/zembo-drive.svg")));
  ZemboBrand::loadBrandFonts();
  const auto qtTranslations = zembo_ui::installQtTranslations();

  // The Store outlives the window: views hold references to it.
  auto savePanel = std::make_shared<zembo_ui::FileDialogSavePanel>(nullptr);
  zembo_app::StoreEnvironment env;
  env.connector = zembo_app::kitConnector();
  // The domains of this user: the file-provider hosts of registered domains come back first (after a
  // reboot or a crash), so the folder is there while the window opens.
  auto domains = zembo_fp::host::HostDomainManager::create();
  domains->startRegisteredHosts([](std::optional<zembo_fp::Error>) {});
  env.domains = domains;
  auto pasteboard = std::make_shared<zembo_ui::ClipboardPasteboard>();
  env.pasteboard = pasteboard;
  env.savePanel = savePanel;
  zembo_app::Store store(std::move(env));

  zembo_ui::setSheetPresenter(std::make_shared<zembo_sheets::Presenter>(pasteboard));
  zembo_ui::MainWindow window(store);
  *savePanel = zembo_ui::FileDialogSavePanel(&window);
  zembo_ui::TrayIcon tray(store, window);
  zembo_panel::settleTrayHost(tray.available());
  window.show();
  return app.exec();
}
