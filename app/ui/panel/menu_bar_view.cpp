/*
 * Builds the panel that shows connection and sync state, the newest transfers, three action rows,
 * the space used and a quit button, and keeps it in step with the store. The constructor lays out
 * a fixed 330 px column and then calls rebuild. rebuild runs again on every connection, transfer
 * or object signal. It refreshes the header and footer texts and replaces the content widget with
 * one of three layouts. The static helpers derive the subtitle, the running state and the shown
 * rows from a plain transfer list, so they work without a widget. The power button opens a
 * confirmation alert, and "Esci" there starts a timed call to quit and then to exit through the
 * hooks.
 */
#include "app/ui/panel/menu_bar_view.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPointer>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>

#include "app/brand/mark.h"
#include "app/brand/symbols.h"
#include "app/brand/zembo.h"
#include "app/store/formatter.h"
#include "app/ui/alert.h"
#include "app/ui/basics.h"
#include "app/ui/controls.h"
#include "app/ui/sync_status.h"
#include "kit/local_files.h"

namespace zembo_panel {

using ZemboBrand::Zembo;
using zembo_ui::TextLabel;

namespace {

// Status circle whose colour is read from the view on every paint, so it shows the current state
// whenever rebuild calls update on it.
class Dot : public QWidget {
 public:
  explicit Dot(const MenuBarView* view) : view_(view) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(view_->dotColor());
    p.drawEllipse(QRectF(rect()));
  }

 private:
  const MenuBarView* view_;
};

// Paints both parts of the brand mark in blue, scaled to fill its fixed 26×26 box.
class MarkWidget : public QWidget {
 public:
  MarkWidget() { setFixedSize(26, 26); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ZemboBrand::ZemboMarkShape(ZemboBrand::ZemboMarkShape::Part::both).paint(p, QRectF(rect()), Zembo::blue);
  }
};

// Returns the text after the last slash, ignoring trailing slashes: "alice/iso/debian.iso" gives
// "debian.iso" and "alice/docs/" gives "docs". With no slash, lastIndexOf gives -1, so mid(0)
// returns the whole key. An empty key stays empty.
QString lastComponent(const QString& key) {
  QString k = key;
  while (k.endsWith('/')) k.chop(1);
  return k.mid(k.lastIndexOf('/') + 1);
}

}  // namespace

MenuAction::MenuAction(const char* icon, const QString& label, bool enabled, std::function<void()> action,
                       QWidget* parent)
    : QWidget(parent), icon_(icon), label_(label), action_(std::move(action)) {
  // The enabled flag drives both the ink colour and whether a click runs the action.
  // setActionEnabled can change it later.
  setEnabled(enabled);
  setAttribute(Qt::WA_Hover);
}

QColor MenuAction::foreground() const { return isEnabled() ? QColor(Zembo::navy) : QColor(Zembo::textMuted); }

// One line of the 12.5 pt UI font plus 12 px of padding, at the panel's 330 px width.
QSize MenuAction::sizeHint() const { return {330, QFontMetrics(Zembo::ui(12.5, QFont::Normal)).height() + 12}; }

void MenuAction::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The hover fill only appears when the row is hovered and also enabled. It is inset 4 px on each
  // side with 8 px corners, at 70% opacity.
  if (showsHover()) {
    QColor fill = Zembo::chipBlue;
    fill.setAlphaF(0.7);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 8, 8);
  }
  const QColor ink = foreground();
  p.setPen(ink);
  // The icon sits in an 18 px column starting at x 12. The label starts at 12 + 18 + 9 = 39 and
  // gets width − 51, which leaves a 12 px right margin.
  ZemboBrand::drawSymbol(p, QRectF(12, 0, 18, height()), icon_, 12);
  p.setFont(Zembo::ui(12.5, QFont::Normal));
  p.drawText(QRectF(12 + 18 + 9, 0, width() - 51, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

void MenuAction::enterEvent(QEnterEvent*) {
  // hovered_ is tracked even while the row is disabled. showsHover combines it with isEnabled, so
  // enabling the row under the pointer shows the fill at once.
  hovered_ = true;
  update();
}

void MenuAction::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void MenuAction::mouseReleaseEvent(QMouseEvent* e) {
  // The action only runs on a release inside the row, while enabled and with an action set. A
  // press dragged off the row does nothing, and the link row, built with nullptr, never fires.
  if (isEnabled() && rect().contains(e->position().toPoint()) && action_) action_();
}

MenuBarView::MenuBarView(zembo_app::Store& store, PanelHooks hooks, QWidget* parent)
    : QWidget(parent), store_(store), hooks_(std::move(hooks)) {
  setFixedWidth(330);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 12);
  header->setSpacing(10);
  header->addWidget(new MarkWidget);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(1);
  auto* word = new QHBoxLayout;
  word->setSpacing(0);
  word->addWidget(new TextLabel(QStringLiteral("zembo "), Zembo::display(15, QFont::Bold), Zembo::navy));
  word->addWidget(new TextLabel(QStringLiteral("drive"), Zembo::display(15, QFont::Bold), Zembo::blue));
  word->addStretch(1);
  titles->addLayout(word);
  subtitle_ = new TextLabel(QString(), Zembo::ui(11, QFont::Normal), Zembo::textSecondary);
  titles->addWidget(subtitle_);
  header->addLayout(titles);
  header->addStretch(1);
  dot_ = new Dot(this);
  header->addWidget(dot_);
  column->addLayout(header);
  column->addWidget(new zembo_ui::Divider(Qt::Horizontal, this));

  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(content_);
  column->addWidget(new zembo_ui::Divider(Qt::Horizontal, this));

  auto* actions = new QVBoxLayout;
  actions->setContentsMargins(0, 4, 0, 4);
  actions->setSpacing(0);
  // Opens the cloud-storage folder under the real home directory. The enabled state comes from the
  // store here and is refreshed on finderEnabledChanged and in each rebuild.
  actions_[0] = new MenuAction("folder", QStringLiteral("Apri la cartella"), store_.finderEnabled(), [] {
    const QString folder = QString::fromStdString(
        (zembo_kit::realHome() / "Library/CloudStorage/ZemboDrive-ZemboDrive").string());
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  });
  // A placeholder row: disabled and with no action, so it neither highlights nor responds.
  actions_[1] = new MenuAction("link.badge.plus", QStringLiteral("Crea link (presto)"), false, nullptr);
  actions_[2] = new MenuAction("gearshape", QStringLiteral("Impostazioni"), true, [this] {
    if (hooks_.openWindow) hooks_.openWindow();
  });
  for (MenuAction* a : actions_) actions->addWidget(a);
  column->addLayout(actions);
  column->addWidget(new zembo_ui::Divider(Qt::Horizontal, this));

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 9, 12, 9);
  usage_ = new TextLabel(QString(), Zembo::ui(11, QFont::Normal), Zembo::textMuted);
  footer->addWidget(usage_);
  footer->addStretch(1);
  auto* power = new QToolButton(this);
  power->setAutoRaise(true);
  power->setIcon(ZemboBrand::symbolIcon("power", Zembo::textSecondary));
  power->setToolTip(QStringLiteral("Esci da Zembo Drive"));
  // The alert pointer that confirmQuit returns is not kept. The alert manages itself through
  // showAlert.
  connect(power, &QToolButton::clicked, this, [this] { confirmQuit(); });
  power_ = power;
  footer->addWidget(power);
  column->addLayout(footer);

  // These three signals all rebuild the whole panel. The finder toggle below only touches the
  // first action.
  connect(&store_, &zembo_app::Store::connectionChanged, this, [this] { rebuild(); });
  connect(&store_, &zembo_app::Store::transfersChanged, this, [this] { rebuild(); });
  connect(&store_, &zembo_app::Store::objectsChanged, this, [this] { rebuild(); });
  connect(&store_, &zembo_app::Store::finderEnabledChanged, this,
          [this] { actions_[0]->setActionEnabled(store_.finderEnabled()); });
  // The first rebuild fills the labels and the content before the panel is shown. contentBox_
  // starts as nullptr, so the first delete does nothing.
  rebuild();
}

bool MenuBarView::uploading(const QList<zembo_app::Transfer>& transfers) {
  // Any running transfer counts, downloads included. An empty list, or one where every transfer
  // has finished or failed, gives false.
  for (const zembo_app::Transfer& t : transfers)
    if (t.running()) return true;
  return false;
}

QString MenuBarView::subtitle(bool connected, const QList<zembo_app::Transfer>& transfers) {
  // Connection comes first: a disconnected store shows "Non connesso" even while transfers run.
  if (!connected) return QStringLiteral("Non connesso");
  return uploading(transfers) ? QStringLiteral("Sincronizzazione in corso…") : QStringLiteral("Tutto sincronizzato");
}

QList<zembo_app::Transfer> MenuBarView::shownTransfers(const QList<zembo_app::Transfer>& transfers) {
  QList<zembo_app::Transfer> shown;
  // Walks backwards from the end and stops at five, so the newest entries appended last come
  // first. For f1…f7 the result is f7, f6, f5, f4, f3. Fewer than five are all returned, reversed.
  for (qsizetype i = transfers.size() - 1; i >= 0 && shown.size() < 5; --i) shown << transfers[i];
  return shown;
}

QString MenuBarView::usage() const {
  // Summed without overflow: a sum past what a byte count holds stays at the largest one.
  quint64 sum = 0;
  for (const zembo_app::RemoteObject& o : store_.objects()) {
    const quint64 size = o.size;
    // The check compares size with the room left, so it never computes an overflowing sum. For
    // example, sum = max − 5 and size = 10 gives 10 > 5, so sum becomes max instead of wrapping to
    // 4.
    sum = size > std::numeric_limits<quint64>::max() - sum ? std::numeric_limits<quint64>::max() : sum + size;
  }
  return zembo_app::Formatter::bytes(sum) + QStringLiteral(" in nuvola · 🇨🇭");
}

// Yellow while any transfer runs, green otherwise. The colour is computed even when disconnected,
// but rebuild hides the dot then.
QColor MenuBarView::dotColor() const { return uploading() ? QColor(Zembo::yellow) : QColor(Zembo::syncedGreen); }

QStringList MenuBarView::rowNames() const { return rows_; }
QString MenuBarView::contentCase() const { return case_; }

void MenuBarView::rebuild() {
  subtitle_->setText(subtitle());
  dot_->setVisible(store_.connected());
  dot_->update();
  usage_->setText(usage());
  actions_[0]->setActionEnabled(store_.finderEnabled());

  // Deleting the old content widget also takes it out of content_. rows_ is cleared so rowNames
  // only reports rows built in this pass.
  delete contentBox_;
  contentBox_ = new QWidget(this);
  rows_.clear();
  // Three cases are checked in order: not connected, connected with no transfers at all, and
  // otherwise the transfer list. case_ records the case for contentCase.
  if (!store_.connected()) {
    case_ = QStringLiteral("signedOut");
    auto* box = new QVBoxLayout(contentBox_);
    box->setContentsMargins(0, 20, 0, 20);
    box->setSpacing(8);
    box->addWidget(new TextLabel(QStringLiteral("Apri la finestra per connetterti."), Zembo::ui(13, QFont::Normal),
                                 Zembo::textSecondary),
                   0, Qt::AlignHCenter);
    auto* open = new zembo_ui::PillButton(QStringLiteral("Apri Zembo Drive"), Zembo::ui(12, QFont::DemiBold),
                                          zembo_ui::PillButtonStyle{Zembo::blue, ZemboBrand::Color{0xFFFFFF, 0xFFFFFF}});
    connect(open, &QAbstractButton::clicked, this, [this] {
      if (hooks_.openWindow) hooks_.openWindow();
    });
    box->addWidget(open, 0, Qt::AlignHCenter);
  } else if (store_.transfers().isEmpty()) {
    case_ = QStringLiteral("empty");
    auto* box = new QHBoxLayout(contentBox_);
    box->setContentsMargins(0, 16, 0, 16);
    box->setSpacing(8);
    box->addStretch(1);
    box->addWidget(new zembo_ui::SymbolLabel("checkmark.circle.fill", 13, Zembo::syncedGreen));
    box->addWidget(new TextLabel(QStringLiteral("Nessun trasferimento in corso"), Zembo::ui(12.5, QFont::Normal),
                                 Zembo::textSecondary));
    box->addStretch(1);
  } else {
    case_ = QStringLiteral("transfers");
    auto* box = new QVBoxLayout(contentBox_);
    box->setContentsMargins(0, 4, 0, 4);
    box->setSpacing(0);
    for (const zembo_app::Transfer& t : shownTransfers(store_.transfers())) {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(12, 6, 12, 6);
      row->setSpacing(9);
      // Colour precedence: an error is red even if the transfer also finished, finished is green,
      // and anything else (still running) is blue.
      const ZemboBrand::Color tint = t.error ? zembo_ui::kSystemRed : t.finished ? Zembo::syncedGreen : Zembo::blue;
      row->addWidget(new zembo_ui::SymbolLabel(t.upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill", 14, tint));
      auto* text = new QVBoxLayout;
      text->setSpacing(2);
      const QString name = lastComponent(t.name);
      // rows_ gets the same trimmed name the label shows, in drawing order.
      rows_ << name;
      text->addWidget(new TextLabel(name, Zembo::ui(12.5, QFont::Medium), Zembo::navy));
      if (t.error) {
        text->addWidget(new TextLabel(*t.error, Zembo::ui(11, QFont::Normal), zembo_ui::kSystemRed));
      } else if (t.finished) {
        text->addWidget(new TextLabel(t.upload ? QStringLiteral("Caricato") : QStringLiteral("Scaricato"),
                                      Zembo::ui(11, QFont::Normal), Zembo::textMuted));
      } else {
        // The window's bar: blue on a soft track, following the appearance.
        auto* bar = new zembo_ui::ProgressBar;
        // The fill comes from progressFraction for this transfer. The tests expect 0 before any
        // progress report arrives.
        bar->setValue(zembo_ui::progressFraction(t));
        bar->setFixedHeight(4);
        text->addWidget(bar);
      }
      row->addLayout(text, 1);
      box->addLayout(row);
    }
  }
  // The new box goes into the slot between the two dividers that the constructor set aside.
  content_->addWidget(contentBox_);
}

zembo_ui::Alert* MenuBarView::confirmQuit() {
  // The application's own alert: "Esci" is destructive and never the default, so Return cannot quit.
  QPointer<MenuBarView> self(this);
  return zembo_ui::showAlert(window(), QStringLiteral("Uscire da Zembo Drive?"),
                             QStringLiteral("La sincronizzazione si ferma finché non riapri l'app."), std::nullopt,
                             {{QStringLiteral("Esci"), zembo_ui::AlertButton::Role::destructive,
                               [self](const QString&) {
                                 if (self) self->quitSequence();
                               }},
                              {QStringLiteral("Annulla"), zembo_ui::AlertButton::Role::cancel, {}}});
}

void MenuBarView::quitSequence() {
  // The timers belong to the application, not to the panel, which may be gone by then.
  auto hooks = hooks_;
  // About 100 ms after "Esci" the quit hook runs, and 500 ms after that the exit hook gets status
  // 0. Either hook may be unset and is then skipped.
  QTimer::singleShot(100, QCoreApplication::instance(), [hooks] {
    if (hooks.quit) hooks.quit();
    QTimer::singleShot(500, QCoreApplication::instance(), [hooks] {
      if (hooks.exit) hooks.exit(0);
    });
  });
}

void MenuBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Fills the whole panel with cream before the children paint on top.
  p.fillRect(rect(), QColor(Zembo::cream));
}

}  // namespace zembo_panel
