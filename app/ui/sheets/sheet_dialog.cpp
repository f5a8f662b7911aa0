#include "app/ui/sheets/sheet_dialog.h"

#include <QPainter>

namespace zembo_sheets {

SheetDialog::SheetDialog(int width, zembo_ui::Color background, QWidget* parent)
    : QDialog(parent), background_(background) {
  setFixedWidth(width);
}

void SheetDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(background_));
}

}  // namespace zembo_sheets
