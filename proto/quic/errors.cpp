/*
 * Turns failure codes from the TLS library and the QUIC stack into readable texts.
 * untrusted_certificate_text names what failed in a certificate check. transport_error_text and
 * frame_type_name describe QUIC transport codes and frame types, and peer_close_text joins them
 * with the peer's reason phrase to describe a close sent by the peer. The functions keep no state
 * and can be called in any order.
 */
#include <gnutls/gnutls.h>

#include "proto/quic/conn_core.h"

namespace zembo_proto::quic {

std::string untrusted_certificate_text(unsigned status) {
  // Problems are listed in this order whatever the bit order of the status, so
  // UNEXPECTED_OWNER|EXPIRED reads "it is for another name than the server's, it has expired". The
  // sign-in screen shows any text holding "invalid" (in any case) or "401" as a wrong password, so
  // no entry may be worded that way.
  static const std::pair<unsigned, const char*> kProblems[] = {
      {GNUTLS_CERT_SIGNER_NOT_FOUND, "its issuer is unknown"},
      {GNUTLS_CERT_SIGNER_NOT_CA, "its issuer is not a certificate authority"},
      {GNUTLS_CERT_UNEXPECTED_OWNER, "it is for another name than the server's"},
      {GNUTLS_CERT_EXPIRED, "it has expired"},
      {GNUTLS_CERT_NOT_ACTIVATED, "it is not valid yet"},
      {GNUTLS_CERT_REVOKED, "it has been revoked"},
      {GNUTLS_CERT_SIGNATURE_FAILURE, "its signature does not verify"},
      {GNUTLS_CERT_INSECURE_ALGORITHM, "it is signed with an insecure algorithm"},
      {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "it breaks a constraint of its issuer"},
      {GNUTLS_CERT_PURPOSE_MISMATCH, "it is not meant for a server"},
      {GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS, "it has a critical extension that is not understood"},
      {GNUTLS_CERT_MISSING_OCSP_STATUS, "the server sent no revocation status for it"},
      {GNUTLS_CERT_INVALID_OCSP_STATUS, "its revocation status does not verify"},
      {GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED, "its revocation data are out of date"},
      {GNUTLS_CERT_REVOCATION_DATA_ISSUED_IN_FUTURE, "its revocation data are dated in the future"},
      {GNUTLS_CERT_MISMATCH, "it is not the one expected"},
  };
  std::string text = "untrusted peer certificate: ";
  bool any = false;
  for (const auto& [flag, problem] : kProblems) {
    // Status bits missing from the table, such as GNUTLS_CERT_INVALID itself, add no text.
    if (!(status & flag)) continue;
    if (any) text += ", ";
    text += problem;
    any = true;
  }
  // A status with no listed bit, for example GNUTLS_CERT_INVALID alone, still gets a cause rather
  // than an empty list.
  if (!any) text += "it does not verify";
  return text;
}

std::string transport_error_text(uint64_t code) {
  // Codes in this range carry a TLS alert in their low byte: 0x12a gives 0x2a, so the text ends
  // "error 42".
  if (code >= 0x100 && code <= 0x1ff) {
    return "the cryptographic handshake failed: error " + std::to_string(code & 0xff);
  }
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was absent even though it is mandatory, was present though it is forbidden, or is otherwise in error";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit";
    case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    // Unknown codes print in decimal, so 0x11 reads "unknown error 17".
    default: return "unknown error " + std::to_string(code);
  }
}

std::string frame_type_name(uint64_t t) {
  // Types 0x08 to 0x0f are all STREAM; their low three bits are flags.
  if (t >= 0x08 && t <= 0x0f) return "STREAM";
  switch (t) {
    case 0x00: return "PADDING";
    case 0x01: return "PING";
    // Some frames use two adjacent type values, and both values map to one name.
    case 0x02: case 0x03: return "ACK";
    case 0x04: return "RESET_STREAM";
    case 0x05: return "STOP_SENDING";
    case 0x06: return "CRYPTO";
    case 0x07: return "NEW_TOKEN";
    case 0x10: return "MAX_DATA";
    case 0x11: return "MAX_STREAM_DATA";
    case 0x12: case 0x13: return "MAX_STREAMS";
    case 0x14: return "DATA_BLOCKED";
    case 0x15: return "STREAM_DATA_BLOCKED";
    case 0x16: case 0x17: return "STREAMS_BLOCKED";
    case 0x18: return "NEW_CONNECTION_ID";
    case 0x19: return "RETIRE_CONNECTION_ID";
    case 0x1a: return "PATH_CHALLENGE";
    case 0x1b: return "PATH_RESPONSE";
    case 0x1c: case 0x1d: return "CONNECTION_CLOSE";
    case 0x1e: return "HANDSHAKE_DONE";
    default: return "frame type " + std::to_string(t);
  }
}

std::string peer_close_text(const ngtcp2_connection_close_error& e) {
  // The reason is not null-terminated, so it is built from its length; with reasonlen 0 it stays
  // empty and no ": reason" suffix is added.
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  // Application closes carry the application's own code, which is shown as a bare number rather
  // than passed through transport_error_text.
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::string s = "closed by peer: error " + std::to_string(e.error_code);
    if (!reason.empty()) s += ": " + reason;
    return s;
  }
  std::string s = "aborted by peer: " + transport_error_text(e.error_code);
  // A frame type of zero is treated as "no frame given", so PADDING is never named here.
  if (e.frame_type) s += " in " + frame_type_name(e.frame_type);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

}  // namespace zembo_proto::quic
