// What the main window shows while signed in: the sidebar (brand, navigation, the administrators'
// entry, the usage card) beside the files pane.
#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <string>

namespace zembo_app {
class Store;
}

namespace zembo_ui {

class FilesPane;
class ProgressBar;
class TextLabel;

// One navigation row: symbol, label, and "presto" for entries not built yet.
class SidebarItem : public QAbstractButton {
  Q_OBJECT
 public:
  SidebarItem(std::string icon, const QString& label, bool active, bool soon, QWidget* parent = nullptr);
  const std::string& icon() const { return icon_; }
  bool active() const { return active_; }
  bool soon() const { return soon_; }
  qreal opacity() const { return soon_ ? 0.6 : 1.0; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string icon_;
  bool active_;
  bool soon_;
};

class SidebarView : public QWidget {
  Q_OBJECT
 public:
  explicit SidebarView(zembo_app::Store& store, QWidget* parent = nullptr);

  static constexpr quint64 kQuotaBytes = 5497558138880ULL;  // 5 TiB: the nominal quota shown

  QString usageLine() const;       // "<used> di <quota>"
  double usageFraction() const;    // max(used / quota, 0.004)
  QString identityLine() const;    // identity (or "test") + " · Ticino 🇨🇭"
  bool showUsers() const { return showUsers_; }
  SidebarItem* myFilesItem() const { return myFiles_; }
  SidebarItem* usersItem() const { return users_; }  // nullptr unless the account is an administrator
  QList<SidebarItem*> items() const;                  // top to bottom
  ProgressBar* usageBar() const { return bar_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void syncUsage();
  void syncAdmin();

  zembo_app::Store& store_;
  SidebarItem* myFiles_;
  QWidget* adminBox_;
  SidebarItem* users_ = nullptr;
  TextLabel* usage_;
  TextLabel* identity_;
  ProgressBar* bar_;
  quint64 used_ = 0;
  bool showUsers_ = false;
};

class DriveWindow : public QWidget {
  Q_OBJECT
 public:
  explicit DriveWindow(zembo_app::Store& store, QWidget* parent = nullptr);
  SidebarView* sidebar() const { return sidebar_; }
  FilesPane* filesPane() const { return files_; }

 private:
  SidebarView* sidebar_;
  FilesPane* files_;
};

}  // namespace zembo_ui
