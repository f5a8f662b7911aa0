// The desktop's side of what the Store asks of the outside: the clipboard, the save panel of a
// download, and the tray icon that opens the menu-bar panel.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "app/store/services.h"

class QSystemTrayIcon;
class QTranslator;
class QWidget;

namespace zembo_app {
class Store;
}

namespace zembo_ui {

class MainWindow;

// Qt's own texts (the file dialogs, standard buttons, a field's context menu) in Italian, like
// every text of the application, whatever the user's locale: Qt's translation catalogue "qtbase_it"
// from Qt's translations folder (Debian's qt6-translations-l10n), installed in the application.
// Dates and sizes inside Qt's dialogs still follow the system's locale. nullptr, changing nothing,
// when the catalogue is missing. Destroying the translator takes it out again. Main thread, with the
// application built.
std::unique_ptr<QTranslator> installQtTranslations();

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

// The tray icon (the menu-bar item): the brand's monochrome mark, black while the desktop's
// appearance is light and white while it is dark (following it as it changes); a click shows the
// menu-bar panel beside the icon, or, while there is no panel, brings the main window back.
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
