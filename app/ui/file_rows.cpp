#include "app/ui/file_rows.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "app/brand/symbols.h"
#include "app/brand/zembo.h"
#include "app/store/app_settings.h"
#include "app/store/formatter.h"
#include "app/store/store.h"
#include "app/ui/alert.h"
#include "app/ui/basics.h"

namespace zembo_ui {

using ZemboBrand::Zembo;
using zembo_app::Formatter;
using zembo_app::RemoteObject;
using zembo_app::Store;

namespace {

const QString kDot = QStringLiteral(" · ");

QString extensionOf(const QString& key) {
  const QString last = lastPathComponent(key);
  const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
  // A leading dot alone (".profile") names a hidden file, not an extension.
  if (dot <= 0) return QString();
  return last.mid(dot + 1).toLower();
}

struct Fonts {
  QFont name = Zembo::ui(14, QFont::Medium);
  QFont detail = Zembo::ui(11.5, QFont::Normal);
  QFont badge = Zembo::ui(10.5, QFont::DemiBold);
  QFont column = Zembo::ui(12.5, QFont::Normal);
  qreal nameH = QFontMetricsF(name).height();
  qreal detailH = QFontMetricsF(detail).height();
};

const Fonts& fonts() {
  static const Fonts f;
  return f;
}

}  // namespace

// ---- FolderRow -------------------------------------------------------------------------------------

QString FolderRow::details(const zembo_app::FolderInfo& info) {
  QStringList parts;
  if (info.count == 0) {
    parts << QStringLiteral("Vuota");
  } else {
    parts << QString::number(info.count) + QStringLiteral(" element") +
                 (info.count == 1 ? QStringLiteral("o") : QStringLiteral("i")) + kDot + Formatter::bytes(info.bytes);
  }
  if (info.mtime > 0) parts << Formatter::abbreviatedDateTime(info.mtime);
  return parts.join(kDot);
}

void FolderRow::open(Store& store, const QString& name) {
  store.setCurrentPrefix(store.currentPrefix() + name + QLatin1Char('/'));
}

Alert* FolderRow::confirmDelete(Store& store, QWidget* host, const QString& name) {
  QPointer<Store> s(&store);
  return showAlert(host, QStringLiteral("Eliminare la cartella?"),
                   QStringLiteral("“") + name +
                       QStringLiteral("” e tutto il suo contenuto verranno eliminati definitivamente. Non c'è un cestino."),
                   std::nullopt,
                   {{QStringLiteral("Elimina tutto"), AlertButton::Role::destructive,
                     [s, name](const QString&) {
                       if (s) s->deleteFolder(name);
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

Alert* FolderRow::rename(Store& store, QWidget* host, const QString& name) {
  QPointer<Store> s(&store);
  return showAlert(host, QStringLiteral("Rinomina cartella"), std::nullopt, AlertField{QStringLiteral("Nome"), name},
                   {{QStringLiteral("Rinomina"), AlertButton::Role::normal,
                     [s, name](const QString& typed) {
                       if (s) s->renameFolder(name, typed);
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

Alert* FolderRow::publish(Store& store, QWidget* host, const QString& name) {
  QPointer<Store> s(&store);
  const QString message = QStringLiteral("La cartella diventa un bucket S3 su <nome>") + zembo_app::settings::s3HostSuffix() +
                          QStringLiteral(". Il nome è globale: primo arrivato, primo servito. Vuoto = nome casuale.");
  return showAlert(host, QStringLiteral("Pubblica come bucket S3"), message,
                   AlertField{QStringLiteral("nome bucket (vuoto = casuale)"), QString()},
                   {{QStringLiteral("Pubblica"), AlertButton::Role::normal,
                     [s, name](const QString& typed) {
                       if (s) s->bindFolder(name, typed);
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

void FolderRow::fillMenu(QMenu& menu, Store& store, QWidget* host, const QString& name) {
  QPointer<Store> s(&store);
  QPointer<QWidget> h(host);
  menu.addAction(QStringLiteral("Apri"), [s, name] {
    if (s) open(*s, name);
  });
  menu.addAction(QStringLiteral("Rinomina…"), [s, h, name] {
    if (s && h) rename(*s, h, name);
  });
  menu.addSeparator();
  menu.addAction(QStringLiteral("Condividi — link ai file (7 giorni)"), [s, name] {
    if (s) s->shareFolder(name);
  });
  if (const auto bucket = store.bindingFor(name)) {
    menu.addAction(QStringLiteral("Copia endpoint S3"), [bucket = *bucket] {
      QApplication::clipboard()->clear();
      QApplication::clipboard()->setText(Store::s3Endpoint(bucket));
    });
    menu.addAction(QStringLiteral("Scollega bucket S3 “") + *bucket + QStringLiteral("”"), [s, name] {
      if (s) s->unbindFolder(name);
    });
  } else {
    menu.addAction(QStringLiteral("Pubblica come bucket S3…"), [s, h, name] {
      if (s && h) publish(*s, h, name);
    });
  }
  menu.addSeparator();
  markDestructive(menu.addAction(QStringLiteral("Elimina"), [s, h, name] {
    if (s && h) confirmDelete(*s, h, name);
  }));
}

// ---- FileRow ---------------------------------------------------------------------------------------

QString FileRow::typeSymbol(const QString& key) {
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> t;
    for (const char* e : {"png", "jpg", "jpeg", "heic", "gif", "svg", "webp"}) t.insert(QLatin1String(e), QStringLiteral("photo"));
    for (const char* e : {"mp4", "mov", "mkv", "avi"}) t.insert(QLatin1String(e), QStringLiteral("film"));
    for (const char* e : {"mp3", "wav", "flac", "aac", "m4a"}) t.insert(QLatin1String(e), QStringLiteral("waveform"));
    for (const char* e : {"zip", "tar", "gz", "7z", "rar"}) t.insert(QLatin1String(e), QStringLiteral("doc.zipper"));
    t.insert(QStringLiteral("pdf"), QStringLiteral("doc.richtext"));
    for (const char* e : {"txt", "md", "rtf"}) t.insert(QLatin1String(e), QStringLiteral("doc.text"));
    return t;
  }();
  return table.value(extensionOf(key), QStringLiteral("doc"));
}

QString FileRow::folder(const QString& key, const QString& homePrefix) {
  QString k = key;
  if (k.startsWith(homePrefix)) k = k.mid(homePrefix.size());
  const qsizetype slash = k.lastIndexOf(QLatin1Char('/'));
  k = slash < 0 ? QString() : k.left(slash);
  return k.isEmpty() ? QStringLiteral("Home") : k;
}

Alert* FileRow::confirmDelete(Store& store, QWidget* host, const RemoteObject& object) {
  QPointer<Store> s(&store);
  return showAlert(host, QStringLiteral("Eliminare il file?"),
                   QStringLiteral("“") + lastPathComponent(object.key) +
                       QStringLiteral("” verrà eliminato definitivamente. Non c'è un cestino."),
                   std::nullopt,
                   {{QStringLiteral("Elimina"), AlertButton::Role::destructive,
                     [s, object](const QString&) {
                       if (s) s->deleteKey(object);
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

Alert* FileRow::rename(Store& store, QWidget* host, const RemoteObject& object) {
  QPointer<Store> s(&store);
  return showAlert(host, QStringLiteral("Rinomina file"), std::nullopt,
                   AlertField{QStringLiteral("Nome"), lastPathComponent(object.key)},
                   {{QStringLiteral("Rinomina"), AlertButton::Role::normal,
                     [s, object](const QString& typed) {
                       if (s) s->renameFile(object, typed);
                     }},
                    {QStringLiteral("Annulla"), AlertButton::Role::cancel, {}}});
}

void FileRow::fillMenu(QMenu& menu, Store& store, QWidget* host, const RemoteObject& object) {
  QPointer<Store> s(&store);
  QPointer<QWidget> h(host);
  menu.addAction(QStringLiteral("Crea link (7 giorni)"), [s, object] {
    if (s) s->createLink(object);
  });
  menu.addAction(QStringLiteral("Scarica…"), [s, object] {
    if (s) s->download(object);
  });
  menu.addAction(QStringLiteral("Rinomina…"), [s, h, object] {
    if (s && h) rename(*s, h, object);
  });
  menu.addSeparator();
  markDestructive(menu.addAction(QStringLiteral("Elimina"), [s, h, object] {
    if (s && h) confirmDelete(*s, h, object);
  }));
}

// ---- Model -----------------------------------------------------------------------------------------

FileListModel::FileListModel(Store& store, QObject* parent) : QAbstractListModel(parent), store_(store) {
  connect(&store_, &Store::derivedChanged, this, [this] {
    if (!searching()) reload();
  });
  connect(&store_, &Store::objectsChanged, this, [this] {
    if (searching()) reload();
  });
  connect(&store_, &Store::bindingsChanged, this, [this] {
    // Only the folders' badges depend on the bindings.
    for (int i = 0; i < folderCount_; ++i) texts_[size_t(i)].reset();
    if (folderCount_ > 0) emit dataChanged(index(0), index(folderCount_ - 1));
  });
  connect(&store_, &Store::transfersChanged, this, &FileListModel::transfersChanged);
  transfers_.rebuild(store_.transfers());
  reload();
}

void FileListModel::setSearch(const QString& text) {
  if (text == search_) return;
  search_ = text;
  reload();
}

void FileListModel::reload() {
  beginResetModel();
  if (searching()) {
    folders_.clear();
    files_ = store_.searchResults(search_);
  } else {
    folders_ = store_.currentFolders();
    files_ = store_.currentFiles();
  }
  folderCount_ = int(folders_.size());
  texts_.assign(size_t(folderCount_ + files_.size()), std::nullopt);
  endResetModel();
  emit contentsReplaced();
}

void FileListModel::transfersChanged() {
  transfers_.rebuild(store_.transfers());
  if (!files_.isEmpty()) emit dataChanged(index(folderCount_), index(rowCount() - 1));
}

int FileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : folderCount_ + int(files_.size());
}

QString FileListModel::folderName(int row) const { return folders_.value(row); }

const RemoteObject& FileListModel::object(int row) const { return files_[row - folderCount_]; }

FileSyncState FileListModel::syncState(int row) const {
  if (isFolder(row)) return {};
  return transfers_.stateFor(object(row).key);
}

void FileListModel::setSelectedFolder(const std::optional<QString>& name) {
  if (name == selected_) return;
  selected_ = name;
  if (folderCount_ > 0) emit dataChanged(index(0), index(folderCount_ - 1));
}

const FileListModel::Texts& FileListModel::texts(int row) const {
  auto& slot = texts_[size_t(row)];
  if (slot) return *slot;
  Texts t;
  if (isFolder(row)) {
    const QString& name = folders_[row];
    t.symbol = QStringLiteral("folder.fill");
    t.title = name;
    t.detail = FolderRow::details(store_.folderInfo(name));
    if (const auto bucket = store_.bindingFor(name)) t.badge = QStringLiteral("S3 · ") + *bucket;
  } else {
    const RemoteObject& o = object(row);
    t.symbol = FileRow::typeSymbol(o.key);
    t.title = lastPathComponent(o.key);
    t.detail = FileRow::folder(o.key, store_.homePrefix());
    t.size = Formatter::bytes(o.size);
    t.date = Formatter::abbreviatedDateTime(o.mtime);
  }
  slot = std::move(t);
  return *slot;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const int row = index.row();
  switch (role) {
    case Qt::DisplayRole:
      return texts(row).title;
    case KindRole:
      return isFolder(row) ? QStringLiteral("folder") : QStringLiteral("file");
    case KeyRole:
      return isFolder(row) ? store_.currentPrefix() + folders_[row] : object(row).key;
    case Qt::ToolTipRole:
      return isFolder(row) ? QVariant(texts(row).detail) : QVariant(object(row).key);
    default:
      return {};
  }
}

// ---- Delegate --------------------------------------------------------------------------------------

RowDelegate::RowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

int RowDelegate::folderRowHeight() { return qCeil(10 + fonts().nameH + 2 + fonts().detailH + 10) + 1; }

int RowDelegate::fileRowHeight() { return qCeil(9 + fonts().nameH + 2 + fonts().detailH + 9) + 1; }

QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = static_cast<const FileListModel*>(index.model());
  return QSize(option.rect.width(), model->isFolder(index.row()) ? folderRowHeight() : fileRowHeight());
}

void RowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = static_cast<const FileListModel*>(index.model());
  const int row = index.row();
  const bool folder = model->isFolder(row);
  const FileListModel::Texts& t = model->texts(row);
  const Fonts& f = fonts();
  const QRectF full = QRectF(option.rect);
  const QRectF body(full.left(), full.top(), full.width(), full.height() - 1);  // above the divider
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setRenderHint(QPainter::TextAntialiasing);

  if (folder && model->selectedFolder() == model->folderName(row)) {
    QColor sel = Zembo::chipBlue.current();
    sel.setAlphaF(0.55);
    p->fillRect(body, sel);
  } else if (option.state & QStyle::State_MouseOver) {
    // Hover: a faint wash so the row under the pointer reads as one target.
    QColor hover = Zembo::chipBlue.current();
    hover.setAlphaF(0.25);
    p->fillRect(body, hover);
  }

  const qreal vpad = folder ? 10 : 9;
  qreal x = body.left() + 18;
  const qreal right = body.right() - 18;
  const qreal midY = body.center().y();

  // Symbol, 17 pixels, blue, in a 26-pixel frame.
  p->setPen(Zembo::blue.current());
  ZemboBrand::drawSymbol(*p, QRectF(x, midY - 13, 26, 26), t.symbol.toStdString(), 17);
  x += 26 + 12;

  qreal textRight = right;
  if (folder) {
    // Chevron at the trailing edge, then the badge before the flexible space.
    p->setPen(Zembo::textMuted.current());
    ZemboBrand::drawSymbol(*p, QRectF(right - 12, midY - 8, 12, 16), "chevron.right", 11);
    textRight = right - 12 - 12;
  } else {
    // Size (76), date (130) and the state cell (110), each 12 apart.
    const qreal cellX = right - 110;
    StatusCell::paint(*p, QRectF(cellX, body.top(), 110, body.height()), model->syncState(row));
    const qreal dateX = cellX - 12 - 130;
    const qreal sizeX = dateX - 12 - 76;
    p->setFont(f.column);
    p->setPen(Zembo::textSecondary.current());
    p->drawText(QRectF(dateX, body.top(), 130, body.height()), Qt::AlignRight | Qt::AlignVCenter, t.date);
    p->drawText(QRectF(sizeX, body.top(), 76, body.height()), Qt::AlignRight | Qt::AlignVCenter, t.size);
    textRight = sizeX - 12;
  }

  qreal textWidth = qMax<qreal>(0, textRight - x);
  QFontMetricsF nameFm(f.name);
  if (folder && !t.badge.isEmpty()) {
    // The badge follows the text column directly; the text keeps what is left.
    const QFontMetricsF bfm(f.badge);
    const qreal bw = bfm.horizontalAdvance(t.badge) + 16;
    const qreal bh = bfm.height() + 5;
    const qreal columnW = qMax(nameFm.horizontalAdvance(t.title), QFontMetricsF(f.detail).horizontalAdvance(t.detail));
    const qreal textW = qMin(columnW, qMax<qreal>(0, textWidth - bw - 12));
    const QRectF badge(x + textW + 12, midY - bh / 2, bw, bh);
    p->setPen(Qt::NoPen);
    p->setBrush(Zembo::chipBlue.current());
    p->drawRoundedRect(badge, bh / 2, bh / 2);
    p->setPen(Zembo::blue.current());
    p->setFont(f.badge);
    p->drawText(badge, Qt::AlignCenter, t.badge);
    textWidth = textW;
  }
  const qreal top = body.top() + vpad;
  p->setFont(f.name);
  p->setPen(Zembo::navy.current());
  p->drawText(QRectF(x, top, textWidth, f.nameH), Qt::AlignLeft | Qt::AlignVCenter,
              nameFm.elidedText(t.title, Qt::ElideMiddle, textWidth));
  p->setFont(f.detail);
  p->setPen(Zembo::textMuted.current());
  p->drawText(QRectF(x, top + f.nameH + 2, textWidth, f.detailH), Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetricsF(f.detail).elidedText(t.detail, Qt::ElideRight, textWidth));

  // The divider, indented 52 from the leading edge.
  p->setRenderHint(QPainter::Antialiasing, false);
  p->setPen(QPen(Zembo::borderSoft.current(), 1));
  p->drawLine(QPointF(full.left() + 52, full.bottom()), QPointF(full.right(), full.bottom()));
  p->restore();
}

// ---- View ------------------------------------------------------------------------------------------

FileListView::FileListView(Store& store, FileListModel* model, QWidget* parent)
    : QListView(parent), store_(store), model_(model) {
  setModel(model);
  setItemDelegate(new RowDelegate(this));
  styleRowList(this);
  setMouseTracking(true);
  setUniformItemSizes(false);
  setLayoutMode(QListView::Batched);
  setBatchSize(200);
}

void FileListView::mousePressEvent(QMouseEvent* e) {
  const QModelIndex index = indexAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && index.isValid() && model_->isFolder(index.row())) {
    model_->setSelectedFolder(model_->folderName(index.row()));
  }
  // The rows have no selection of the view's own; only the pane's selected folder.
  e->accept();
}

void FileListView::mouseDoubleClickEvent(QMouseEvent* e) {
  const QModelIndex index = indexAt(e->position().toPoint());
  if (e->button() != Qt::LeftButton || !index.isValid() || !model_->isFolder(index.row())) return;
  const QString name = model_->folderName(index.row());
  model_->setSelectedFolder(std::nullopt);
  FolderRow::open(store_, name);
}

void FileListView::mouseMoveEvent(QMouseEvent* e) {
  // The view tracks the hovered row itself; the rows take no drag of their own.
  QListView::mouseMoveEvent(e);
  viewport()->update();
}

QMenu* FileListView::menuFor(int row, QWidget* parent) {
  if (row < 0 || row >= model_->rowCount()) return nullptr;
  auto* menu = new BrandMenu(parent);
  QWidget* host = window();
  if (model_->isFolder(row)) {
    FolderRow::fillMenu(*menu, store_, host, model_->folderName(row));
  } else {
    FileRow::fillMenu(*menu, store_, host, model_->object(row));
  }
  return menu;
}

void FileListView::contextMenuEvent(QContextMenuEvent* e) {
  const QModelIndex index = indexAt(e->pos());
  if (!index.isValid()) return;
  QMenu* menu = menuFor(index.row(), this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

}  // namespace zembo_ui
