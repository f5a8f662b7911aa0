// The client's trust anchors: the roots compiled in from the system bundle at build time, plus the
// certificates of the PEM file named by ZEMBO_EXTRA_CA_FILE when it is set. The system's trust
// store is never consulted and there is no way to switch verification off.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "proto/quic/endpoint.h"

namespace zembo_proto::quic {

class TlsCredentials {
 public:
  explicit TlsCredentials(gnutls_certificate_credentials_t c) : c_(c) {}
  ~TlsCredentials() { gnutls_certificate_free_credentials(c_); }
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return c_; }

 private:
  gnutls_certificate_credentials_t c_;
};

// Client credentials with the anchors above; shared while ZEMBO_EXTRA_CA_FILE's contents stay the
// same. Fails when that file cannot be read or holds no certificate.
zembo_core::Result<std::shared_ptr<TlsCredentials>, EndpointError> client_credentials();

// Number of compiled-in root certificates.
size_t builtin_root_count();

// Server credentials from a certificate (chain) file and a key file, both PEM.
zembo_core::Result<std::shared_ptr<TlsCredentials>, EndpointError> server_credentials(const std::string& cert_file,
                                                                                      const std::string& key_file);

}  // namespace zembo_proto::quic
