#include "app/ui/sheet_hooks.h"

#include <QDialog>
#include <QPointer>

namespace zembo_ui {
namespace {

std::shared_ptr<SheetPresenter>& presenterSlot() {
  static std::shared_ptr<SheetPresenter> presenter;
  return presenter;
}

}  // namespace

void setSheetPresenter(std::shared_ptr<SheetPresenter> presenter) { presenterSlot() = std::move(presenter); }

SheetPresenter* sheetPresenter() { return presenterSlot().get(); }

QDialog* openSheet(Sheet sheet, zembo_app::Store& store, QWidget* parent, bool* flag) {
  SheetPresenter* presenter = sheetPresenter();
  if (presenter == nullptr) return nullptr;
  QDialog* dialog = presenter->makeSheet(sheet, store, parent);
  if (dialog == nullptr) return nullptr;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  if (flag != nullptr) {
    *flag = true;
    // The flag belongs to the parent view; a dialog outliving it must not write to it.
    QPointer<QWidget> owner(parent);
    QObject::connect(dialog, &QDialog::finished, parent, [owner, flag] {
      if (owner) *flag = false;
    });
  }
  dialog->open();
  return dialog;
}

}  // namespace zembo_ui
