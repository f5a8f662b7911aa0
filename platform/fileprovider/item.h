// Items as the system sees them: identifiers, versions, capabilities and the properties an extension
// reports for every file and folder it serves.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/content_type.h"

namespace zembo_fp {

using Data = std::vector<std::uint8_t>;  // opaque bytes: versions, anchors, pages
Data dataFromText(std::string_view text);
std::string textFromData(const Data& data);

// Names one item of a domain. The extension chooses every identifier except the two containers'.
struct ItemIdentifier {
  std::string rawValue;

  static ItemIdentifier rootContainer();        // "root": the domain's root folder
  static ItemIdentifier workingSetContainer();  // "workingSet": every item the system keeps in sync

  bool operator==(const ItemIdentifier&) const = default;
  auto operator<=>(const ItemIdentifier&) const = default;
};

// What the system may do with an item; bits of ItemCapabilities.
using ItemCapabilities = std::uint32_t;
namespace ItemCapability {
inline constexpr ItemCapabilities allowsReading = 1;
inline constexpr ItemCapabilities allowsWriting = 2;
inline constexpr ItemCapabilities allowsReparenting = 4;
inline constexpr ItemCapabilities allowsRenaming = 8;
inline constexpr ItemCapabilities allowsTrashing = 16;
inline constexpr ItemCapabilities allowsDeleting = 32;
// For a container the first two bits mean listing its contents and adding items to it.
inline constexpr ItemCapabilities allowsContentEnumerating = allowsReading;
inline constexpr ItemCapabilities allowsAddingSubItems = allowsWriting;
}  // namespace ItemCapability

// Which properties of an item a modification changes; bits of ItemFields.
using ItemFields = std::uint32_t;
namespace ItemField {
inline constexpr ItemFields contents = 1;
inline constexpr ItemFields filename = 2;
inline constexpr ItemFields parentItemIdentifier = 4;
}  // namespace ItemField

struct ItemVersion {
  Data contentVersion;   // changes whenever the contents change
  Data metadataVersion;  // changes whenever another property changes
  bool operator==(const ItemVersion&) const = default;
};

using Date = std::chrono::sys_seconds;

// An item handed between the system and an extension. Implementations are immutable once built;
// the system may read their properties on any thread, any number of times.
class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  // The root container is its own parent.
  virtual std::string filename() const = 0;
  // As the remote side names it: may be any text, even "", "." or "..", or hold "/" or NUL; the host
  // decides what of it may become a local name.
  virtual std::optional<ContentType> contentType() const = 0;
  // Extensions always give one; an item template of the system may not.
  virtual std::optional<std::uint64_t> documentSize() const = 0;  // files only
  virtual std::optional<Date> contentModificationDate() const = 0;
  virtual ItemVersion itemVersion() const = 0;
  virtual ItemCapabilities capabilities() const = 0;
};

// A plain item with public fields: the templates that the system passes to create and modify
// requests, and what a host builds from one.
struct ItemTemplate final : Item {
  ItemIdentifier identifier;
  ItemIdentifier parent = ItemIdentifier::rootContainer();
  std::string name;
  std::optional<ContentType> type;
  std::optional<std::uint64_t> size;
  std::optional<Date> modified;
  ItemVersion version;
  ItemCapabilities caps = 0;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  ItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<ContentType> contentType() const override { return type; }
  std::optional<std::uint64_t> documentSize() const override { return size; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  ItemVersion itemVersion() const override { return version; }
  ItemCapabilities capabilities() const override { return caps; }
};

}  // namespace zembo_fp

template <>
struct std::hash<zembo_fp::ItemIdentifier> {
  std::size_t operator()(const zembo_fp::ItemIdentifier& v) const noexcept { return std::hash<std::string>()(v.rawValue); }
};
