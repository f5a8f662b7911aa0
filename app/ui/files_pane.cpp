/*
 * Builds the drive window's files pane and wires it to the Store. The header row uses
 * HeaderLayout, which keeps every control at its natural width, shrinks the gaps first and wraps
 * the trailing controls to a second line last. The breadcrumb, the choice between list and empty
 * state, the transfers area and the status line are each refreshed by one sync method, run once at
 * construction and then on the matching Store or model signal. The search field feeds the model,
 * and DropArea turns dropped local files into Store uploads. Alerts and sheets hold the Store
 * through QPointer, so a callback that runs after the Store is gone does nothing.
 */
#include "app/ui/files_pane.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/brand/mark.h"
#include "app/brand/symbols.h"
#include "app/brand/zembo.h"
#include "app/store/local_names.h"
#include "app/store/store.h"
#include "app/ui/alert.h"
#include "app/ui/controls.h"
#include "app/ui/file_rows.h"
#include "app/ui/panels.h"
#include "app/ui/sheet_hooks.h"
#include "app/ui/sync_status.h"

namespace zembo_ui {

using ZemboBrand::Zembo;
using zembo_app::Store;

namespace {

// The search capsule: a magnifying glass and a plain 140-pixel field on `surface`, outlined.
class SearchCapsule : public QWidget {
 public:
  // The colour lambda runs once now and again on every appearance change, so the typed text and
  // the placeholder follow light and dark modes. The fixed size policy stops the header layout
  // from stretching the capsule, and the 140-pixel field keeps its size hint stable.
  explicit SearchCapsule(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    row->addWidget(new SymbolLabel("magnifyingglass", 12, Zembo::textMuted, 0, this));
    field = new QLineEdit(this);
    field->setPlaceholderText(QStringLiteral("Cerca"));
    field->setFrame(false);
    field->setFont(Zembo::ui(13, QFont::Normal));
    field->setFixedWidth(140);
    field->setClearButtonEnabled(false);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    auto colors = [this] { setTextColors(field, Zembo::navy, Zembo::textMuted); };
    colors();
    followAppearance(this, colors);
    row->addWidget(field);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // Public so that FilesPane can keep a direct pointer to the field it connects to.
  QLineEdit* field;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel pen on pixel centres. A radius of half the height
    // gives fully round ends: a 30-pixel capsule draws a 29-pixel rect with a radius of 14.5.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Zembo::border.current(), 1));
    p.setBrush(Zembo::surface.current());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  }
};

// The header's row: the title and the sync badge at the leading edge, the search field, "Cartella",
// "Carica" and the account menu at the trailing edge, every item at its natural width (the title and
// the badge are never cut, the field stays 140 wide, the buttons are never truncated). When the
// pane is too narrow for that at the usual spacing, the spacing gives way first, down to a floor;
// below that the trailing group moves to a second line, still at the trailing edge.
class HeaderLayout : public QLayout {
 public:
  // The gap used whenever one line fits, which the tests read back as 12 at wide sizes.
  static constexpr int kSpacing = 12;
  // The floor that arrange lowers the gap to before it gives up and wraps.
  static constexpr int kMinSpacing = 6;
  // The vertical gap between the leading line and the trailing line once wrapped.
  static constexpr int kLineSpacing = 10;

  // The 18-pixel side margins also set where the trailing edge lies: the last item ends at width −
  // 18 − 1.
  explicit HeaderLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(18, 13, 18, 13); }
  // The layout owns its items. takeAt returns null once the list is empty, which ends the loop.
  ~HeaderLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }

  // The first `leading` items make the leading group, the rest the trailing one.
  void setLeadingCount(int leading) { leading_ = leading; }
  // How the last geometry was laid out, for tests.
  int spacingInUse() const { return spacingInUse_; }
  // Both values come from the last setGeometry call. Before any geometry they read 12 and false.
  bool wrapped() const { return wrapped_; }

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  // Out-of-range indices yield null instead of asserting, as the QLayout contract expects from
  // takeAt.
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  // The height depends on the width because wrapping adds a second line. heightForWidth runs
  // arrange on a zero-height rect without placing anything and keeps only the height.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false).height; }
  // The preferred size is everything on one line at the usual gap, as tall as the tallest visible
  // item.
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    return QSize(oneLineWidth(kSpacing) + m.left() + m.right(), lineHeight(0, count()) + m.top() + m.bottom());
  }
  QSize minimumSize() const override {
    // As narrow as two lines at the floor of the spacing (the height then comes from heightForWidth).
    const QMargins m = contentsMargins();
    // Each group must still fit on its own line, so the wider group at the floor gap sets the
    // minimum width. leading_ splits the items into the two groups.
    const int width = std::max(groupWidth(0, leading_, kMinSpacing), groupWidth(leading_, count(), kMinSpacing));
    return QSize(width + m.left() + m.right(), lineHeight(0, count()) + m.top() + m.bottom());
  }
  // Placing the items and recording the outcome happen in one pass, so spacingInUse and wrapped
  // always describe the geometry on screen.
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    const Arrangement a = arrange(rect, true);
    spacingInUse_ = a.spacing;
    wrapped_ = a.wrapped;
  }

 private:
  // height includes the vertical margins. spacing is the gap actually used, and on two lines it is
  // the smaller of the two lines' gaps.
  struct Arrangement {
    int height;
    int spacing;
    bool wrapped;
  };

  // Hidden widgets report as empty items, so they take no width, no gap and no height in any of
  // the sums below.
  bool visible(int i) const { return !items_[i]->isEmpty(); }
  int groupWidth(int from, int to, int spacing) const {
    int width = 0, shown = 0;
    for (int i = from; i < to; ++i) {
      if (!visible(i)) continue;
      width += items_[i]->sizeHint().width();
      ++shown;
    }
    // Gaps are counted only between shown items. Items 100, 80 and 28 wide at a gap of 12 give 208
    // + 2 × 12 = 232. With nothing shown, std::max keeps the result at 0 instead of −12.
    return width + std::max(0, shown - 1) * spacing;
  }
  // Returns 0 when no item in the range is visible.
  int lineHeight(int from, int to) const {
    int height = 0;
    for (int i = from; i < to; ++i) {
      if (visible(i)) height = std::max(height, items_[i]->sizeHint().height());
    }
    return height;
  }
  // Both groups on one line, with at least `spacing` between them too.
  int oneLineWidth(int spacing) const {
    // The extra `spacing` is the gap between the last leading item and the first trailing one.
    // With groups 200 and 400 wide at 12 the result is 612.
    return groupWidth(0, leading_, spacing) + spacing + groupWidth(leading_, count(), spacing);
  }
  // Places the items of [from, to) on one line from x, each at its natural size, centred on the
  // line's middle.
  void place(int from, int to, int x, int top, int height, int spacing) const {
    for (int i = from; i < to; ++i) {
      if (!visible(i)) continue;
      const QSize hint = items_[i]->sizeHint();
      // Integer centring: an item 24 tall on a 30-pixel line sits 3 pixels below the line's top. x
      // advances only past shown items.
      items_[i]->setGeometry(QRect(x, top + (height - hint.height()) / 2, hint.width(), hint.height()));
      x += hint.width() + spacing;
    }
  }
  // With `apply` false nothing moves, which lets heightForWidth ask for a height without side
  // effects.
  Arrangement arrange(const QRect& rect, bool apply) const {
    const QRect r = rect.marginsRemoved(contentsMargins());
    const QMargins m = contentsMargins();
    const int n = count();
    // The widest spacing, from the usual one down to the floor, at which one line holds everything.
    for (int spacing = kSpacing; spacing >= kMinSpacing; --spacing) {
      // The first gap that fits wins. With 2 leading and 4 trailing items there are 5 gaps, so
      // each step down saves 5 pixels: 620 wide at 12 shrinks to 600 at 8 and then fits a
      // 600-pixel content width.
      if (oneLineWidth(spacing) > r.width()) continue;
      const int height = lineHeight(0, n);
      if (apply) {
        place(0, leading_, r.left(), r.top(), height, spacing);
        // The trailing group is right-aligned: it starts at r.right() + 1 minus its width. In a
        // 600-wide content rect starting at 18, r.right() is 617, so a 300-wide group starts at
        // 318 and ends on 617.
        place(leading_, n, r.right() + 1 - groupWidth(leading_, n, spacing), r.top(), height, spacing);
      }
      return {height + m.top() + m.bottom(), spacing, false};
    }
    // Two lines, each at the widest spacing it can take.
    auto spacingFor = [&](int from, int to) {
      int spacing = kSpacing;
      while (spacing > kMinSpacing && groupWidth(from, to, spacing) > r.width()) --spacing;
      return spacing;
    };
    const int leadSpacing = spacingFor(0, leading_);
    const int trailSpacing = spacingFor(leading_, n);
    // The two lines are measured separately, so a tall title does not push the buttons' line
    // taller.
    const int first = lineHeight(0, leading_);
    const int second = lineHeight(leading_, n);
    if (apply) {
      place(0, leading_, r.left(), r.top(), first, leadSpacing);
      // The second line starts below the first line's height plus kLineSpacing and keeps the
      // trailing-edge alignment.
      place(leading_, n, r.right() + 1 - groupWidth(leading_, n, trailSpacing), r.top() + first + kLineSpacing, second,
            trailSpacing);
    }
    return {first + kLineSpacing + second + m.top() + m.bottom(), std::min(leadSpacing, trailSpacing), true};
  }

  QList<QLayoutItem*> items_;
  // Zero makes every item trailing until setLeadingCount is called.
  int leading_ = 0;
  int spacingInUse_ = kSpacing;
  bool wrapped_ = false;
};

// A centred column: equal stretches above and below, the cloud mark, then the two captions. The
// cloud is a plain child widget whose painting this widget does through an event filter.
class EmptyState : public QWidget {
 public:
  explicit EmptyState(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->addStretch(1);
    auto* cloud = new QWidget(this);
    cloud->setFixedSize(84, 60);
    // The filter routes the cloud's Paint events to eventFilter below.
    cloud->installEventFilter(this);
    cloud_ = cloud;
    column->addWidget(cloud, 0, Qt::AlignHCenter);
    column->addWidget(new TextLabel(QStringLiteral("Cartella vuota"), Zembo::ui(15, QFont::Normal), Zembo::textSecondary,
                                    this),
                      0, Qt::AlignHCenter);
    column->addWidget(new TextLabel(QStringLiteral("Trascina qui i file, o usa Carica."), Zembo::ui(13, QFont::Normal),
                                    Zembo::textMuted, this),
                      0, Qt::AlignHCenter);
    column->addStretch(1);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == cloud_ && e->type() == QEvent::Paint) {
      QPainter p(cloud_);
      ZemboBrand::ZemboMarkShape(ZemboBrand::ZemboMarkShape::Part::cloud).paint(p, cloud_->rect(), Zembo::chipBlue);
      // Returning true consumes the Paint event, so the cloud widget's own painting never runs.
      // Every other object and event falls through to the base class.
      return true;
    }
    return QWidget::eventFilter(o, e);
  }

 private:
  QWidget* cloud_;
};

// The dashed highlight over the list while files are dragged over it.
class DropHighlight : public QWidget {
 public:
  explicit DropHighlight(QWidget* parent) : QWidget(parent) {
    // The overlay covers the list, so it must let mouse input through to it. With no system
    // background, only the translucent fill and the dashes show.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The highlight sits 10 pixels inside the area, with a fill of the brand blue at 6% opacity.
    const QRectF r = QRectF(rect()).adjusted(10, 10, -10, -10);
    QColor fill = Zembo::blue.current();
    fill.setAlphaF(0.06);
    QPainterPath shape;
    shape.addRoundedRect(r, 20, 20);
    p.fillPath(shape, fill);
    // The stroke lies inside the edge: inset by half the line width.
    QPen pen(Zembo::blue.current(), 2.5);
    // Qt measures dash lengths in pen widths: 8 / 2.5 = 3.2 widths gives 8-pixel dashes and
    // 8-pixel gaps.
    pen.setDashPattern({8 / 2.5, 8 / 2.5});
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF inner = r.adjusted(1.25, 1.25, -1.25, -1.25);
    // The radius shrinks by the same 1.25 as the inset, so the stroke's corners stay concentric
    // with the fill's.
    p.drawRoundedRect(inner, 20 - 1.25, 20 - 1.25);
  }
};

// The status line: the text centred on a translucent bar (the desktop has no bar material).
class StatusBar : public QWidget {
 public:
  // The fixed vertical policy makes the bar exactly as tall as the label plus the 6-pixel margins.
  StatusBar(TextLabel* label, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 6, 6);
    row->addWidget(label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor bar = Zembo::surface.current();
    // The surface colour at 82% opacity, then a 1-pixel top border in the soft border colour.
    bar.setAlphaF(0.82);
    p.fillRect(rect(), bar);
    p.fillRect(QRect(0, 0, width(), 1), Zembo::borderSoft.current());
  }
};

}  // namespace

// ---- DropArea --------------------------------------------------------------------------------------

DropArea::DropArea(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  // Without this flag Qt delivers no drag or drop events to this widget.
  setAcceptDrops(true);
  // The overlay is a child widget. It stays hidden until setActive(true) shows and raises it.
  overlay_ = new DropHighlight(this);
  overlay_->hide();
}

// Each drag handler decides whether to accept by whether this returns an empty vector. Null mime
// data or mime data without URLs gives an empty result, and URLs that localFilePath rejects are
// skipped while the rest keep their order.
std::vector<std::filesystem::path> DropArea::localPaths(const QMimeData* mime) {
  std::vector<std::filesystem::path> paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (auto path = zembo_app::localFilePath(url)) paths.push_back(std::move(*path));
  }
  return paths;
}

// Repeated calls with the same state return at once. The overlay is resized to the area and
// raised, so it stays above the list and the empty state, which are laid out in the same widget.
void DropArea::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  overlay_->setGeometry(rect());
  overlay_->setVisible(on);
  overlay_->raise();
}

// A drag is accepted as soon as one URL is a local file, so a drag that mixes web addresses and
// files still lights up.
void DropArea::dragEnterEvent(QDragEnterEvent* e) {
  if (localPaths(e->mimeData()).empty()) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
  setActive(true);
}

// Every move is checked again, because a refused move would stop the drop from being offered. The
// highlight is not touched here.
void DropArea::dragMoveEvent(QDragMoveEvent* e) {
  if (localPaths(e->mimeData()).empty()) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
}

// Leaving always clears the highlight, whether or not the enter was accepted.
void DropArea::dragLeaveEvent(QDragLeaveEvent* e) {
  setActive(false);
  e->accept();
}

void DropArea::dropEvent(QDropEvent* e) {
  // The highlight goes away before the paths are checked, so a refused drop does not leave it on
  // screen.
  setActive(false);
  const std::vector<std::filesystem::path> paths = localPaths(e->mimeData());
  if (paths.empty()) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
  // Only the local paths reach the upload. Web addresses in the same drop are left out.
  store_.upload(paths);
}

// Keeps the overlay covering the whole area while it is shown.
void DropArea::resizeEvent(QResizeEvent*) { overlay_->setGeometry(rect()); }

// ---- FilesPane -------------------------------------------------------------------------------------

FilesPane::FilesPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  // From top to bottom: header, divider, breadcrumb, the drop area that takes the spare height,
  // the transfers divider and view, and the status bar.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  header_ = new QWidget(this);
  QWidget* header = header_;
  auto* hrow = new HeaderLayout(header);
  // Title and badge form the leading group. Search, "Cartella", "Carica" and the account button
  // are trailing, so the addWidget order below must keep that sequence.
  hrow->setLeadingCount(2);
  title_ = new TextLabel(QStringLiteral("I miei file"), Zembo::display(22, QFont::Bold), Zembo::navy, header);
  hrow->addWidget(title_);
  badge_ = new SyncBadge(store_, header);
  hrow->addWidget(badge_);
  auto* search = new SearchCapsule(header);
  // Kept separately because the search signal and the tests need the field itself, not the
  // capsule.
  searchField_ = search->field;
  hrow->addWidget(search);
  newFolderButton_ = new PillButton(QStringLiteral("Cartella"), Zembo::ui(13, QFont::DemiBold), SecondaryPillStyle{}, header);
  newFolderButton_->setSymbol("folder.badge.plus", 13);
  hrow->addWidget(newFolderButton_);
  uploadButton_ = new PillButton(QStringLiteral("Carica"), Zembo::ui(13, QFont::DemiBold),
                                 PillButtonStyle{Zembo::blue, Color(0xFFFFFF)}, header);
  uploadButton_->setSymbol("plus", 13);
  hrow->addWidget(uploadButton_);
  accountButton_ = new QToolButton(header);
  accountButton_->setFixedWidth(28);
  accountButton_->setAutoRaise(true);
  accountButton_->setIconSize(QSize(18, 18));
  // InstantPopup opens the menu on any click, and the stylesheet hides the arrow the menu would
  // otherwise add.
  accountButton_->setPopupMode(QToolButton::InstantPopup);
  accountButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; } "
                                               "QToolButton::menu-indicator { image: none; width: 0; }"));
  accountButton_->setCursor(Qt::PointingHandCursor);
  // Starts empty. It is filled each time it opens, by the slot below.
  auto* accountMenu = new BrandMenu(accountButton_);
  accountButton_->setMenu(accountMenu);
  // Built each time it opens: whether the account is an administrator is asked then.
  connect(accountMenu, &QMenu::aboutToShow, this, [this, accountMenu] {
    accountMenu->clear();
    QMenu* fresh = buildAccountMenu(nullptr);
    for (QAction* a : fresh->actions()) {
      // Reparenting moves ownership to accountMenu: the next clear() deletes these actions, and
      // deleting `fresh` below does not.
      a->setParent(accountMenu);
      accountMenu->addAction(a);
    }
    delete fresh;
  });
  hrow->addWidget(accountButton_);
  column->addWidget(header);
  column->addWidget(new Divider(Qt::Horizontal, this));

  breadcrumb_ = new QWidget(this);
  // The row starts empty. rebuildBreadcrumb fills it here and after every navigation.
  auto* crow = new QHBoxLayout(breadcrumb_);
  crow->setContentsMargins(20, 8, 20, 8);
  crow->setSpacing(4);
  column->addWidget(breadcrumb_);

  // The list, the empty state and the drop target.
  dropArea_ = new DropArea(store_, this);
  // The stacked layout lives on the drop area, so the list and the empty state share the drop
  // target, and only the current one is shown.
  stack_ = new QStackedLayout(dropArea_);
  model_ = new FileListModel(store_, this);
  list_ = new FileListView(store_, model_, dropArea_);
  empty_ = new EmptyState(dropArea_);
  stack_->addWidget(list_);
  stack_->addWidget(empty_);
  column->addWidget(dropArea_, 1);

  transfersDivider_ = new Divider(Qt::Horizontal, this);
  column->addWidget(transfersDivider_);
  transfers_ = new TransfersView(store_, this);
  column->addWidget(transfers_);

  status_ = new TextLabel(QString(), Zembo::ui(12, QFont::Normal), Zembo::textSecondary, this);
  status_->setAlignment(Qt::AlignCenter);
  statusBar_ = new StatusBar(status_, this);
  column->addWidget(statusBar_);

  // While text is present the breadcrumb is hidden, because the rows come from a search, not from
  // one folder. syncContent then picks list or empty state and resets the scroll for the new
  // search.
  connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_->setSearch(text);
    breadcrumb_->setVisible(text.isEmpty());
    syncContent();
  });
  connect(newFolderButton_, &QAbstractButton::clicked, this, [this] { newFolder(); });
  connect(uploadButton_, &QAbstractButton::clicked, this, &FilesPane::pickFiles);
  connect(model_, &FileListModel::contentsReplaced, this, &FilesPane::syncContent);
  // Both a change of the derived listing and a change of the home prefix can change the path the
  // breadcrumb shows.
  connect(&store_, &Store::derivedChanged, this, &FilesPane::rebuildBreadcrumb);
  connect(&store_, &Store::homeChanged, this, &FilesPane::rebuildBreadcrumb);
  connect(&store_, &Store::transfersChanged, this, &FilesPane::syncTransfers);
  connect(&store_, &Store::finderMessageChanged, this, &FilesPane::syncStatus);
  // A newly created link opens the link sheet, and openLinkSheet ignores the signal when no link
  // is set.
  connect(&store_, &Store::createdLinkChanged, this, &FilesPane::openLinkSheet);

  auto icons = [this] { accountButton_->setIcon(ZemboBrand::symbolIcon("ellipsis.circle", Zembo::textSecondary)); };
  icons();
  followAppearance(this, icons);
  // The initial calls bring every part in line with the Store before any signal arrives.
  rebuildBreadcrumb();
  syncContent();
  syncTransfers();
  syncStatus();
}

// The cast relies on the header's layout being the HeaderLayout installed in the constructor.
int FilesPane::headerSpacing() const { return static_cast<HeaderLayout*>(header_->layout())->spacingInUse(); }

bool FilesPane::headerWrapped() const { return static_cast<HeaderLayout*>(header_->layout())->wrapped(); }

QString FilesPane::search() const { return searchField_->text(); }

// setText emits textChanged, so this takes the same path as typing.
void FilesPane::setSearch(const QString& text) { searchField_->setText(text); }

bool FilesPane::dropActive() const { return dropArea_->active(); }

std::optional<QString> FilesPane::selectedFolder() const { return model_->selectedFolder(); }

QList<TextButton*> FilesPane::crumbs() const { return crumbs_; }

// Every item is removed. Widgets are hidden at once but destroyed through deleteLater, so a crumb
// button whose own clicked signal led here is not deleted while that signal is still running.
void FilesPane::rebuildBreadcrumb() {
  auto* row = static_cast<QHBoxLayout*>(breadcrumb_->layout());
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  crumbs_.clear();
  const QStringList parts = store_.breadcrumb();
  // The current crumb is demibold navy and the others are normal blue. crumbs_ keeps the buttons
  // in row order, Home first.
  auto crumb = [this](const QString& text, bool current) {
    auto* b = new TextButton(text, Zembo::ui(12, current ? QFont::DemiBold : QFont::Normal),
                             current ? Zembo::navy : Zembo::blue, breadcrumb_);
    crumbs_ << b;
    return b;
  };
  // Home is the current crumb only when the Store reports no path parts.
  auto* home = crumb(QStringLiteral("Home"), parts.isEmpty());
  connect(home, &QAbstractButton::clicked, this, [this] { store_.setCurrentPrefix(store_.homePrefix()); });
  row->addWidget(home);
  for (int i = 0; i < parts.size(); ++i) {
    row->addWidget(new SymbolLabel("chevron.right", 9, Zembo::textMuted, 0, breadcrumb_));
    auto* b = crumb(parts[i], i == parts.size() - 1);
    // The depth is the crumb's 1-based position below Home. For parts ["Documenti", "Tasse"],
    // "Documenti" calls navigate(1) and "Tasse" calls navigate(2).
    connect(b, &QAbstractButton::clicked, this, [this, depth = i + 1] { store_.navigate(depth); });
    row->addWidget(b);
  }
  // The trailing stretch keeps the crumbs packed at the leading edge.
  row->addStretch(1);
}

void FilesPane::syncContent() {
  // The empty-folder state only for a folder without rows; a search without matches shows the empty
  // list.
  const bool empty = !model_->searching() && model_->rowCount() == 0;
  stack_->setCurrentWidget(empty ? empty_ : static_cast<QWidget*>(list_));
  // Another folder or another search starts at its first row; a new listing of the same one (after
  // an upload, a rename) leaves the list where the user scrolled it.
  const QString prefix = model_->searching() ? QString() : store_.currentPrefix();
  if (prefix != shownPrefix_ || model_->search() != shownSearch_) {
    shownPrefix_ = prefix;
    shownSearch_ = model_->search();
    list_->scrollToTop();
  }
}

void FilesPane::syncTransfers() {
  // The divider and the view are shown and hidden together, only while the Store lists any
  // transfer.
  const bool any = !store_.transfers().isEmpty();
  transfersDivider_->setVisible(any);
  transfers_->setVisible(any);
}

void FilesPane::syncStatus() {
  const auto message = store_.finderMessage();
  // With no message the label is cleared and the whole bar is hidden, so no empty bar stays
  // behind.
  status_->setText(message.value_or(QString()));
  statusBar_->setVisible(message.has_value());
}

// The menu is a snapshot: admin rights and the Finder state are read when it is built, and each
// sheet entry passes the matching show flag to openSheet.
QMenu* FilesPane::buildAccountMenu(QWidget* parent) {
  auto* menu = new BrandMenu(parent);
  const auto connection = store_.connection();
  // Without a connection there is no administrator entry and no separator before the first shared
  // entry.
  if (connection && connection->isAdmin()) {
    menu->addAction(QStringLiteral("Gestione utenti…"), this, [this] { openSheet(Sheet::users, store_, this, &showUsers_); });
    menu->addSeparator();
  }
  menu->addAction(QStringLiteral("La mia pagina Transfer…"), this,
                  [this] { openSheet(Sheet::page, store_, this, &showPage_); });
  menu->addAction(QStringLiteral("Cambia password…"), this,
                  [this] { openSheet(Sheet::password, store_, this, &showPassword_); });
  menu->addAction(QStringLiteral("Foto di recupero…"), this, [this] {
    const auto path = panels().pickImage(this, QStringLiteral("Scegli la foto che userai per recuperare l'accesso"));
    // A cancelled picker or an empty path leaves the recovery photo unchanged.
    if (path && !path->isEmpty()) store_.setRecoveryPhoto(*path);
  });
  menu->addSeparator();
  // Exactly one of the two Finder entries appears, chosen by the state at build time.
  if (store_.finderEnabled()) {
    menu->addAction(QStringLiteral("Rimuovi dal Finder"), this, [this] { store_.disableFinder(); });
  } else {
    menu->addAction(QStringLiteral("Mostra nel Finder"), this, [this] { store_.enableFinder(); });
  }
  menu->addAction(QStringLiteral("Aggiorna"), this, [this] { zembo_app::startMain(store_.refresh()); });
  menu->addSeparator();
  menu->addAction(QStringLiteral("Disconnetti"), this, [this] { confirmSignOut(); });
  return menu;
}

// The name is cleared before each prompt, so a name typed into a cancelled prompt does not come
// back. Only "Crea" passes the typed text to createFolder, and the QPointer makes the callback do
// nothing if the Store has been destroyed.
Alert* FilesPane::newFolder() {
  newFolderName_.clear();
  QPointer<Store> s(&store_);
  return showAlert(window(), QStringLiteral("Nuova cartella"), std::nullopt, AlertField{QStringLiteral("Nome"), newFolderName_},
                   {{QStringLiteral("Crea"), AlertButton::Role::normal,
                     [s](const QString& typed) {
                       if (s) s->createFolder(typed);
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

// The prompt only asks. disconnect runs only from the destructive "Disconnetti" button, and
// "Annulla" has no callback.
Alert* FilesPane::confirmSignOut() {
  QPointer<Store> s(&store_);
  return showAlert(window(), QStringLiteral("Disconnettermi?"),
                   QStringLiteral("La sincronizzazione si ferma finché non accedi di nuovo. I file restano al sicuro in nuvola."),
                   std::nullopt,
                   {{QStringLiteral("Disconnetti"), AlertButton::Role::destructive,
                     [s](const QString&) {
                       if (s) s->disconnect();
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

void FilesPane::pickFiles() {
  std::vector<std::filesystem::path> paths;
  // Picked URLs that do not map to local paths are skipped, and an empty result starts no upload.
  for (const QUrl& url : panels().pickFiles(this)) {
    if (auto path = zembo_app::localFilePath(url)) paths.push_back(std::move(*path));
  }
  if (!paths.empty()) store_.upload(paths);
}

void FilesPane::openLinkSheet() {
  // Returns at once when no link is set or the sheet is already shown, since showLink_ tracks the
  // open sheet.
  if (!store_.createdLink() || showLink_) return;
  QDialog* sheet = openSheet(Sheet::link, store_, this, &showLink_);
  if (sheet == nullptr) return;
  QPointer<Store> s(&store_);
  // Closing the sheet in any way clears the created link in the Store, which is then ready for the
  // next one.
  connect(sheet, &QDialog::finished, this, [s] {
    if (s) s->setCreatedLink(std::nullopt);
  });
}

}  // namespace zembo_ui
