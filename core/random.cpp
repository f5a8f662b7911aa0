#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/hex.h"

namespace zembo_core {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Requests above 256 bytes may return short; signals may interrupt before anything is read.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  random_bytes(std::span<uint8_t>(out));
  return out;
}

std::string random_hex(size_t n_bytes) { return to_hex(random_bytes(n_bytes)); }

}  // namespace zembo_core
