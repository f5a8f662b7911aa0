// The exported interface driven as a foreign caller drives it: only the C header (and the C driver
// beside this file) against libzembo_ffi.so, with the devserver and scripted peers over QUIC.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"
#include "devserver/test_support.h"
#include "ffi/contract.h"
#include "ffi/exports_c_driver.h"
#include "ffi/zembo_ffi.h"
#include "proto/testing/deadline.h"
#include "proto/testing/pki.h"
#include "proto/testing/quic_peer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using zembo_proto::Message;
using zembo_proto::testing::PeerAction;
using zembo_proto::testing::QuicTestPeer;

constexpr const char* kPhoto = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

CoreCallStatus fresh() { return CoreCallStatus{0, {0, 0, nullptr}}; }

// Takes a buffer's bytes and gives the buffer back to the core.
Bytes take(CoreBuffer b) {
  Bytes out(b.data && b.len ? b.data : nullptr, b.data && b.len ? b.data + b.len : nullptr);
  EXPECT_EQ(zc_free(b), 0);
  return out;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads the buffer encoding; every read checks that the bytes are there.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(std::move(b)) {}
  uint64_t uint(int n) {
    EXPECT_LE(pos_ + n, b_.size());
    uint64_t v = 0;
    for (int i = 0; i < n && pos_ < b_.size(); ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::string str() {
    auto n = static_cast<size_t>(uint(4));
    EXPECT_LE(pos_ + n, b_.size());
    std::string s(b_.begin() + pos_, b_.begin() + std::min(pos_ + n, b_.size()));
    pos_ += n;
    return s;
  }
  bool at_end() const { return pos_ == b_.size(); }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// The status-1 buffer of a ZemboError: variant number and display text.
Bytes error_bytes(int32_t variant, const std::string& display) {
  Bytes b{0, 0, 0, static_cast<uint8_t>(variant)};
  uint32_t n = static_cast<uint32_t>(display.size());
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
  b.insert(b.end(), display.begin(), display.end());
  return b;
}

uint64_t clone(uint64_t conn) {
  CoreCallStatus st = fresh();
  uint64_t c = zembo_ffi_fn_clone_zemboconnection(conn, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(c, conn);
  return c;
}
void release(uint64_t conn) {
  CoreCallStatus st = fresh();
  zembo_ffi_fn_free_zemboconnection(conn, &st);
  EXPECT_EQ(st.code, 0);
}

// What a finished call gave: its status code and the value or error bytes.
struct Done {
  int code;
  Bytes bytes;  // value (buffer kind) or error buffer
  uint64_t number;
};
Done finish(uint64_t future, int kind) {
  ZcResult r = zc_await(future, kind);
  Done d{r.status.code, {}, r.number};
  if (r.status.code != 0) {
    d.bytes = take(r.status.errorBuf);
  } else if (kind == ZC_BUFFER) {
    d.bytes = take(r.buffer);
  }
  return d;
}
std::string failure_text(const Done& d) { return d.code == 0 ? "" : text(d.bytes); }

Done open_login(const std::string& server, const char* email, const char* password) {
  return finish(zembo_ffi_fn_constructor_zemboconnection_login(zc_text(server.c_str()), zc_text(email), zc_text(password)),
                ZC_U64);
}

// A kit-side table of progress objects: odd handles, every call recorded.
struct KitProgress {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> calls;
  std::multiset<uint64_t> freed;
  enum class Mode { Ok, ReportError, ReportFailure, ThrowNonText, EndOwnFuture } mode = Mode::Ok;
  std::atomic<uint64_t> own_future{0};  // EndOwnFuture: the future the callback completes and frees
  std::atomic<bool> own_future_is_buffer{false};  // else a u64 future
  std::thread::id own_future_thread;  // where the callback freed it; under mu
  std::atomic<int> own_future_status{3};  // what that complete answered, when not 3
  std::thread::id main_thread;
  std::set<std::thread::id> threads;

  uint64_t make() {
    std::lock_guard<std::mutex> l(mu);
    uint64_t h = next;
    next += 2;
    calls[h];
    return h;
  }
};
// Never destroyed: a proxy may release its kit handle from the core's runtime thread while the
// process runs its exit handlers.
KitProgress& kit = *new KitProgress;

// Waits until the core has released kit handle h (the last holder may be one of the upload's chunk
// tasks on the runtime thread, which ends just after the upload's result is stored).
size_t freed_count(uint64_t h) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(kit.mu);
      if (kit.freed.count(h) > 0) return kit.freed.count(h);
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

const CallbackInterfaceTransferProgress kVtable{
    [](uint64_t h) {
      std::lock_guard<std::mutex> l(kit.mu);
      kit.freed.insert(h);
    },
    [](uint64_t h) { return h; },
    [](uint64_t h, uint64_t done, uint64_t total, void*, CoreCallStatus* st) {
      KitProgress::Mode mode;
      {
        std::lock_guard<std::mutex> l(kit.mu);
        kit.calls[h].emplace_back(done, total);
        kit.threads.insert(std::this_thread::get_id());
        mode = kit.mode;
      }
      switch (mode) {
        case KitProgress::Mode::Ok:
          break;
        case KitProgress::Mode::ReportError:
          st->code = 1;
          st->errorBuf = zc_text("");
          break;
        case KitProgress::Mode::ReportFailure:
          st->code = 2;
          st->errorBuf = zc_text("disk on fire");
          break;
        case KitProgress::Mode::ThrowNonText:
          throw 42;  // a fault that carries no text, raised inside the core's call
        case KitProgress::Mode::EndOwnFuture:
          // A caller giving up on the transfer from inside its progress callback.
          if (uint64_t f = kit.own_future.exchange(0)) {
            {
              std::lock_guard<std::mutex> l(kit.mu);
              kit.own_future_thread = std::this_thread::get_id();
            }
            CoreCallStatus own{0, {0, 0, nullptr}};
            if (kit.own_future_is_buffer) {
              CoreBuffer b = ffi_zembo_ffi_future_complete_buffer(f, &own);
              if (b.capacity != 0) std::free(b.data);
              ffi_zembo_ffi_future_free_buffer(f);
            } else {
              ffi_zembo_ffi_future_complete_u64(f, &own);
              ffi_zembo_ffi_future_free_u64(f);
            }
            if (own.code != 3) kit.own_future_status = own.code;
          }
          break;
      }
    }};

class ExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zembo_ffi_fn_init_callback_vtable_transferprogress(&kVtable); }

  void SetUp() override {
    pki_.trust();
    zembo_devserver::ServerConfig cfg;
    cfg.data_dir = dir_.path();
    cfg.port = 0;
    cfg.cert_file = pki_.cert_file();
    cfg.key_file = pki_.key_file();
    cfg.accounts.kdf_iterations = 1000;
    auto s = zembo_devserver::DevServer::start(cfg);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    ASSERT_TRUE(server_->accounts().create_user("alice", "alice@example.ch", "correct horse", false).ok());
    ASSERT_TRUE(server_->accounts().create_user("root", "root@example.ch", "s3cret", true).ok());
    ASSERT_TRUE(server_->accounts().set_photo("alice", kPhoto).ok());
    kit.mode = KitProgress::Mode::Ok;
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  uint64_t login(const char* email, const char* password) {
    Done d = open_login(addr(), email, password);
    EXPECT_EQ(d.code, 0) << failure_text(d);
    EXPECT_EQ(d.number % 2, 0u);
    return d.number;
  }
  uint64_t alice() { return login("alice@example.ch", "correct horse"); }
  uint64_t root() { return login("root@example.ch", "s3cret"); }

  std::filesystem::path scratch(const std::string& name) { return dir_.path() / name; }

  zembo_proto::testing::TestPki pki_;
  zembo_devserver::ScratchDir dir_;
  std::unique_ptr<zembo_devserver::DevServer> server_;
};

// ---- The library's dynamic symbols -----------------------------------------------------------

// The standard interface, name by name as it is specified: 12 runtime functions, 5 object functions,
// 3 constructors, 25 methods, the progress callback method and 29 checksums.
const std::vector<std::string> kStandardFunctions = [] {
  std::vector<std::string> names = {
      "ffi_zembo_ffi_buffer_from_bytes", "ffi_zembo_ffi_buffer_free", "ffi_zembo_ffi_contract_version",
      "ffi_zembo_ffi_future_poll_buffer", "ffi_zembo_ffi_future_poll_u64", "ffi_zembo_ffi_future_poll_void",
      "ffi_zembo_ffi_future_complete_buffer", "ffi_zembo_ffi_future_complete_u64",
      "ffi_zembo_ffi_future_complete_void", "ffi_zembo_ffi_future_free_buffer", "ffi_zembo_ffi_future_free_u64",
      "ffi_zembo_ffi_future_free_void",
      "zembo_ffi_fn_clone_zemboconnection", "zembo_ffi_fn_free_zemboconnection", "zembo_ffi_fn_clone_transferprogress",
      "zembo_ffi_fn_free_transferprogress", "zembo_ffi_fn_init_callback_vtable_transferprogress",
      "zembo_ffi_fn_constructor_zemboconnection_connect", "zembo_ffi_fn_constructor_zemboconnection_login",
      "zembo_ffi_fn_constructor_zemboconnection_recover",
      "zembo_ffi_fn_method_transferprogress_on_progress",
  };
  for (const char* m : {"admin_create_user", "admin_delete_user", "admin_list_users", "admin_regenerate",
                        "admin_set_admin", "admin_set_credentials", "bind_bucket", "create_folder", "delete",
                        "get_file", "granted_token", "home_bucket", "identity", "is_admin", "is_closed", "list",
                        "list_bindings", "make_link", "put_file", "rename", "self_rpc", "set_password",
                        "set_recovery_photo", "stat", "unbind_bucket"}) {
    names.push_back(std::string("zembo_ffi_fn_method_zemboconnection_") + m);
  }
  return names;
}();

// The 29 checksum functions in the order in which the kit compares them.
const std::vector<std::string> kStandardChecksums = {
    "zembo_ffi_checksum_method_zemboconnection_admin_create_user",
    "zembo_ffi_checksum_method_zemboconnection_admin_delete_user",
    "zembo_ffi_checksum_method_zemboconnection_admin_list_users",
    "zembo_ffi_checksum_method_zemboconnection_admin_regenerate",
    "zembo_ffi_checksum_method_zemboconnection_admin_set_admin",
    "zembo_ffi_checksum_method_zemboconnection_admin_set_credentials",
    "zembo_ffi_checksum_method_zemboconnection_bind_bucket",
    "zembo_ffi_checksum_method_zemboconnection_create_folder",
    "zembo_ffi_checksum_method_zemboconnection_delete",
    "zembo_ffi_checksum_method_zemboconnection_get_file",
    "zembo_ffi_checksum_method_zemboconnection_granted_token",
    "zembo_ffi_checksum_method_zemboconnection_home_bucket",
    "zembo_ffi_checksum_method_zemboconnection_identity",
    "zembo_ffi_checksum_method_zemboconnection_is_admin",
    "zembo_ffi_checksum_method_zemboconnection_is_closed",
    "zembo_ffi_checksum_method_zemboconnection_list",
    "zembo_ffi_checksum_method_zemboconnection_list_bindings",
    "zembo_ffi_checksum_method_zemboconnection_make_link",
    "zembo_ffi_checksum_method_zemboconnection_put_file",
    "zembo_ffi_checksum_method_zemboconnection_rename",
    "zembo_ffi_checksum_method_zemboconnection_self_rpc",
    "zembo_ffi_checksum_method_zemboconnection_set_password",
    "zembo_ffi_checksum_method_zemboconnection_set_recovery_photo",
    "zembo_ffi_checksum_method_zemboconnection_stat",
    "zembo_ffi_checksum_method_zemboconnection_unbind_bucket",
    "zembo_ffi_checksum_method_transferprogress_on_progress",
    "zembo_ffi_checksum_constructor_zemboconnection_connect",
    "zembo_ffi_checksum_constructor_zemboconnection_login",
    "zembo_ffi_checksum_constructor_zemboconnection_recover",
};

// Our additions, exported beside the standard interface under a prefix of their own.
const std::set<std::string> kAdditions = {
    "zembo_ext_fn_method_zemboconnection_get_file_in_place",
    "zembo_ext_fn_method_zemboconnection_upload_ahead",
    "zembo_ext_checksum_method_zemboconnection_get_file_in_place",
    "zembo_ext_checksum_method_zemboconnection_upload_ahead",
};

std::set<std::string> standard_set() {
  std::set<std::string> all(kStandardFunctions.begin(), kStandardFunctions.end());
  all.insert(kStandardChecksums.begin(), kStandardChecksums.end());
  return all;
}

// The library's defined dynamic symbols; each must be a function.
std::set<std::string> exported_functions(const std::string& library) {
  std::set<std::string> out;
  FILE* p = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream ls(line);
    std::string addr, type, name;
    ls >> addr >> type >> name;
    if (name.empty()) continue;
    EXPECT_EQ(type, "T") << name;
    EXPECT_TRUE(out.insert(name).second) << name;
  }
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Every identifier that a header declares as a function with one of the interfaces' prefixes.
std::set<std::string> declared_functions(const char* header) {
  std::ifstream in(zembo_proto::testing::source_dir() / header);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string h = ss.str();
  std::set<std::string> declared;
  // Identifiers followed by "(" (std::regex trips a compiler warning under the sanitizers).
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < h.size(); ++i) {
    if (i > 0 && ident(h[i - 1])) continue;
    std::string_view rest(h.data() + i, h.size() - i);
    if (!rest.starts_with("ffi_zembo_ffi_") && !rest.starts_with("zembo_ffi_fn_") &&
        !rest.starts_with("zembo_ffi_checksum_") && !rest.starts_with("zembo_ext_")) {
      continue;
    }
    size_t j = i;
    while (j < h.size() && ident(h[j])) ++j;
    size_t k = j;
    while (k < h.size() && h[k] == ' ') ++k;
    if (k < h.size() && h[k] == '(') declared.insert(h.substr(i, j - i));
    i = j;
  }
  return declared;
}

TEST(ExportedSymbols, TheStandardSeventyFiveFunctionsAndOurAdditionsApart) {
  const std::set<std::string> standard = standard_set();
  ASSERT_EQ(standard.size(), 75u);
  std::set<std::string> with_additions = standard;
  with_additions.insert(kAdditions.begin(), kAdditions.end());

  EXPECT_EQ(exported_functions(ZEMBO_FFI_LIBRARY), with_additions);
  EXPECT_EQ(exported_functions(ZEMBO_FFI_STANDARD_LIBRARY), standard) << "the core built without the additions";
  EXPECT_EQ(declared_functions("ffi/zembo_ffi.h"), standard);
  EXPECT_EQ(declared_functions("ffi/zembo_ext.h"), kAdditions);
}

// What the kit checks at start-up: version 30, then the 29 checksums in their order; the additions
// have checksums of their own.
TEST(ExportedSymbols, ContractVersionAndChecksumsAsTheKitComparesThem) {
  EXPECT_EQ(ffi_zembo_ffi_contract_version(), 30u);
  ASSERT_EQ(zembo_contract::kChecksums.size(), kStandardChecksums.size());
  for (size_t i = 0; i < kStandardChecksums.size(); ++i) {
    SCOPED_TRACE(kStandardChecksums[i]);
    EXPECT_EQ(zembo_contract::kChecksums[i].function, kStandardChecksums[i]);
    auto fn = reinterpret_cast<uint16_t (*)()>(dlsym(RTLD_DEFAULT, kStandardChecksums[i].c_str()));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), zembo_contract::kChecksums[i].value);
  }
  for (const auto& c : zembo_contract::kAdditionChecksums) {
    SCOPED_TRACE(std::string(c.function));
    EXPECT_EQ(kAdditions.count(std::string(c.function)), 1u);
    auto fn = reinterpret_cast<uint16_t (*)()>(dlsym(RTLD_DEFAULT, std::string(c.function).c_str()));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), c.value);
  }
}

// The runtime's detached threads run the library's code until the process ends, so a dlclose must
// never unmap it.
TEST(ExportedSymbols, TheLibraryIsNeverUnloaded) {
  struct Found {
    bool seen = false;
    uint64_t flags1 = 0;
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libzembo_ffi.so")) return 0;
        auto* f = static_cast<Found*>(data);
        f->seen = true;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
               d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_FLAGS_1) f->flags1 = d->d_un.d_val;
          }
        }
        return 1;
      },
      &found);
  ASSERT_TRUE(found.seen);
  EXPECT_NE(found.flags1 & DF_1_NODELETE, 0u);
}

// ---- Constructors and getters ------------------------------------------------------------------

TEST_F(ExportsTest, EveryConstructorOpensAConnectionWithItsCapabilities) {
  uint64_t first = alice();
  CoreCallStatus st = fresh();
  Reader tok(take(zembo_ffi_fn_method_zemboconnection_granted_token(clone(first), &st)));
  ASSERT_EQ(tok.uint(1), 1u);
  std::string token = tok.str();
  EXPECT_FALSE(token.empty());
  release(first);

  struct Case {
    const char* what;
    uint64_t future;
    std::string identity, home;
    int admin;
  } cases[] = {
      {"login", zembo_ffi_fn_constructor_zemboconnection_login(zc_text(addr().c_str()), zc_text("root@example.ch"),
                                                               zc_text("s3cret")),
       "root@example.ch", "root", 1},
      {"connect with the token",
       zembo_ffi_fn_constructor_zemboconnection_connect(zc_text(addr().c_str()), zc_text(token.c_str())),
       "alice@example.ch", "alice", 0},
      {"recover with the photo hash",
       zembo_ffi_fn_constructor_zemboconnection_recover(zc_text(addr().c_str()), zc_text("alice@example.ch"),
                                                        zc_text(kPhoto)),
       "alice@example.ch", "alice", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Done d = finish(c.future, ZC_U64);
    ASSERT_EQ(d.code, 0) << failure_text(d);
    uint64_t conn = d.number;
    CoreCallStatus s = fresh();
    Reader id(take(zembo_ffi_fn_method_zemboconnection_identity(clone(conn), &s)));
    EXPECT_EQ(id.uint(1), 1u);
    EXPECT_EQ(id.str(), c.identity);
    EXPECT_TRUE(id.at_end());
    Reader home(take(zembo_ffi_fn_method_zemboconnection_home_bucket(clone(conn), &s)));
    EXPECT_EQ(home.uint(1), 1u);
    EXPECT_EQ(home.str(), c.home);
    Reader granted(take(zembo_ffi_fn_method_zemboconnection_granted_token(clone(conn), &s)));
    EXPECT_EQ(granted.uint(1), 1u);
    EXPECT_EQ(zembo_ffi_fn_method_zemboconnection_is_admin(clone(conn), &s), c.admin);
    EXPECT_EQ(zembo_ffi_fn_method_zemboconnection_is_closed(clone(conn), &s), 0);
    EXPECT_EQ(s.code, 0);
    release(conn);
  }
}

TEST_F(ExportsTest, ConstructorFailuresCrossAsTheirErrorBuffer) {
  zembo_proto::quic::ServerOptions h3;
  h3.alpn = "h3";
  QuicTestPeer other_protocol([](const Message&) { return std::vector<PeerAction>{}; }, h3);
  pki_.trust();  // the peer made its own CA; the devserver's is trusted again below
  struct Case {
    const char* what;
    std::string server;
    const char* password;
    Bytes error;
  } cases[] = {
      {"wrong password", addr(), "wrong", error_bytes(2, "server error 401: invalid credentials")},
      {"no port", "localhost", "s3cret", error_bytes(1, "connection failed: resolving localhost: invalid socket address")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Done d = open_login(c.server, "root@example.ch", c.password);
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.bytes, c.error) << text(d.bytes);
  }
  // A refused TLS handshake is the client's ConnectFailed: Connect with the inner text only.
  other_protocol.pki().trust();
  Done d = finish(zembo_ffi_fn_constructor_zemboconnection_connect(zc_text(other_protocol.server().c_str()), zc_text("t")),
                  ZC_U64);
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.bytes, error_bytes(1, "connection failed: aborted by peer: the cryptographic handshake failed: error 120"))
      << text(d.bytes);
}

TEST(ExportsPeer, OptionalCapabilityTextsAbsentAndOneLetter) {
  struct Case {
    std::vector<std::string> caps;
    Bytes identity, token, home;
  } cases[] = {
      {{}, {0}, {0}, {0}},
      {{"identity=a", "token=", "home=h"}, {1, 0, 0, 0, 1, 'a'}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 'h'}},
  };
  for (auto& c : cases) {
    QuicTestPeer peer([caps = c.caps](const Message& m) {
      if (std::holds_alternative<zembo_proto::Hello>(m)) {
        return std::vector<PeerAction>{PeerAction::send(zembo_proto::HelloAck{0, caps, 4})};
      }
      return std::vector<PeerAction>{};
    });
    Done d = finish(zembo_ffi_fn_constructor_zemboconnection_connect(zc_text(peer.server().c_str()), zc_text("")), ZC_U64);
    ASSERT_EQ(d.code, 0) << failure_text(d);
    CoreCallStatus st = fresh();
    EXPECT_EQ(take(zembo_ffi_fn_method_zemboconnection_identity(clone(d.number), &st)), c.identity);
    EXPECT_EQ(take(zembo_ffi_fn_method_zemboconnection_granted_token(clone(d.number), &st)), c.token);
    EXPECT_EQ(take(zembo_ffi_fn_method_zemboconnection_home_bucket(clone(d.number), &st)), c.home);
    EXPECT_EQ(zembo_ffi_fn_method_zemboconnection_is_admin(clone(d.number), &st), 0);
    EXPECT_EQ(st.code, 0);
    release(d.number);
  }
}

// ---- Methods against the devserver ----------------------------------------------------------

TEST_F(ExportsTest, FilesEndToEndWithProgressThroughTheVtable) {
  uint64_t conn = alice();
  auto src = scratch("src.bin");
  std::string content(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(src, std::ios::binary) << content;

  uint64_t up = kit.make();
  Done put = finish(zembo_ffi_fn_method_zemboconnection_put_file(clone(conn), zc_text(src.c_str()),
                                                                 zc_text("alice/docs/a.bin"), up),
                    ZC_BUFFER);
  ASSERT_EQ(put.code, 0) << failure_text(put);
  Reader summary(put.bytes);
  EXPECT_EQ(summary.uint(8), content.size());  // bytesTotal
  EXPECT_EQ(summary.uint(8), content.size());  // bytesSent: nothing was held before
  EXPECT_EQ(summary.uint(4), 2u);              // chunksTotal
  EXPECT_EQ(summary.uint(4), 2u);              // chunksSent
  std::string durability = summary.str();
  EXPECT_FALSE(durability.empty());
  EXPECT_TRUE(summary.at_end());
  {
    std::lock_guard<std::mutex> l(kit.mu);
    ASSERT_FALSE(kit.calls[up].empty());
    EXPECT_EQ(kit.calls[up].back(), (std::pair<uint64_t, uint64_t>(content.size(), content.size())));
  }
  EXPECT_EQ(freed_count(up), 1u);  // the proxy released the kit's handle exactly once

  Done stat = finish(zembo_ffi_fn_method_zemboconnection_stat(clone(conn), zc_text("alice/docs/a.bin")), ZC_BUFFER);
  ASSERT_EQ(stat.code, 0) << failure_text(stat);
  Reader st(stat.bytes);
  EXPECT_EQ(st.uint(8), content.size());
  EXPECT_GT(static_cast<int64_t>(st.uint(8)), 1600000000);
  EXPECT_EQ(st.str(), durability);
  EXPECT_TRUE(st.at_end());

  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_create_folder(clone(conn), zc_text("alice/empty")), ZC_VOID).code, 0);
  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_rename(clone(conn), zc_text("alice/docs/a.bin"),
                                                              zc_text("alice/docs/b.bin")),
                   ZC_VOID)
                .code,
            0);

  Done listed = finish(zembo_ffi_fn_method_zemboconnection_list(clone(conn), zc_text("alice/")), ZC_BUFFER);
  ASSERT_EQ(listed.code, 0) << failure_text(listed);
  Reader keys(listed.bytes);
  uint64_t n = keys.uint(4);
  std::set<std::string> got;
  for (uint64_t i = 0; i < n; ++i) got.insert(keys.str());
  EXPECT_TRUE(keys.at_end());
  EXPECT_EQ(got, (std::set<std::string>{"alice/docs/b.bin", "alice/empty/"}));

  uint64_t down = kit.make();
  auto dest = scratch("dest.bin");
  Done got_file = finish(zembo_ffi_fn_method_zemboconnection_get_file(clone(conn), zc_text("alice/docs/b.bin"),
                                                                      zc_text(dest.c_str()), down),
                         ZC_U64);
  ASSERT_EQ(got_file.code, 0) << failure_text(got_file);
  EXPECT_EQ(got_file.number, content.size());
  std::ifstream in(dest, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
  {
    std::lock_guard<std::mutex> l(kit.mu);
    ASSERT_GE(kit.calls[down].size(), 2u);  // after each chunk and once at the end
    EXPECT_EQ(kit.calls[down].back(), (std::pair<uint64_t, uint64_t>(content.size(), content.size())));
    EXPECT_EQ(kit.freed.count(down), 1u);
  }

  Done link = finish(zembo_ffi_fn_method_zemboconnection_make_link(clone(conn), zc_text("alice/docs/b.bin"), 3600),
                     ZC_BUFFER);
  ASSERT_EQ(link.code, 0) << failure_text(link);
  Reader lk(link.bytes);
  EXPECT_FALSE(lk.str().empty());
  EXPECT_GT(static_cast<int64_t>(lk.uint(8)), 1600000000);
  EXPECT_TRUE(lk.at_end());

  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_delete(clone(conn), zc_text("alice/docs/b.bin")), ZC_VOID).code, 0);
  Done gone = finish(zembo_ffi_fn_method_zemboconnection_stat(clone(conn), zc_text("alice/docs/b.bin")), ZC_BUFFER);
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.bytes, error_bytes(2, "server error 404: no such key"));
  EXPECT_EQ(gone.bytes.size(), 4u + 4u + 29u);

  // An empty range of keys is the sequence of no elements.
  Done none = finish(zembo_ffi_fn_method_zemboconnection_list(clone(conn), zc_text("alice/nothing/")), ZC_BUFFER);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.bytes, (Bytes{0, 0, 0, 0}));
  release(conn);
}

TEST_F(ExportsTest, AccountOperationsOfTheSignedInUser) {
  uint64_t conn = alice();
  Done bound = finish(zembo_ffi_fn_method_zemboconnection_bind_bucket(clone(conn), zc_text("alice/docs"), zc_text("")),
                      ZC_BUFFER);
  ASSERT_EQ(bound.code, 0) << failure_text(bound);
  std::string bucket = text(bound.bytes);
  EXPECT_FALSE(bucket.empty());

  Done bindings = finish(zembo_ffi_fn_method_zemboconnection_list_bindings(clone(conn)), ZC_BUFFER);
  ASSERT_EQ(bindings.code, 0);
  EXPECT_NE(text(bindings.bytes).find("\"" + bucket + "\""), std::string::npos) << text(bindings.bytes);
  Done raw = finish(zembo_ffi_fn_method_zemboconnection_self_rpc(clone(conn), zc_text("bindings"), zc_text("{}")),
                    ZC_BUFFER);
  EXPECT_EQ(raw.code, 0);
  EXPECT_EQ(raw.bytes, bindings.bytes);

  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_unbind_bucket(clone(conn), zc_text(bucket.c_str())), ZC_VOID).code,
            0);
  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_set_recovery_photo(clone(conn), zc_text(std::string(64, 'a').c_str())),
                   ZC_VOID)
                .code,
            0);
  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_set_password(clone(conn), zc_text("new horse")), ZC_VOID).code, 0);
  release(conn);
  release(login("alice@example.ch", "new horse"));
  Done by_photo = finish(zembo_ffi_fn_constructor_zemboconnection_recover(zc_text(addr().c_str()), zc_text("alice@example.ch"),
                                                                          zc_text(std::string(64, 'a').c_str())),
                         ZC_U64);
  ASSERT_EQ(by_photo.code, 0) << failure_text(by_photo);
  release(by_photo.number);

  // The empty text argument is an empty buffer; an unknown operation is the server's error.
  Done unknown = finish(zembo_ffi_fn_method_zemboconnection_self_rpc(login("alice@example.ch", "new horse"), zc_text(""),
                                                                     zc_text("")),
                        ZC_BUFFER);
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(Reader(unknown.bytes).uint(4), 2u) << text(unknown.bytes);
}

TEST_F(ExportsTest, AdministrationRoundTrip) {
  uint64_t conn = root();
  struct Step {
    const char* what;
    uint64_t future;
    int kind;
    std::string expect_in;  // a text the reply contains
  } steps[] = {
      {"create", zembo_ffi_fn_method_zemboconnection_admin_create_user(clone(conn), zc_text("bob"), zc_text("bob@example.ch"),
                                                                        zc_text("pw"), 1),
       ZC_BUFFER, "bob"},
      {"list", zembo_ffi_fn_method_zemboconnection_admin_list_users(clone(conn)), ZC_BUFFER, "bob@example.ch"},
      {"set_admin", zembo_ffi_fn_method_zemboconnection_admin_set_admin(clone(conn), zc_text("bob"), 0), ZC_BUFFER, "bob"},
      {"regenerate", zembo_ffi_fn_method_zemboconnection_admin_regenerate(clone(conn), zc_text("bob")), ZC_BUFFER,
       "s3_secret_key"},
      {"set_credentials", zembo_ffi_fn_method_zemboconnection_admin_set_credentials(
                              clone(conn), zc_text("bob"), zc_text("robert@example.ch"), zc_text("")),
       ZC_BUFFER, ""},
      {"delete", zembo_ffi_fn_method_zemboconnection_admin_delete_user(clone(conn), zc_text("bob")), ZC_VOID, ""},
  };
  // The futures were all made before any ran: nothing happens at call time, and polls run them in
  // the order they are driven here.
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    Done d = finish(s.future, s.kind);
    ASSERT_EQ(d.code, 0) << failure_text(d);
    EXPECT_NE(text(d.bytes).find(s.expect_in), std::string::npos) << text(d.bytes);
  }
  Done after = finish(zembo_ffi_fn_method_zemboconnection_admin_list_users(clone(conn)), ZC_BUFFER);
  EXPECT_EQ(text(after.bytes).find("bob"), std::string::npos);
  release(conn);

  Done refused = finish(zembo_ffi_fn_method_zemboconnection_admin_list_users(alice()), ZC_BUFFER);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(Reader(refused.bytes).uint(4), 2u) << text(refused.bytes);
}

// ---- Argument conversion --------------------------------------------------------------------

TEST_F(ExportsTest, BadBooleanAndMalformedTextEndAsStatusTwoAndConsumeTheirArguments) {
  uint64_t conn = root();
  const std::string bad_bool = "Failed to convert arg 'admin':\nunexpected byte for Boolean";
  CoreBuffer malformed{0, 4, nullptr};  // null data with a length
  uint64_t progress = kit.make();
  struct Case {
    const char* what;
    uint64_t future;
    int kind;
    std::string message;
  } cases[] = {
      {"create_user admin 2", zembo_ffi_fn_method_zemboconnection_admin_create_user(clone(conn), zc_text("n"), zc_text("e"),
                                                                                     zc_text("p"), 2),
       ZC_BUFFER, bad_bool},
      {"set_admin admin -1", zembo_ffi_fn_method_zemboconnection_admin_set_admin(clone(conn), zc_text("n"), -1), ZC_BUFFER,
       bad_bool},
      {"malformed key", zembo_ffi_fn_method_zemboconnection_delete(clone(conn), malformed), ZC_VOID,
       "null buffer with non-zero length"},
      {"malformed dest with a progress object",
       zembo_ffi_fn_method_zemboconnection_get_file(clone(conn), zc_text("k"), malformed, progress), ZC_U64,
       "null buffer with non-zero length"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Done d = finish(c.future, c.kind);
    EXPECT_EQ(d.code, 2);
    EXPECT_EQ(text(d.bytes), c.message);
  }
  {
    std::lock_guard<std::mutex> l(kit.mu);
    EXPECT_EQ(kit.freed.count(progress), 1u);
    EXPECT_TRUE(kit.calls[progress].empty());
  }
  // Nothing was sent: the user does not exist, and the connection is still good.
  Done users = finish(zembo_ffi_fn_method_zemboconnection_admin_list_users(conn), ZC_BUFFER);
  ASSERT_EQ(users.code, 0);
  EXPECT_EQ(text(users.bytes).find("\"n\""), std::string::npos);
}

// ---- Progress faults end the operation ----------------------------------------------------

// A download reports progress from the polling thread: a failing progress object ends the operation
// with status 2 and its message at the operation's next step. An upload reports a chunk's progress as
// the chunk is read: the failure ends that chunk's task, and the upload fails as with any task that
// ended abnormally (status 1, Other "protocol violation: upload task: ..."); only its report after the
// commit ends it with status 2. Either way the object is not called again, nothing new is committed,
// and the connection stays usable.
TEST_F(ExportsTest, ProgressCallbackFaultsEndTransfers) {
  uint64_t conn = alice();
  auto src = scratch("small.txt");
  std::ofstream(src) << "hello";
  ASSERT_EQ(finish(zembo_ffi_fn_method_zemboconnection_put_file(clone(conn), zc_text(src.c_str()), zc_text("alice/s"),
                                                                kit.make()),
                   ZC_BUFFER)
                .code,
            0);
  enum class Transfer { download, upload, uploadOfHeldChunks };
  const std::string unexpected_error = "Callback interface method returned unexpected error";
  const std::string failure = "Callback interface failure: callback failed. Reason: \"disk on fire\"";
  const std::string task = "protocol violation: upload task: task failed: ";
  struct Case {
    Transfer transfer;
    KitProgress::Mode mode;
    int code;
    Bytes error;
  } cases[] = {
      {Transfer::download, KitProgress::Mode::ReportError, 2, Bytes(unexpected_error.begin(), unexpected_error.end())},
      {Transfer::download, KitProgress::Mode::ReportFailure, 2, Bytes(failure.begin(), failure.end())},
      {Transfer::download, KitProgress::Mode::ThrowNonText, 2, Bytes{'U', 'n', 'k', 'n', 'o', 'w', 'n', ' ', 'p', 'a',
                                                                      'n', 'i', 'c', '!'}},
      {Transfer::upload, KitProgress::Mode::ReportError, 1, error_bytes(3, task + unexpected_error)},
      {Transfer::upload, KitProgress::Mode::ReportFailure, 1, error_bytes(3, task + failure)},
      {Transfer::upload, KitProgress::Mode::ThrowNonText, 1, error_bytes(3, task + "Unknown panic!")},
      // Every chunk is on the server already: the only report is the one after the commit.
      {Transfer::uploadOfHeldChunks, KitProgress::Mode::ReportError, 2,
       Bytes(unexpected_error.begin(), unexpected_error.end())},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    SCOPED_TRACE(name + ": " + text(c.error));
    uint64_t h = kit.make();
    Done d;
    if (c.transfer == Transfer::download) {
      kit.mode = c.mode;
      d = finish(zembo_ffi_fn_method_zemboconnection_get_file(clone(conn), zc_text("alice/s"),
                                                              zc_text(scratch(name).c_str()), h),
                 ZC_U64);
    } else {
      // Content of its own, so that the server wants its chunk and the reading thread reports; or
      // that of alice/s, whose chunk it holds.
      if (c.transfer == Transfer::upload) std::ofstream(scratch(name)) << "upload " << name;
      else std::ofstream(scratch(name)) << "hello";
      kit.mode = c.mode;
      d = finish(zembo_ffi_fn_method_zemboconnection_put_file(clone(conn), zc_text(scratch(name).c_str()),
                                                              zc_text(("alice/" + name).c_str()), h),
                 ZC_BUFFER);
    }
    kit.mode = KitProgress::Mode::Ok;
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.bytes, c.error) << text(d.bytes);
    EXPECT_EQ(freed_count(h), 1u);
    {
      std::lock_guard<std::mutex> l(kit.mu);
      EXPECT_EQ(kit.calls[h].size(), 1u);  // not called again once it failed
    }
    if (c.transfer == Transfer::upload) {
      Done gone = finish(zembo_ffi_fn_method_zemboconnection_stat(clone(conn), zc_text(("alice/" + name).c_str())),
                         ZC_BUFFER);
      EXPECT_EQ(gone.code, 1);  // the chunk's task ended before the commit
    }
  }
  // The connection object survives the faults.
  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_stat(conn, zc_text("alice/s")), ZC_BUFFER).code, 0);
}

// ---- A whole session written in C ------------------------------------------------------------

TEST_F(ExportsTest, SessionDrivenFromC) {
  uint64_t conn = alice();
  CoreCallStatus st = fresh();
  Reader tok(take(zembo_ffi_fn_method_zemboconnection_granted_token(conn, &st)));
  ASSERT_EQ(tok.uint(1), 1u);
  std::string token = tok.str();
  char identity[64];
  int admin = -1, keys = -1;
  EXPECT_EQ(zc_session(addr().c_str(), token.c_str(), "alice/", identity, sizeof identity, &admin, &keys), 0);
  EXPECT_STREQ(identity, "alice@example.ch");
  EXPECT_EQ(admin, 0);
  EXPECT_EQ(keys, 0);
}

// ---- Futures, wakers and references over a peer that answers when told -----------------------

// A peer that holds its answer to Stat until released; every other request of a signed-in
// connection gets StatOk at once.
class HeldPeer {
 public:
  HeldPeer()
      : peer_([this](const Message& m) -> std::vector<PeerAction> {
          if (std::holds_alternative<zembo_proto::Hello>(m)) {
            return {PeerAction::send(zembo_proto::HelloAck{0, {"identity=h"}, 4})};
          }
          if (auto* s = std::get_if<zembo_proto::Stat>(&m)) {
            if (s->key == "x") return {PeerAction::send(zembo_proto::Error{404, "x"})};
            std::unique_lock<std::mutex> l(mu_);
            ++arrived_;
            cv_.notify_all();
            cv_.wait(l, [&] { return open_; });
          }
          if (std::holds_alternative<zembo_proto::SelfRpc>(m)) return {PeerAction::send(zembo_proto::SelfReply{""})};
          return {PeerAction::send(zembo_proto::StatOk{7, 1700000000, zembo_core::DurabilityClass::Cached})};
        }) {}
  ~HeldPeer() { release(); }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool arrived(int n) {
    std::lock_guard<std::mutex> l(mu_);
    return arrived_ >= n;
  }
  void wait_arrived(int n) {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return arrived_ >= n; }));
  }
  std::string server() const { return peer_.server(); }
  uint64_t open() {
    Done d = finish(zembo_ffi_fn_constructor_zemboconnection_connect(zc_text(peer_.server().c_str()), zc_text("t")), ZC_U64);
    EXPECT_EQ(d.code, 0) << failure_text(d);
    return d.number;
  }
  // Waits until n connections have ended; false after 10 s.
  bool closed(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (peer_.closed_connections().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
  QuicTestPeer peer_;
};

// Records continuation calls: code and thread.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::thread::id>> got;

  static void cb(uint64_t data, int8_t code) {
    auto* c = reinterpret_cast<Calls*>(data);
    std::lock_guard<std::mutex> l(c->mu);
    c->got.emplace_back(code, std::this_thread::get_id());
    c->cv.notify_all();
  }
  uint64_t data() { return reinterpret_cast<uint64_t>(this); }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  }
  std::pair<int, std::thread::id> at(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return got.at(i);
  }
  bool wait_for(size_t n, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return got.size() >= n; });
  }
  std::pair<int, std::thread::id> wait(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() >= n; }));
    return got.size() >= n ? got[n - 1] : std::make_pair(-1, std::thread::id());
  }
};

// Polls f as a kit would until the peer holds its request and the future sits quietly with its
// continuation stored (no call within 300 ms). Returns false if the operation ended instead.
bool drive_until_held(uint64_t f, Calls& calls, HeldPeer& peer) {
  for (int i = 0; i < 1000; ++i) {
    size_t before = calls.count();
    ffi_zembo_ffi_future_poll_buffer(f, Calls::cb, calls.data());
    if (calls.wait_for(before + 1, 300ms)) {
      if (calls.at(before).first == 0) return false;
      continue;
    }
    if (peer.arrived(1)) return true;
  }
  return false;
}

// Polls f as a kit would until its continuation says it need not poll again (ready, or cancelled);
// poll is the poll export of f's result kind.
void poll_until_ended(uint64_t f, void (*poll)(uint64_t, ZemboFutureContinuation, uint64_t), Calls& calls) {
  for (;;) {
    size_t before = calls.count();
    poll(f, Calls::cb, calls.data());
    if (calls.wait(before + 1).first != 1) return;
  }
}

// The progress callback of a download runs on the polling thread, inside the future's step; a caller
// that completes and frees the future from there must neither deadlock nor leave anything behind.
TEST_F(ExportsTest, AProgressCallbackMayCompleteAndFreeItsOwnFuture) {
  uint64_t conn = alice();
  auto src = scratch("two-chunks.bin");
  std::ofstream(src, std::ios::binary) << std::string(5 * 1024 * 1024, 'z');
  ASSERT_EQ(finish(zembo_ffi_fn_method_zemboconnection_put_file(clone(conn), zc_text(src.c_str()),
                                                                zc_text("alice/two"), kit.make()),
                   ZC_BUFFER)
                .code,
            0);
  const auto folder = scratch("downloads");
  std::filesystem::create_directory(folder);
  uint64_t h = kit.make();
  uint64_t f = zembo_ffi_fn_method_zemboconnection_get_file(clone(conn), zc_text("alice/two"),
                                                            zc_text((folder / "out.bin").c_str()), h);
  kit.own_future = f;
  kit.mode = KitProgress::Mode::EndOwnFuture;
  Calls calls;
  zembo_proto::testing::finishes_within(30s, "polling a future freed by its own progress callback", [&] {
    poll_until_ended(f, ffi_zembo_ffi_future_poll_u64, calls);
  });
  kit.mode = KitProgress::Mode::Ok;
  EXPECT_EQ(kit.own_future.load(), 0u);        // the callback ran
  EXPECT_EQ(kit.own_future_status.load(), 3);  // complete before the end: nothing to take
  EXPECT_EQ(calls.at(calls.count() - 1).first, 0);
  EXPECT_EQ(freed_count(h), 1u);
  {
    std::lock_guard<std::mutex> l(kit.mu);
    EXPECT_EQ(kit.calls[h].size(), 1u);  // abandoned after its first chunk
  }
  // The abandoned download left neither the file nor its temporary beside it.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_stat(conn, zc_text("alice/two")), ZC_BUFFER).code, 0);
}

// An upload reports the progress of its large chunks from its reading thread; a caller that gives up
// on the upload from there must neither deadlock nor leave anything half-done behind.
TEST_F(ExportsTest, AnUploadProgressCallbackMayCompleteAndFreeItsOwnFuture) {
  uint64_t conn = alice();
  auto src = scratch("three-chunks.bin");
  std::ofstream(src, std::ios::binary) << std::string(9 * 1024 * 1024, 'u');
  uint64_t h = kit.make();
  uint64_t f = zembo_ffi_fn_method_zemboconnection_put_file(clone(conn), zc_text(src.c_str()),
                                                            zc_text("alice/three"), h);
  kit.own_future_is_buffer = true;
  kit.own_future = f;
  kit.mode = KitProgress::Mode::EndOwnFuture;
  Calls calls;
  zembo_proto::testing::finishes_within(30s, "an upload freed by its own progress callback", [&] {
    poll_until_ended(f, ffi_zembo_ffi_future_poll_buffer, calls);
  });
  EXPECT_EQ(freed_count(h), 1u);
  kit.mode = KitProgress::Mode::Ok;
  kit.own_future_is_buffer = false;
  EXPECT_EQ(kit.own_future.load(), 0u);        // the callback ran
  EXPECT_EQ(kit.own_future_status.load(), 3);  // complete before the end: nothing to take
  {
    std::lock_guard<std::mutex> l(kit.mu);
    EXPECT_NE(kit.own_future_thread, std::this_thread::get_id());  // not from inside a poll
  }
  // The connection still serves, and the abandoned upload committed nothing.
  EXPECT_EQ(finish(zembo_ffi_fn_method_zemboconnection_stat(conn, zc_text("alice/three")), ZC_BUFFER).code, 1);
}

TEST(ExportsPeer, ServerErrorAndEmptyTextExactBytes) {
  HeldPeer peer;
  uint64_t conn = peer.open();
  Done x = finish(zembo_ffi_fn_method_zemboconnection_stat(clone(conn), zc_text("x")), ZC_BUFFER);
  EXPECT_EQ(x.code, 1);
  EXPECT_EQ(x.bytes, (Bytes{0, 0, 0, 2, 0, 0, 0, 19, 's', 'e', 'r', 'v', 'e', 'r', ' ', 'e', 'r', 'r', 'o', 'r', ' ', '4',
                            '0', '4', ':', ' ', 'x'}));

  // An empty text result is a buffer of length and capacity 0 with a placeholder address.
  ZcResult r = zc_await(zembo_ffi_fn_method_zemboconnection_self_rpc(clone(conn), zc_text("get"), zc_text("")), ZC_BUFFER);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.buffer.len, 0u);
  EXPECT_EQ(r.buffer.capacity, 0u);
  EXPECT_NE(r.buffer.data, nullptr);
  EXPECT_EQ(zc_free(r.buffer), 0);
  release(conn);
}

TEST(ExportsPeer, PollCompleteAndFreeOnAPendingExchange) {
  HeldPeer peer;
  uint64_t conn = peer.open();
  Calls calls;
  uint64_t f = zembo_ffi_fn_method_zemboconnection_stat(clone(conn), zc_text("held"));
  ASSERT_TRUE(drive_until_held(f, calls, peer));
  size_t n = calls.count();  // stored: nothing is called while the answer is held

  // The answer wakes the stored continuation with 1 from the runtime's thread, between polls.
  peer.release();
  auto woke = calls.wait(n + 1);
  EXPECT_EQ(woke.first, 1);
  EXPECT_NE(woke.second, std::this_thread::get_id());

  // Polls until ready (the body may wait once more for the rest of the answer).
  poll_until_ended(f, ffi_zembo_ffi_future_poll_buffer, calls);
  // A poll after the result is stored answers 0 on this thread before it returns.
  n = calls.count();
  ffi_zembo_ffi_future_poll_buffer(f, Calls::cb, calls.data());
  ASSERT_EQ(calls.count(), n + 1);
  EXPECT_EQ(calls.at(n), std::make_pair(0, std::this_thread::get_id()));

  CoreCallStatus st = fresh();
  Reader stat(take(ffi_zembo_ffi_future_complete_buffer(f, &st)));
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(stat.uint(8), 7u);
  // Completing twice: status 3 and no value.
  CoreCallStatus again = fresh();
  CoreBuffer none = ffi_zembo_ffi_future_complete_buffer(f, &again);
  EXPECT_EQ(again.code, 3);
  EXPECT_EQ(none.len, 0u);
  EXPECT_EQ(again.errorBuf.len, 0u);
  ffi_zembo_ffi_future_free_buffer(f);
  EXPECT_EQ(calls.count(), n + 1);
  release(conn);
}

TEST(ExportsPeer, FreeingAPendingFutureCallsItsContinuationWithZeroAndClosesTheConnection) {
  HeldPeer peer;
  uint64_t conn = peer.open();
  Calls calls;
  uint64_t f = zembo_ffi_fn_method_zemboconnection_stat(clone(conn), zc_text("held"));
  ASSERT_TRUE(drive_until_held(f, calls, peer));
  size_t n = calls.count();
  ffi_zembo_ffi_future_free_buffer(f);
  ASSERT_EQ(calls.count(), n + 1);
  EXPECT_EQ(calls.at(n), std::make_pair(0, std::this_thread::get_id()));
  // The exchange was cut after its request: the connection is closed rather than left out of step.
  CoreCallStatus st = fresh();
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = zembo_ffi_fn_method_zemboconnection_is_closed(clone(conn), &st) == 1;
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  peer.release();
  release(conn);
  EXPECT_TRUE(peer.closed(1));
}

TEST(ExportsPeer, CompleteBeforeReadyIsStatusThreeAndAbandonsTheOperation) {
  HeldPeer peer;
  uint64_t conn = peer.open();
  uint64_t f = zembo_ffi_fn_method_zemboconnection_stat(conn, zc_text("held"));
  Calls calls;
  ASSERT_TRUE(drive_until_held(f, calls, peer));
  size_t n = calls.count();
  CoreCallStatus st = fresh();
  CoreBuffer b = ffi_zembo_ffi_future_complete_buffer(f, &st);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(b.len, 0u);
  // The abandoned operation held the last reference: the connection goes with it.
  peer.release();
  EXPECT_TRUE(peer.closed(1));
  ffi_zembo_ffi_future_free_buffer(f);
  ASSERT_EQ(calls.count(), n + 1);  // the stored continuation, cancelled
  EXPECT_EQ(calls.at(n).first, 0);
}

TEST(ExportsPeer, DroppingTheLastReferenceClosesAtOnceOrWhenThePendingOperationEnds) {
  HeldPeer peer;
  // No operation pending: the close follows the free.
  release(peer.open());
  EXPECT_TRUE(peer.closed(1));

  // Pending: the operation keeps the connection open until its body ends, and it still succeeds.
  uint64_t conn = peer.open();
  uint64_t f = zembo_ffi_fn_method_zemboconnection_stat(conn, zc_text("held"));  // takes the last reference
  Calls calls;
  ASSERT_TRUE(drive_until_held(f, calls, peer));
  peer.release();
  poll_until_ended(f, ffi_zembo_ffi_future_poll_buffer, calls);
  EXPECT_TRUE(peer.closed(2));  // the finished body released the reference
  CoreCallStatus st = fresh();
  Reader stat(take(ffi_zembo_ffi_future_complete_buffer(f, &st)));
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(stat.uint(8), 7u);
  ffi_zembo_ffi_future_free_buffer(f);
}

TEST(ExportsPeer, AConnectionNobodyTookIsClosedWhenItsFutureIsFreed) {
  HeldPeer peer;
  uint64_t f = zembo_ffi_fn_constructor_zemboconnection_connect(zc_text(peer.server().c_str()), zc_text("t"));
  Calls calls;
  poll_until_ended(f, ffi_zembo_ffi_future_poll_u64, calls);
  ffi_zembo_ffi_future_free_u64(f);  // the new connection's handle was never taken
  EXPECT_TRUE(peer.closed(1));
}

TEST(ExportsPeer, SynchronousCallsOnBadHandlesAreStatusTwo) {
  CoreCallStatus st = fresh();
  CoreBuffer b = zembo_ffi_fn_method_zemboconnection_identity(0, &st);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(text(take(st.errorBuf)), "invalid connection handle");
  st = fresh();
  EXPECT_EQ(zembo_ffi_fn_clone_zemboconnection(3, &st), 0u);
  EXPECT_EQ(st.code, 2);
  take(st.errorBuf);
}

}  // namespace
