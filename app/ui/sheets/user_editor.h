// The sheet that creates a user account or changes an existing one's e-mail and password. Whatever
// the server answers, a failure goes to the Store's adminError (the panel behind shows it) and the
// editor stays open with what was typed.
#pragma once

#include <QString>

#include <optional>

#include "app/store/records.h"
#include "app/store/store.h"
#include "app/ui/sheets/sheet_dialog.h"

class QCheckBox;

namespace zembo_ui {
class BrandField;
class BrandSecureField;
class PillButton;
class TextButton;
class TextLabel;
}  // namespace zembo_ui

namespace zembo_sheets {

class UserEditor : public SheetDialog {
  Q_OBJECT
 public:
  // Editing the account it carries, or creating a new one.
  class Mode {
   public:
    static Mode create() { return Mode(std::nullopt); }
    static Mode edit(zembo_app::ManagedUser user) { return Mode(std::move(user)); }
    bool isEdit() const { return user_.has_value(); }
    const std::optional<zembo_app::ManagedUser>& user() const { return user_; }

   private:
    explicit Mode(std::optional<zembo_app::ManagedUser> user) : user_(std::move(user)) {}
    std::optional<zembo_app::ManagedUser> user_;
  };

  UserEditor(zembo_app::Store& store, Mode mode, QWidget* parent = nullptr);
  // Edit mode starts with the account's name and e-mail (empty without one) and an empty password.

  static bool canSave(bool edit, const QString& name, const QString& email, const QString& password, bool busy);
  // Never while busy. Creating also needs a name, an e-mail and a password of at least 8
  // user-perceived characters; editing needs nothing more (empty fields change nothing).

  void save();
  // busy, then: editing changes the credentials through the Store; creating asks the connection of
  // the moment for the new account (none: nothing happens) and reloads the list. busy ends with the
  // answer; a success closes the editor. The request goes on if the editor closes meanwhile.

  const Mode& mode() const { return mode_; }
  bool busy() const { return busy_; }
  QString name() const;
  QString email() const;
  QString password() const;
  bool admin() const;
  zembo_ui::BrandField* nameField() const { return nameField_; }  // create mode only, else nullptr
  zembo_ui::TextLabel* nameValue() const { return nameValue_; }   // edit mode only, else nullptr
  zembo_ui::BrandField* emailField() const { return email_; }
  zembo_ui::BrandSecureField* passwordField() const { return password_; }
  QCheckBox* adminBox() const { return admin_; }                  // create mode only, else nullptr
  zembo_ui::TextButton* cancelButton() const { return cancel_; }
  zembo_ui::PillButton* saveButton() const { return save_; }

 private:
  void refresh();

  zembo_app::Store& store_;
  Mode mode_;
  bool busy_ = false;
  zembo_ui::BrandField* nameField_ = nullptr;
  zembo_ui::TextLabel* nameValue_ = nullptr;
  zembo_ui::BrandField* email_;
  zembo_ui::BrandSecureField* password_;
  QCheckBox* admin_ = nullptr;
  zembo_ui::TextButton* cancel_;
  zembo_ui::PillButton* save_;
};

}  // namespace zembo_sheets
