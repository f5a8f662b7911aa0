// Random bytes from the kernel's generator, for names, identifiers, tokens and keys alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zembo_core {

void random_bytes(std::span<uint8_t> out);
// Fills `out` from getrandom(2), waiting for the generator to be seeded at boot. There is no weaker
// fallback: when the kernel cannot give randomness the process stops (std::abort), because every
// caller would otherwise hand out guessable names or secrets.

std::vector<uint8_t> random_bytes(size_t n);
std::string random_hex(size_t n_bytes);  // 2 * n_bytes lower-case hexadecimal digits

}  // namespace zembo_core
