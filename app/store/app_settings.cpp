#include "app/store/app_settings.h"

#include <QtGlobal>

namespace zembo_app::settings {

QString s3HostSuffix() {
  const QString v = qEnvironmentVariable("ZEMBO_S3_SUFFIX");
  return v.isEmpty() ? QStringLiteral(".s3.localhost") : v;
}

QString pageHostSuffix() {
  const QString v = qEnvironmentVariable("ZEMBO_PAGE_SUFFIX");
  return v.isEmpty() ? QStringLiteral(".transfer.localhost") : v;
}

}  // namespace zembo_app::settings
