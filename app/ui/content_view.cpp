#include "app/ui/content_view.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/store/store.h"
#include "app/ui/connect_view.h"
#include "app/ui/drive_window.h"

namespace zembo_ui {

using ZemboBrand::Zembo;

ContentView::ContentView(zembo_app::Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  connect(&store_, &zembo_app::Store::connectionChanged, this, &ContentView::sync);
  sync();
}

void ContentView::sync() {
  const bool signedIn = store_.connected();
  if (current_ && signedIn == signedIn_) return;
  signedIn_ = signedIn;
  if (current_) {
    // Later: the change may come from inside one of the old view's own handlers (the sign-out alert).
    current_->hide();
    layout()->removeWidget(current_);
    current_->deleteLater();
  }
  if (signedIn) {
    current_ = new DriveWindow(store_, this);
  } else {
    current_ = new ConnectView(store_, false, this);
  }
  layout()->addWidget(current_);
  current_->show();
}

ConnectView* ContentView::connectView() const { return signedIn_ ? nullptr : qobject_cast<ConnectView*>(current_.data()); }

DriveWindow* ContentView::driveWindow() const { return signedIn_ ? qobject_cast<DriveWindow*>(current_.data()) : nullptr; }

void ContentView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;
  // Every time the window's content comes up: the launch flags again, and the domain list.
  ++appearances_;
  store_.autoEnableFinderIfRequested();
  store_.refreshFinderState();
}

void ContentView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Zembo::cream.current());
}

MainWindow::MainWindow(zembo_app::Store& store, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Zembo Drive"));
  setObjectName(QStringLiteral("main"));
  setMinimumSize(760, 480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  content_ = new ContentView(store, this);
  column->addWidget(content_);
  resize(1040, 680);
}

void MainWindow::reopen() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

}  // namespace zembo_ui
