// The sheet that changes the signed-in user's password.
#pragma once

#include "app/store/store.h"
#include "app/ui/sheets/sheet_dialog.h"

namespace zembo_ui {
class BrandSecureField;
class PillButton;
class TextLabel;
}  // namespace zembo_ui

namespace zembo_sheets {

class PasswordSheet : public SheetDialog {
  Q_OBJECT
 public:
  explicit PasswordSheet(zembo_app::Store& store, QWidget* parent = nullptr);

  static bool canSave(const QString& password, const QString& confirm, bool busy);
  // At least 8 user-perceived characters and both texts canonically equal.
  static bool mismatch(const QString& password, const QString& confirm);
  // The confirmation is typed and differs from the password.

  bool busy() const { return busy_; }
  zembo_ui::BrandSecureField* passwordField() const { return password_; }
  zembo_ui::BrandSecureField* confirmField() const { return confirm_; }
  zembo_ui::PillButton* saveButton() const { return save_; }
  zembo_ui::TextLabel* mismatchLabel() const { return mismatch_; }

 private:
  void refresh();
  void save();

  zembo_app::Store& store_;
  bool busy_ = false;
  zembo_ui::BrandSecureField* password_;
  zembo_ui::BrandSecureField* confirm_;
  zembo_ui::TextLabel* mismatch_;
  zembo_ui::PillButton* save_;
};

int characterCount(const QString& text);  // user-perceived characters (grapheme clusters)
bool canonicallyEqual(const QString& a, const QString& b);

}  // namespace zembo_sheets
