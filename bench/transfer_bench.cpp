// zembo-transfer-bench: the measuring half of bench/run. Each command does one part of the transfer
// benchmark and prints `name: value` lines on standard output; bench/run starts the devserver and the
// baseline peers, runs the commands in turn and turns the figures into ratios.
//
//   zembo-transfer-bench sha256 BYTES
//   zembo-transfer-bench upload SERVER EMAIL PASSWORD_FILE FILE KEY
//   zembo-transfer-bench session SERVER EMAIL PASSWORD_FILE FILE KEY DOWNLOAD_DEST KEYS
//   zembo-transfer-bench download SERVER EMAIL PASSWORD_FILE KEY DEST   (alone, for profiling)
//   zembo-transfer-bench stat SERVER EMAIL PASSWORD_FILE KEY SECONDS    (alone, for profiling)
//   zembo-transfer-bench small SERVER EMAIL PASSWORD_FILE SCRATCH KEYS   (alone, for profiling)
//   zembo-transfer-bench frame-sizes KEY   (the framed sizes of a Stat for KEY and of its StatOk)
//
// The fresh upload runs alone in its own process so that the process's peak resident size is the
// upload's (plus the fixed cost of a signed-in connection, printed as well).
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ffi/connection.h"
#include "proto/files.h"
#include "proto/frame.h"
#include "proto/quic/connection.h"
#include "proto/requests.h"

namespace {

using Clock = std::chrono::steady_clock;
using zembo_proto::block_on;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const char* name, const std::string& value) { std::printf("%s: %s\n", name, value.c_str()); }

void print_num(const char* name, double value) { std::printf("%s: %.6g\n", name, value); }

// Peak resident set of this process so far, in bytes.
uint64_t peak_rss() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return uint64_t(ru.ru_maxrss) * 1024;
}

// Current resident set of this process, in bytes.
uint64_t current_rss() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "zembo-transfer-bench: %s\n", what.c_str());
  return 1;
}

bool read_password(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return true;
}

uint64_t file_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? uint64_t(f.tellg()) : 0;
}

// SHA-256 straight from the library over 4 MiB buffers, the chunk size: the ceiling of the hashing
// that every upload and download does. The best of four passes over bytes / 4, so that a moment of
// other load on the machine does not pass for the library's speed.
int sha256(uint64_t bytes) {
  std::vector<uint8_t> buf(4 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 2654435761u >> 13);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  double best = 0;
  for (int pass = 0; pass < 4; ++pass) {
    auto start = Clock::now();
    uint64_t done = 0;
    while (done < bytes / 4) {
      EVP_Digest(buf.data(), buf.size(), md, &md_len, EVP_sha256(), nullptr);
      buf[0] ^= md[0];  // each round depends on the one before, so none can be skipped
      done += buf.size();
    }
    best = std::max(best, double(done) / 1e6 / seconds_since(start));
  }
  print_num("sha256_mbps", best);
  return 0;
}

struct Session {
  std::shared_ptr<zembo_ffi::ZemboConnection> conn;
  zembo_proto::ClientLink link() { return conn->client().link(); }
  zembo_proto::ControlChannel& control() { return conn->client().control(); }
};

bool open_session(const std::string& server, const std::string& email, const std::string& pw_file, Session& s,
                  std::string& err) {
  std::string password;
  if (!read_password(pw_file, password)) {
    err = "cannot read " + pw_file;
    return false;
  }
  auto c = block_on(zembo_ffi::ZemboConnection::login(server, email, password));
  if (!c.ok()) {
    err = "login: " + c.error().to_string();
    return false;
  }
  s.conn = std::move(c).value();
  return true;
}

// Stat round trips on the one control stream, one after another, for about `seconds`: the rate and
// the median time of one exchange.
int stat_loop(Session& s, const std::string& key, double seconds, const std::string& name = "stat") {
  std::vector<double> us;
  auto start = Clock::now();
  double secs = 0;
  while (secs < seconds) {
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto st = block_on(zembo_proto::stat(s.control(), key));
      if (!st.ok()) return fail("stat: " + st.error().to_string());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    secs = seconds_since(start);
  }
  print_num((name + "_per_s").c_str(), double(us.size()) / secs);
  std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
  print_num((name + "_median_us").c_str(), us[us.size() / 2]);
  return 0;
}

// nkeys files of 10 KiB under prefix, each with contents of its own (so each upload sends its one
// chunk on a chunk stream between PutManifest/Want and Commit). The files are written before the
// clock starts.
int put_small(Session& s, const std::string& prefix, const std::string& scratch, uint64_t nkeys) {
  const std::string small_dir = scratch + ".small";
  std::filesystem::create_directories(small_dir);
  std::vector<std::string> paths;
  {
    std::vector<char> body(10 * 1024);
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
    for (uint64_t i = 0; i < nkeys; ++i) {
      paths.push_back(small_dir + "/" + std::to_string(i));
      std::snprintf(body.data(), 48, "small object %llu\n", static_cast<unsigned long long>(i));
      std::ofstream f(paths.back(), std::ios::binary | std::ios::trunc);
      f.write(body.data(), std::streamsize(body.size()));
    }
  }
  auto start = Clock::now();
  for (uint64_t i = 0; i < nkeys; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "k%06llu", static_cast<unsigned long long>(i));
    auto r = block_on(zembo_proto::put_file(s.link(), paths[i], prefix + name, nullptr));
    if (!r.ok()) return fail("small upload: " + r.error().to_string());
    if (r->chunksSent != 1) return fail("a small upload did not send its chunk");
  }
  print_num("put_small_per_s", double(nkeys) / seconds_since(start));
  std::filesystem::remove_all(small_dir);
  return 0;
}

int upload(const std::string& server, const std::string& email, const std::string& pw_file, const std::string& file,
           const std::string& key) {
  Session s;
  std::string err;
  if (!open_session(server, email, pw_file, s, err)) return fail(err);
  auto* quic = dynamic_cast<zembo_proto::quic::Connection*>(&s.conn->client().connection());
  print("cipher", quic ? quic->tls_description() : std::string("unknown"));
  print_num("parallelism", s.link().parallelism);
  uint64_t rss_connected = current_rss();

  auto start = Clock::now();
  auto sent = block_on(zembo_proto::put_file(s.link(), file, key, nullptr));
  double secs = seconds_since(start);
  if (!sent.ok()) return fail("upload: " + sent.error().to_string());
  if (sent->bytesSent != sent->bytesTotal) return fail("fresh upload did not send every byte");
  print_num("upload_fresh_mbps", double(sent->bytesTotal) / 1e6 / secs);
  print_num("upload_chunks_sent", sent->chunksSent);
  print_num("upload_rss_connected_mib", double(rss_connected) / (1 << 20));
  print_num("upload_peak_rss_mib", double(peak_rss()) / (1 << 20));
  return 0;
}

int session(const std::string& server, const std::string& email, const std::string& pw_file, const std::string& file,
            const std::string& key, const std::string& dest, uint64_t nkeys) {
  Session s;
  std::string err;
  if (!open_session(server, email, pw_file, s, err)) return fail(err);
  const uint64_t size = file_size(file);

  // Re-upload: every chunk is already held, so this is hashing plus PutManifest/Want/Commit.
  {
    auto start = Clock::now();
    auto again = block_on(zembo_proto::put_file(s.link(), file, key, nullptr));
    double secs = seconds_since(start);
    if (!again.ok()) return fail("re-upload: " + again.error().to_string());
    if (again->bytesSent != 0) return fail("re-upload sent chunk data");
    print_num("upload_again_mbps", double(size) / 1e6 / secs);
  }

  // Download: every chunk's header and digest checked before its bytes reach the file.
  {
    auto start = Clock::now();
    auto got = block_on(zembo_proto::get_file(s.link(), key, dest, nullptr));
    double secs = seconds_since(start);
    if (!got.ok()) return fail("download: " + got.error().to_string());
    if (*got != size) return fail("download size differs");
    print_num("download_mbps", double(size) / 1e6 / secs);
  }

  if (int rc = stat_loop(s, key, 2.0)) return rc;

  // nkeys small files under one folder, then list the folder and stat every key listed.
  {
    const std::string prefix = key.substr(0, key.find('/') + 1) + "many/";
    if (int rc = put_small(s, prefix, dest, nkeys)) return rc;
    auto start = Clock::now();
    auto keys = block_on(zembo_proto::list(s.control(), prefix));
    if (!keys.ok()) return fail("list: " + keys.error().to_string());
    double list_secs = seconds_since(start);
    if (keys->size() != nkeys) return fail("list gave " + std::to_string(keys->size()) + " keys");
    for (const auto& k : *keys) {
      auto st = block_on(zembo_proto::stat(s.control(), k));
      if (!st.ok()) return fail("stat: " + st.error().to_string());
    }
    double secs = seconds_since(start);
    print_num("list_keys", double(keys->size()));
    print_num("list_ms", list_secs * 1e3);
    print_num("list_stat_ms", secs * 1e3);
  }
  return 0;
}

int download(const std::string& server, const std::string& email, const std::string& pw_file, const std::string& key,
             const std::string& dest) {
  Session s;
  std::string err;
  if (!open_session(server, email, pw_file, s, err)) return fail(err);
  auto start = Clock::now();
  auto got = block_on(zembo_proto::get_file(s.link(), key, dest, nullptr));
  double secs = seconds_since(start);
  if (!got.ok()) return fail("download: " + got.error().to_string());
  print_num("download_mbps", double(*got) / 1e6 / secs);
  return 0;
}

int small_only(const std::string& server, const std::string& email, const std::string& pw_file,
               const std::string& scratch, uint64_t nkeys) {
  Session s;
  std::string err;
  if (!open_session(server, email, pw_file, s, err)) return fail(err);
  if (int rc = put_small(s, "bench/small/", scratch, nkeys)) return rc;
  // The same connection after many chunk streams: what the listing benchmark sees.
  return stat_loop(s, "bench/small/k000000", 1.0, "stat_after_small");
}

int stat_only(const std::string& server, const std::string& email, const std::string& pw_file, const std::string& key,
              double seconds) {
  Session s;
  std::string err;
  if (!open_session(server, email, pw_file, s, err)) return fail(err);
  return stat_loop(s, key, seconds);
}

// The framed sizes of one stat exchange for key, request first: what the round-trip floor sends.
int frame_sizes(const std::string& key) {
  zembo_proto::Message req = zembo_proto::Stat{key};
  zembo_proto::Message answer = zembo_proto::StatOk{1 << 30, 1700000000, zembo_core::DurabilityClass::Cached};
  print_num("stat_request_bytes", double(zembo_proto::encode_frame(req).size()));
  print_num("stat_answer_bytes", double(zembo_proto::encode_frame(answer).size()));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  zembo-transfer-bench sha256 BYTES\n"
               "  zembo-transfer-bench upload SERVER EMAIL PASSWORD_FILE FILE KEY\n"
               "  zembo-transfer-bench session SERVER EMAIL PASSWORD_FILE FILE KEY DOWNLOAD_DEST KEYS\n"
               "  zembo-transfer-bench download SERVER EMAIL PASSWORD_FILE KEY DEST\n"
               "  zembo-transfer-bench stat SERVER EMAIL PASSWORD_FILE KEY SECONDS\n"
               "  zembo-transfer-bench small SERVER EMAIL PASSWORD_FILE SCRATCH KEYS\n"
               "  zembo-transfer-bench frame-sizes KEY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "sha256" && argc == 3) return sha256(std::stoull(argv[2]));
  if (cmd == "upload" && argc == 7) return upload(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (cmd == "session" && argc == 9) {
    return session(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], std::stoull(argv[8]));
  }
  if (cmd == "download" && argc == 7) return download(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (cmd == "stat" && argc == 7) return stat_only(argv[2], argv[3], argv[4], argv[5], std::atof(argv[6]));
  if (cmd == "small" && argc == 7) return small_only(argv[2], argv[3], argv[4], argv[5], std::stoull(argv[6]));
  if (cmd == "frame-sizes" && argc == 3) return frame_sizes(argv[2]);
  return usage();
}
