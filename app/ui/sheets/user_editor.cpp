/*
 * Builds a modal sheet whose fields depend on the Mode. Creating shows an editable name field and
 * an admin checkbox; editing shows the fixed name as a label and fills in the e-mail. Every edit
 * in a text field calls refresh, which runs the same canSave check that save repeats before
 * acting, so the button state and the save guard always agree. save sets busy_ and hands either
 * the Store's credential change or the local createUser coroutine to startMain. The completion
 * callback clears busy_ and accepts only on success.
 */
#include "app/ui/sheets/user_editor.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/ui/basics.h"
#include "app/ui/controls.h"
#include "app/ui/sheets/password_sheet.h"

namespace zembo_sheets {

using ZemboBrand::Zembo;
using zembo_app::MainTask;

namespace {

// Runs on the Store, not on the editor: the account is created and the list reloaded even when the
// editor has closed meanwhile.
MainTask<bool> createUser(zembo_app::Store& store, QString name, QString email, QString password, bool admin) {
  // The connection is taken once, when the call is made. Without one the task ends false and no
  // admin error is set, so busy clears and the editor stays open with nothing shown.
  zembo_app::Connection c = store.connection();
  if (!c) co_return false;
  auto created = co_await zembo_app::attempt(
      c->adminCreateUser(name.toStdString(), email.toStdString(), password.toStdString(), admin));
  // attempt turns a failed request into a value that carries error(). Its description goes to the
  // Store, where the panel behind the editor shows it.
  if (!created) {
    store.setAdminError(zembo_app::describe(created.error()));
    co_return false;
  }
  // The list is reloaded only after a success, so the panel's list can pick up the new account.
  store.loadUsers();
  co_return true;
}

// The colour is set for all three palette groups, so the label keeps the secondary text colour
// when the sheet is inactive or the box is disabled.
void paintCheckBoxText(QCheckBox* box) {
  QPalette pal = box->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    pal.setColor(group, QPalette::WindowText, Zembo::textSecondary.current());
  box->setPalette(pal);
}

}  // namespace

bool UserEditor::canSave(bool edit, const QString& name, const QString& email, const QString& password, bool busy) {
  if (busy) return false;
  if (edit) return true;
  // For example, with a name and e-mail filled in and a 7-character password this gives false; an
  // eighth character enables the button.
  return !name.isEmpty() && !email.isEmpty() && characterCount(password) >= 8;
}

UserEditor::UserEditor(zembo_app::Store& store, Mode mode, QWidget* parent)
    : SheetDialog(420, Zembo::cream, parent), store_(store), mode_(std::move(mode)) {
  const bool edit = mode_.isEdit();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(14);
  column->addWidget(new zembo_ui::TextLabel(edit ? QStringLiteral("Modifica utente") : QStringLiteral("Nuovo utente"),
                                            Zembo::display(18, QFont::Bold), Zembo::navy, this));

  if (edit) {
    // Laid out like a field's label column, but the name of an account cannot change.
    auto* row = new QHBoxLayout;
    auto* label = new zembo_ui::TextLabel(QStringLiteral("Nome"), Zembo::ui(13, QFont::Medium), Zembo::textSecondary,
                                          this);
    label->setFixedWidth(110);
    row->addWidget(label);
    // user() is dereferenced safely here because edit mode means the optional holds an account.
    nameValue_ = new zembo_ui::TextLabel(mode_.user()->name, Zembo::ui(14, QFont::Normal), Zembo::navy, this);
    row->addWidget(nameValue_, 1);
    column->addLayout(row);
  } else {
    nameField_ = new zembo_ui::BrandField(QStringLiteral("Nome"), QStringLiteral("acme (minuscolo, no spazi)"), this);
    column->addWidget(nameField_);
  }

  email_ = new zembo_ui::BrandField(QStringLiteral("Email"), QStringLiteral("mario.rossi@esempio.ch"), this);
  if (edit) email_->setText(mode_.user()->email.value_or(QString()));
  column->addWidget(email_);
  password_ = new zembo_ui::BrandSecureField(edit ? QStringLiteral("Nuova password") : QStringLiteral("Password"), this);
  column->addWidget(password_);

  if (!edit) {
    admin_ = new QCheckBox(QStringLiteral("Amministratore"), this);
    admin_->setFont(Zembo::ui(13, QFont::Normal));
    paintCheckBoxText(admin_);
    // Reapplies the palette on appearance changes, since setPalette fixed the colour at its value
    // at this moment.
    zembo_ui::followAppearance(admin_, [box = admin_] { paintCheckBoxText(box); });
    column->addWidget(admin_);
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new zembo_ui::TextButton(QStringLiteral("Annulla"), Zembo::ui(13, QFont::Normal), Zembo::blue, this);
  save_ = new zembo_ui::PillButton(edit ? QStringLiteral("Salva") : QStringLiteral("Crea"),
                                   Zembo::ui(13, QFont::DemiBold),
                                   zembo_ui::PillButtonStyle{Zembo::blue, ZemboBrand::Color{0xFFFFFF, 0xFFFFFF}}, this);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  column->addLayout(buttons);

  // nameField_ exists only in create mode, so the edit sheet wires just the e-mail and password
  // fields.
  if (nameField_) connect(nameField_, &zembo_ui::BrandField::textEdited, this, [this] { refresh(); });
  connect(email_, &zembo_ui::BrandField::textEdited, this, [this] { refresh(); });
  connect(password_, &zembo_ui::BrandField::textEdited, this, [this] { refresh(); });
  connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(save_, &QAbstractButton::clicked, this, [this] { save(); });
  // Sets the initial button state: disabled in create mode until the fields are valid, enabled in
  // edit mode.
  refresh();
}

// In edit mode the name comes from the carried account, so canSave and save still receive the
// fixed name.
QString UserEditor::name() const { return nameField_ ? nameField_->text() : mode_.user()->name; }
QString UserEditor::email() const { return email_->text(); }
QString UserEditor::password() const { return password_->text(); }
// false in edit mode, where no checkbox exists.
bool UserEditor::admin() const { return admin_ && admin_->isChecked(); }

void UserEditor::refresh() { save_->setEnabled(canSave(mode_.isEdit(), name(), email(), password(), busy_)); }

void UserEditor::save() {
  // Checked again because save is public and can be reached while a request is already running.
  if (!canSave(mode_.isEdit(), name(), email(), password(), busy_)) return;
  // busy_ is set before refresh so the button turns disabled and a second click cannot start a
  // second request.
  busy_ = true;
  refresh();
  MainTask<bool> task = mode_.isEdit() ? store_.setCredentials(name(), email(), password())
                                       : createUser(store_, name(), email(), password(), admin());
  zembo_app::startMain(this, std::move(task), [this](bool ok) {
    busy_ = false;
    refresh();
    if (ok) accept();
  });
}

}  // namespace zembo_sheets
