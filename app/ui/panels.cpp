#include "app/ui/panels.h"

#include <QFileDialog>
#include <QImageReader>

namespace zembo_ui {
namespace {

QString imageFilter() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats()) {
    patterns << QStringLiteral("*.") + QString::fromLatin1(format);
  }
  return QStringLiteral("Immagini (%1)").arg(patterns.join(QLatin1Char(' ')));
}

}  // namespace

Panels& panels() {
  static Panels p{
      [](QWidget* parent, const QString& message) -> std::optional<QString> {
        // The desktop's own dialog has no separate prompt line: the prompt becomes its title.
        const QString path = QFileDialog::getOpenFileName(parent, message, QString(), imageFilter());
        if (path.isEmpty()) return std::nullopt;
        return path;
      },
      [](QWidget* parent) {
        return QFileDialog::getOpenFileUrls(parent, QString(), QUrl());
      },
  };
  return p;
}

}  // namespace zembo_ui
