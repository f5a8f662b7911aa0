// The host's control socket: a Unix stream socket in the domain's 0700 directory over which the
// domain manager asks the host to signal the working set, re-import or stop. One request line per
// connection, one answer line: "ok", or "error<TAB>domain<TAB>code<TAB>description". Only processes
// of the host's own user are answered (SO_PEERCRED); others are dropped without an answer.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/fileprovider/error.h"

namespace zembo_fp::host {

std::string encodeAnswer(const std::optional<Error>& error);  // without the line feed
std::optional<Error> decodeAnswer(const std::string& line);
// nullopt for "ok"; an answer that is neither gives a hostUnreachable error.

class ControlServer {
 public:
  using Handler = std::function<std::optional<Error>(const std::string& command)>;

  static constexpr int kWorkers = 4;
  static constexpr std::size_t kMaxWaiting = 60;
  // A host lives as long as the session and hears a command or two at every change the application
  // makes, so it serves them on a fixed set of kWorkers threads: however many commands come, its
  // threads and memory stay the same. A connection accepted while kMaxWaiting others wait for a
  // worker is answered at once with a hostUnreachable error saying the host is busy.

  static zembo_core::Result<std::unique_ptr<ControlServer>, Error> listen(const std::filesystem::path& socketPath,
                                                                          Handler handler);
  // Replaces whatever is at socketPath (the caller holds the domain's lock, so no live host uses
  // it) and serves it until destroyed. The handler runs on the workers, up to kWorkers at once; a
  // request line must arrive within 10 s of the connection. Running out of descriptors or memory
  // for a moment refuses the connections meanwhile and never ends the serving.

  ~ControlServer();
  // Stops accepting, waits for the requests under way, closes those still waiting without an
  // answer, removes the socket.
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer() = default;
  void acceptLoop();
  void serveLoop();
  std::filesystem::path path_;
  int fd_ = -1;
  Handler handler_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<int> waiting_;  // accepted connections no worker has taken yet
  bool stopping_ = false;
};

struct ControlReply {
  std::optional<Error> error;  // the host's answer
  pid_t peer = 0;              // the host's process id, from SO_PEERCRED
};

zembo_core::Result<ControlReply, Error> sendControl(const std::filesystem::path& socketPath, const std::string& command,
                                                    int timeoutSeconds);
// Fails with hostUnreachable when nothing listens, the peer is another user, or the connection or
// the answer does not come within timeoutSeconds (a host that accepts nothing any more included).

}  // namespace zembo_fp::host
