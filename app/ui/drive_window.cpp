#include "app/ui/drive_window.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/brand/lockup.h"
#include "app/brand/symbols.h"
#include "app/brand/zembo.h"
#include "app/store/formatter.h"
#include "app/store/store.h"
#include "app/ui/files_pane.h"
#include "app/ui/sheet_hooks.h"
#include "app/ui/sync_status.h"

namespace zembo_ui {

using ZemboBrand::Zembo;
using zembo_app::Formatter;
using zembo_app::Store;

namespace {

// The usage card's rounded background.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Zembo::borderSoft.current(), 1));
    p.setBrush(Zembo::surface.current());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  }
};

}  // namespace

SidebarItem::SidebarItem(std::string icon, const QString& label, bool active, bool soon, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), active_(active), soon_(soon) {
  setText(label);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (!soon_) setCursor(Qt::PointingHandCursor);
}

QSize SidebarItem::sizeHint() const {
  const QFontMetricsF fm(Zembo::ui(13.5, active_ ? QFont::DemiBold : QFont::Normal));
  return QSize(224, qCeil(7 + fm.height() + 7));
}

void SidebarItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(soon_ ? 0.6 : 1.0);
  // 8 outside the highlight, then 12 inside it.
  const QRectF highlight = QRectF(rect()).adjusted(8, 0, -8, 0);
  if (active_) {
    p.setPen(Qt::NoPen);
    p.setBrush(Zembo::chipBlue.current());
    p.drawRoundedRect(highlight, 10, 10);
  }
  const QColor fg = active_ ? Zembo::blue.current() : Zembo::textSecondary.current();
  const QRectF content = highlight.adjusted(12, 7, -12, -7);
  p.setPen(fg);
  ZemboBrand::drawSymbol(p, QRectF(content.left(), content.top(), 18, content.height()), icon_, 13);
  const QFont font = Zembo::ui(13.5, active_ ? QFont::DemiBold : QFont::Normal);
  p.setFont(font);
  qreal right = content.right();
  if (soon_) {
    const QFont small = Zembo::ui(10, QFont::Normal);
    const qreal w = QFontMetricsF(small).horizontalAdvance(QStringLiteral("presto"));
    p.setFont(small);
    p.setPen(Zembo::textMuted.current());
    p.drawText(QRectF(content.right() - w - 1, content.top(), w + 1, content.height()), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("presto"));
    right -= w + 9;
    p.setFont(font);
    p.setPen(fg);
  }
  const QRectF label(content.left() + 18 + 9, content.top(), right - content.left() - 27, content.height());
  p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(font).elidedText(text(), Qt::ElideRight, label.width()));
}

SidebarView::SidebarView(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setFixedWidth(224);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  auto* lockupBox = new QWidget(this);
  auto* lockupRow = new QHBoxLayout(lockupBox);
  lockupRow->setContentsMargins(16, 18, 16, 14);
  lockupRow->addWidget(new ZemboBrand::ZemboLockup(30, 21, false, lockupBox));
  lockupRow->addStretch(1);
  column->addWidget(lockupBox);

  myFiles_ = new SidebarItem("folder.fill", QStringLiteral("I miei file"), true, false, this);
  connect(myFiles_, &QAbstractButton::clicked, this, [this] { store_.setCurrentPrefix(store_.homePrefix()); });
  column->addWidget(myFiles_);
  const std::pair<const char*, const char*> soon[] = {
      {"person.2", "Condivisi"}, {"link", "I miei link"}, {"clock", "Recenti"}, {"trash", "Cestino"}};
  for (const auto& [icon, label] : soon) {
    auto* item = new SidebarItem(icon, QString::fromUtf8(label), false, true, this);
    // Not buttons: a click does nothing.
    item->setEnabled(false);
    column->addWidget(item);
  }

  adminBox_ = new QWidget(this);
  auto* adminColumn = new QVBoxLayout(adminBox_);
  adminColumn->setContentsMargins(0, 0, 0, 0);
  adminColumn->setSpacing(4);
  column->addWidget(adminBox_);
  column->addStretch(1);

  // The usage card, with 12 around it.
  auto* cardBox = new QWidget(this);
  auto* cardOuter = new QVBoxLayout(cardBox);
  cardOuter->setContentsMargins(12, 12, 12, 12);
  auto* card = new Card(cardBox);
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(12, 12, 12, 12);
  cardColumn->setSpacing(7);
  usage_ = new TextLabel(QString(), Zembo::ui(12, QFont::DemiBold), Zembo::navy, card);
  bar_ = new ProgressBar(card);
  bar_->setFixedHeight(5);
  identity_ = new TextLabel(QString(), Zembo::ui(11, QFont::Normal), Zembo::textMuted, card);
  cardColumn->addWidget(usage_);
  cardColumn->addWidget(bar_);
  cardColumn->addWidget(identity_);
  cardOuter->addWidget(card);
  column->addWidget(cardBox);

  connect(&store_, &Store::objectsChanged, this, &SidebarView::syncUsage);
  connect(&store_, &Store::identityChanged, this, &SidebarView::syncUsage);
  connect(&store_, &Store::connectionChanged, this, &SidebarView::syncAdmin);
  followAppearance(this);
  syncUsage();
  syncAdmin();
}

QList<SidebarItem*> SidebarView::items() const { return findChildren<SidebarItem*>(); }

void SidebarView::syncUsage() {
  // Saturating: a byte total beyond 64 bits shows as the largest value instead of wrapping.
  quint64 used = 0;
  for (const auto& o : store_.objects()) {
    used = o.size > std::numeric_limits<quint64>::max() - used ? std::numeric_limits<quint64>::max() : used + o.size;
  }
  used_ = used;
  usage_->setText(usageLine());
  bar_->setValue(usageFraction());
  identity_->setText(identityLine());
}

QString SidebarView::usageLine() const {
  return Formatter::bytes(used_) + QStringLiteral(" di ") + Formatter::bytes(kQuotaBytes);
}

double SidebarView::usageFraction() const { return std::max(double(used_) / double(kQuotaBytes), 0.004); }

QString SidebarView::identityLine() const {
  return store_.identity().value_or(QStringLiteral("test")) + QStringLiteral(" · Ticino 🇨🇭");
}

void SidebarView::syncAdmin() {
  // Asked again at every change of the connection (the framework asks at every evaluation; the
  // answer only changes with the connection).
  const auto connection = store_.connection();
  const bool admin = connection && connection->isAdmin();
  if (admin == (users_ != nullptr)) return;
  auto* column = static_cast<QVBoxLayout*>(adminBox_->layout());
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  users_ = nullptr;
  if (!admin) return;
  auto* lineBox = new QWidget(adminBox_);
  auto* lineRow = new QHBoxLayout(lineBox);
  lineRow->setContentsMargins(12, 6, 12, 6);
  lineRow->addWidget(new Divider(Qt::Horizontal, lineBox));
  column->addWidget(lineBox);
  users_ = new SidebarItem("person.2.badge.gearshape", QStringLiteral("Utenti"), false, false, adminBox_);
  connect(users_, &QAbstractButton::clicked, this, [this] { openSheet(Sheet::users, store_, this, &showUsers_); });
  column->addWidget(users_);
}

void SidebarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Zembo::cardBlue.current());
}

DriveWindow::DriveWindow(Store& store, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new SidebarView(store, this);
  row->addWidget(sidebar_);
  row->addWidget(new Divider(Qt::Vertical, this));
  files_ = new FilesPane(store, this);
  row->addWidget(files_, 1);
}

}  // namespace zembo_ui
