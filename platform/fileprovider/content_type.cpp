#include "platform/fileprovider/content_type.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

namespace zembo_fp {

namespace {
constexpr const char* kFolder = "inode/directory";
constexpr const char* kData = "application/octet-stream";
}  // namespace

ContentType ContentType::folder() { return ContentType(kFolder); }

ContentType ContentType::data() { return ContentType(kData); }

bool ContentType::conforms(const ContentType& other) const {
  if (id_ == other.id_) return true;
  QMimeDatabase db;  // cheap: every instance shares the process's one database, behind its own lock
  QMimeType t = db.mimeTypeForName(QString::fromStdString(id_));
  if (!t.isValid()) return false;
  return t.inherits(QString::fromStdString(other.id_));
}

std::optional<ContentType> ContentType::forFilenameExtension(std::string_view ext, const ContentType& conformingTo) {
  if (ext.empty()) return std::nullopt;
  QMimeDatabase db;
  const QString name = QStringLiteral("x.") + QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size()));
  // Only the glob rules decide: the file is never opened and its bytes never sniffed.
  for (const QMimeType& t : db.mimeTypesForFileName(name)) {
    ContentType candidate(t.name().toStdString());
    if (candidate.conforms(conformingTo)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zembo_fp
