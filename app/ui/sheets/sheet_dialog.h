// The common frame of the window's sheets: a dialog of a fixed width whose background is painted in a
// palette colour at paint time, so it follows the light and dark appearance.
#pragma once

#include <QDialog>

#include "app/ui/basics.h"

namespace zembo_sheets {

class SheetDialog : public QDialog {
  Q_OBJECT
 public:
  SheetDialog(int width, zembo_ui::Color background, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  zembo_ui::Color background_;
};

}  // namespace zembo_sheets
