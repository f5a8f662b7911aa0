// The files pane's list: one row per child folder (FolderRow) and per file (FileRow), built lazily by
// a model and painted by a delegate, so that a folder of tens of thousands of files costs only the
// rows on screen. The rows' texts are derived once per change of the Store and kept until the next.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

#include "app/store/records.h"
#include "app/ui/sync_status.h"

class QMenu;

namespace zembo_app {
class Store;
}

namespace zembo_ui {

class Alert;

// A folder row's derived texts and actions.
struct FolderRow {
  static QString details(const zembo_app::FolderInfo& info);
  // "Vuota" or "<n> elemento/i · <bytes>", then " · <date>" when the newest time is above 0.
  static void open(zembo_app::Store& store, const QString& name);
  // Shows the child folder: currentPrefix + name + "/".
  static void fillMenu(QMenu& menu, zembo_app::Store& store, QWidget* host, const QString& name);
  // The context menu's entries, in order; alerts open over host.
  static Alert* confirmDelete(zembo_app::Store& store, QWidget* host, const QString& name);
  static Alert* rename(zembo_app::Store& store, QWidget* host, const QString& name);
  static Alert* publish(zembo_app::Store& store, QWidget* host, const QString& name);
};

// A file row's derived texts and actions.
struct FileRow {
  static QString typeSymbol(const QString& key);
  // The symbol for the key's extension (after the last "." of its last component, lower-cased).
  static QString folder(const QString& key, const QString& homePrefix);
  // The folder line: the key without the home prefix and without its last component; "Home" when
  // nothing is left.
  static void fillMenu(QMenu& menu, zembo_app::Store& store, QWidget* host, const zembo_app::RemoteObject& object);
  static Alert* confirmDelete(zembo_app::Store& store, QWidget* host, const zembo_app::RemoteObject& object);
  static Alert* rename(zembo_app::Store& store, QWidget* host, const zembo_app::RemoteObject& object);
};

// The rows of the list: the current folder's child folders and files, or the search results.
class FileListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { KindRole = Qt::UserRole + 1, KeyRole };
  struct Texts {
    QString symbol;   // the leading symbol's name
    QString title;    // folder name, or the file's last path component
    QString detail;   // FolderRow::details, or FileRow::folder
    QString badge;    // folder: "S3 · <bucket>" when bound, else empty
    QString size;     // file only
    QString date;     // file only
  };

  explicit FileListModel(zembo_app::Store& store, QObject* parent = nullptr);

  void setSearch(const QString& text);  // non-empty: the search results; empty: the current folder
  QString search() const { return search_; }
  bool searching() const { return !search_.isEmpty(); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  bool isFolder(int row) const { return row < folderCount_; }
  QString folderName(int row) const;                         // folder rows
  const zembo_app::RemoteObject& object(int row) const;      // file rows
  const Texts& texts(int row) const;                         // computed on first use, then kept
  FileSyncState syncState(int row) const;                    // file rows
  int folderCount() const { return folderCount_; }
  int fileCount() const { return int(files_.size()); }

  std::optional<QString> selectedFolder() const { return selected_; }
  void setSelectedFolder(const std::optional<QString>& name);

 signals:
  void contentsReplaced();  // after every reload (the pane picks list or empty state)

 private:
  void reload();
  void transfersChanged();

  zembo_app::Store& store_;
  QString search_;
  QStringList folders_;
  QList<zembo_app::RemoteObject> files_;
  int folderCount_ = 0;
  mutable std::vector<std::optional<Texts>> texts_;
  TransferIndex transfers_;
  std::optional<QString> selected_;
};

// Paints FolderRow and FileRow, each followed by its divider indented 52.
class RowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit RowDelegate(QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  static int folderRowHeight();
  static int fileRowHeight();
};

// The scrolling list: a press on a folder row selects it, a double click opens it, the context menu
// carries the row's actions.
class FileListView : public QListView {
  Q_OBJECT
 public:
  FileListView(zembo_app::Store& store, FileListModel* model, QWidget* parent = nullptr);
  FileListModel* listModel() const { return model_; }

  QMenu* menuFor(int row, QWidget* parent);
  // The context menu of a row (built afresh, not shown); nullptr for no row.

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  zembo_app::Store& store_;
  FileListModel* model_;
};

}  // namespace zembo_ui
