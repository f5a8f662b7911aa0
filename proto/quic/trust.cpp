#include "proto/quic/trust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace zembo_proto::quic {

extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;

namespace {

std::string_view builtin_pem() { return {kBuiltinRootsPem, kBuiltinRootsPemSize}; }

int add_trust(gnutls_certificate_credentials_t c, std::string_view pem) {
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), unsigned(pem.size())};
  return gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_PEM);
}

}  // namespace

std::string EndpointError::to_string() const {
  std::string s = what;
  for (const auto& c : causes) s += ": " + c;
  return s;
}

size_t builtin_root_count() {
  size_t n = 0;
  std::string_view pem = builtin_pem();
  for (size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos; ++pos) ++n;
  return n;
}

zembo_core::Result<std::shared_ptr<TlsCredentials>, EndpointError> client_credentials() {
  std::string extra;
  const char* extra_file = std::getenv("ZEMBO_EXTRA_CA_FILE");
  if (extra_file && *extra_file) {
    std::ifstream in(extra_file, std::ios::binary);
    if (!in) {
      return zembo_core::Err{EndpointError{"loading trust anchors",
                                           {std::string("reading ") + extra_file, std::strerror(errno)}}};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    extra = ss.str();
  }
  static std::mutex mu;
  static std::string cached_extra;
  static std::shared_ptr<TlsCredentials> cached;
  std::lock_guard<std::mutex> l(mu);
  if (cached && cached_extra == extra) return cached;

  gnutls_certificate_credentials_t c;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv != 0) {
    return zembo_core::Err{EndpointError{"loading trust anchors", {gnutls_strerror(rv)}}};
  }
  auto creds = std::make_shared<TlsCredentials>(c);
  int n = add_trust(c, builtin_pem());
  if (n < 0) return zembo_core::Err{EndpointError{"loading trust anchors", {"built-in roots", gnutls_strerror(n)}}};
  if (!extra.empty() || extra_file) {
    int m = add_trust(c, extra);
    if (m <= 0) {
      return zembo_core::Err{EndpointError{
          "loading trust anchors", {std::string("reading ") + extra_file,
                                    m < 0 ? gnutls_strerror(m) : "no certificate found"}}};
    }
  }
  cached = creds;
  cached_extra = extra;
  return creds;
}

zembo_core::Result<std::shared_ptr<TlsCredentials>, EndpointError> server_credentials(const std::string& cert_file,
                                                                                      const std::string& key_file) {
  gnutls_certificate_credentials_t c;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv != 0) {
    return zembo_core::Err{EndpointError{"loading certificate", {gnutls_strerror(rv)}}};
  }
  auto creds = std::make_shared<TlsCredentials>(c);
  if (int rv = gnutls_certificate_set_x509_key_file(c, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return zembo_core::Err{EndpointError{"loading certificate", {cert_file + " / " + key_file, gnutls_strerror(rv)}}};
  }
  return creds;
}

}  // namespace zembo_proto::quic
