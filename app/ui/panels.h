// The open panels of the window (choosing a recovery photo, choosing files to upload), behind
// replaceable functions so that tests can answer them without a modal dialog.
#pragma once

#include <QString>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace zembo_ui {

struct Panels {
  std::function<std::optional<QString>(QWidget* parent, const QString& message)> pickImage;
  // One image file (the formats Qt can read), or nullopt when cancelled. `message` is the panel's
  // prompt, shown as its title.
  std::function<QList<QUrl>(QWidget* parent)> pickFiles;
  // Several files, no folders, as file: URLs (which carry any file name, UTF-8 or not); empty when
  // cancelled.
};

Panels& panels();
// The panels in use: QFileDialog unless a test replaced them. Main thread only.

}  // namespace zembo_ui
