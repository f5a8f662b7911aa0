// Opens the sheets of this library for the window (see app/ui/sheet_hooks.h).
#pragma once

#include <memory>

#include "app/store/services.h"
#include "app/ui/sheet_hooks.h"

namespace zembo_sheets {

class Presenter : public zembo_ui::SheetPresenter {
 public:
  explicit Presenter(std::shared_ptr<zembo_app::Pasteboard> pasteboard);
  // pasteboard: the one the Store copies to, so a copy from a sheet lands in the same place.

  QDialog* makeSheet(zembo_ui::Sheet sheet, zembo_app::Store& store, QWidget* parent) override;
  QWidget* makeTrayPanel(zembo_app::Store& store, QWidget* mainWindow) override;

 private:
  std::shared_ptr<zembo_app::Pasteboard> pasteboard_;
};

}  // namespace zembo_sheets
