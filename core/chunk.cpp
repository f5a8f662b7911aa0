#include "core/chunk.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "core/hex.h"

namespace zembo_core {
namespace {

// The digest is fetched once per process and one context kept per thread, so hashing a small chunk
// costs no provider lookup or allocation.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) throw std::runtime_error("libcrypto has no SHA-256");
    return m;
  }();
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string ChunkHash::to_hex() const { return zembo_core::to_hex(bytes); }

std::string ChunkHash::debug_string() const { return "ChunkHash(" + to_hex() + ")"; }

ChunkHash hash_chunk(std::span<const uint8_t> data) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  ChunkHash h;
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), h.bytes.data(), &len) != 1 || len != h.bytes.size()) {
    throw std::runtime_error("SHA-256 failed");  // only when libcrypto itself is broken
  }
  return h;
}

bool verify_chunk(const ChunkHash& expected, std::span<const uint8_t> data) {
  return hash_chunk(data) == expected;
}

struct ChunkHasher::Ctx {
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> md{EVP_MD_CTX_new()};
  void start() {
    if (!md || EVP_DigestInit_ex(md.get(), sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  }
};

ChunkHasher::ChunkHasher() : ctx_(std::make_unique<Ctx>()) { ctx_->start(); }
ChunkHasher::~ChunkHasher() = default;
ChunkHasher::ChunkHasher(ChunkHasher&&) noexcept = default;
ChunkHasher& ChunkHasher::operator=(ChunkHasher&&) noexcept = default;

void ChunkHasher::update(std::span<const uint8_t> piece) {
  if (EVP_DigestUpdate(ctx_->md.get(), piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

ChunkHash ChunkHasher::finish() {
  ChunkHash h;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), h.bytes.data(), &len) != 1 || len != h.bytes.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  ctx_->start();
  return h;
}

}  // namespace zembo_core
