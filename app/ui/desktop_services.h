// The desktop's side of what the Store asks of the outside: the clipboard, the save panel of a
// download, the tray icon that opens the menu-bar panel, and a domain manager for installations
// without a file-provider host.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "app/store/services.h"
#include "platform/fileprovider/domain_manager.h"

class QSystemTrayIcon;
class QWidget;

namespace zembo_app {
class Store;
}

namespace zembo_ui {

class MainWindow;

// The desktop clipboard (and, on X11, the selection is left alone).
class ClipboardPasteboard : public zembo_app::Pasteboard {
 public:
  void setText(const QString& text) override;
};

// A modal QFileDialog over the main window, proposing the file's name; folders can be created.
class FileDialogSavePanel : public zembo_app::SavePanel {
 public:
  explicit FileDialogSavePanel(QWidget* parent) : parent_(parent) {}
  std::optional<QString> askSavePath(const QString& proposedName) override;

 private:
  QPointer<QWidget> parent_;
};

// For an installation without a file-provider host: no domain is registered, and adding one fails
// with a sentence that says so. Completions run on a pool thread, as the real manager's do.
class UnavailableDomainManager : public zembo_platform::fileprovider::DomainManager {
 public:
  void addDomain(const zembo_platform::fileprovider::Domain& domain,
                 zembo_platform::fileprovider::DomainCompletion done) override;
  void removeDomain(const zembo_platform::fileprovider::Domain& domain,
                    zembo_platform::fileprovider::DomainCompletion done) override;
  void getDomains(zembo_platform::fileprovider::DomainListCompletion done) override;
  std::shared_ptr<zembo_platform::fileprovider::DomainController> controllerFor(
      const zembo_platform::fileprovider::Domain& domain) override;
};

// The tray icon (the menu-bar item): the brand's monochrome mark; a click shows the menu-bar panel
// beside the icon, or, while there is no panel, brings the main window back.
class TrayIcon : public QObject {
  Q_OBJECT
 public:
  TrayIcon(zembo_app::Store& store, MainWindow& window, QObject* parent = nullptr);
  bool available() const;  // a tray host exists on this desktop
  QSystemTrayIcon* icon() const { return icon_; }

 private:
  void activate();

  zembo_app::Store& store_;
  MainWindow& window_;
  QSystemTrayIcon* icon_;
  QPointer<QWidget> panel_;
};

}  // namespace zembo_ui
