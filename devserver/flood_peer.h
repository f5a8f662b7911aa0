// A hostile peer for the devserver's tests and benchmarks, in a process of its own (zembo-flood-peer),
// so that its connections load the server and not the QUIC runtime of the process that measures:
//
//   zembo-flood-peer wrong-password PORT FROM EMAIL CONNECTIONS
//       CONNECTIONS at once from the local address FROM, each sending one Hello with a wrong password
//       for EMAIL to 127.0.0.1:PORT and reconnecting as soon as it is answered or closed
//   zembo-flood-peer half-hello PORT FROM CONNECTIONS
//       CONNECTIONS at once from FROM, each holding a Hello of which one byte was sent until the
//       server closes it, then reconnecting
//
// It prints "ready" once every connection has sent its first Hello (or failed to connect), floods
// until its standard input closes, then prints its counts as `name value` lines. It trusts the
// server through ZEMBO_EXTRA_CA_FILE, as every client here does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zembo_devserver {

// What a flood got from the server.
struct FloodCounts {
  uint64_t attempts = 0;     // connections made
  uint64_t checks = 0;       // Hellos answered Error 401: their password was checked
  uint64_t waits = 0;        // closed for a sign-in wait (application code 6)
  uint64_t turned_away = 0;  // closed at once over a limit on connections (application code 4)
};

// zembo-flood-peer running with `args` (after the program name) until finish(); constructed once
// the flood is under way (every connection has sent its first Hello).
class FloodPeer {
 public:
  FloodPeer(const std::string& exe, const std::vector<std::string>& args);
  ~FloodPeer();  // finish(), unless done
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  // Stops the flood and gives its counts.
  FloodCounts finish();

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace zembo_devserver
