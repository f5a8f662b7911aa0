// How durably the server holds data. The client only carries these values and their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace zembo_core {

enum class DurabilityClass : uint8_t { Cached = 0, RamReplicated = 1, Wal = 2, Durable = 3 };
// The enumerator's value is its index on the wire.

// "cached", "ram-replicated", "wal", "durable": what the rest of the system sees; also the display form.
std::string_view to_text(DurabilityClass c);
inline std::ostream& operator<<(std::ostream& os, DurabilityClass c) { return os << to_text(c); }
// "Cached", "RamReplicated", "Wal", "Durable".
std::string_view debug_string(DurabilityClass c);
// The class with this wire index, or nothing for an index above 3.
std::optional<DurabilityClass> durability_from_index(uint64_t index);

}  // namespace zembo_core
