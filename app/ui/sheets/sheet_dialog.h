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
  void fitHeight();
  // Gives the sheet the height its contents need now: after a line shows or hides it grows or
  // shrinks with them, as a sheet that fits its contents does (Qt grows a window, never shrinks it).
  void paintEvent(QPaintEvent*) override;

 private:
  zembo_ui::Color background_;
};

}  // namespace zembo_sheets
