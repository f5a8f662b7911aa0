// Where the window opens the sheets and the tray panel that live outside this library: the user
// administration panel, the password sheet, the transfer-page sheet, the share-link sheet and the
// menu-bar panel. Whoever builds them registers a presenter once, before the window is built; until
// then the entries that would open them do nothing.
#pragma once

#include <memory>

class QDialog;
class QWidget;

namespace zembo_app {
class Store;
}

namespace zembo_ui {

enum class Sheet {
  users,     // user administration (sidebar "Utenti", account menu "Gestione utenti…")
  password,  // "Cambia password…"
  page,      // "La mia pagina Transfer…"
  link,      // the link in Store::createdLink; closing it sets createdLink back to nullopt
};

class SheetPresenter {
 public:
  virtual ~SheetPresenter() = default;

  virtual QDialog* makeSheet(Sheet sheet, zembo_app::Store& store, QWidget* parent) = 0;
  // A new dialog for the sheet, parented to parent and not shown yet, or nullptr when there is none.
  // The caller makes it window-modal, deletes it when it closes, and keeps its flag true while it is
  // open. The link sheet starts in its "copied" state (the Store has put the link on the clipboard).

  virtual QWidget* makeTrayPanel(zembo_app::Store& store, QWidget* mainWindow) = 0;
  // The menu-bar panel shown when the tray icon is clicked (a frameless popup; the caller positions
  // and shows it), or nullptr when there is none: the click then raises the main window.
};

void setSheetPresenter(std::shared_ptr<SheetPresenter> presenter);
SheetPresenter* sheetPresenter();  // nullptr until one is set
// Main thread only.

QDialog* openSheet(Sheet sheet, zembo_app::Store& store, QWidget* parent, bool* flag);
// Builds the sheet through the presenter and opens it window-modally over parent's window. *flag is
// true while it is open and false again once it closes (flag may be null). Returns the dialog, or
// nullptr (flag left false) when there is no presenter or no such sheet.

}  // namespace zembo_ui
