// zembo-devserver: a storage server for the Zembo protocol, for tests, benchmarks and trying the
// client locally.
//
//   zembo-devserver serve --data-dir DIR --cert FILE --key FILE [--listen ADDR] [--port N] ...
//   zembo-devserver add-user --data-dir DIR --name NAME --email EMAIL --password-file FILE [--admin]
//
// The usage text below lists every option of serve with its default.
//
// Passwords are read from a file ("-" for standard input, one trailing newline dropped), never
// from the command line, where other users could see them.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "devserver/server.h"

namespace {

// Every failure to read the command line ends here, and callers return the result as the exit
// status: 2 for bad usage, as opposed to 1, which add_user and serve return when opening files,
// accounts or the server fails.
int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  zembo-devserver serve --data-dir DIR --cert FILE --key FILE [--listen ADDR] [--port N]\n"
               "                        [--parallelism N] [--list-page-size N] [--no-sync]\n"
               "                        [--max-connections N] [--max-unauthenticated N] [--hello-timeout SECONDS]\n"
               "                        [--max-unauthenticated-per-address N] [--max-connections-per-account N]\n"
               "                        [--signin-threads N] [--signin-free-failures N]\n"
               "                        [--signin-backoff SECONDS] [--signin-backoff-max SECONDS]\n"
               "                        [--reclaim-interval SECONDS]\n"
               "  zembo-devserver add-user --data-dir DIR --name NAME --email EMAIL --password-file FILE "
               "[--admin]\n"
               "\n"
               "Limits of serve (a peer over one is closed with a reason that names it):\n"
               "  --max-connections N          connections served at once (1024)\n"
               "  --max-unauthenticated N      of those, not signed in yet (64)\n"
               "  --max-unauthenticated-per-address N\n"
               "                               of those, from one IPv4 address or IPv6 /64 (8)\n"
               "  --max-connections-per-account N\n"
               "                               signed in to one account at once (32)\n"
               "  --hello-timeout SECONDS      time to sign in after the handshake (10)\n"
               "  --signin-threads N           password and photo checks at once, one per address (4)\n"
               "  --signin-free-failures N     failed password or photo checks of an address or account\n"
               "                               before it must wait (3)\n"
               "  --signin-backoff SECONDS     the first wait, doubled after each further failure; 0: none (1)\n"
               "  --signin-backoff-max SECONDS the longest wait (60)\n"
               "\n"
               "Disk:\n"
               "  --reclaim-interval SECONDS   chunks no object refers to are removed at start and then\n"
               "                               this often; 0: never (600)\n");
  return 2;
}

// --name value pairs and bare flags; false on a malformed command line.
bool parse(int argc, char** argv, int from, std::map<std::string, std::string>& opts,
           const std::vector<std::string>& flags) {
  // Each argument must start with "--". A name listed in flags takes no value and is stored as
  // "1"; any other name takes the next argument as its value. For example, "--port 443 --no-sync"
  // gives port="443" and no-sync="1". A repeated option keeps its last value, and names the caller
  // never reads are stored and ignored.
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return false;
    std::string name = a.substr(2);
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      opts[name] = "1";
      continue;
    }
    // An option that needs a value but comes last has none, so the whole command line is refused.
    if (i + 1 >= argc) return false;
    opts[name] = argv[++i];
  }
  return true;
}

bool parse_u16(const std::string& s, uint16_t& out) {
  // Only digits are accepted, so signs, spaces and hex are refused. At most five of them keep
  // std::stoul from throwing or overflowing; "65536" still passes the length test and is caught by
  // the range check. Zero passes, and callers that need at least 1 check for it themselves.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v > 65535) return false;
  out = uint16_t(v);
  return true;
}

// A count of at least 1.
bool parse_count(const std::string& s, size_t& out) {
  // Nine digits bound the value below one billion, which std::stoul parses without overflow on any
  // platform. Zero is refused, so "0" and "00" both fail.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v == 0) return false;
  out = size_t(v);
  return true;
}

// A number from 0 to max.
bool parse_bounded(const std::string& s, size_t max, size_t& out) {
  // The upper bound is inclusive and zero is accepted, so settings where 0 means "none" or "never"
  // can use this.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v > max) return false;
  out = size_t(v);
  return true;
}

int add_user(std::map<std::string, std::string>& o) {
  // The four options are required, and their absence is a usage error, not an I/O error.
  for (const char* k : {"data-dir", "name", "email", "password-file"}) {
    if (!o.count(k)) return usage();
  }
  std::string password;
  if (o["password-file"] == "-") {
    // std::getline reads only up to the first newline and drops it, so anything after the first
    // line on standard input is ignored.
    std::getline(std::cin, password);
  } else {
    std::ifstream in(o["password-file"], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zembo-devserver: cannot read %s: %s\n", o["password-file"].c_str(), std::strerror(errno));
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    password = ss.str();
    // One trailing "\n" and then one "\r" are removed, so "secret\r\n" becomes "secret". Earlier
    // newlines and any other whitespace stay part of the password.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  // The accounts are opened only after the password has been read, so an unreadable password file
  // touches nothing in the data directory.
  auto accounts = zembo_devserver::Accounts::open(o["data-dir"]);
  if (!accounts.ok()) {
    std::fprintf(stderr, "zembo-devserver: %s\n", accounts.error().c_str());
    return 1;
  }
  // Any value given with --admin counts, because parse stores bare flags as "1" and only the key's
  // presence is checked here.
  auto r = accounts.value()->create_user(o["name"], o["email"], password, o.count("admin") > 0);
  if (!r.ok()) {
    std::fprintf(stderr, "zembo-devserver: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("created %s%s\n", o["name"].c_str(), o.count("admin") ? " (administrator)" : "");
  return 0;
}

int serve(std::map<std::string, std::string>& o) {
  for (const char* k : {"data-dir", "cert", "key"}) {
    if (!o.count(k)) return usage();
  }
  zembo_devserver::ServerConfig cfg;
  cfg.data_dir = o["data-dir"];
  cfg.cert_file = o["cert"];
  cfg.key_file = o["key"];
  if (o.count("listen")) cfg.bind_address = o["listen"];
  // Port 0 passes the parse. The port actually bound is the one printed after start.
  if (o.count("port") && !parse_u16(o["port"], cfg.port)) return usage();
  // Parallelism 0 passes here; each connection's upload buffer count is raised to at least 1 where
  // it is used.
  if (o.count("parallelism") && (!parse_u16(o["parallelism"], cfg.parallelism))) return usage();
  if (o.count("list-page-size")) {
    uint16_t n = 0;
    // The page size must be from 1 to 65535, because it is read as a u16 and 0 is refused.
    if (!parse_u16(o["list-page-size"], n) || n == 0) return usage();
    cfg.storage.list_page_size = n;
  }
  if (o.count("max-connections") && !parse_count(o["max-connections"], cfg.max_connections)) return usage();
  if (o.count("max-unauthenticated") && !parse_count(o["max-unauthenticated"], cfg.max_unauthenticated)) {
    return usage();
  }
  if (o.count("max-unauthenticated-per-address") &&
      !parse_count(o["max-unauthenticated-per-address"], cfg.max_unauthenticated_per_address)) {
    return usage();
  }
  if (o.count("max-connections-per-account") &&
      !parse_count(o["max-connections-per-account"], cfg.max_connections_per_account)) {
    return usage();
  }
  // The sign-in pool is limited to 1 to 256 threads.
  if (o.count("signin-threads") && (!parse_count(o["signin-threads"], cfg.signin_threads) || cfg.signin_threads > 256)) {
    return usage();
  }
  if (o.count("signin-free-failures")) {
    size_t n = 0;
    // The bound of one million keeps the value within uint32_t before the narrowing cast.
    if (!parse_bounded(o["signin-free-failures"], 1000000, n)) return usage();
    cfg.signin_backoff.free_failures = uint32_t(n);
  }
  // Both waits share one parse: 0 to 86400 seconds, converted to nanoseconds. 86400 s is 8.64e13
  // ns, well within uint64_t. A base of 0 turns waiting off; the two values are not checked
  // against each other.
  for (auto [name, field] : {std::pair{"signin-backoff", &cfg.signin_backoff.base_ns},
                             std::pair{"signin-backoff-max", &cfg.signin_backoff.max_ns}}) {
    if (!o.count(name)) continue;
    size_t seconds = 0;
    if (!parse_bounded(o[name], 86400, seconds)) return usage();
    *field = uint64_t(seconds) * 1000000000;
  }
  if (o.count("hello-timeout")) {
    size_t seconds = 0;
    // Unlike the backoff settings, zero is refused here, so a connection always gets from 1 s to
    // 3600 s to sign in.
    if (!parse_count(o["hello-timeout"], seconds) || seconds > 3600) return usage();
    cfg.hello_timeout_ns = uint64_t(seconds) * 1000000000;
  }
  if (o.count("reclaim-interval")) {
    size_t seconds = 0;
    // The value is at most a week (604800 s); 0 means reclaiming never runs.
    if (!parse_bounded(o["reclaim-interval"], 7 * 86400, seconds)) return usage();
    cfg.storage.reclaim_interval = std::chrono::seconds(seconds);
  }
  // Without fsync acknowledged data may be lost in a crash; the durability class says so (cached).
  if (o.count("no-sync")) cfg.storage.sync = false;

  // Signals are taken by sigwait below, not by handlers, so every thread started from here on
  // inherits the block.
  sigset_t stop;
  // SIGINT and SIGTERM are blocked before DevServer::start creates any thread, so no thread takes
  // them with the default action and they stay pending for sigwait.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = zembo_devserver::DevServer::start(cfg);
  if (!server.ok()) {
    std::fprintf(stderr, "zembo-devserver: %s\n", server.error().c_str());
    return 1;
  }
  // The port is read from the running server, not from cfg, so the port that was actually bound is
  // printed.
  std::printf("zembo-devserver listening on %s port %u\n", cfg.bind_address.c_str(), unsigned(server.value()->port()));
  std::fflush(stdout);
  int sig = 0;
  // The call returns on the first SIGINT or SIGTERM. Leaving serve then destroys the server, which
  // closes the listener, answers queued sign-in checks without running them, and waits up to 30 s
  // for connections to release the data directory.
  sigwait(&stop, &sig);
  std::printf("zembo-devserver stopping\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A command line without a subcommand goes straight to the usage text.
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> opts;
  if (cmd == "add-user") {
    // Only add-user knows --admin as a bare flag, so under serve "--admin" would take the next
    // argument as its value.
    if (!parse(argc, argv, 2, opts, {"admin"})) return usage();
    return add_user(opts);
  }
  if (cmd == "serve") {
    if (!parse(argc, argv, 2, opts, {"no-sync"})) return usage();
    return serve(opts);
  }
  return usage();
}
