// The scratch data directory of the devserver's tests: the shared testing library's, removed with its
// contents at the end.
#pragma once

#include "proto/testing/scratch.h"

namespace zembo_devserver {

using ScratchDir = zembo_proto::testing::TempDir;

}  // namespace zembo_devserver
