// Values of the application that an installation may change: the default server and the host
// suffixes of the S3 endpoints and of the transfer page.
#pragma once

#include <QString>

namespace zembo_app::settings {

// The server before the user types one ("host:port").
inline constexpr const char* kDefaultServer = "localhost:7443";

QString s3HostSuffix();
// Appended to a bucket name after "https://": ".s3.localhost", or $ZEMBO_S3_SUFFIX when set.

QString pageHostSuffix();
// The transfer page's host after its handle: ".transfer.localhost", or $ZEMBO_PAGE_SUFFIX when set.

}  // namespace zembo_app::settings
