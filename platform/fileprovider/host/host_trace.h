// The one way the file-provider host writes a trace line: every line of the host goes through
// trace(), so that where they go is decided here alone.
#pragma once

#include <string>

#include "kit/trace_log.h"

namespace zembo_fp::host {

inline void trace(const std::string& line) { zembo_kit::appendHostTrace(line); }

}  // namespace zembo_fp::host
