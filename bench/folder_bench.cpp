// The domain's folder against the kit it is built on, in one run against a local devserver:
//   first read   reading a 1 GiB file through the folder the first time (fetch, then read)
//   cached read  reading it again (served from the host's cache)
//   copy-in      copying a fresh 1 GiB file into the folder (write, then upload on close), beside a
//                local copy of the same file: that copy plus the kit's upload is the least any
//                write-then-upload can cost; and once by cp, whose writes the folder sizes
//   ls -l        listing a folder of 1,000 files with the attributes of each
//   small files  creating 2,000 files of 10 KiB through the folder one after another (open, write,
//                close: what tar x does), then removing them (unlink, then the folder), on an account
//                of 10,000 more keys that the folder has listed (its identifier file holds them)
// beside the kit's own download, upload and list+stat of the same objects, its uploads of 2,000 files
// of 10 KiB and its deletions of them, and a direct read of the host's cached file, each taken just
// before the folder's figure it is compared with. The first read, the copy-in and the cached read,
// figures that a busy machine shakes most, are taken in a few rounds beside their baselines and
// compared by their medians. Prints "name: value" lines, the ratios with their targets and the load
// average at start and end.
//
//   folder_bench [--host PATH] [--baseline-host PATH]
//
// --host serves the folder with another build's ZemboFileProvider (this build's by default);
// --baseline-host also takes the small-file figures with that host, in the same run (the kit's
// figures taken again beside them), to compare a change with the build before it.
// Run it inside scripts/with-keyring (the extension reads its token from the Secret Service).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kit/drive_config.h"
#include "kit/testing/devserver_process.h"
#include "kit/zembo_kit.h"
#include "platform/fileprovider/host/control_socket.h"
#include "platform/fileprovider/host/domain_manager_impl.h"
#include "platform/fileprovider/host/host_paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ZEMBO_BENCH_MIB sets another size for a quick look; the figures asked for are at 1 GiB.
const std::uint64_t kBig = [] {
  const char* v = std::getenv("ZEMBO_BENCH_MIB");
  return (v && std::atoll(v) > 0 ? static_cast<std::uint64_t>(std::atoll(v)) : 1024ull) << 20;
}();
constexpr int kMany = 1000;
constexpr int kAccountKeys = 10000;  // already on the account when the small files come
constexpr int kSmall = 2000;
constexpr std::size_t kSmallBytes = 10 * 1024;
// Rounds of the copy-in and of the cached read, each against its baseline; ZEMBO_BENCH_ROUNDS sets
// more, for steadier medians on a busy machine.
const int kRounds = [] {
  const char* v = std::getenv("ZEMBO_BENCH_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A failed step: unwinds to main, so that on the way the domain is removed (its host stopped, its
// folder unmounted), the server stopped and the files removed.
struct Failure {
  std::string why;
};
[[noreturn]] void die(const std::string& why) { throw Failure{why}; }

// Incompressible, and different for each seed, so that no chunk is already on the server.
void makeFile(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + p.string());
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  std::mt19937_64 rng(seed);
  for (std::uint64_t done = 0; done < size; done += buf.size() * 8) {
    for (auto& w : buf) w = rng();
    if (::write(fd, buf.data(), buf.size() * 8) != static_cast<ssize_t>(buf.size() * 8)) die("write " + p.string());
  }
  ::close(fd);
}

// Gives the file new bytes at the start of each chunk (4 MiB), keeping its size.
void freshen(const fs::path& p, std::uint64_t seed) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("open " + p.string());
  for (std::uint64_t off = 0; off < kBig; off += 4ull << 20) {
    std::uint64_t mark[2] = {seed, off};
    if (::pwrite(fd, mark, sizeof mark, static_cast<off_t>(off)) != sizeof mark) die("write " + p.string());
  }
  ::close(fd);
}

// Reads the whole file in 1 MiB reads; its size. The seconds from the call to the open's return and
// to the first read's, when asked for.
std::uint64_t readAll(const fs::path& p, double* opened = nullptr, double* firstByte = nullptr) {
  const auto start = Clock::now();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + p.string() + ": " + std::strerror(errno));
  if (opened) *opened = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    if (total == 0 && firstByte) *firstByte = std::chrono::duration<double>(Clock::now() - start).count();
    total += static_cast<std::uint64_t>(n);
  }
  if (n < 0) die("read " + p.string() + ": " + std::strerror(errno));
  ::close(fd);
  return total;
}

// Copies from into to; the seconds spent writing, the close (the upload) excluded.
double copyInto(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) die("copy " + from.string() + " -> " + to.string() + ": " + std::strerror(errno));
  auto start = Clock::now();
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0)
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) die("write " + to.string() + ": " + std::strerror(errno));
  ::close(in);
  auto written = Clock::now();
  if (::close(out) != 0) die("close " + to.string() + " (upload): " + std::strerror(errno));
  return seconds(start, written);
}

// cp from to, as a user would copy a file into the folder.
void runCp(const fs::path& from, const fs::path& to) {
  pid_t pid = ::fork();
  if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cp " + from.string() + " " + to.string() + " failed");
}

std::optional<zembo_fp::Error> await(const std::function<void(zembo_fp::DomainCompletion)>& call) {
  std::promise<std::optional<zembo_fp::Error>> p;
  call([&](std::optional<zembo_fp::Error> e) { p.set_value(std::move(e)); });
  return p.get_future().get();
}

struct NoProgress final : zembo_kit::TransferProgress {
  void onProgress(uint64_t, uint64_t) override {}
};
// Notes when the first bytes arrived.
struct FirstProgress final : zembo_kit::TransferProgress {
  void onProgress(uint64_t done, uint64_t) override {
    if (done > 0 && !seen.exchange(true)) at = Clock::now();
  }
  std::atomic<bool> seen{false};
  Clock::time_point at;
};
std::shared_ptr<zembo_kit::TransferProgress> quiet() { return std::make_shared<NoProgress>(); }

// The machine's 1-minute load average: the figures are only comparable at a similar load.
std::string loadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = "?";
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
    std::fclose(f);
  }
  std::string s = buf;
  return s.substr(0, s.find(' '));
}

// CPU seconds (user and system) used so far by this process (all its threads) or by process pid.
double cpuSeconds(pid_t pid = 0) {
  if (pid == 0) {
    struct rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime and stime in ticks
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the host's trace says of its last fetch ("<n> bytes in <s> s, the first part after <ms> ms").
std::string lastFetchTrace(const fs::path& log) {
  std::ifstream in(log);
  std::string l, last = "not traced";
  while (std::getline(in, l)) {
    auto at = l.find("] fetched ");
    if (at == std::string::npos) continue;
    auto colon = l.find(": ", at);
    if (colon != std::string::npos) last = l.substr(colon + 2);
  }
  return last;
}

void line(const char* name, double value, const char* unit) { std::printf("%s: %.1f %s\n", name, value, unit); }

// The 10 KiB of the i-th small file of a round: bytes of their own, so that every upload sends its chunk.
std::string smallBytes(int round, int i) {
  std::string bytes(kSmallBytes, ' ');
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + k % 26);
  std::snprintf(bytes.data(), 48, "small %d of round %d\n", i, round);
  return bytes;
}

struct SmallFigures {
  double kitPuts = 0, kitDeletes = 0;            // per second
  double folderCreates = 0, folderRemovals = 0;  // per second
  double openUs = 0, writeUs = 0, closeUs = 0;   // a create's three calls, mean microseconds
};

// Each folder figure right after the kit's figure it is compared with: the kit's uploads of kSmall
// files of 10 KiB (written before the clock starts); kSmall such files written into a new folder of
// the mount one after another, as tar x writes them (each close an upload); the kit's deletions of
// its keys; the folder's files removed as rm -r removes them. Rates per second; every file must reach
// the server, and every removal leave it.
void smallFiles(zembo_kit::ZemboConnection& conn, const fs::path& mnt, const fs::path& scratch,
                const std::string& prefix, int round, SmallFigures& f) {
  fs::create_directories(scratch);
  std::vector<std::string> bytes;
  for (int i = 0; i < kSmall; ++i) {
    std::ofstream out(scratch / std::to_string(i), std::ios::binary | std::ios::trunc);
    out << smallBytes(round, i);
    bytes.push_back(smallBytes(100 + round, i));
  }
  std::vector<std::string> keys;
  auto t0 = Clock::now();
  for (int i = 0; i < kSmall; ++i) {
    keys.push_back(prefix + "kit-small-" + std::to_string(round) + "/f" + std::to_string(i));
    zembo_kit::syncWait(conn.putFile((scratch / std::to_string(i)).string(), keys.back(), quiet()));
  }
  f.kitPuts = kSmall / seconds(t0, Clock::now());

  const std::string name = "small-" + std::to_string(round);
  const fs::path dir = mnt / name;
  if (::mkdir(dir.c_str(), 0755) != 0) die("mkdir " + dir.string() + ": " + std::strerror(errno));
  double opening = 0, writing = 0, closing = 0;
  t0 = Clock::now();
  for (int i = 0; i < kSmall; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i));
    const auto a = Clock::now();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + p.string() + ": " + std::strerror(errno));
    const auto b = Clock::now();
    if (::write(fd, bytes[i].data(), bytes[i].size()) != static_cast<ssize_t>(bytes[i].size()))
      die("write " + p.string() + ": " + std::strerror(errno));
    const auto c = Clock::now();
    if (::close(fd) != 0) die("close " + p.string() + " (upload): " + std::strerror(errno));
    opening += seconds(a, b);
    writing += seconds(b, c);
    closing += seconds(c, Clock::now());
  }
  f.folderCreates = kSmall / seconds(t0, Clock::now());
  f.openUs = opening * 1e6 / kSmall;
  f.writeUs = writing * 1e6 / kSmall;
  f.closeUs = closing * 1e6 / kSmall;
  if (zembo_kit::syncWait(conn.list(prefix + name + "/")).size() < static_cast<std::size_t>(kSmall))
    die("not every small file reached the server");

  t0 = Clock::now();
  for (const auto& k : keys) zembo_kit::syncWait(conn.deleteKey(k));
  f.kitDeletes = kSmall / seconds(t0, Clock::now());

  t0 = Clock::now();
  for (int i = 0; i < kSmall; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i));
    if (::unlink(p.c_str()) != 0) die("unlink " + p.string() + ": " + std::strerror(errno));
  }
  if (::rmdir(dir.c_str()) != 0) die("rmdir " + dir.string() + ": " + std::strerror(errno));
  f.folderRemovals = kSmall / seconds(t0, Clock::now());
  if (!zembo_kit::syncWait(conn.list(prefix + name + "/")).empty()) die("removed small files are still on the server");
  fs::remove_all(scratch);
}

std::string hostExe = ZEMBO_FILE_PROVIDER_EXE;  // --host
std::string baselineHostExe;                     // --baseline-host

int run() {
  std::string tmpl = (fs::temp_directory_path() / "zembo-fp-bench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  fs::path root = tmpl;
  // Three local files, every upload's chunks on the server (a devserver keeps chunks that no key
  // names any more) and the host's cache: about 5 + 4 x rounds times the file size at the peak. A
  // disk shared with other work is not filled up to the last byte.
  const std::uint64_t needed = (7 + 4 * static_cast<std::uint64_t>(kRounds)) * kBig;
  if (std::error_code ec; fs::space(root, ec).available < needed) {
    fs::remove_all(root, ec);
    die("needs " + std::to_string(needed >> 30) + " GiB free under " + fs::temp_directory_path().string());
  }
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};  // after the domain's removal below, which unmounts the folder inside it
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  ::setenv("ZEMBO_HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  int status = 0;
  std::printf("file size: %llu MiB\n", static_cast<unsigned long long>(kBig >> 20));
  std::printf("load average at start: %s\n", loadAverage().c_str());
  {
    zembo_kit::testing::DevServerProcess server(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                                {{"bench", "bench@example.ch", "benchpw", false}});
    auto conn = zembo_kit::syncWait(zembo_kit::ZemboConnection::login(server.server(), "bench@example.ch", "benchpw"));
    std::string home = conn->homeBucket().value_or("");
    std::string prefix = home.empty() ? "" : home + "/";
    zembo_kit::DriveConfig config{server.server(), conn->grantedToken().value_or("")};
    if (auto r = config.save(); !r) die("publishing the settings: " + r.error().message);

    // The files first; then each figure of the folder is taken right after the kit's figure it is
    // compared with, so that a load that changes during the run (other work on a shared machine)
    // weighs on both alike.
    fs::path local1 = root / "tmp" / "big1.bin", local2 = root / "tmp" / "big2.bin", local3 = root / "tmp" / "big3.bin";
    makeFile(local1, kBig, 1);
    makeFile(local2, kBig, 2);
    makeFile(local3, kBig, 3);  // different bytes each, so that every upload sends every chunk
    fs::path small = root / "tmp" / "small.txt";
    for (int i = 0; i < kMany; ++i) {
      FILE* f = std::fopen(small.c_str(), "wb");
      std::fprintf(f, "file %d\n", i);
      std::fclose(f);
      zembo_kit::syncWait(conn->putFile(small.string(), prefix + "many/f" + std::to_string(i) + ".txt", quiet()));
    }
    // The account's other keys, one small file under many names (the server has its chunk after the
    // first: the rest cost a manifest each).
    for (int i = 0; i < kAccountKeys; ++i)
      zembo_kit::syncWait(conn->putFile(small.string(), prefix + "account/k" + std::to_string(i), quiet()));

    zembo_fp::Domain domain{"ch.zembo.drive", "Zembo Drive"};
    zembo_fp::host::ManagerOptions options;
    options.hostExecutable = hostExe;
    auto manager = zembo_fp::host::HostDomainManager::create(options);
    auto paths = *zembo_fp::host::domainPaths(domain);
    fs::path mnt = paths.mountpoint;
    struct Removal {
      std::function<void()> remove;
      ~Removal() {
        if (remove) remove();
      }
    } removal{[&] {
      (void)await([&](auto done) { manager->removeDomain(domain, done); });
      ::umount2(mnt.c_str(), MNT_DETACH);  // should the host not have unmounted it
    }};
    if (auto e = await([&](auto done) { manager->addDomain(domain, done); })) die(e->printedDescription());

    // Reading: the kit's download, the folder's first and second read of the same object, and a
    // direct read of the host's cached file.
    auto t0 = Clock::now();
    zembo_kit::syncWait(conn->putFile(local1.string(), prefix + "big1.bin", quiet()));
    double kitUpFirst = seconds(t0, Clock::now());
    // A download's speed on a shared machine varies by half from one run to the next, so the first
    // read is taken in rounds too, each beside the kit's download of the same object, and compared by
    // the medians: the first round reads the folder as a user finds it just after adding it (this
    // read is the first access to it), the later ones files of their own, uploaded before that first
    // access so that it lists them.
    for (int round = 1; round < kRounds; ++round) {
      freshen(local1, 400 + round);
      zembo_kit::syncWait(conn->putFile(local1.string(), prefix + "first-" + std::to_string(round) + ".bin", quiet()));
    }
    // Where the CPU goes, the server's aside (the same for both): the kit's download in this process,
    // the folder's first read in the host and in this process (the reads through the kernel).
    const pid_t hostPid = [&] {
      auto r = zembo_fp::host::sendControl(paths.socket, "ping", 5);
      return r ? r->peer : 0;
    }();
    double kitCpu = 0, hostCpu = 0, readerCpu = 0;
    std::vector<double> kitDowns, firstReads;
    double firstOpen = 0, firstByte = 0, kitFirstBytes = 0;
    std::string hostFetch;
    std::uint64_t n1 = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = round == 0 ? "big1.bin" : "first-" + std::to_string(round) + ".bin";
      auto kitProgress = std::make_shared<FirstProgress>();
      double cpu = cpuSeconds();
      t0 = Clock::now();
      zembo_kit::syncWait(conn->getFile(prefix + name, (root / "tmp" / "download.bin").string(), kitProgress));
      kitDowns.push_back(seconds(t0, Clock::now()));
      kitCpu += cpuSeconds() - cpu;
      if (round == 0) kitFirstBytes = kitProgress->seen ? seconds(t0, kitProgress->at) : 0;
      fs::remove(root / "tmp" / "download.bin");
      cpu = cpuSeconds();
      const double hostAtStart = cpuSeconds(hostPid);
      t0 = Clock::now();
      const std::uint64_t n = round == 0 ? (n1 = readAll(mnt / name, &firstOpen, &firstByte)) : readAll(mnt / name);
      firstReads.push_back(seconds(t0, Clock::now()));
      readerCpu += cpuSeconds() - cpu;
      hostCpu += cpuSeconds(hostPid) - hostAtStart;
      if (n != kBig) die("the first read of " + name + " came short");
      if (round == 0) hostFetch = lastFetchTrace(root / "home" / ".zembo" / "host.log");
      if (round > 0) fs::remove(mnt / name);  // and its gigabyte in the host's cache with it
    }
    double kitDown = median(kitDowns), firstRead = median(firstReads);
    fs::path cached;
    for (const auto& e : fs::directory_iterator(paths.cache))
      if (e.file_size() == kBig) cached = e.path();
    if (cached.empty() || n1 != kBig) die("the cached file is missing or the first read came short");
    // Reads from memory take a fraction of a second, so a moment's load weighs on one of them;
    // rounds of both side by side, and their medians.
    std::vector<double> cachedReads, directReads;
    for (int round = 0; round < kRounds; ++round) {
      t0 = Clock::now();
      if (readAll(mnt / "big1.bin") != kBig) die("a cached read came short");
      cachedReads.push_back(seconds(t0, Clock::now()));
      t0 = Clock::now();
      readAll(cached);
      directReads.push_back(seconds(t0, Clock::now()));
    }
    double cachedRead = median(cachedReads), directRead = median(directReads);

    // Copying in, in rounds: the kit's upload of a file of its own, then the folder's copy-in. An
    // upload's speed on a shared machine varies by a quarter from one second to the next, so one pair
    // says little; the medians of several pairs taken side by side are compared. Before each upload
    // its file gets new bytes at the start of every chunk, so that the server has none of its chunks.
    // Each timed step starts with no dirty data left by the one before (each leaves a gigabyte or two
    // that the disk takes seconds to absorb), so that neither side pays for the other's writes.
    // The kit's upload is taken twice a round: over the connection above, and over a connection made
    // for it, since one that has carried large transfers (the one above, like the host's cached one)
    // sends a large file markedly slower than a new one, and the folder gives a large upload a
    // connection of its own. The target is judged against the faster median of the two.
    std::vector<double> kitUps, kitUpsNew, copyIns, copyWrites, copyCloses;
    for (int round = 0; round < kRounds; ++round) {
      freshen(local3, 100 + round);
      ::sync();
      t0 = Clock::now();
      zembo_kit::syncWait(conn->putFile(local3.string(), prefix + "big3-" + std::to_string(round) + ".bin", quiet()));
      kitUps.push_back(seconds(t0, Clock::now()));
      freshen(local3, 300 + round);
      ::sync();
      {
        auto fresh = zembo_kit::syncWait(zembo_kit::ZemboConnection::login(server.server(), "bench@example.ch", "benchpw"));
        t0 = Clock::now();
        zembo_kit::syncWait(fresh->putFile(local3.string(), prefix + "big3-new-" + std::to_string(round) + ".bin", quiet()));
        kitUpsNew.push_back(seconds(t0, Clock::now()));
      }
      freshen(local2, 200 + round);
      ::sync();
      std::string name = "copy-" + std::to_string(round) + ".bin";
      t0 = Clock::now();
      copyWrites.push_back(copyInto(local2, mnt / name));
      copyIns.push_back(seconds(t0, Clock::now()));
      copyCloses.push_back(copyIns.back() - copyWrites.back());
      auto st = zembo_kit::syncWait(conn->stat(prefix + name));
      if (st.size != kBig) die(name + " did not reach the server whole");
      fs::remove(mnt / name);  // and its gigabyte in the host's cache with it
    }
    double kitUp = median(kitUps), kitUpNew = median(kitUpsNew), copyIn = median(copyIns);
    double copyWrite = median(copyWrites), copyClose = median(copyCloses);
    // Writing the file before uploading it, as the folder must, costs at least a local copy of it
    // plus the kit's upload.
    ::sync();
    t0 = Clock::now();
    copyInto(local2, root / "tmp" / "local-copy.bin");
    double localCopy = seconds(t0, Clock::now());
    fs::remove(root / "tmp" / "local-copy.bin");
    // What a user's cp gets, which sizes its writes by the folder's preferred I/O size.
    freshen(local2, 300);
    ::sync();
    t0 = Clock::now();
    runCp(local2, mnt / "copy-cp.bin");
    double cpCopyIn = seconds(t0, Clock::now());
    fs::remove(mnt / "copy-cp.bin");

    // Listing.
    t0 = Clock::now();
    auto keys = zembo_kit::syncWait(conn->list(prefix + "many/"));
    for (const auto& k : keys) zembo_kit::syncWait(conn->stat(k));
    double kitList = seconds(t0, Clock::now());
    if (keys.size() != kMany) die("listed " + std::to_string(keys.size()) + " keys");
    t0 = Clock::now();
    int seen = 0;
    for (const auto& e : fs::directory_iterator(mnt / "many")) {
      struct stat s{};
      if (::lstat(e.path().c_str(), &s) == 0) ++seen;
    }
    double lsList = seconds(t0, Clock::now());
    if (seen != kMany) die("ls -l saw " + std::to_string(seen) + " files");

    // Small files. The folder lists the account's other keys first, as a user's look at it would:
    // from then on its identifier file holds them, and every change rewrites that much.
    auto listAccount = [&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(mnt / "account")) n += e.path().empty() ? 0 : 1;
      if (n != kAccountKeys) die("the folder lists " + std::to_string(n) + " of the account's keys");
    };
    listAccount();
    SmallFigures small1;
    smallFiles(*conn, mnt, root / "tmp" / "small", prefix, 1, small1);
    removal.remove = nullptr;
    if (auto e = await([&](auto done) { manager->removeDomain(domain, done); })) die(e->printedDescription());
    // The same with the baseline's host, on the same account and server.
    std::optional<SmallFigures> small0;
    if (!baselineHostExe.empty()) {
      zembo_fp::host::ManagerOptions o;
      o.hostExecutable = baselineHostExe;
      auto baseline = zembo_fp::host::HostDomainManager::create(o);
      Removal removeBaseline{[&] {
        (void)await([&](auto done) { baseline->removeDomain(domain, done); });
        ::umount2(mnt.c_str(), MNT_DETACH);
      }};
      if (auto e = await([&](auto done) { baseline->addDomain(domain, done); })) die(e->printedDescription());
      listAccount();
      small0.emplace();
      smallFiles(*conn, mnt, root / "tmp" / "small", prefix, 2, *small0);
      removeBaseline.remove = nullptr;
      if (auto e = await([&](auto done) { baseline->removeDomain(domain, done); })) die(e->printedDescription());
    }

    double mib = static_cast<double>(kBig) / (1 << 20);
    auto rounds = [&](const char* name, const std::vector<double>& v) {
      std::printf("  %s rounds:", name);
      for (double x : v) std::printf(" %.1f", mib / x);
      std::printf(" MiB/s\n");
    };
    line("kit upload (median of the rounds beside the copy-in)", mib / kitUp, "MiB/s");
    rounds("kit upload", kitUps);
    line("kit upload over a new connection (median of the rounds beside the copy-in)", mib / kitUpNew, "MiB/s");
    rounds("kit upload over a new connection", kitUpsNew);
    line("kit upload (of the file read below)", mib / kitUpFirst, "MiB/s");
    line("kit download (median of the rounds beside the first reads)", mib / kitDown, "MiB/s");
    rounds("kit download", kitDowns);
    line("kit list+stat 1000 files", kitList * 1000, "ms");
    line("folder first read (median)", mib / firstRead, "MiB/s");
    rounds("folder first read", firstReads);
    std::printf("  just after adding the folder: open %.1f ms, first byte after %.1f ms (the kit's download: first "
                "bytes after %.1f ms)\n",
                firstOpen * 1000, firstByte * 1000, kitFirstBytes * 1000);
    std::printf("  the host's fetch of it: %s\n", hostFetch.c_str());
    const double gib = static_cast<double>(kBig) * kRounds / (1 << 30);
    std::printf("  CPU per GiB: kit download %.2f s; folder first read %.2f s in the host + %.2f s reading\n",
                kitCpu / gib, hostCpu / gib, readerCpu / gib);
    line("folder cached read (median)", mib / cachedRead, "MiB/s");
    rounds("folder cached read", cachedReads);
    line("direct read of the cached file (median)", mib / directRead, "MiB/s");
    rounds("direct read", directReads);
    line("folder copy-in (median)", mib / copyIn, "MiB/s");
    rounds("folder copy-in", copyIns);
    std::printf("  of which writing %.2f s, closing (upload) %.2f s (medians)\n", copyWrite, copyClose);
    line("local copy of the same file", mib / localCopy, "MiB/s");
    line("folder copy-in by cp (one round, no target)", mib / cpCopyIn, "MiB/s");
    line("folder ls -l 1000 files", lsList * 1000, "ms");
    auto ratio = [&](const char* name, double r, double target) {
      std::printf("%s: %.2f (target >= %.2f) %s\n", name, r, target, r >= target ? "ok" : "MISSED");
      if (r < target) status = 2;
    };
    ratio("first read / kit download", kitDown / firstRead, 0.8);
    // The folder gives a large upload a connection of its own, so the kit's faster way of the two is the
    // one it must keep up with.
    const double kitUpBest = std::min(kitUp, kitUpNew);
    ratio("copy-in / kit upload (the faster of the two above)", kitUpBest / copyIn, 0.8);
    ratio("cached read / direct read", directRead / cachedRead, 0.5);
    std::printf("copy-in / (local copy + kit upload): %.2f (no target: what writing before uploading allows)\n",
                (localCopy + kitUp) / copyIn);
    std::printf("copy-in / kit upload over the used connection: %.2f (no target)\n", kitUp / copyIn);
    std::printf("copy-in closing / kit upload: %.2f (time ratio, no target: the upload on close beside the kit's)\n",
                copyClose / kitUp);
    std::printf("ls -l / kit list+stat: %.2f (time ratio)\n", lsList / kitList);
    std::printf("small files: %d of %zu KiB, on an account of %d more keys that the folder listed\n", kSmall,
                kSmallBytes / 1024, kAccountKeys + kMany);
    line("kit uploads of 10 KiB files", small1.kitPuts, "/s");
    line("folder creates of 10 KiB files", small1.folderCreates, "/s");
    std::printf("  a create's calls: open %.0f us, write %.0f us, close (upload) %.0f us (means)\n", small1.openUs,
                small1.writeUs, small1.closeUs);
    line("kit deletes", small1.kitDeletes, "/s");
    line("folder removals", small1.folderRemovals, "/s");
    ratio("folder creates / kit uploads", small1.folderCreates / small1.kitPuts, 0.5);
    ratio("folder removals / kit deletes", small1.folderRemovals / small1.kitDeletes, 0.5);
    if (small0) {
      std::printf("baseline host: %s\n", baselineHostExe.c_str());
      line("  kit uploads of 10 KiB files (beside the baseline)", small0->kitPuts, "/s");
      line("  baseline folder creates of 10 KiB files", small0->folderCreates, "/s");
      std::printf("    a create's calls: open %.0f us, write %.0f us, close (upload) %.0f us (means)\n", small0->openUs,
                  small0->writeUs, small0->closeUs);
      line("  kit deletes (beside the baseline)", small0->kitDeletes, "/s");
      line("  baseline folder removals", small0->folderRemovals, "/s");
      std::printf("  baseline folder creates / kit uploads: %.2f (no target)\n", small0->folderCreates / small0->kitPuts);
      std::printf("  baseline folder removals / kit deletes: %.2f (no target)\n",
                  small0->folderRemovals / small0->kitDeletes);
      std::printf("  folder creates, this build / baseline: %.1f times\n", small1.folderCreates / small0->folderCreates);
      std::printf("  folder removals, this build / baseline: %.1f times\n",
                  small1.folderRemovals / small0->folderRemovals);
    }
    std::printf("load average at end: %s\n", loadAverage().c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--host" || a == "--baseline-host") && i + 1 < argc) {
      (a == "--host" ? hostExe : baselineHostExe) = fs::absolute(argv[++i]).string();
    } else {
      std::fprintf(stderr, "usage: folder_bench [--host PATH] [--baseline-host PATH]\n");
      return 2;
    }
  }
  try {
    return run();
  } catch (const Failure& f) {
    std::fprintf(stderr, "fileprovider_bench: %s\n", f.why.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fileprovider_bench: %s\n", e.what());
  }
  return 1;
}
