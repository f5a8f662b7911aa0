#include "app/store/records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zembo_app {
namespace {

// An optional text member: missing or null give nullopt; any other type makes the record invalid.
bool optionalText(const QJsonObject& o, const char* key, std::optional<QString>& out) {
  auto it = o.find(QLatin1String(key));
  if (it == o.end() || it->isNull()) {
    out.reset();
    return true;
  }
  if (!it->isString()) return false;
  out = it->toString();
  return true;
}

}  // namespace

std::optional<QList<ManagedUser>> ManagedUser::decodeList(const QByteArray& json) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QList<ManagedUser> users;
  for (const QJsonValue& v : doc.array()) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    const QJsonValue name = o.value(QLatin1String("name"));
    const QJsonValue admin = o.value(QLatin1String("admin"));
    if (!name.isString() || !admin.isBool()) return std::nullopt;
    ManagedUser u;
    u.name = name.toString();
    u.admin = admin.toBool();
    if (!optionalText(o, "email", u.email) || !optionalText(o, "s3_access_key", u.s3Access_key)) return std::nullopt;
    users.append(std::move(u));
  }
  return users;
}

QByteArray ManagedUser::encode() const {
  QJsonObject o;
  o.insert(QLatin1String("name"), name);
  o.insert(QLatin1String("admin"), admin);
  if (email) o.insert(QLatin1String("email"), *email);
  if (s3Access_key) o.insert(QLatin1String("s3_access_key"), *s3Access_key);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace zembo_app
