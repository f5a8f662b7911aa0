// ZemboConnection's operations: each lowers its arguments, starts the export and drives its future
// through the binding runtime.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/internal/binding.h"

namespace zembo_kit {

// ---- ZemboConnection ------------------------------------------------------------------------------

ZemboConnection::~ZemboConnection() {
  // A zero handle owns no core object, so there is nothing to free.
  if (handle_ == 0) return;
  // A destructor cannot let an exception escape, so a failed free ends in fatalUnexpected instead.
  try {
    makeCoreCall([&](CoreCallStatus* s) { zembo_ffi_fn_free_zemboconnection(handle_, s); });
  } catch (...) {
    fatalUnexpected(std::current_exception(), __LINE__);
  }
}

// Returns a new handle to the same core object; each export consumes the clone it is given, so the
// instance's own handle stays valid.
uint64_t ZemboConnection::cloneHandle() const {
  try {
    return makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_clone_zemboconnection(handle_, s); });
  } catch (...) {
    fatalUnexpected(std::current_exception(), __LINE__);
  }
}

namespace {
using Self = std::shared_ptr<ZemboConnection>;
struct Unit {};

std::string liftText(CoreBuffer b) { return FfiConverterString::lift(b); }
Unit liftVoid(uint64_t) { return {}; }
uint64_t liftU64(uint64_t v) { return v; }
// The new ZemboConnection owns the handle returned by a constructor export and frees it in its
// destructor.
Self liftConnection(uint64_t h) { return std::make_shared<ZemboConnection>(h); }
CoreBuffer text(const std::string& s) { return FfiConverterString::lower(s); }

// Runs fn for a synchronous getter: any failure stops the process.
template <class F>
auto syncCall(F fn, int line) {
  try {
    return fn();
  } catch (...) {
    fatalUnexpected(std::current_exception(), line);
  }
}

// start returns the core's future; a constructor future yields a handle, hence kU64Future and
// liftConnection.
Task<Self> openWith(std::function<uint64_t()> start) {
  co_return co_await coreCallAsync(std::move(start), kU64Future, liftConnection, zemboErrorHandler());
}
}  // namespace

Task<Self> ZemboConnection::connect(std::string server, std::string token) {
  // The strings are moved into the closure and lowered only when coreCallAsync runs start.
  return openWith([server = std::move(server), token = std::move(token)] {
    CoreBuffer a = text(server);
    CoreBuffer b = text(token);
    return zembo_ffi_fn_constructor_zemboconnection_connect(a, b);
  });
}

Task<Self> ZemboConnection::login(std::string server, std::string email, std::string password) {
  return openWith([server = std::move(server), email = std::move(email), password = std::move(password)] {
    CoreBuffer a = text(server);
    CoreBuffer b = text(email);
    CoreBuffer c = text(password);
    return zembo_ffi_fn_constructor_zemboconnection_login(a, b, c);
  });
}

Task<Self> ZemboConnection::recover(std::string server, std::string email, std::string photoHashHex) {
  return openWith([server = std::move(server), email = std::move(email), hash = std::move(photoHashHex)] {
    CoreBuffer a = text(server);
    CoreBuffer b = text(email);
    CoreBuffer c = text(hash);
    return zembo_ffi_fn_constructor_zemboconnection_recover(a, b, c);
  });
}

// Every operation keeps its instance alive (self) until its first step, on the task pool, has cloned
// the handle; the arguments are lowered in the order of the signature after that clone.
Task<std::string> ZemboConnection::adminCreateUser(std::string name, std::string email, std::string password,
                                                   bool admin) {
  // The lambda captures nothing and takes everything as parameters, so the values are copied into
  // the coroutine frame. Captures would live in the temporary lambda object and be gone before the
  // coroutine resumes.
  return [](Self self, std::string name, std::string email, std::string password, bool admin) -> Task<std::string> {
    co_return co_await coreCallAsync(
        [&] {
          uint64_t h = self->cloneHandle();
          CoreBuffer a = text(name), b = text(email), c = text(password);
          // bool crosses as 1 or 0.
          return zembo_ffi_fn_method_zemboconnection_admin_create_user(h, a, b, c, admin ? 1 : 0);
        },
        kBufferFuture, liftText, zemboErrorHandler());
  }(shared_from_this(), std::move(name), std::move(email), std::move(password), admin);
}

namespace {
// The common shapes: one or two text arguments.
template <class Lift, class Export, class Raw>
auto op1(Self self, std::string a, FutureKind<Raw> kind, Lift lift, Export fn)
    -> Task<decltype(lift(std::declval<Raw>()))> {
  // self is a parameter, so the frame keeps the connection alive until the closure has cloned its
  // handle.
  co_return co_await coreCallAsync(
      [&] {
        uint64_t h = self->cloneHandle();
        CoreBuffer ba = text(a);
        return fn(h, ba);
      },
      kind, lift, zemboErrorHandler());
}

template <class Lift, class Export, class Raw>
auto op2(Self self, std::string a, std::string b, FutureKind<Raw> kind, Lift lift, Export fn)
    -> Task<decltype(lift(std::declval<Raw>()))> {
  co_return co_await coreCallAsync(
      [&] {
        uint64_t h = self->cloneHandle();
        CoreBuffer ba = text(a);
        CoreBuffer bb = text(b);
        return fn(h, ba, bb);
      },
      kind, lift, zemboErrorHandler());
}

template <class Lift, class Export, class Raw>
auto op0(Self self, FutureKind<Raw> kind, Lift lift, Export fn) -> Task<decltype(lift(std::declval<Raw>()))> {
  // Used for operations with no argument besides the handle.
  co_return co_await coreCallAsync([&] { return fn(self->cloneHandle()); }, kind, lift, zemboErrorHandler());
}

// Awaits the Unit task and drops its empty value, because void futures still need a value to lift.
Task<void> asVoid(Task<Unit> t) { co_await std::move(t); }
}  // namespace

Task<void> ZemboConnection::adminDeleteUser(std::string name) {
  // The void kind and liftVoid pair ignore the core's raw u64 result.
  return asVoid(op1(shared_from_this(), std::move(name), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_admin_delete_user));
}

Task<std::string> ZemboConnection::adminListUsers() {
  // adminListUsers and listBindings return the core's text unchanged; no parsing happens here.
  return op0(shared_from_this(), kBufferFuture, liftText, zembo_ffi_fn_method_zemboconnection_admin_list_users);
}

Task<std::string> ZemboConnection::adminRegenerate(std::string name) {
  return op1(shared_from_this(), std::move(name), kBufferFuture, liftText,
             zembo_ffi_fn_method_zemboconnection_admin_regenerate);
}

Task<std::string> ZemboConnection::adminSetAdmin(std::string name, bool admin) {
  return [](Self self, std::string name, bool admin) -> Task<std::string> {
    co_return co_await coreCallAsync(
        [&] {
          uint64_t h = self->cloneHandle();
          CoreBuffer a = text(name);
          return zembo_ffi_fn_method_zemboconnection_admin_set_admin(h, a, admin ? 1 : 0);
        },
        kBufferFuture, liftText, zemboErrorHandler());
  }(shared_from_this(), std::move(name), admin);
}

Task<std::string> ZemboConnection::adminSetCredentials(std::string name, std::string email, std::string password) {
  return [](Self self, std::string name, std::string email, std::string password) -> Task<std::string> {
    co_return co_await coreCallAsync(
        [&] {
          uint64_t h = self->cloneHandle();
          CoreBuffer a = text(name), b = text(email), c = text(password);
          return zembo_ffi_fn_method_zemboconnection_admin_set_credentials(h, a, b, c);
        },
        kBufferFuture, liftText, zemboErrorHandler());
  }(shared_from_this(), std::move(name), std::move(email), std::move(password));
}

Task<std::string> ZemboConnection::bindBucket(std::string folder, std::string name) {
  return op2(shared_from_this(), std::move(folder), std::move(name), kBufferFuture, liftText,
             zembo_ffi_fn_method_zemboconnection_bind_bucket);
}

Task<void> ZemboConnection::createFolder(std::string path) {
  return asVoid(op1(shared_from_this(), std::move(path), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_create_folder));
}

Task<void> ZemboConnection::deleteKey(std::string key) {
  return asVoid(op1(shared_from_this(), std::move(key), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_delete));
}

namespace {
// The progress handle is lowered last, after the clone and both texts; each call registers a new
// handle, and a null progress is accepted.
template <class Lift, class Export, class Raw>
auto transfer(Self self, std::string a, std::string b, std::shared_ptr<TransferProgress> progress,
              FutureKind<Raw> kind, Lift lift, Export fn) -> Task<decltype(lift(std::declval<Raw>()))> {
  co_return co_await coreCallAsync(
      [&] {
        uint64_t h = self->cloneHandle();
        CoreBuffer ba = text(a);
        CoreBuffer bb = text(b);
        uint64_t p = FfiConverterTypeTransferProgress::lower(progress);
        return fn(h, ba, bb, p);
      },
      kind, lift, zemboErrorHandler());
}
}  // namespace

Task<uint64_t> ZemboConnection::getFile(std::string key, std::string dest, std::shared_ptr<TransferProgress> progress) {
  // The u64 result is the size the core reports for the download.
  return transfer(shared_from_this(), std::move(key), std::move(dest), std::move(progress), kU64Future, liftU64,
                  zembo_ffi_fn_method_zemboconnection_get_file);
}

// The getters run on the calling thread, each consuming one clone; a failure stops the process
// rather than throwing.
std::optional<std::string> ZemboConnection::grantedToken() {
  return syncCall([&] {
    uint64_t h = cloneHandle();
    // An optional text lets the core tell an absent value (nullopt) apart from an empty one ("").
    return FfiConverterOptionString::lift(
        makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_method_zemboconnection_granted_token(h, s); }));
  }, __LINE__);
}

std::optional<std::string> ZemboConnection::homeBucket() {
  return syncCall([&] {
    uint64_t h = cloneHandle();
    return FfiConverterOptionString::lift(
        makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_method_zemboconnection_home_bucket(h, s); }));
  }, __LINE__);
}

std::optional<std::string> ZemboConnection::identity() {
  return syncCall([&] {
    uint64_t h = cloneHandle();
    return FfiConverterOptionString::lift(
        makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_method_zemboconnection_identity(h, s); }));
  }, __LINE__);
}

bool ZemboConnection::isAdmin() {
  return syncCall([&] {
    uint64_t h = cloneHandle();
    // Any nonzero byte from the core is true.
    return makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_method_zemboconnection_is_admin(h, s); }) != 0;
  }, __LINE__);
}

bool ZemboConnection::isClosed() {
  return syncCall([&] {
    uint64_t h = cloneHandle();
    return makeCoreCall([&](CoreCallStatus* s) { return zembo_ffi_fn_method_zemboconnection_is_closed(h, s); }) != 0;
  }, __LINE__);
}

Task<std::vector<std::string>> ZemboConnection::list(std::string prefix) {
  // The core returns a sequence of texts, which FfiConverterSequenceString unpacks, with invalid
  // UTF-8 decoded lossily.
  return op1(shared_from_this(), std::move(prefix), kBufferFuture, FfiConverterSequenceString::lift,
             zembo_ffi_fn_method_zemboconnection_list);
}

Task<std::string> ZemboConnection::listBindings() {
  return op0(shared_from_this(), kBufferFuture, liftText, zembo_ffi_fn_method_zemboconnection_list_bindings);
}

Task<ShareLink> ZemboConnection::makeLink(std::string key, uint64_t ttlSecs) {
  return [](Self self, std::string key, uint64_t ttl) -> Task<ShareLink> {
    co_return co_await coreCallAsync(
        [&] {
          uint64_t h = self->cloneHandle();
          CoreBuffer a = text(key);
          // ttl is passed as a plain u64, and the link comes back as an encoded ShareLink record.
          return zembo_ffi_fn_method_zemboconnection_make_link(h, a, ttl);
        },
        kBufferFuture, FfiConverterTypeShareLink::lift, zemboErrorHandler());
  }(shared_from_this(), std::move(key), ttlSecs);
}

Task<PutSummary> ZemboConnection::putFile(std::string path, std::string key, std::shared_ptr<TransferProgress> progress) {
  return transfer(shared_from_this(), std::move(path), std::move(key), std::move(progress), kBufferFuture,
                  FfiConverterTypePutSummary::lift, zembo_ffi_fn_method_zemboconnection_put_file);
}

Task<void> ZemboConnection::rename(std::string from, std::string to) {
  return asVoid(op2(shared_from_this(), std::move(from), std::move(to), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_rename));
}

Task<std::string> ZemboConnection::selfRpc(std::string op, std::string json) {
  return op2(shared_from_this(), std::move(op), std::move(json), kBufferFuture, liftText,
             zembo_ffi_fn_method_zemboconnection_self_rpc);
}

Task<void> ZemboConnection::setPassword(std::string password) {
  return asVoid(op1(shared_from_this(), std::move(password), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_set_password));
}

Task<void> ZemboConnection::setRecoveryPhoto(std::string photoHashHex) {
  return asVoid(op1(shared_from_this(), std::move(photoHashHex), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_set_recovery_photo));
}

Task<ObjectStat> ZemboConnection::stat(std::string key) {
  // The stat record is lifted strictly: an unknown enum case or leftover bytes raise
  // BindingInternalError.
  return op1(shared_from_this(), std::move(key), kBufferFuture, FfiConverterTypeObjectStat::lift,
             zembo_ffi_fn_method_zemboconnection_stat);
}

Task<void> ZemboConnection::unbindBucket(std::string name) {
  return asVoid(op1(shared_from_this(), std::move(name), kVoidFuture, liftVoid,
                    zembo_ffi_fn_method_zemboconnection_unbind_bucket));
}

// ---- Additions ----------------------------------------------------------------------------------

namespace {

// The additions of a ZemboConnection whose core exports them.
class CoreAdditionsOf final : public ZemboConnectionAdditions {
 public:
  // Holding the connection keeps its handle valid for as long as the additions object exists.
  explicit CoreAdditionsOf(Self connection) : connection_(std::move(connection)) {}

  Task<uint64_t> getFileInPlace(std::string key, std::string dest, std::shared_ptr<TransferProgress> progress) override {
    // The export is taken from coreAdditions(); additionsOf creates this class only when both
    // function pointers are set.
    return transfer(connection_, std::move(key), std::move(dest), std::move(progress), kU64Future, liftU64,
                    coreAdditions().getFileInPlace);
  }

  Task<uint64_t> uploadAhead(std::string path, std::string key, uint64_t length) override {
    return [](Self self, std::string path, std::string key, uint64_t length) -> Task<uint64_t> {
      co_return co_await coreCallAsync(
          [&] {
            uint64_t h = self->cloneHandle();
            CoreBuffer a = text(path), b = text(key);
            // length is passed through unchanged, and the u64 result comes straight from the core.
            return coreAdditions().uploadAhead(h, a, b, length);
          },
          kU64Future, liftU64, zemboErrorHandler());
    }(connection_, std::move(path), std::move(key), length);
  }

 private:
  Self connection_;
};

// "i/o: " and the system's text of err, as the core words a local failure.
ZemboError localFailure(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf, so only its return value is
  // used.
  const char* what = ::strerror_r(err, buf, sizeof buf);  // the GNU form: the text, possibly not in buf
  // For example, err 2 gives "i/o: No such file or directory (os error 2)".
  return ZemboError::Other(std::string("i/o: ") + what + " (os error " + std::to_string(err) + ")");
}

// Closes the descriptor and removes the file when it goes.
struct ScratchFile {
  std::string path;
  int fd = -1;
  // The path is set only after mkostemp succeeds, so a failed creation never unlinks a name it did
  // not make; an empty path means close only.
  ~ScratchFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Copies all of from into to from its start and cuts to there; false with errno set on failure.
bool copyInto(int from, int to) {
  // Both offsets are explicit, so the descriptors' own file positions are never used.
  off_t in = 0, out = 0;
  for (;;) {
    // Copies at most 1 GiB per call, with the kernel advancing in and out; n == 0 marks the end of
    // the source.
    const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only these errors mean the kernel cannot copy between this pair of files; any other error is
    // returned to the caller with errno set.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // File systems that cannot copy between these two files: by reads and writes.
    std::vector<char> buf(1 << 20);
    for (;;) {
      // The fallback continues from the offsets already reached, so bytes that copy_file_range
      // copied before failing are not copied again.
      const ssize_t r = ::pread(from, buf.data(), buf.size(), in);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      // pwrite may write less than asked, so the loop runs until the whole chunk is written.
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(r - done), out);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += w;
        out += w;
      }
      in += r;
    }
    // The fallback has consumed the whole source, so the outer loop ends here.
    break;
  }
  // Truncating to the copied length drops any old tail: a 10-byte target that receives 4 bytes
  // ends at 4.
  return ::ftruncate(to, out) == 0;
}

// The standard core's way into a file in place: a whole download beside it, then copied in.
Task<uint64_t> getFileByCopy(std::shared_ptr<ZemboConnectionProtocol> connection, std::string key, std::string dest,
                             std::shared_ptr<TransferProgress> progress) {
  ScratchFile target;
  // No O_CREAT: dest must already exist. O_NOFOLLOW makes a final symlink fail with ELOOP, which
  // is reported as EINVAL.
  target.fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (target.fd < 0) throw localFailure(errno == ELOOP ? EINVAL : errno);
  struct stat st {};
  if (::fstat(target.fd, &st) != 0) throw localFailure(errno);
  // A directory is reported as EISDIR and any other non-regular file as EINVAL, and both checks
  // happen before anything is downloaded.
  if (!S_ISREG(st.st_mode)) throw localFailure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  const auto slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  // Hidden, beside dest: on its file system, so that the copy can share blocks rather than move bytes.
  std::string name = dir + "." + base.substr(0, 200) + ".zembo-XXXXXX";
  ScratchFile scratch;
  // mkostemp replaces the six X characters in name, which therefore becomes the real path.
  scratch.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (scratch.fd < 0) throw localFailure(errno);
  scratch.path = name;

  // The download reports no progress itself; the caller's progress receives a single report of
  // (size, size) after the copy.
  const uint64_t size = co_await connection->getFile(key, scratch.path, nullptr);
  // The download replaced the file made above: its bytes are under the name, not behind scratch.fd.
  ScratchFile downloaded;
  // A fresh read-only descriptor is opened by name because the old scratch.fd no longer refers to
  // the downloaded file.
  downloaded.fd = ::open(scratch.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (downloaded.fd < 0) throw localFailure(errno);
  // copyInto leaves errno set on failure, so the message reflects the failing system call.
  if (!copyInto(downloaded.fd, target.fd)) throw localFailure(errno);
  if (progress) progress->onProgress(size, size);
  co_return size;
}

}  // namespace

// A core connection gets a wrapper only when the core exports both additions, and nullptr
// otherwise. Other implementations answer only if they implement ZemboConnectionAdditions
// themselves, and the cast yields nullptr if they do not.
std::shared_ptr<ZemboConnectionAdditions> additionsOf(const std::shared_ptr<ZemboConnectionProtocol>& connection) {
  if (auto core = std::dynamic_pointer_cast<ZemboConnection>(connection)) {
    const CoreAdditions& a = coreAdditions();
    if (!a.getFileInPlace || !a.uploadAhead) return nullptr;
    return std::make_shared<CoreAdditionsOf>(std::move(core));
  }
  return std::dynamic_pointer_cast<ZemboConnectionAdditions>(connection);
}

Task<uint64_t> getFileInPlace(std::shared_ptr<ZemboConnectionProtocol> connection, std::string key, std::string dest,
                              std::shared_ptr<TransferProgress> progress) {
  if (auto a = additionsOf(connection)) {
    co_return co_await a->getFileInPlace(std::move(key), std::move(dest), std::move(progress));
  }
  // Without additions, the file is written in place by copying from a whole download made beside
  // it.
  co_return co_await getFileByCopy(std::move(connection), std::move(key), std::move(dest), std::move(progress));
}

Task<uint64_t> uploadAhead(std::shared_ptr<ZemboConnectionProtocol> connection, std::string path, std::string key,
                           uint64_t length) {
  if (auto a = additionsOf(connection)) co_return co_await a->uploadAhead(std::move(path), std::move(key), length);
  // Without additions nothing is uploaded ahead, and the result is 0.
  co_return 0;
}

}  // namespace zembo_kit

namespace {
// Mixes v into seed with additions and shifts, so the order in which fields are combined changes
// the result.
std::size_t combine(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
}  // namespace

// Every field of the stat enters the hash, in declaration order.
std::size_t std::hash<zembo_kit::ObjectStat>::operator()(const zembo_kit::ObjectStat& v) const noexcept {
  std::size_t h = std::hash<uint64_t>{}(v.size);
  h = combine(h, std::hash<int64_t>{}(v.mtime));
  return combine(h, std::hash<std::string>{}(v.durabilityClass));
}
std::size_t std::hash<zembo_kit::PutSummary>::operator()(const zembo_kit::PutSummary& v) const noexcept {
  std::size_t h = std::hash<uint64_t>{}(v.bytesTotal);
  h = combine(h, std::hash<uint64_t>{}(v.bytesSent));
  h = combine(h, std::hash<uint32_t>{}(v.chunksTotal));
  h = combine(h, std::hash<uint32_t>{}(v.chunksSent));
  return combine(h, std::hash<std::string>{}(v.durabilityClass));
}
std::size_t std::hash<zembo_kit::ShareLink>::operator()(const zembo_kit::ShareLink& v) const noexcept {
  // The url and the expiry both enter the hash, so the two links from the test above hash from
  // different inputs.
  return combine(std::hash<std::string>{}(v.url), std::hash<int64_t>{}(v.expiresAt));
}
std::size_t std::hash<zembo_kit::ZemboError>::operator()(const zembo_kit::ZemboError& v) const noexcept {
  // The kind and the message both enter the hash; the description is derived from them and is not
  // hashed.
  return combine(std::hash<int>{}(static_cast<int>(v.kind())), std::hash<std::string>{}(v.message()));
}
