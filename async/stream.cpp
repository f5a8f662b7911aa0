#include "async/stream.h"

namespace zembo_proto {

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::FinishedEarly:
      return "stream finished early (" + std::to_string(value) + " bytes read)";
    case Kind::Reset:
      return "stream reset by peer: error " + std::to_string(value);
    case Kind::Stopped:
      return "sending stopped by peer: error " + std::to_string(value);
    case Kind::ConnectionLost:
      return reason.empty() ? "connection lost" : reason;
    case Kind::ClosedStream:
      return "closed stream";
    case Kind::ZeroRttRejected:
      return "0-RTT rejected";
  }
  return "unknown stream error";
}

}  // namespace zembo_proto
