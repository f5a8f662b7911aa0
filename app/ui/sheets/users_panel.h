// The administrators' panel of user accounts: the list the server last returned, one painted row per
// account with its "Modifica" button and its menu (promote or demote, delete), and the editor sheets
// that create an account or change one's e-mail and password. The server decides who may do what;
// the panel only shows what the Store publishes (users, adminError).
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include <optional>

#include "app/store/records.h"
#include "app/store/store.h"
#include "app/ui/sheets/sheet_dialog.h"
#include "app/ui/sheets/user_editor.h"

class QMenu;

namespace zembo_ui {
class PillButton;
class TextButton;
class TextLabel;
}  // namespace zembo_ui

namespace zembo_sheets {

// One account's row, painted from the record alone. Its two controls are zones of the row that the
// list hit-tests: the "Modifica" text and the menu button at the trailing edge.
struct UserRow {
  static const char* symbol(const zembo_app::ManagedUser& user);
  // "person.badge.shield.checkmark" for administrators, else "person.crop.circle".
  static QString detail(const zembo_app::ManagedUser& user);  // the e-mail, or "— nessuna email"
  static int height();  // the padded row and the divider under it
  static QRectF editZone(const QRectF& row);
  static QRectF menuZone(const QRectF& row);
  static void paint(QPainter& painter, const QRectF& row, const zembo_app::ManagedUser& user);
  // The row, then its divider inset 52 from the leading edge along the bottom pixel.
  static void fillMenu(QMenu& menu, zembo_app::Store& store, const zembo_app::ManagedUser& user);
  // "Rimuovi admin" or "Rendi admin", a separator, "Elimina" (at once, without asking).
};

// The rows: a copy of Store::users taken at each change, in the server's order.
class UserListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit UserListModel(zembo_app::Store& store, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;  // DisplayRole: the name
  const zembo_app::ManagedUser& user(int row) const { return users_.at(row); }

 private:
  QList<zembo_app::ManagedUser> users_;
};

class UserRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The scrolling list: a click on "Modifica" asks for the editor, a click on the menu button opens the
// row's menu under it.
class UserListView : public QListView {
  Q_OBJECT
 public:
  UserListView(zembo_app::Store& store, UserListModel* model, QWidget* parent = nullptr);
  UserListModel* listModel() const { return model_; }
  QMenu* menuFor(int row, QWidget* parent);  // the row's menu, built afresh and not shown

 signals:
  void editRequested(const zembo_app::ManagedUser& user);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  zembo_app::Store& store_;
  UserListModel* model_;
};

class UsersPanel : public SheetDialog {
  Q_OBJECT
 public:
  explicit UsersPanel(zembo_app::Store& store, QWidget* parent = nullptr);
  // Starts with no editor open; asks the Store for the list each time it is shown.

  bool showNew() const { return showNew_; }
  std::optional<zembo_app::ManagedUser> editing() const { return editing_; }
  UserEditor* editor() const { return editor_; }  // the open editor, or nullptr
  void openEditor(const UserEditor::Mode& mode);  // window-modal over the panel

  zembo_ui::PillButton* newButton() const { return new_; }
  zembo_ui::TextButton* closeButton() const { return close_; }
  zembo_ui::TextLabel* errorLabel() const { return error_; }
  UserListView* list() const { return list_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void refreshError();

  zembo_app::Store& store_;
  bool showNew_ = false;
  std::optional<zembo_app::ManagedUser> editing_;
  QPointer<UserEditor> editor_;
  zembo_ui::PillButton* new_;
  zembo_ui::TextButton* close_;
  QWidget* errorBox_;
  zembo_ui::TextLabel* error_;
  UserListView* list_;
};

}  // namespace zembo_sheets
