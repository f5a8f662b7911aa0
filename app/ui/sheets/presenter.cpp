#include "app/ui/sheets/presenter.h"

#include <QCoreApplication>
#include <QPointer>
#include <cstdlib>

#include "app/store/store.h"
#include "app/ui/panel/menu_bar_view.h"
#include "app/ui/sheets/link_sheet.h"
#include "app/ui/sheets/page_sheet.h"
#include "app/ui/sheets/password_sheet.h"
#include "app/ui/sheets/users_panel.h"

namespace zembo_sheets {

Presenter::Presenter(std::shared_ptr<zembo_app::Pasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}

QDialog* Presenter::makeSheet(zembo_ui::Sheet sheet, zembo_app::Store& store, QWidget* parent) {
  switch (sheet) {
    case zembo_ui::Sheet::link: {
      const auto link = store.createdLink();
      if (!link) return nullptr;
      auto* dialog = new LinkSheet(*link, pasteboard_, parent);
      // Closing the sheet, however it closes, lets go of the link.
      QObject::connect(dialog, &QDialog::finished, &store, [&store] { store.setCreatedLink(std::nullopt); });
      return dialog;
    }
    case zembo_ui::Sheet::password:
      return new PasswordSheet(store, parent);
    case zembo_ui::Sheet::page:
      return new PageSheet(store, pasteboard_, parent);
    case zembo_ui::Sheet::users:
      return new UsersPanel(store, parent);
  }
  return nullptr;
}

QWidget* Presenter::makeTrayPanel(zembo_app::Store& store, QWidget* mainWindow) {
  zembo_panel::PanelHooks hooks;
  QPointer<QWidget> window = mainWindow;
  hooks.openWindow = [window] {
    if (!window) return;
    window->show();
    window->raise();
    window->activateWindow();
  };
  hooks.quit = [] { QCoreApplication::quit(); };
  hooks.exit = [](int status) { std::exit(status); };
  // A popup closes by itself when the user clicks elsewhere.
  auto* panel = new zembo_panel::MenuBarView(store, std::move(hooks));
  panel->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  return panel;
}

}  // namespace zembo_sheets
