// The main window's content: the sign-in screen while signed out, the drive window while signed in,
// replaced whole at each change of the connection.
#pragma once

#include <QPointer>
#include <QWidget>

namespace zembo_app {
class Store;
}

namespace zembo_ui {

class ConnectView;
class DriveWindow;

class ContentView : public QWidget {
  Q_OBJECT
 public:
  explicit ContentView(zembo_app::Store& store, QWidget* parent = nullptr);

  ConnectView* connectView() const;  // nullptr while signed in
  DriveWindow* driveWindow() const;  // nullptr while signed out
  int appearances() const { return appearances_; }  // how many times the content was shown

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void sync();

  zembo_app::Store& store_;
  QPointer<QWidget> current_;
  bool signedIn_ = false;
  int appearances_ = 0;
};

// The one main window "Zembo Drive": the content at a minimum of 760 x 480, with the desktop's own
// decorations. Closing it hides it while the tray icon can bring it back.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(zembo_app::Store& store, QWidget* parent = nullptr);
  ContentView* content() const { return content_; }
  void reopen();  // shows, raises and activates the window

 private:
  ContentView* content_;
};

}  // namespace zembo_ui
