// The values the Store publishes: plain records with value semantics, compared field by field.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace zembo_app {

// One file of the account. Its identity in lists is the key. Only a refresh builds it.
struct RemoteObject {
  QString key;         // the full remote key; never ends with "/"
  quint64 size = 0;    // bytes, from the key's stat
  qint64 mtime = 0;    // seconds since 1970, from the key's stat
  bool operator==(const RemoteObject&) const = default;
};

// One upload or download row. Running while !finished and no error; succeeded when finished; failed
// when it has an error (never both).
struct Transfer {
  QUuid id;                      // fresh per row; the row's identity
  QString name;                  // the full remote key of the file
  bool upload = true;            // false for a download
  quint64 done = 0;              // bytes so far (0 until the first report)
  quint64 total = 0;             // bytes of the whole transfer (0 until the first report)
  bool finished = false;         // ended successfully
  std::optional<QString> error;  // the failure text when it failed
  bool operator==(const Transfer&) const = default;
  bool running() const { return !finished && !error; }
};

// The last share link made for one file.
struct CreatedLink {
  QUuid id;            // fresh for every link made
  QString name;        // the last path component of the file's key
  QString url;         // the link exactly as the server returned it
  qint64 expiresAt = 0;  // seconds since 1970, as the server returned it
  bool operator==(const CreatedLink&) const = default;
};

// The settings of the account's public transfer page. The empty configuration is {"", "", 0}.
struct PageConfig {
  QString handle;
  QString title;
  int scene = 0;
  bool operator==(const PageConfig&) const = default;
};

// One account of the administrators' user list.
struct ManagedUser {
  QString name;                         // "name", required; the user's identity
  std::optional<QString> email;         // "email", optional (missing or null: nullopt)
  bool admin = false;                   // "admin", required
  std::optional<QString> s3Access_key;  // "s3_access_key", optional; carried, shown nowhere
  bool operator==(const ManagedUser&) const = default;

  static std::optional<QList<ManagedUser>> decodeList(const QByteArray& json);
  // A JSON array of users; nullopt when the text is not JSON, not an array, or any element is not an
  // object with a text "name" and a boolean "admin" (or has an optional member of another type than
  // text or null). Other members are ignored.
  QByteArray encode() const;
  // A compact JSON object: "name" and "admin" always, "email" and "s3_access_key" when present.
};

// What a folder row shows for a child folder: the files anywhere below it and the newest time.
struct FolderInfo {
  qint64 count = 0;
  quint64 bytes = 0;  // saturates at the largest value instead of wrapping
  qint64 mtime = 0;
  bool operator==(const FolderInfo&) const = default;
};

}  // namespace zembo_app

Q_DECLARE_METATYPE(zembo_app::RemoteObject)
Q_DECLARE_METATYPE(zembo_app::Transfer)
Q_DECLARE_METATYPE(zembo_app::CreatedLink)
Q_DECLARE_METATYPE(zembo_app::PageConfig)
Q_DECLARE_METATYPE(zembo_app::ManagedUser)
Q_DECLARE_METATYPE(zembo_app::FolderInfo)
