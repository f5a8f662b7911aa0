/*
 * Draws and drives the users panel: a header with new and close buttons, an error row fed by the
 * Store's adminError, and a list of accounts. UserListModel holds a copy of the Store's users and
 * resets it whenever usersChanged fires. UserRowDelegate hands each row to UserRow, whose static
 * geometry (height, editZone, menuZone) serves both painting and UserListView's click handling, so
 * the hit areas match what is drawn. A click on the edit zone emits editRequested, which the panel
 * turns into a UserEditor. The menu zone pops a menu whose actions call the Store directly.
 */
#include "app/ui/sheets/users_panel.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QtMath>

#include "app/brand/symbols.h"
#include "app/brand/zembo.h"
#include "app/ui/basics.h"
#include "app/ui/controls.h"

namespace zembo_sheets {

using ZemboBrand::Zembo;
using zembo_app::ManagedUser;

namespace {

// Fonts and their metrics, measured together, so row height and text placement follow whatever
// sizes the fonts resolve to.
struct RowFonts {
  QFont name = Zembo::ui(14, QFont::Medium);
  QFont detail = Zembo::ui(11.5, QFont::Normal);
  QFont badge = Zembo::ui(10, QFont::DemiBold);
  QFont edit = Zembo::ui(12, QFont::Normal);
  qreal nameH = QFontMetricsF(name).height();
  qreal detailH = QFontMetricsF(detail).height();
  qreal badgeH = QFontMetricsF(badge).height() + 2;  // padded 1 above and below
  qreal editW = QFontMetricsF(edit).horizontalAdvance(QStringLiteral("Modifica"));
};

const RowFonts& fonts() {
  // A function-local static, built on the first call and then shared by every row and every
  // geometry query.
  static const RowFonts f;
  return f;
}

constexpr qreal kPadX = 18;
constexpr qreal kPadY = 9;
constexpr qreal kSpacing = 12;
constexpr qreal kSymbolFrame = 26;
constexpr qreal kMenuFrame = 28;

// The row minus its last pixel line, which holds the separator drawn in paint. For example, a row
// 54 tall has a body 53 tall, and the zones and content are centred on that.
QRectF body(const QRectF& row) { return QRectF(row.left(), row.top(), row.width(), row.height() - 1); }

}  // namespace

// ---- UserRow ---------------------------------------------------------------------------------------

const char* UserRow::symbol(const ManagedUser& user) {
  return user.admin ? "person.badge.shield.checkmark" : "person.crop.circle";
}

// An account without an e-mail shows a placeholder in the detail line rather than an empty line.
QString UserRow::detail(const ManagedUser& user) { return user.email.value_or(QStringLiteral("— nessuna email")); }

int UserRow::height() {
  const RowFonts& f = fonts();
  const qreal column = qMax(f.nameH, f.badgeH) + 2 + f.detailH;
  // For example, with a name line of 18, a badge of 15 and a detail of 15, the column is
  // 18+2+15=35, which is larger than the 26 symbol frame. The row is then ceil(9+35+9)+1=54, where
  // the +1 is the separator pixel that body removes.
  return qCeil(kPadY + qMax<qreal>(column, kSymbolFrame) + kPadY) + 1;
}

QRectF UserRow::menuZone(const QRectF& row) {
  const QRectF b = body(row);
  // A strip kMenuFrame wide that ends kPadX before the body's right edge and spans its full
  // height, so a click anywhere in that column opens the menu. For a row 560 wide it runs from 514
  // to 542.
  return QRectF(b.right() - kPadX - kMenuFrame, b.top(), kMenuFrame, b.height());
}

QRectF UserRow::editZone(const QRectF& row) {
  const QRectF b = body(row);
  const qreal w = fonts().editW;
  // Sits kSpacing to the left of the menu zone and is as wide as the word "Modifica" in its font.
  // Continuing the example, with the word 50 wide it spans 452 to 502.
  return QRectF(menuZone(row).left() - kSpacing - w, b.top(), w, b.height());
}

void UserRow::paint(QPainter& p, const QRectF& row, const ManagedUser& user) {
  const RowFonts& f = fonts();
  const QRectF b = body(row);
  const qreal midY = b.center().y();
  // save/restore keeps the pen, brush, font and hints set here from leaking into the view's
  // painting of other rows.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  qreal x = b.left() + kPadX;
  p.setPen(user.admin ? Zembo::blue.current() : Zembo::textSecondary.current());
  ZemboBrand::drawSymbol(p, QRectF(x, midY - kSymbolFrame / 2, kSymbolFrame, kSymbolFrame), symbol(user), 18);
  x += kSymbolFrame + kSpacing;

  const QRectF edit = editZone(row);
  p.setFont(f.edit);
  p.setPen(Zembo::blue.current());
  p.drawText(edit, Qt::AlignCenter, QStringLiteral("Modifica"));
  const QRectF menu = menuZone(row);
  p.setPen(Zembo::textSecondary.current());
  ZemboBrand::drawSymbol(p, menu, "ellipsis.circle", 15);

  // The text column: the name (then the badge) on the first line, the e-mail under it.
  const qreal available = qMax<qreal>(0, edit.left() - kSpacing - x);
  const qreal lineH = qMax(f.nameH, f.badgeH);
  // Centres the two-line block on the body's middle, using the same line sum that height()
  // reserves.
  const qreal top = midY - (lineH + 2 + f.detailH) / 2;
  const QFontMetricsF nameFm(f.name);
  qreal badgeW = 0;
  if (user.admin) badgeW = QFontMetricsF(f.badge).horizontalAdvance(QStringLiteral("admin")) + 12;
  // An admin's name gives up the badge width plus a 6-pixel gap, so in a wide enough row the badge
  // stays clear of the edit zone.
  const qreal nameRoom = qMax<qreal>(0, available - (user.admin ? badgeW + 6 : 0));
  const QString name = nameFm.elidedText(user.name, Qt::ElideMiddle, nameRoom);
  // The badge follows the width the elided name actually takes, so it sits right after a short
  // name instead of at the end of the room.
  const qreal nameW = qMin(nameFm.horizontalAdvance(name), nameRoom);
  p.setFont(f.name);
  p.setPen(Zembo::navy.current());
  p.drawText(QRectF(x, top, nameRoom, lineH), Qt::AlignLeft | Qt::AlignVCenter, name);
  if (user.admin) {
    const QRectF badge(x + nameW + 6, top + (lineH - f.badgeH) / 2, badgeW, f.badgeH);
    p.setPen(Qt::NoPen);
    p.setBrush(Zembo::chipBlue.current());
    p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    p.setFont(f.badge);
    p.setPen(Zembo::blue.current());
    p.drawText(badge, Qt::AlignCenter, QStringLiteral("admin"));
  }
  p.setFont(f.detail);
  p.setPen(Zembo::textMuted.current());
  p.drawText(QRectF(x, top + lineH + 2, available, f.detailH), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(f.detail).elidedText(detail(user), Qt::ElideRight, available));

  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(Zembo::borderSoft.current(), 1));
  const qreal y = row.bottom() - 1;  // the row's last pixel
  // Starting 52 in keeps the separator clear of the symbol column, which ends at 44.
  p.drawLine(QPointF(row.left() + 52, y), QPointF(row.right(), y));
  p.restore();
}

// Name and flag are copied into the lambdas, so the actions still target the right account after
// the model resets. The toggle applies the opposite of the flag as it was when the menu was built.
void UserRow::fillMenu(QMenu& menu, zembo_app::Store& store, const ManagedUser& user) {
  const QString name = user.name;
  const bool admin = user.admin;
  zembo_app::Store* s = &store;
  menu.addAction(admin ? QStringLiteral("Rimuovi admin") : QStringLiteral("Rendi admin"), &store,
                 [s, name, admin] { s->setAdmin(name, !admin); });
  menu.addSeparator();
  zembo_ui::markDestructive(menu.addAction(QStringLiteral("Elimina"), &store, [s, name] { s->deleteUser(name); }));
}

// ---- List ------------------------------------------------------------------------------------------

UserListModel::UserListModel(zembo_app::Store& store, QObject* parent)
    : QAbstractListModel(parent), users_(store.users()) {
  // A full reset replaces the whole copy, so any row number or index held across the signal no
  // longer applies.
  connect(&store, &zembo_app::Store::usersChanged, this, [this, &store] {
    beginResetModel();
    users_ = store.users();
    endResetModel();
  });
}

// A flat list: a valid parent has no children.
int UserListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(users_.size()); }

QVariant UserListModel::data(const QModelIndex& index, int role) const {
  // Only the name is exposed as display data; painting reads the whole ManagedUser through user()
  // instead.
  if (!index.isValid() || index.row() >= users_.size()) return {};
  if (role == Qt::DisplayRole) return users_[index.row()].name;
  return {};
}

void UserRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The cast assumes the index comes from a UserListModel, as it does in UserListView.
  const auto* model = static_cast<const UserListModel*>(index.model());
  UserRow::paint(*painter, QRectF(option.rect), model->user(index.row()));
}

QSize UserRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // The width follows the view and the height is the fixed UserRow::height(), which
  // setUniformItemSizes depends on.
  return {option.rect.width(), UserRow::height()};
}

UserListView::UserListView(zembo_app::Store& store, UserListModel* model, QWidget* parent)
    : QListView(parent), store_(store), model_(model) {
  setModel(model);
  setItemDelegate(new UserRowDelegate(this));
  zembo_ui::styleRowList(this);
  // Every row has the same height: the view lays out only the rows it shows.
  setUniformItemSizes(true);
}

QMenu* UserListView::menuFor(int row, QWidget* parent) {
  // Rows out of range give no menu. Otherwise the caller receives a new menu owned by parent.
  if (row < 0 || row >= model_->rowCount()) return nullptr;
  auto* menu = new zembo_ui::BrandMenu(parent);
  UserRow::fillMenu(*menu, store_, model_->user(row));
  return menu;
}

void UserListView::mouseReleaseEvent(QMouseEvent* e) {
  // The base class runs first so selection still behaves normally. Only left-button releases are
  // then checked against the zones.
  QListView::mouseReleaseEvent(e);
  if (e->button() != Qt::LeftButton) return;
  const QPoint pos = e->position().toPoint();
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return;
  const QRectF row(visualRect(index));
  // Both zones come from the same UserRow geometry that paint used on this visual rect, so a click
  // on the drawn "Modifica" lands in editZone.
  if (UserRow::editZone(row).contains(pos)) {
    emit editRequested(model_->user(index.row()));
  } else if (UserRow::menuZone(row).contains(pos)) {
    QMenu* menu = menuFor(index.row(), this);
    // popup does not block, so WA_DeleteOnClose is what frees the menu once it is dismissed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(viewport()->mapToGlobal(UserRow::menuZone(row).bottomLeft().toPoint()));
  }
}

// ---- Panel -----------------------------------------------------------------------------------------

UsersPanel::UsersPanel(zembo_app::Store& store, QWidget* parent)
    : SheetDialog(560, Zembo::cream, parent), store_(store) {
  setFixedHeight(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(18, 18, 18, 18);
  header->setSpacing(8);
  header->addWidget(new zembo_ui::TextLabel(QStringLiteral("Utenti"), Zembo::display(20, QFont::Bold), Zembo::navy,
                                            this));
  header->addStretch(1);
  new_ = new zembo_ui::PillButton(QStringLiteral("Nuovo utente"), Zembo::ui(13, QFont::DemiBold),
                                  zembo_ui::PillButtonStyle{Zembo::blue, ZemboBrand::Color{0xFFFFFF, 0xFFFFFF}}, this);
  new_->setSymbol("person.badge.plus", 13);
  header->addWidget(new_);
  close_ = new zembo_ui::TextButton(QStringLiteral("Chiudi"), Zembo::ui(13, QFont::Normal), Zembo::textSecondary, this);
  header->addWidget(close_);
  column->addLayout(header);
  column->addWidget(new zembo_ui::Divider(Qt::Horizontal, this));

  errorBox_ = new QWidget(this);
  auto* errorRow = new QVBoxLayout(errorBox_);
  errorRow->setContentsMargins(18, 8, 18, 0);
  error_ = new zembo_ui::TextLabel(QString(), Zembo::ui(12, QFont::Normal), zembo_ui::kSystemRed, errorBox_);
  // The server's descriptions can be long: all of it shows, on as many lines as it needs.
  error_->setWordWrap(true);
  error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  errorRow->addWidget(error_);
  column->addWidget(errorBox_);

  list_ = new UserListView(store_, new UserListModel(store_, this), this);
  column->addWidget(list_, 1);

  connect(new_, &QAbstractButton::clicked, this, [this] { openEditor(UserEditor::Mode::create()); });
  connect(close_, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(list_, &UserListView::editRequested, this,
          [this](const ManagedUser& user) { openEditor(UserEditor::Mode::edit(user)); });
  connect(&store_, &zembo_app::Store::adminErrorChanged, this, [this] { refreshError(); });
  // Run once at construction, so an adminError that is already set shows when the panel opens, and
  // the box is hidden when there is none.
  refreshError();
}

void UsersPanel::refreshError() {
  const auto text = store_.adminError();
  error_->setText(text.value_or(QString()));
  // The whole box is hidden, not just the label, so its margins disappear along with the text.
  errorBox_->setVisible(text.has_value());
}

void UsersPanel::openEditor(const UserEditor::Mode& mode) {
  // Only one editor at a time: requests while one is open are ignored.
  if (editor_) return;
  if (mode.isEdit()) {
    // editing_ and showNew_ record what the open sheet is for. The finished handler clears both
    // along with editor_.
    editing_ = mode.user();
  } else {
    showNew_ = true;
  }
  auto* editor = new UserEditor(store_, mode, this);
  // The editor deletes itself when closed, and finished resets editor_, so editor() returns
  // nullptr once the sheet is gone.
  editor->setAttribute(Qt::WA_DeleteOnClose);
  editor->setWindowModality(Qt::WindowModal);
  connect(editor, &QDialog::finished, this, [this] {
    showNew_ = false;
    editing_.reset();
    editor_ = nullptr;
  });
  editor_ = editor;
  // open() returns immediately. The sheet is window-modal over the panel, and the outcome arrives
  // through finished.
  editor->open();
}

void UsersPanel::showEvent(QShowEvent* e) {
  SheetDialog::showEvent(e);
  // Every show asks the Store to reload. The list itself changes only when usersChanged arrives.
  store_.loadUsers();
}

}  // namespace zembo_sheets
