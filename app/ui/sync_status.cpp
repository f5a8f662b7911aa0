/*
 * Shows how transfers stand, all read from Store::transfers. progressFraction turns a transfer's
 * counts into a 0..1 value that ProgressBar and StatusCell draw. TransferIndex folds the transfer
 * list into one state per file key for the file rows' status cells. SyncBadge and TransfersView
 * connect to transfersChanged and refresh themselves on each change.
 */
#include "app/ui/sync_status.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/brand/symbols.h"
#include "app/brand/zembo.h"
#include "app/store/store.h"

namespace zembo_ui {

using ZemboBrand::Zembo;

double progressFraction(const zembo_app::Transfer& t) {
  // Guards the division while the total is unknown; e.g. done 30 of total 120 gives 0.25.
  if (t.total == 0) return 0;
  return double(t.done) / double(t.total);
}

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(6);
}

void ProgressBar::setValue(double v) {
  // Clamped before the comparison, so 1.4 and then 1.0 both store 1.0 and the second call does not
  // repaint.
  v = std::clamp(v, 0.0, 1.0);
  if (v == value_) return;
  value_ = v;
  update();
}

void ProgressBar::paint(QPainter& p, const QRectF& r, double value) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Half the height as the corner radius gives the track and fill round ends.
  const qreal radius = r.height() / 2;
  p.setBrush(Zembo::chipBlue.current());
  p.drawRoundedRect(r, radius, radius);
  // Clamped again because StatusCell calls this static painter directly, without setValue.
  value = std::clamp(value, 0.0, 1.0);
  if (value > 0) {
    QRectF fill = r;
    // At least as wide as the height, so a small value still shows a full round cap; e.g. width
    // 54, height 4 and value 0.02 give 1.08, widened to 4.
    fill.setWidth(qMax(r.height(), r.width() * value));
    p.setBrush(Zembo::blue.current());
    p.drawRoundedRect(fill, radius, radius);
  }
  p.restore();
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QRectF(rect()), value_);
}

void TransferIndex::rebuild(const QList<zembo_app::Transfer>& transfers) {
  // Rebuilt from scratch on each call, so keys that have left the list lose their state.
  states_.clear();
  anyRunning_ = false;
  for (const auto& t : transfers) {
    // operator[] inserts a default cloud state for every key seen, failed transfers included.
    FileSyncState& s = states_[t.name];
    if (t.running()) {
      anyRunning_ = true;
      // The first running transfer of the key wins.
      if (s.kind != FileSyncState::Kind::active) s = FileSyncState{FileSyncState::Kind::active, progressFraction(t)};
    } else if (t.finished && !t.error && s.kind == FileSyncState::Kind::cloud) {
      // Only a cloud state is raised, so an active state is never lowered; a successful transfer
      // before a running one is overridden by it.
      s.kind = FileSyncState::Kind::uploaded;
    }
  }
}

// QHash::value gives a default FileSyncState, cloud with fraction 0, for a key with no transfers.
FileSyncState TransferIndex::stateFor(const QString& key) const { return states_.value(key); }

void StatusCell::paint(QPainter& p, const QRectF& frame, const FileSyncState& state) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal midY = frame.center().y();
  if (state.kind == FileSyncState::Kind::active) {
    const qreal barW = 54, sym = 14, gap = 6;
    // The arrow sits left of the bar: its left edge is the frame's right edge minus 54, 6 and 14.
    const qreal x = frame.right() - barW - gap - sym;
    p.setPen(Zembo::blue.current());
    // The symbol's box is 16 pixels square and starts one pixel higher, so it is centred on midY.
    ZemboBrand::drawSymbol(p, QRectF(x, midY - sym / 2 - 1, sym + 2, sym + 2), "arrow.up.circle.fill", 13);
    // A 4-pixel bar centred vertically on midY.
    ProgressBar::paint(p, QRectF(frame.right() - barW, midY - 2, barW, 4), state.fraction);
  } else {
    const Color color = state.kind == FileSyncState::Kind::uploaded ? Zembo::syncedGreen : Zembo::textMuted;
    const QFont font = Zembo::ui(12, QFont::Normal);
    const QString text = QStringLiteral("In nuvola");
    const QFontMetricsF fm(font);
    const qreal textW = fm.horizontalAdvance(text);
    const qreal sym = 14, gap = 5;
    // The symbol goes left of the measured text, with a 5-pixel gap.
    const qreal x = frame.right() - textW - gap - sym;
    p.setPen(color.current());
    ZemboBrand::drawSymbol(p, QRectF(x, midY - sym / 2 - 1, sym + 2, sym + 2),
                           state.kind == FileSyncState::Kind::uploaded ? "checkmark.circle.fill" : "cloud.fill", 12);
    p.setFont(font);
    p.drawText(QRectF(frame.right() - textW - 1, frame.top(), textW + 1, frame.height()),
               Qt::AlignRight | Qt::AlignVCenter, text);
  }
  p.restore();
}

SyncBadge::SyncBadge(zembo_app::Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  // Always its whole text: the text is the sync state (the dot alone says nothing).
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Recomputes whether any transfer runs and changes geometry only when that changes, since the
  // text, and so the width, changes with it.
  auto sync = [this] {
    bool running = false;
    for (const auto& t : store_.transfers()) running = running || t.running();
    if (running != syncing_) {
      syncing_ = running;
      updateGeometry();
      update();
    }
  };
  connect(&store_, &zembo_app::Store::transfersChanged, this, sync);
  // Run once here so the badge matches the current transfers before the first change signal.
  sync();
}

QString SyncBadge::text() const {
  return syncing_ ? QStringLiteral("Sincronizzazione…") : QStringLiteral("Tutto sincronizzato");
}

QSize SyncBadge::sizeHint() const {
  const QFontMetricsF fm(Zembo::ui(12, QFont::Medium));
  // Left padding 10, the 7-pixel dot, a 5-pixel gap, the text and right padding 10; the height is
  // the text's plus 8.
  return QSize(qCeil(10 + 7 + 5 + fm.horizontalAdvance(text()) + 10), qCeil(fm.height() + 8));
}

void SyncBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  p.setPen(Qt::NoPen);
  p.setBrush(syncing_ ? Zembo::chipBlue.current() : Zembo::syncedGreenBg.current());
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setBrush(syncing_ ? Zembo::yellow.current() : Zembo::syncedGreen.current());
  // The dot at x 10 is 7 wide; the text starts at 22, after the 5-pixel gap.
  p.drawEllipse(QRectF(10, r.center().y() - 3.5, 7, 7));
  p.setPen(syncing_ ? Zembo::navy.current() : Zembo::syncedGreen.current());
  p.setFont(Zembo::ui(12, QFont::Medium));
  const QRectF textRect(22, 0, r.width() - 22 - 10, r.height());
  p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
}

namespace {

class TransferRow : public QWidget {
 public:
  TransferRow(const zembo_app::Transfer& t, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const bool failed = t.error.has_value();
    // Red when failed, green when finished, else blue while running.
    const Color tint = failed ? kSystemRed : (t.finished ? Zembo::syncedGreen : Zembo::blue);
    row->addWidget(new SymbolLabel(t.upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill", 14, tint, 0, this));
    auto* name = new TextLabel(lastPathComponent(t.name), Zembo::ui(12.5, QFont::Normal), Zembo::navy, this);
    name->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    row->addWidget(name);
    if (failed) {
      auto* error = new TextLabel(*t.error, Zembo::ui(11, QFont::Normal), kSystemRed, this);
      error->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      // The error and the bar take the stretch, so the name keeps its natural width.
      row->addWidget(error, 1);
    } else if (t.finished) {
      row->addWidget(new TextLabel(QStringLiteral("completato"), Zembo::ui(11, QFont::Normal), Zembo::textMuted, this));
    } else {
      auto* bar = new ProgressBar(this);
      bar->setMaximumWidth(200);
      bar->setValue(progressFraction(t));
      row->addWidget(bar, 1);
    }
    row->addStretch(0);
  }
};

}  // namespace

TransfersView::TransfersView(zembo_app::Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 10, 18, 10);
  column->setSpacing(6);
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  header->addWidget(new TextLabel(QStringLiteral("Trasferimenti"), Zembo::ui(12, QFont::DemiBold), Zembo::textSecondary,
                                  this));
  header->addStretch(1);
  auto* clear = new TextButton(QStringLiteral("Pulisci"), Zembo::ui(11, QFont::Normal), Zembo::blue, this);
  clear_ = clear;
  header->addWidget(clear);
  column->addLayout(header);
  rowsBox_ = new QWidget(this);
  auto* rows = new QVBoxLayout(rowsBox_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  column->addWidget(rowsBox_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Clearing only asks the Store; the change signal that follows rebuilds the rows.
  connect(clear_, &QAbstractButton::clicked, this, [this] { store_.clearFinishedTransfers(); });
  connect(&store_, &zembo_app::Store::transfersChanged, this, &TransfersView::rebuild);
  followAppearance(this);
  rebuild();
}

QList<TransfersView::RowInfo> TransfersView::rows() const { return shown_; }

void TransfersView::rebuild() {
  const auto& all = store_.transfers();
  // Only the last four: with 6 transfers first is 2 and indices 2 to 5 are shown; with fewer than
  // 4 it starts at 0.
  const qsizetype first = qMax<qsizetype>(0, all.size() - 4);
  QList<RowInfo> wanted;
  for (qsizetype i = first; i < all.size(); ++i) {
    const auto& t = all[i];
    RowInfo info{QString::fromLatin1(t.upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill"),
                 lastPathComponent(t.name), QString(), RowInfo::State::running};
    // The error is checked before finished, so a transfer that ended with an error counts as
    // failed.
    if (t.error) {
      info.state = RowInfo::State::failed;
      info.detail = *t.error;
    } else if (t.finished) {
      info.state = RowInfo::State::succeeded;
      info.detail = QStringLiteral("completato");
    }
    wanted << info;
  }
  // Built from the same range as the widgets below, so rows() matches what is drawn.
  shown_ = wanted;
  // At most four small rows: rebuilt whole on every change, which also moves the bars.
  auto* rows = static_cast<QVBoxLayout*>(rowsBox_->layout());
  // takeAt(0) until null empties the layout; each widget is hidden now, so it no longer shows, and
  // deleted once control returns to the event loop.
  while (QLayoutItem* item = rows->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (qsizetype i = first; i < all.size(); ++i) rows->addWidget(new TransferRow(all[i], rowsBox_));
}

void TransfersView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Zembo::cardBlue.current());
}

}  // namespace zembo_ui
