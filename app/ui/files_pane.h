// The right-hand pane of the drive window: the header (title, sync badge, search, "Cartella",
// "Carica", the account menu), the breadcrumb, the list of the folder shown or of the search results
// (or the empty-folder state), the drop target, the latest transfers and the status line.
#pragma once

#include <QWidget>

#include <filesystem>
#include <vector>

#include <optional>

namespace zembo_app {
class Store;
}

class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QLineEdit;
class QMimeData;
class QResizeEvent;
class QMenu;
class QStackedLayout;
class QToolButton;

namespace zembo_ui {

class Alert;
class FileListModel;
class FileListView;
class PillButton;
class SyncBadge;
class TextButton;
class TextLabel;
class TransfersView;
class DropArea;

class FilesPane : public QWidget {
  Q_OBJECT
 public:
  explicit FilesPane(zembo_app::Store& store, QWidget* parent = nullptr);

  // State, for tests and screenshots.
  QString search() const;
  void setSearch(const QString& text);  // as if typed into the search field
  bool dropActive() const;
  bool showUsers() const { return showUsers_; }
  bool showPassword() const { return showPassword_; }
  bool showPage() const { return showPage_; }
  bool showLink() const { return showLink_; }
  std::optional<QString> selectedFolder() const;

  // Parts, for tests and screenshots.
  QLineEdit* searchField() const { return searchField_; }
  PillButton* newFolderButton() const { return newFolderButton_; }
  PillButton* uploadButton() const { return uploadButton_; }
  QToolButton* accountButton() const { return accountButton_; }
  QWidget* breadcrumbBar() const { return breadcrumb_; }
  QList<TextButton*> crumbs() const;  // "Home" first
  FileListView* list() const { return list_; }
  FileListModel* model() const { return model_; }
  QWidget* emptyState() const { return empty_; }
  DropArea* dropArea() const { return dropArea_; }
  TransfersView* transfersView() const { return transfers_; }
  QWidget* transfersDivider() const { return transfersDivider_; }
  TextLabel* statusLine() const { return status_; }
  SyncBadge* syncBadge() const { return badge_; }
  TextLabel* title() const { return title_; }
  QWidget* header() const { return header_; }
  int headerSpacing() const;  // the spacing the header's row uses now (12 where there is room)
  bool headerWrapped() const;  // whether the search field and the buttons went to a second line

  QMenu* buildAccountMenu(QWidget* parent);
  // The account menu as it would open now (entries depend on the account and the Finder state).

  Alert* newFolder();       // what "Cartella" does: opens the prompt with an empty name
  Alert* confirmSignOut();  // what "Disconnetti" in the menu does

 private:
  void rebuildBreadcrumb();
  void syncContent();
  void syncTransfers();
  void syncStatus();
  void pickFiles();
  void openLinkSheet();

  zembo_app::Store& store_;
  QWidget* header_;
  TextLabel* title_;
  QLineEdit* searchField_;
  PillButton* newFolderButton_;
  PillButton* uploadButton_;
  QToolButton* accountButton_;
  SyncBadge* badge_;
  QWidget* breadcrumb_;
  FileListModel* model_;
  FileListView* list_;
  QWidget* empty_;
  QStackedLayout* stack_;
  DropArea* dropArea_;
  QWidget* transfersDivider_;
  TransfersView* transfers_;
  TextLabel* status_;
  QWidget* statusBar_;
  bool showUsers_ = false;
  bool showPassword_ = false;
  bool showPage_ = false;
  bool showLink_ = false;
  QString newFolderName_;
  QList<TextButton*> crumbs_;
  QString shownPrefix_;  // what the list shows: the folder (while not searching) and the search
  QString shownSearch_;
};

// The list's container and drop target: hands the local files of a drop to the Store and draws the
// dashed highlight while a drag with files is over it.
class DropArea : public QWidget {
  Q_OBJECT
 public:
  DropArea(zembo_app::Store& store, QWidget* parent = nullptr);
  bool active() const { return active_; }
  static std::vector<std::filesystem::path> localPaths(const QMimeData* mime);
  // The local files and folders among the mime data's URLs, in order, as the bytes they name (see
  // zembo_app::localFilePath); other URLs are left out.

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void setActive(bool on);
  zembo_app::Store& store_;
  QWidget* overlay_;
  bool active_ = false;
};

}  // namespace zembo_ui
