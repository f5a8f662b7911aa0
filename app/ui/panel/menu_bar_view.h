// The panel the tray icon opens: connection and sync state, the latest transfers, three actions, the
// space used and the way to quit.
#pragma once

#include <QWidget>
#include <functional>

#include "app/store/store.h"

class QVBoxLayout;

namespace zembo_ui {
class Alert;
class TextLabel;
class TextButton;
}  // namespace zembo_ui

namespace zembo_panel {

// One action row: symbol and label, a soft background while hovered and enabled.
class MenuAction : public QWidget {
  Q_OBJECT
 public:
  MenuAction(const char* icon, const QString& label, bool enabled, std::function<void()> action,
             QWidget* parent = nullptr);
  QString label() const { return label_; }
  bool hovered() const { return hovered_; }
  bool showsHover() const { return hovered_ && isEnabled(); }
  QColor foreground() const;
  void setActionEnabled(bool enabled) { setEnabled(enabled); update(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  QSize sizeHint() const override;

 private:
  const char* icon_;
  QString label_;
  std::function<void()> action_;
  bool hovered_ = false;
};

struct PanelHooks {
  std::function<void()> openWindow;  // show, raise and activate the main window
  std::function<void()> quit;        // ask the event loop to end
  std::function<void(int)> exit;     // end the process with this status
};

class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  MenuBarView(zembo_app::Store& store, PanelHooks hooks, QWidget* parent = nullptr);

  static bool uploading(const QList<zembo_app::Transfer>& transfers);  // some transfer runs
  static QString subtitle(bool connected, const QList<zembo_app::Transfer>& transfers);
  static QList<zembo_app::Transfer> shownTransfers(const QList<zembo_app::Transfer>& transfers);
  // The last five, newest first.
  QString subtitle() const { return subtitle(store_.connected(), store_.transfers()); }
  bool uploading() const { return uploading(store_.transfers()); }
  QString usage() const;
  bool showsDot() const { return store_.connected(); }
  QColor dotColor() const;
  QStringList rowNames() const;  // the transfer rows shown, top to bottom (last path components)
  QString contentCase() const;   // "signedOut", "empty" or "transfers"
  QWidget* content() const { return contentBox_; }  // what the content case draws now
  MenuAction* action(int index) const { return actions_[index]; }
  QWidget* powerButton() const { return power_; }
  zembo_ui::Alert* confirmQuit();  // the power button: the quit alert, opened over the panel
  void quitSequence();           // after "Esci"

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild();

  zembo_app::Store& store_;
  PanelHooks hooks_;
  zembo_ui::TextLabel* subtitle_;
  QWidget* dot_;
  QVBoxLayout* content_;
  QWidget* contentBox_ = nullptr;
  QString case_;
  QStringList rows_;
  MenuAction* actions_[3];
  zembo_ui::TextLabel* usage_;
  QWidget* power_;
};

}  // namespace zembo_panel
