#include "app/ui/sheets/password_sheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/ui/basics.h"
#include "app/ui/controls.h"

namespace zembo_sheets {

using ZemboBrand::Zembo;

int characterCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

bool canonicallyEqual(const QString& a, const QString& b) {
  return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool PasswordSheet::mismatch(const QString& password, const QString& confirm) {
  return !confirm.isEmpty() && !canonicallyEqual(password, confirm);
}

bool PasswordSheet::canSave(const QString& password, const QString& confirm, bool busy) {
  return !busy && characterCount(password) >= 8 && canonicallyEqual(password, confirm);
}

PasswordSheet::PasswordSheet(zembo_app::Store& store, QWidget* parent)
    : SheetDialog(400, Zembo::cream, parent), store_(store) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(14);
  column->addWidget(new zembo_ui::TextLabel(QStringLiteral("Cambia password"), Zembo::display(18, QFont::Bold),
                                            Zembo::navy));
  password_ = new zembo_ui::BrandSecureField(QStringLiteral("Nuova password"), this);
  confirm_ = new zembo_ui::BrandSecureField(QStringLiteral("Conferma"), this);
  column->addWidget(password_);
  column->addWidget(confirm_);
  mismatch_ = new zembo_ui::TextLabel(QStringLiteral("Le password non coincidono."), Zembo::ui(12, QFont::Normal),
                                      zembo_ui::kSystemRed, this);
  column->addWidget(mismatch_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new zembo_ui::TextButton(QStringLiteral("Annulla"), Zembo::ui(13, QFont::Normal), Zembo::blue, this);
  save_ = new zembo_ui::PillButton(QStringLiteral("Salva"), Zembo::ui(13, QFont::DemiBold),
                                   zembo_ui::PillButtonStyle{Zembo::blue, ZemboBrand::Color{0xFFFFFF, 0xFFFFFF}}, this);
  buttons->addWidget(cancel);
  buttons->addWidget(save_);
  column->addLayout(buttons);

  connect(password_, &zembo_ui::BrandField::textEdited, this, [this] { refresh(); });
  connect(confirm_, &zembo_ui::BrandField::textEdited, this, [this] { refresh(); });
  connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(save_, &QAbstractButton::clicked, this, [this] { save(); });
  refresh();
}

void PasswordSheet::refresh() {
  const bool show = mismatch(password_->text(), confirm_->text());
  if (show != mismatch_->isVisibleTo(this)) {
    mismatch_->setVisible(show);
    fitHeight();
  }
  save_->setEnabled(canSave(password_->text(), confirm_->text(), busy_));
}

void PasswordSheet::save() {
  if (!canSave(password_->text(), confirm_->text(), busy_)) return;
  busy_ = true;
  refresh();
  // The change goes on even if the sheet closes meanwhile; only the hand-over back is dropped then.
  zembo_app::startMain(this, store_.changePassword(password_->text()), [this](bool ok) {
    if (ok) accept();
    busy_ = false;
    refresh();
  });
}

}  // namespace zembo_sheets
