// A seeded, reproducible run of random operations on the domain's folder, served for real (the
// ZemboFileProvider host over FUSE, its extension against a devserver), against a model of what
// POSIX and the folder's rules promise. After every step the folder, the model and the server (seen
// through a second connection of the kit) must agree byte for byte, and every call must have
// answered what the model says, failures included.
//
// Environment:
//   ZEMBO_RANDOM_OPS_SEED     the seed (default 27); the same seed gives the same operations
//   ZEMBO_RANDOM_OPS_SECONDS  how long to run (default 120)
//   ZEMBO_RANDOM_OPS_STEPS    stop after this many steps as well (default: no limit)
//   ZEMBO_RANDOM_OPS_KINDS    only these kinds of operation, separated by commas (default: all);
//                             "long_names" among them lets names over 255 bytes be tried
//   ZEMBO_RANDOM_OPS_REPLAY   a file of operations, one a line as a failure prints them: runs those
//                             instead of random ones
//   ZEMBO_RANDOM_OPS_LOG      where to write the operations run when a step fails
// A failure names the seed, the step, the operation and the first disagreement, and prints every
// operation run so far in the replay form.
//
// ctest stops a test after 600 s; a longer run calls the program itself, from the build directory:
//   ZEMBO_RANDOM_OPS_SECONDS=1200 ../scripts/with-keyring platform/fileprovider/host/fileprovider_random_ops_test
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kit/item_map.h"
#include "platform/fileprovider/host/testing/served_folder.h"

namespace zembo_fp::host {
namespace {

namespace fs = std::filesystem;
using testing::ServedFolder;

// ---------------------------------------------------------------------------------------------
// Operations

// One step in a form that replays exactly: a kind, paths relative to the folder (escaped so that a
// line splits on blanks), numbers.
struct Op {
  std::string kind;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> nums;

  std::string text() const {
    std::string out = kind;
    for (const auto& p : paths) out += " " + escape(p);
    for (auto n : nums) out += " " + std::to_string(n);
    return out;
  }
  static Op parse(const std::string& line, const std::map<std::string, int>& pathCounts) {
    std::istringstream in(line);
    Op op;
    in >> op.kind;
    int paths = pathCounts.at(op.kind);
    std::string word;
    for (int i = 0; i < paths && in >> word; ++i) op.paths.push_back(unescape(word));
    std::uint64_t n;
    while (in >> n) op.nums.push_back(n);
    return op;
  }

  static std::string escape(const std::string& p) {
    std::string out = p.empty() ? "%" : "";
    for (unsigned char c : p) {
      if (c <= ' ' || c == '%' || c >= 0x7f) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  static std::string unescape(const std::string& w) {
    if (w == "%") return "";
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 2 < w.size()) {
        out += static_cast<char>(std::stoi(w.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += w[i];
      }
    }
    return out;
  }
};

// Paths each kind takes; the rest of a line is numbers.
const std::map<std::string, int> kPathCounts = {
    {"create", 1},        {"createx", 1},       {"write", 1},         {"truncate", 1},  {"mkdir", 1},
    {"rmdir", 1},         {"unlink", 1},        {"rename", 2},        {"twocp", 1},     {"twowriters", 1},
    {"symlink", 1},       {"remote_put", 1},    {"remote_delete", 1}, {"remote_rename", 2},
    {"remote_hidden", 1}, {"writer_vs_remote", 2}, {"signal", 0},     {"restart", 0},
};

// The bytes a (seed, length) pair stands for.
std::string pattern(std::uint64_t seed, std::uint64_t length) {
  std::string out(length, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
  }
  return out;
}

std::string errName(int e) {
  if (e == 0) return "0";
  const char* n = ::strerrorname_np(e);
  return n ? n : std::to_string(e);
}

std::string parentOf(const std::string& p) {
  auto at = p.rfind('/');
  return at == std::string::npos ? "" : p.substr(0, at);
}
std::string leafOf(const std::string& p) {
  auto at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}
std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
bool within(const std::string& p, const std::string& dir) { return dir.empty() || p.rfind(dir + "/", 0) == 0; }

// ---------------------------------------------------------------------------------------------
// The model: the account's keys below the home folder as the folder's promises leave them.

struct Model {
  std::map<std::string, std::string> files;   // shown files and their bytes
  std::set<std::string> dirs;                 // shown folders
  std::map<std::string, std::string> hidden;  // keys whose names the folder cannot show
  std::set<std::string> markers;              // folders with a key of their own (as the server last had them)

  bool isFile(const std::string& p) const { return files.count(p) > 0; }
  bool isDir(const std::string& p) const { return p.empty() || dirs.count(p) > 0; }
  bool exists(const std::string& p) const { return isFile(p) || isDir(p); }
  bool hasEntries(const std::string& d) const {
    auto under = [&](const auto& set) {
      for (const auto& e : set)
        if (within(e.first, d)) return true;
      return false;
    };
    for (const auto& x : dirs)
      if (within(x, d)) return true;
    return under(files) || under(hidden);
  }

  // 0 when every folder above p exists, else the errno a lookup of p meets.
  int lookupParents(const std::string& p) const {
    std::string at;
    std::size_t from = 0;
    while (true) {
      auto slash = p.find('/', from);
      if (slash == std::string::npos) return 0;
      at = p.substr(0, slash);
      if (isFile(at)) return ENOTDIR;
      if (!isDir(at)) return ENOENT;
      from = slash + 1;
    }
  }

  // The folders the server's keys make: their own keys and the parents of every key.
  static std::set<std::string> foldersOf(const std::vector<std::string>& keys) {
    std::set<std::string> out;
    for (const auto& k : keys) {
      std::string p = k.ends_with('/') ? k.substr(0, k.size() - 1) : parentOf(k);
      while (!p.empty()) {
        out.insert(p);
        p = parentOf(p);
      }
    }
    return out;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : files) out.push_back(k);
    for (const auto& [k, _] : hidden) out.push_back(k);
    for (const auto& m : markers) out.push_back(m + "/");
    return out;
  }
  // After another client changed the account: a folder no key holds up any more is gone.
  void settleFolders() {
    auto held = foldersOf(keys());
    std::erase_if(dirs, [&](const std::string& d) { return !held.count(d); });
  }
  void addParents(const std::string& p) {
    for (std::string d = parentOf(p); !d.empty(); d = parentOf(d)) dirs.insert(d);
  }

  template <class M>
  static void moveUnder(M& m, const std::string& from, const std::string& to) {
    M moved;
    for (auto it = m.begin(); it != m.end();) {
      std::string k = [&] {
        if constexpr (std::is_same_v<M, std::set<std::string>>) return *it;
        else return it->first;
      }();
      if (k == from || within(k, from)) {
        std::string nk = to + k.substr(from.size());
        if constexpr (std::is_same_v<M, std::set<std::string>>) moved.insert(nk);
        else moved.emplace(nk, std::move(it->second));
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& x : moved) m.insert(std::move(x));
  }
};

bool tooLong(const std::string& p) { return leafOf(p).size() > 255; }

// ---------------------------------------------------------------------------------------------
// Calls on the folder, each reporting "<call>=<errno name>" in order, up to the first failure.

struct Calls {
  std::vector<std::string> seen;
  bool note(const char* call, int e) {
    seen.push_back(std::string(call) + "=" + errName(e));
    return e == 0;
  }
  std::string text() const {
    std::string out;
    for (const auto& s : seen) out += (out.empty() ? "" : " ") + s;
    return out;
  }
};

int writeAllAt(int fd, const std::string& bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 16);
    ssize_t n = ::pwrite(fd, bytes.data() + done, piece, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void writeFile(Calls& c, const fs::path& p, int flags, const std::string& bytes, std::uint64_t at = 0) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (!c.note("open", fd < 0 ? errno : 0)) return;
  int e = writeAllAt(fd, bytes, at);
  c.note("write", e);
  c.note("close", ::close(fd) == 0 ? 0 : errno);
}

// ---------------------------------------------------------------------------------------------
// The run

class RandomOps {
 public:
  RandomOps(ServedFolder& folder, std::uint64_t seed) : f_(folder), rng_(seed) {}

  // The calls' report expected by the model for op, and the model changed as op says. A report of
  // "*" for a call accepts any outcome of it (the model then follows what happened: see apply).
  void run(const Op& op, Calls& got) {
    const fs::path mnt = f_.mountpoint();
    auto at = [&](const std::string& p) { return mnt / p; };
    const auto& k = op.kind;
    if (k == "create" || k == "createx") {
      int flags = O_WRONLY | O_CREAT | (k == "createx" ? O_EXCL : O_TRUNC);
      writeFile(got, at(op.paths[0]), flags, pattern(op.nums[1], op.nums[0]));
    } else if (k == "write") {
      writeFile(got, at(op.paths[0]), O_WRONLY, pattern(op.nums[2], op.nums[1]), op.nums[0]);
    } else if (k == "truncate") {
      got.note("truncate", ::truncate(at(op.paths[0]).c_str(), static_cast<off_t>(op.nums[0])) == 0 ? 0 : errno);
    } else if (k == "mkdir") {
      got.note("mkdir", ::mkdir(at(op.paths[0]).c_str(), 0755) == 0 ? 0 : errno);
    } else if (k == "rmdir") {
      got.note("rmdir", ::rmdir(at(op.paths[0]).c_str()) == 0 ? 0 : errno);
    } else if (k == "unlink") {
      got.note("unlink", ::unlink(at(op.paths[0]).c_str()) == 0 ? 0 : errno);
    } else if (k == "rename") {
      got.note("rename", ::rename(at(op.paths[0]).c_str(), at(op.paths[1]).c_str()) == 0 ? 0 : errno);
    } else if (k == "symlink") {
      got.note("symlink", ::symlink("elsewhere", at(op.paths[0]).c_str()) == 0 ? 0 : errno);
    } else if (k == "twocp") {
      // Two copies of one file into one name at once, as two cp would.
      const std::string bytes = pattern(op.nums[1], op.nums[0]);
      Calls a, b;
      std::thread other([&] { writeFile(b, at(op.paths[0]), O_WRONLY | O_CREAT | O_TRUNC, bytes); });
      writeFile(a, at(op.paths[0]), O_WRONLY | O_CREAT | O_TRUNC, bytes);
      other.join();
      got.seen.push_back("A[" + a.text() + "]");
      got.seen.push_back("B[" + b.text() + "]");
    } else if (k == "twowriters") {
      // Two writers of one file: the first closes while the second still writes.
      const fs::path p = at(op.paths[0]);
      int one = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (!got.note("open1", one < 0 ? errno : 0)) return;
      int two = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (!got.note("open2", two < 0 ? errno : 0)) {
        ::close(one);
        return;
      }
      got.note("write1", writeAllAt(one, pattern(op.nums[2], op.nums[1]), op.nums[0]));
      got.note("write2", writeAllAt(two, pattern(op.nums[5], op.nums[4]), op.nums[3]));
      got.note("close1", ::close(one) == 0 ? 0 : errno);
      got.note("write2b", writeAllAt(two, pattern(op.nums[8], op.nums[7]), op.nums[6]));
      got.note("close2", ::close(two) == 0 ? 0 : errno);
    } else if (k == "writer_vs_remote") {
      // A file written anew here while another client renames (nums[2] == 0) or deletes it.
      const fs::path p = at(op.paths[0]);
      int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (!got.note("open", fd < 0 ? errno : 0)) return;
      got.note("write", writeAllAt(fd, pattern(op.nums[1], op.nums[0]), 0));
      if (op.nums[2] == 0) f_.renameKey(op.paths[0], op.paths[1]);
      else f_.deleteKey(op.paths[0]);
      remoteSignal(got);
      closeResult_ = ::close(fd) == 0 ? 0 : errno;
      got.note("close", closeResult_);
    } else if (k == "remote_put") {
      f_.put(op.paths[0], pattern(op.nums[1], op.nums[0]));
      remoteSignal(got);
    } else if (k == "remote_delete") {
      f_.deleteKey(op.paths[0]);
      remoteSignal(got);
    } else if (k == "remote_rename") {
      f_.renameKey(op.paths[0], op.paths[1]);
      remoteSignal(got);
    } else if (k == "remote_hidden") {
      f_.put(hiddenKey(op), pattern(op.nums[0], 100));
      remoteSignal(got);
    } else if (k == "signal") {
      remoteSignal(got);
    } else if (k == "restart") {
      auto e = f_.remove();
      got.note("remove", e ? EIO : 0);
      if (e) got.seen.push_back(e->printedDescription());
      e = f_.add();
      got.note("add", e ? EIO : 0);
      if (e) got.seen.push_back(e->printedDescription());
    }
  }

  // What the model says op answers, and the model changed by it. Remote operations that the model
  // cannot take (they would make a name clash, or name what does not exist) are skipped: false.
  bool expect(const Op& op, std::string& want) {
    const auto& k = op.kind;
    const std::string p = op.paths.empty() ? "" : op.paths[0];
    auto fails = [&](const std::string& call, int e) {
      want = call + "=" + errName(e);
      return true;
    };
    if (k == "create" || k == "createx") {
      if (int e = m_.lookupParents(p)) return fails("open", e);
      if (m_.isDir(p)) return fails("open", k == "createx" ? EEXIST : EISDIR);
      if (k == "createx" && m_.isFile(p)) return fails("open", EEXIST);
      if (tooLong(p)) return fails("open", ENAMETOOLONG);
      m_.files[p] = pattern(op.nums[1], op.nums[0]);
      want = "open=0 write=0 close=0";
      return true;
    }
    if (k == "write") {
      if (int e = m_.lookupParents(p)) return fails("open", e);
      if (m_.isDir(p)) return fails("open", EISDIR);
      if (!m_.isFile(p)) return fails("open", ENOENT);
      writeInto(m_.files[p], op.nums[0], pattern(op.nums[2], op.nums[1]));
      want = "open=0 write=0 close=0";
      return true;
    }
    if (k == "truncate") {
      if (int e = m_.lookupParents(p)) return fails("truncate", e);
      if (m_.isDir(p)) return fails("truncate", EISDIR);
      if (!m_.isFile(p)) return fails("truncate", ENOENT);
      m_.files[p].resize(op.nums[0], '\0');
      want = "truncate=0";
      return true;
    }
    if (k == "mkdir") {
      if (int e = m_.lookupParents(p)) return fails("mkdir", e);
      if (m_.exists(p)) return fails("mkdir", EEXIST);
      if (tooLong(p)) return fails("mkdir", ENAMETOOLONG);
      m_.dirs.insert(p);
      m_.markers.insert(p);
      want = "mkdir=0";
      return true;
    }
    if (k == "rmdir") {
      if (int e = m_.lookupParents(p)) return fails("rmdir", e);
      if (m_.isFile(p)) return fails("rmdir", ENOTDIR);
      if (!m_.isDir(p)) return fails("rmdir", ENOENT);
      if (m_.hasEntries(p)) return fails("rmdir", ENOTEMPTY);
      m_.dirs.erase(p);
      m_.markers.erase(p);
      want = "rmdir=0";
      return true;
    }
    if (k == "unlink") {
      if (int e = m_.lookupParents(p)) return fails("unlink", e);
      if (m_.isDir(p)) return fails("unlink", EISDIR);
      if (!m_.isFile(p)) return fails("unlink", ENOENT);
      m_.files.erase(p);
      want = "unlink=0";
      return true;
    }
    if (k == "symlink") {
      if (int e = m_.lookupParents(p)) return fails("symlink", e);
      if (m_.exists(p)) return fails("symlink", EEXIST);
      return fails("symlink", EPERM);  // the folder holds files and folders only
    }
    if (k == "rename") return expectRename(op.paths[0], op.paths[1], want);
    if (k == "twocp") {
      std::string one;
      if (int e = m_.lookupParents(p)) one = "open=" + errName(e);
      else if (m_.isDir(p)) one = "open=" + errName(EISDIR);
      else if (tooLong(p)) one = "open=" + errName(ENAMETOOLONG);
      else {
        m_.files[p] = pattern(op.nums[1], op.nums[0]);
        one = "open=0 write=0 close=0";
      }
      want = "A[" + one + "] B[" + one + "]";
      return true;
    }
    if (k == "twowriters") {
      if (int e = m_.lookupParents(p)) return fails("open1", e);
      if (m_.isDir(p)) return fails("open1", EISDIR);
      if (!m_.isFile(p)) return fails("open1", ENOENT);
      auto& bytes = m_.files[p];
      writeInto(bytes, op.nums[0], pattern(op.nums[2], op.nums[1]));
      writeInto(bytes, op.nums[3], pattern(op.nums[5], op.nums[4]));
      writeInto(bytes, op.nums[6], pattern(op.nums[8], op.nums[7]));
      want = "open1=0 open2=0 write1=0 write2=0 close1=0 write2b=0 close2=0";
      return true;
    }
    if (k == "writer_vs_remote") {
      if (!m_.isFile(p)) return false;
      if (op.nums[2] == 0 && (!remoteTargetFree(op.paths[1]) || op.paths[1] == p)) return false;
      want = "open=0 write=0 signal=0 close=*";
      return true;
    }
    if (k == "remote_put") {
      if (!remoteTargetFree(p) && !m_.isFile(p)) return false;
      m_.files[p] = pattern(op.nums[1], op.nums[0]);
      m_.addParents(p);
      want = "signal=0";
      return true;
    }
    if (k == "remote_delete") {
      if (!m_.isFile(p)) return false;
      m_.files.erase(p);
      m_.settleFolders();
      want = "signal=0";
      return true;
    }
    if (k == "remote_rename") {
      if (!m_.isFile(p) || !remoteTargetFree(op.paths[1]) || p == op.paths[1]) return false;
      m_.files[op.paths[1]] = std::move(m_.files[p]);
      m_.files.erase(p);
      m_.addParents(op.paths[1]);
      m_.settleFolders();
      want = "signal=0";
      return true;
    }
    if (k == "remote_hidden") {
      if (!m_.isDir(p)) return false;
      m_.hidden[hiddenKey(op)] = pattern(op.nums[0], 100);
      want = "signal=0";
      return true;
    }
    if (k == "signal") {
      want = "signal=0";
      return true;
    }
    if (k == "restart") {
      want = "remove=0 add=0";
      return true;
    }
    return false;
  }

  // The model after an operation whose outcome it leaves open.
  void follow(const Op& op) {
    if (op.kind != "writer_vs_remote") return;
    const std::string p = op.paths[0];
    std::string old = m_.files[p];
    m_.files.erase(p);
    if (op.nums[2] == 0) {
      m_.files[op.paths[1]] = old;
      m_.addParents(op.paths[1]);
    }
    // A close that returned 0 promises the bytes on the server under the name the writer used.
    if (closeResult_ == 0) m_.files[p] = pattern(op.nums[1], op.nums[0]);
    m_.settleFolders();
  }

  // The first disagreement between the folder, the model and the server, or "".
  std::string compare() {
    // The server.
    std::vector<std::string> keys = f_.keys();
    std::set<std::string> serverFiles, serverMarkers;
    for (const auto& key : keys) {
      if (key.ends_with('/')) serverMarkers.insert(key.substr(0, key.size() - 1));
      else serverFiles.insert(key);
    }
    for (const auto& key : serverFiles) {
      bool shown = m_.files.count(key), hidden = m_.hidden.count(key);
      if (!shown && !hidden) return "server: has " + quoted(key) + ", the model does not";
      std::string bytes = f_.get(key);
      const std::string& want = shown ? m_.files.at(key) : m_.hidden.at(key);
      if (bytes != want) return "server: " + quoted(key) + " " + differ(bytes, want);
    }
    for (const auto& [key, _] : m_.files)
      if (!serverFiles.count(key)) return "server: lacks " + quoted(key);
    for (const auto& [key, _] : m_.hidden)
      if (!serverFiles.count(key)) return "server: lacks the hidden " + quoted(key.substr(0, 40) + "...");
    std::set<std::string> serverDirs = Model::foldersOf(keys);
    for (const auto& d : serverDirs)
      if (!m_.dirs.count(d)) return "server: has the folder " + quoted(d) + ", the model does not";
    for (const auto& d : m_.dirs)
      if (!serverDirs.count(d)) return "server: lacks the folder " + quoted(d);
    m_.markers = serverMarkers;

    // The folder.
    std::map<std::string, bool> seen;  // path -> folder
    std::string walkError;
    walk(f_.mountpoint(), "", seen, walkError);
    if (!walkError.empty()) return walkError;
    for (const auto& [p, dir] : seen) {
      if (dir && !m_.dirs.count(p)) return "folder: shows the folder " + quoted(p) + ", the model does not";
      if (!dir && !m_.files.count(p)) return "folder: shows the file " + quoted(p) + ", the model does not";
    }
    for (const auto& d : m_.dirs)
      if (!seen.count(d) || !seen.at(d)) return "folder: lacks the folder " + quoted(d);
    for (const auto& [p, want] : m_.files) {
      if (!seen.count(p) || seen.at(p)) return "folder: lacks the file " + quoted(p);
      struct stat st{};
      if (::stat((f_.mountpoint() / p).c_str(), &st) != 0)
        return "folder: stat " + quoted(p) + " " + errName(errno);
      if (static_cast<std::uint64_t>(st.st_size) != want.size())
        return "folder: " + quoted(p) + " has the size " + std::to_string(st.st_size) + ", not " +
               std::to_string(want.size());
      std::string bytes = testing::slurp(f_.mountpoint() / p);
      if (bytes != want) return "folder: " + quoted(p) + " " + differ(bytes, want);
    }

    // No identifier is made for what is not there (one for a path left behind by a rename, say).
    // Identifiers of what went away meanwhile may stay: a full enumeration forgets none.
    // The host writes the identifier file behind, and before it answers a control request.
    f_.hostPid();
    auto ids = zembo_kit::decodeItemIds(zembo_kit::testing::readText(f_.home().state() / "fp-ids.json"));
    if (ids) {
      std::set<std::string> now;
      std::string stale;
      for (const auto& [id, entry] : *ids) {
        now.insert(id);
        if (knownIds_.count(id) || !stale.empty() || entry.path == ServedFolder::kHome) continue;
        std::string p = entry.path.rfind(std::string(ServedFolder::kHome) + "/", 0) == 0
                            ? entry.path.substr(std::strlen(ServedFolder::kHome) + 1)
                            : "";
        bool there = entry.folder ? m_.dirs.count(p) > 0 : (m_.files.count(p) || m_.hidden.count(p));
        if (!there)
          stale = "fp-ids.json: the new identifier " + id + " names the " + (entry.folder ? "folder " : "file ") +
                  quoted(entry.path) + ", which is not there";
      }
      knownIds_ = std::move(now);
      if (!stale.empty()) return stale;
    }
    return "";
  }

  Op next(const std::set<std::string>& kinds) {
    longNames_ = kinds.empty() || kinds.count("long_names");
    static const std::vector<std::pair<std::string, int>> weights = {
        {"create", 12},       {"createx", 3},      {"write", 14},        {"truncate", 6},   {"mkdir", 8},
        {"rmdir", 6},         {"unlink", 6},       {"rename", 14},       {"twocp", 3},      {"twowriters", 3},
        {"symlink", 1},       {"remote_put", 4},   {"remote_delete", 3}, {"remote_rename", 3},
        {"remote_hidden", 1}, {"writer_vs_remote", 2}, {"signal", 2},    {"restart", 1},
    };
    int total = 0;
    for (const auto& [k, w] : weights)
      if (kinds.empty() || kinds.count(k)) total += w;
    if (total == 0) throw std::runtime_error("ZEMBO_RANDOM_OPS_KINDS names no kind of operation");
    while (true) {
      int r = static_cast<int>(rng_() % static_cast<std::uint64_t>(total));
      std::string kind;
      for (const auto& [k, w] : weights) {
        if (!kinds.empty() && !kinds.count(k)) continue;
        if (r < w) {
          kind = k;
          break;
        }
        r -= w;
      }
      Op op{kind, {}, {}};
      if (build(op)) return op;
    }
  }

  Model& model() { return m_; }

 private:
  void remoteSignal(Calls& got) {
    auto e = f_.signal();
    got.note("signal", e ? EIO : 0);
    if (e) got.seen.push_back(e->printedDescription());
  }

  static std::string hiddenKey(const Op& op) {
    return join(op.paths[0], std::string(256 + op.nums[0] % 40, 'h'));
  }

  bool remoteTargetFree(const std::string& p) const {
    if (m_.isDir(p) || tooLong(p)) return false;
    for (std::string d = parentOf(p); !d.empty(); d = parentOf(d))
      if (m_.isFile(d)) return false;
    return true;
  }

  static void writeInto(std::string& bytes, std::uint64_t at, const std::string& data) {
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size(), '\0');
    std::memcpy(bytes.data() + at, data.data(), data.size());
  }

  static std::string quoted(const std::string& p) {
    return "\"" + (p.size() > 60 ? p.substr(0, 60) + "..." : p) + "\"";
  }
  static std::string differ(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "holds " + std::to_string(got.size()) + " bytes where the model has " + std::to_string(want.size()) +
           " (first difference at " + std::to_string(i) + ")";
  }

  void walk(const fs::path& dir, const std::string& rel, std::map<std::string, bool>& seen, std::string& error) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      error = "folder: listing " + quoted(rel) + " failed: " + ec.message();
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string p = join(rel, it->path().filename().string());
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) {
        error = "folder: " + quoted(p) + " is listed but lstat answers " + errName(errno);
        return;
      }
      bool isDir = S_ISDIR(st.st_mode);
      seen[p] = isDir;
      if (isDir) walk(it->path(), p, seen, error);
      if (!error.empty()) return;
    }
    if (ec) error = "folder: listing " + quoted(rel) + " failed: " + ec.message();
  }

  // ---- choosing operations ----
  std::uint64_t pick(std::uint64_t n) { return n ? rng_() % n : 0; }
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  std::vector<std::string> allFiles() const {
    std::vector<std::string> out;
    for (const auto& [p, _] : m_.files) out.push_back(p);
    return out;
  }
  std::vector<std::string> allDirs(bool withRoot) const {
    std::vector<std::string> out;
    if (withRoot) out.push_back("");
    for (const auto& d : m_.dirs) out.push_back(d);
    return out;
  }
  template <class V>
  std::string any(const V& v) {
    return v.empty() ? std::string() : v[pick(v.size())];
  }
  std::string newName() {
    static const char* names[] = {"a", "b.txt", "c d", "\xC3\xA9t\xC3\xA9", "notes", "P", "Q", "sub", "x.bin"};
    if (longNames_ && chance(3)) return std::string(256 + pick(30), 'L');  // longer than a local name may be
    return names[pick(std::size(names))];
  }
  // A path in an existing folder, not too deep, that may or may not exist yet.
  std::string somewhere() {
    std::string dir = any(allDirs(true));
    if (std::count(dir.begin(), dir.end(), '/') >= 2) dir = parentOf(dir);
    return join(dir, newName());
  }
  std::string aFile() {
    auto f = allFiles();
    return f.empty() || chance(8) ? somewhere() : any(f);
  }
  std::string aDir() {
    auto d = allDirs(false);
    return d.empty() || chance(8) ? somewhere() : any(d);
  }
  std::uint64_t aLength() {
    int r = static_cast<int>(pick(100));
    if (r < 70) return pick(4097);
    if (r < 90) return pick(256 << 10);
    if (r < 98) return pick(2 << 20);
    return (4 << 20) - (100 << 10) + pick(5 << 20);  // across a chunk's end
  }
  std::uint64_t anOffset(const std::string& p) {
    std::uint64_t size = m_.isFile(p) ? m_.files.at(p).size() : 0;
    if (chance(10)) return size + pick(1 << 20);  // leaves a hole
    return pick(size + 1);
  }
  bool small(const std::string& p, std::uint64_t growTo) const {
    return growTo <= (12u << 20) && (!m_.isFile(p) || m_.files.at(p).size() <= (12u << 20));
  }

  bool build(Op& op) {
    const auto& k = op.kind;
    if (k == "create" || k == "createx") {
      op.paths = {chance(50) ? aFile() : somewhere()};
      op.nums = {aLength(), rng_()};
    } else if (k == "write") {
      std::string p = aFile();
      std::uint64_t off = anOffset(p), len = std::min<std::uint64_t>(aLength(), 1 << 20);
      if (!small(p, off + len) || tooLong(p)) return false;
      op.paths = {p};
      op.nums = {off, len, rng_()};
    } else if (k == "truncate") {
      std::string p = aFile();
      std::uint64_t size = m_.isFile(p) ? m_.files.at(p).size() : 0;
      if (tooLong(p)) return false;
      op.paths = {p};
      op.nums = {chance(30) ? 0 : pick(size + (64 << 10))};
    } else if (k == "mkdir") {
      op.paths = {chance(85) ? somewhere() : aDir()};
    } else if (k == "rmdir") {
      std::string p = chance(90) ? aDir() : aFile();
      if (tooLong(p)) return false;
      op.paths = {p};
    } else if (k == "unlink") {
      std::string p = chance(90) ? aFile() : aDir();
      if (tooLong(p)) return false;
      op.paths = {p};
    } else if (k == "rename") {
      std::string from = chance(60) ? aFile() : aDir();
      std::string to = chance(70) ? somewhere() : (chance(50) ? aFile() : aDir());
      if (tooLong(from)) return false;
      op.paths = {from, to};
    } else if (k == "twocp") {
      std::string p = chance(50) ? aFile() : somewhere();
      if (tooLong(p)) return false;
      op.paths = {p};
      op.nums = {(256 << 10) + pick(6 << 20), rng_()};
    } else if (k == "twowriters") {
      std::string p = aFile();
      if (tooLong(p)) return false;
      op.paths = {p};
      for (int i = 0; i < 3; ++i) {
        std::uint64_t off = anOffset(p), len = pick(256 << 10);
        op.nums.insert(op.nums.end(), {off, len, rng_()});
      }
      if (!small(p, op.nums[0] + op.nums[1] + op.nums[3] + op.nums[4] + op.nums[6] + op.nums[7])) return false;
    } else if (k == "symlink") {
      std::string p = somewhere();
      if (tooLong(p)) return false;
      op.paths = {p};
    } else if (k == "remote_put") {
      // Another client's file, now and then in a folder of its own making.
      std::string p = chance(25) ? join(join(any(allDirs(true)), "remote"), newName()) : aFile();
      if (tooLong(p) || std::count(p.begin(), p.end(), '/') > 3) return false;
      op.paths = {p};
      op.nums = {aLength(), rng_()};
    } else if (k == "remote_delete") {
      op.paths = {any(allFiles())};
      if (op.paths[0].empty()) return false;
    } else if (k == "remote_rename") {
      op.paths = {any(allFiles()), somewhere()};
      if (op.paths[0].empty() || tooLong(op.paths[1])) return false;
    } else if (k == "remote_hidden") {
      op.paths = {any(allDirs(true))};
      op.nums = {rng_() % 1000};
    } else if (k == "writer_vs_remote") {
      op.paths = {any(allFiles()), somewhere()};
      if (op.paths[0].empty() || tooLong(op.paths[1])) return false;
      op.nums = {pick(64 << 10), rng_(), pick(2)};
    }
    // The model decides whether a remote operation can be made at all.
    if (k.rfind("remote_", 0) == 0 || k == "writer_vs_remote") {
      Model saved = m_;
      std::string ignored;
      bool possible = expect(op, ignored);
      m_ = std::move(saved);
      return possible;
    }
    return true;
  }

  bool expectRename(const std::string& from, const std::string& to, std::string& want) {
    auto fails = [&](int e) {
      want = "rename=" + errName(e);
      return true;
    };
    if (int e = m_.lookupParents(from)) return fails(e);
    if (!m_.exists(from)) return fails(ENOENT);
    if (int e = m_.lookupParents(to)) return fails(e);
    // The kernel looks the new name up before it compares the two places, and the folder refuses
    // the lookup of a name it could never show.
    if (tooLong(to)) return fails(ENAMETOOLONG);
    if (from == to) {
      want = "rename=0";
      return true;
    }
    const bool dir = m_.isDir(from);
    if (dir && within(to, from)) return fails(EINVAL);
    if (m_.isDir(to) && within(from, to)) return fails(ENOTEMPTY);
    if (m_.exists(to)) {
      if (dir && m_.isFile(to)) return fails(ENOTDIR);
      if (!dir && m_.isDir(to)) return fails(EISDIR);
      if (m_.isDir(to) && m_.hasEntries(to)) return fails(ENOTEMPTY);
    }
    if (dir) {
      m_.dirs.erase(to);
      m_.markers.erase(to);
      Model::moveUnder(m_.dirs, from, to);
      Model::moveUnder(m_.markers, from, to);
      Model::moveUnder(m_.files, from, to);
      Model::moveUnder(m_.hidden, from, to);
    } else {
      m_.files[to] = std::move(m_.files[from]);
      m_.files.erase(from);
    }
    want = "rename=0";
    return true;
  }

  ServedFolder& f_;
  std::mt19937_64 rng_;
  Model m_;
  int closeResult_ = 0;
  std::set<std::string> knownIds_;  // in fp-ids.json at the last comparison
  bool longNames_ = true;
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

std::set<std::string> envKinds() {
  std::set<std::string> out;
  const char* v = std::getenv("ZEMBO_RANDOM_OPS_KINDS");
  std::stringstream in(v ? v : "");
  std::string k;
  while (std::getline(in, k, ','))
    if (!k.empty()) out.insert(k);
  return out;
}

// Kills the host of a step that does not end, so that the call waiting on the folder ends too and
// the step fails as any other.
class Watchdog {
 public:
  Watchdog(ServedFolder& f, std::chrono::seconds limit) : f_(f), limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void stepStarts() {
    std::lock_guard<std::mutex> l(mu_);
    started_ = std::chrono::steady_clock::now();
    ++step_;
    pid_ = 0;
  }
  void hostIs(pid_t pid) {
    std::lock_guard<std::mutex> l(mu_);
    pid_ = pid;
  }
  bool fired() const { return fired_; }

 private:
  void watch() {
    std::unique_lock<std::mutex> l(mu_);
    while (!done_) {
      auto step = step_;
      auto deadline = started_ + limit_;
      cv_.wait_until(l, deadline, [&] { return done_ || step_ != step; });
      if (done_ || step_ != step || std::chrono::steady_clock::now() < deadline) continue;
      fired_ = true;
      pid_t pid = pid_;
      l.unlock();
      f_.killHost(pid);
      l.lock();
      while (!done_ && step_ == step) cv_.wait_for(l, std::chrono::seconds(1));
    }
  }
  ServedFolder& f_;
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::uint64_t step_ = 0;
  pid_t pid_ = 0;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

TEST(RandomOps, TheFolderTheModelAndTheServerAgreeAfterEveryStep) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  const std::uint64_t seed = envNumber("ZEMBO_RANDOM_OPS_SEED", 27);
  const auto duration = std::chrono::seconds(envNumber("ZEMBO_RANDOM_OPS_SECONDS", 120));
  const std::uint64_t maxSteps = envNumber("ZEMBO_RANDOM_OPS_STEPS", UINT64_MAX);
  const std::set<std::string> kinds = envKinds();
  std::vector<Op> replay;
  if (const char* file = std::getenv("ZEMBO_RANDOM_OPS_REPLAY"); file && *file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') replay.push_back(Op::parse(line, kPathCounts));
    ASSERT_FALSE(replay.empty()) << "no operations in " << file;
  }

  ServedFolder folder({ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA, ZEMBO_FILE_PROVIDER_EXE});
  RandomOps ops(folder, seed);
  // Something there before the folder is first served.
  zembo_kit::syncWait(folder.kit().createFolder(ServedFolder::full("docs")));
  ops.model().dirs.insert("docs");
  for (const auto& [key, bytes] : std::map<std::string, std::string>{{"readme.txt", "read me\n"},
                                                                     {"docs/a.txt", "alpha"}}) {
    folder.put(key, bytes);
    ops.model().files[key] = bytes;
  }
  ASSERT_FALSE(folder.add());
  ASSERT_EQ(ops.compare(), "");

  Watchdog watchdog(folder, std::chrono::seconds(120));
  std::vector<std::string> done;
  const auto until = std::chrono::steady_clock::now() + duration;
  std::uint64_t step = 0;
  auto fail = [&](const Op& op, const std::string& what) {
    std::string log;
    for (const auto& d : done) log += d + "\n";
    if (const char* path = std::getenv("ZEMBO_RANDOM_OPS_LOG"); path && *path) std::ofstream(path) << log;
    std::string keys;
    try {
      for (const auto& k : folder.keys()) keys += " " + Op::escape(k.size() > 80 ? k.substr(0, 80) + "..." : k);
    } catch (const std::exception& e) {
      keys = std::string(" (cannot be listed: ") + e.what() + ")";
    }
    ADD_FAILURE() << "seed " << seed << ", step " << step << " (" << op.text() << "): " << what
                  << (watchdog.fired() ? " [the step hung; the host was killed]" : "")
                  << "\nThe server's keys:" << keys
                  << "\nThe operations so far, as ZEMBO_RANDOM_OPS_REPLAY takes them:\n"
                  << log;
  };
  while (replay.empty() ? std::chrono::steady_clock::now() < until && step < maxSteps : step < replay.size()) {
    Op op = replay.empty() ? ops.next(kinds) : replay[step];
    ++step;
    std::string want;
    if (!ops.expect(op, want)) {
      done.push_back("# skipped: " + op.text());
      continue;
    }
    done.push_back(op.text());
    watchdog.stepStarts();
    watchdog.hostIs(folder.hostPid());
    Calls got;
    try {
      ops.run(op, got);
    } catch (const std::exception& e) {
      return fail(op, std::string("the other client's call failed: ") + e.what());
    }
    ops.follow(op);
    std::string answered = got.text();
    bool matches = answered == want;
    if (!matches && want.ends_with("close=*")) matches = answered.rfind(want.substr(0, want.size() - 1), 0) == 0;
    if (!matches) return fail(op, "answered \"" + answered + "\" where the model says \"" + want + "\"");
    std::string what;
    try {
      what = ops.compare();
    } catch (const std::exception& e) {
      what = std::string("reading the server failed: ") + e.what();
    }
    if (!what.empty()) return fail(op, what);
  }
  std::cout << "seed " << seed << ": " << step << " steps agreed\n";
}

}  // namespace
}  // namespace zembo_fp::host
