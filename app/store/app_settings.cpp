#include "app/store/app_settings.h"

#include "kit/config.h"

namespace zembo_app::settings {

QString s3HostSuffix() {
  return QString::fromStdString(
      zembo_kit::config::hostSuffix(zembo_kit::config::kS3SuffixVariable, zembo_kit::config::kS3EndpointSuffix));
}

QString pageHostSuffix() {
  return QString::fromStdString(
      zembo_kit::config::hostSuffix(zembo_kit::config::kPageSuffixVariable, zembo_kit::config::kPageHostSuffix));
}

}  // namespace zembo_app::settings
