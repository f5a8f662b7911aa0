// Small helpers shared by the devserver's accounts and storage: digests, secrets, and files on disk
// with the devserver's error texts; hexadecimal text and random values come from core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"
#include "core/random.h"
#include "core/result.h"

namespace zembo_devserver {

using zembo_core::from_hex;
using zembo_core::random_bytes;
using zembo_core::random_hex;
using zembo_core::to_hex;

std::string sha256_hex(std::string_view data);
// PBKDF2-HMAC-SHA256, 32 bytes, as hexadecimal text.
std::string pbkdf2_hex(std::string_view secret, std::span<const uint8_t> salt, uint32_t iterations);
// Compares two texts in time independent of where they differ (lengths may leak).
bool equal_secret(std::string_view a, std::string_view b);

std::string ascii_lower(std::string_view s);

// Writes `data` to `path` through a temporary file in the same directory: write, fsync (when `sync`),
// rename over `path`, fsync of the directory (when `sync`). Readers see the old or the new whole file.
// The file gets `mode` from its creation on.
zembo_core::Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view data,
                                                   bool sync = true, unsigned mode = 0600);
// Creates `path` (which must not exist) with `mode` and writes `data` into it, fsynced when `sync`.
zembo_core::Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view data,
                                                     bool sync = true, unsigned mode = 0600);
zembo_core::Result<void, std::string> fsync_dir(const std::filesystem::path& dir);
// Reads a whole file; error text names the path and the system's reason.
zembo_core::Result<std::string, std::string> read_file(const std::filesystem::path& path);
// An exclusive lock on `path` (created 0600 when missing), held until the returned descriptor is closed.
// Refused at once when another holder has it: two servers on one data directory would lose updates.
zembo_core::Result<int, std::string> lock_file(const std::filesystem::path& path);

// Creates `dir` (and parents) with mode 0700 when missing.
zembo_core::Result<void, std::string> ensure_dir(const std::filesystem::path& dir);

}  // namespace zembo_devserver
