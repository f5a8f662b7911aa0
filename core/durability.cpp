#include "core/durability.h"

namespace zembo_core {

std::string_view to_text(DurabilityClass c) {
  switch (c) {
    case DurabilityClass::Cached: return "cached";
    case DurabilityClass::RamReplicated: return "ram-replicated";
    case DurabilityClass::Wal: return "wal";
    case DurabilityClass::Durable: return "durable";
  }
  return "cached";  // unreachable: every value is listed
}

std::string_view debug_string(DurabilityClass c) {
  switch (c) {
    case DurabilityClass::Cached: return "Cached";
    case DurabilityClass::RamReplicated: return "RamReplicated";
    case DurabilityClass::Wal: return "Wal";
    case DurabilityClass::Durable: return "Durable";
  }
  return "Cached";
}

std::optional<DurabilityClass> durability_from_index(uint64_t index) {
  if (index > 3) return std::nullopt;
  return static_cast<DurabilityClass>(index);
}

}  // namespace zembo_core
