#include "app/ui/sheets/sheet_dialog.h"

#include <QLayout>
#include <QPainter>

namespace zembo_sheets {

SheetDialog::SheetDialog(int width, zembo_ui::Color background, QWidget* parent)
    : QDialog(parent), background_(background) {
  setFixedWidth(width);
}

void SheetDialog::fitHeight() {
  // Before it is first shown the sheet takes its size hint anyway.
  QLayout* column = layout();
  if (column == nullptr || !isVisible()) return;
  column->activate();
  const int h = column->hasHeightForWidth() ? column->totalHeightForWidth(width()) : column->totalSizeHint().height();
  resize(width(), h);
}

void SheetDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(background_));
}

}  // namespace zembo_sheets
