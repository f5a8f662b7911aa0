// zembo-wan-bench: the measuring half of bench/wan. Each command signs in to SERVER (outside the
// clock), runs one part of the benchmark through the kit, as the application does, and prints
// `name: value` lines; bench/wan puts a zembo-wan-relay path in front of the server and turns the
// figures into ratios.
//
//   zembo-wan-bench populate SERVER EMAIL PASSWORD_FILE PREFIX COUNT SCRATCH_DIR
//       COUNT small files of their own under PREFIX (run against the server directly)
//   zembo-wan-bench latency SERVER EMAIL PASSWORD_FILE COUNT CONNECTS STATS
//       CONNECTS opens of a connection with the granted token (handshakes and Hello), STATS stats
//       one after another, and the application's refresh: one list of the whole account and a stat
//       of every key listed, one after another (the account must hold COUNT keys)
//   zembo-wan-bench transfer SERVER EMAIL PASSWORD_FILE FILE KEY DEST
//       a fresh upload of FILE under KEY, then its download into DEST
//   zembo-wan-bench windows
//       the largest flow-control windows a server grants an upload (connection, and per stream)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/zembo_kit.h"
#include "proto/quic/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using zembo_kit::syncWait;
using zembo_kit::ZemboConnection;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void print_num(const char* name, double value) { std::printf("%s: %.6g\n", name, value); }

int fail(const std::string& what) {
  std::fprintf(stderr, "zembo-wan-bench: %s\n", what.c_str());
  return 1;
}

std::string read_password(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::shared_ptr<ZemboConnection> sign_in(const std::string& server, const std::string& email, const std::string& pw_file) {
  return syncWait(ZemboConnection::login(server, email, read_password(pw_file)));
}

int populate(const std::string& server, const std::string& email, const std::string& pw_file, const std::string& prefix,
             uint64_t count, const std::string& scratch) {
  auto conn = sign_in(server, email, pw_file);
  std::filesystem::create_directories(scratch);
  const std::string path = scratch + "/small";
  for (uint64_t i = 0; i < count; ++i) {
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      std::string body(1024, char('a' + i % 26));
      std::snprintf(body.data(), 40, "object %llu\n", static_cast<unsigned long long>(i));
      f << body;
    }
    char name[32];
    std::snprintf(name, sizeof name, "k%06llu", static_cast<unsigned long long>(i));
    syncWait(conn->putFile(path, prefix + name, nullptr));
  }
  std::filesystem::remove(path);
  print_num("populated_keys", double(count));
  return 0;
}

int latency(const std::string& server, const std::string& email, const std::string& pw_file, uint64_t count,
            int connects, int stats) {
  auto conn = sign_in(server, email, pw_file);
  auto token = conn->grantedToken();
  if (!token) return fail("the server granted no token");

  // A new connection as the file-provider extension and the actions make one: QUIC and TLS
  // handshakes, then Hello/HelloAck with the token.
  std::vector<double> open_ms;
  for (int i = 0; i < connects; ++i) {
    auto t0 = Clock::now();
    auto c = syncWait(ZemboConnection::connect(server, *token));
    open_ms.push_back(ms_since(t0));
  }
  print_num("connect_median_ms", median(open_ms));
  print_num("connect_min_ms", *std::min_element(open_ms.begin(), open_ms.end()));

  auto keys = syncWait(conn->list(""));
  if (keys.empty()) return fail("the account holds no keys");
  std::vector<double> stat_ms;
  for (int i = 0; i < stats; ++i) {
    auto t0 = Clock::now();
    (void)syncWait(conn->stat(keys[size_t(i) % keys.size()]));
    stat_ms.push_back(ms_since(t0));
  }
  print_num("stat_median_ms", median(stat_ms));
  print_num("stat_min_ms", *std::min_element(stat_ms.begin(), stat_ms.end()));

  // The application's refresh: one listing of the whole account, then one stat per key, each
  // waiting for the one before.
  auto t0 = Clock::now();
  auto listed = syncWait(conn->list(""));
  double list_ms = ms_since(t0);
  for (const auto& k : listed) (void)syncWait(conn->stat(k));
  double refresh_ms = ms_since(t0);
  if (listed.size() != count) {
    return fail("the refresh listed " + std::to_string(listed.size()) + " keys, not " + std::to_string(count));
  }
  print_num("refresh_keys", double(listed.size()));
  print_num("refresh_list_ms", list_ms);
  print_num("refresh_ms", refresh_ms);
  return 0;
}

int transfer(const std::string& server, const std::string& email, const std::string& pw_file, const std::string& file,
             const std::string& key, const std::string& dest) {
  auto conn = sign_in(server, email, pw_file);
  const uint64_t size = file_size(file);
  {
    auto t0 = Clock::now();
    auto sent = syncWait(conn->putFile(file, key, nullptr));
    double ms = ms_since(t0);
    if (sent.bytesSent != size) return fail("the upload was not fresh: the server held chunks of it already");
    print_num("upload_ms", ms);
    print_num("upload_mbps", double(size) / 1e3 / ms);
  }
  {
    auto t0 = Clock::now();
    uint64_t got = syncWait(conn->getFile(key, dest, nullptr));
    double ms = ms_since(t0);
    if (got != size || file_size(dest) != size) return fail("the download's size differs");
    print_num("download_ms", ms);
    print_num("download_mbps", double(size) / 1e3 / ms);
  }
  return 0;
}

int windows() {
  const zembo_proto::quic::ServerOptions server;
  print_num("conn_window_bytes", double(server.max_connection_window));
  print_num("stream_window_bytes", double(server.max_stream_window));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  zembo-wan-bench populate SERVER EMAIL PASSWORD_FILE PREFIX COUNT SCRATCH_DIR\n"
               "  zembo-wan-bench latency SERVER EMAIL PASSWORD_FILE COUNT CONNECTS STATS\n"
               "  zembo-wan-bench transfer SERVER EMAIL PASSWORD_FILE FILE KEY DEST\n"
               "  zembo-wan-bench windows\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "populate" && argc == 8) {
    return populate(argv[2], argv[3], argv[4], argv[5], std::stoull(argv[6]), argv[7]);
  }
  if (cmd == "latency" && argc == 8) {
    return latency(argv[2], argv[3], argv[4], std::stoull(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (cmd == "transfer" && argc == 8) return transfer(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  if (cmd == "windows" && argc == 2) return windows();
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return run(argc, argv);
  } catch (const zembo_kit::ZemboError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
