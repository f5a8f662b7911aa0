#include "app/ui/desktop_services.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTranslator>

#include "app/brand/appearance.h"
#include "app/brand/mark.h"
#include "app/ui/content_view.h"
#include "app/ui/sheet_hooks.h"

namespace zembo_ui {

std::unique_ptr<QTranslator> installQtTranslations() {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_it"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return nullptr;
  if (!QCoreApplication::installTranslator(translator.get())) return nullptr;
  return translator;
}

void ClipboardPasteboard::setText(const QString& text) {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

std::optional<QString> FileDialogSavePanel::askSavePath(const QString& proposedName) {
  const QString start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QLatin1Char('/') + proposedName;
  const QString path = QFileDialog::getSaveFileName(parent_, QString(), start);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

TrayIcon::TrayIcon(zembo_app::Store& store, MainWindow& window, QObject* parent)
    : QObject(parent), store_(store), window_(window) {
  // Trays on Linux show the image as it is drawn, never re-tinted: the form follows the appearance of
  // the desktop (the application palette, which the platform theme sets), and changes with it.
  icon_ = new QSystemTrayIcon(ZemboBrand::ZemboStatusIcon::imageFor(ZemboBrand::currentAppearance()), this);
  connect(&ZemboBrand::AppearanceNotifier::instance(), &ZemboBrand::AppearanceNotifier::changed, this,
          [this](ZemboBrand::Appearance appearance) { icon_->setIcon(ZemboBrand::ZemboStatusIcon::imageFor(appearance)); });
  icon_->setToolTip(QStringLiteral("Zembo Drive"));
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) activate();
  });
  if (available()) icon_->show();
}

bool TrayIcon::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::activate() {
  if (panel_ && panel_->isVisible()) {
    panel_->hide();
    return;
  }
  if (!panel_) {
    SheetPresenter* presenter = sheetPresenter();
    if (presenter != nullptr) panel_ = presenter->makeTrayPanel(store_, &window_);
  }
  if (!panel_) {
    window_.reopen();
    return;
  }
  // Beside the icon: under it when the tray is at the top of the screen, above it otherwise.
  const QRect iconRect = icon_->geometry();
  const QPoint anchor = iconRect.isValid() ? iconRect.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  const QSize size = panel_->sizeHint();
  QPoint at(anchor.x() - size.width() / 2, iconRect.isValid() ? iconRect.bottom() + 4 : anchor.y() + 8);
  if (area.isValid()) {
    if (at.y() + size.height() > area.bottom()) at.setY((iconRect.isValid() ? iconRect.top() : anchor.y()) - size.height() - 4);
    at.setX(std::clamp(at.x(), area.left(), qMax(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), qMax(area.top(), area.bottom() - size.height())));
  }
  panel_->move(at);
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

}  // namespace zembo_ui
