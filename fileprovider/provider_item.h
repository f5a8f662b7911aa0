// What an item of the domain stands for (ItemID) and the item handed to the system (ProviderItem).
// Folders and files are named by their remote paths; the system sees them under the identifiers that
// the identifier map gives their path keys, the root and the working set under the system's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileprovider/provider_context.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item.h"

namespace zembo_fileprovider {

struct ItemID {
  enum class Kind { folder, file, root, workingSet };
  Kind kind = Kind::root;
  std::string path;  // folder: a remote folder path without "/" at either end; file: an object key

  static ItemID folder(std::string p) { return {Kind::folder, std::move(p)}; }
  static ItemID file(std::string k) { return {Kind::file, std::move(k)}; }
  static ItemID root() { return {Kind::root, {}}; }
  static ItemID workingSet() { return {Kind::workingSet, {}}; }

  static ItemID from(const zembo_fp::ItemIdentifier& identifier, const ProviderContext& ctx);
  // What `identifier` names, in this order: the root or working-set container; an identifier that
  // the map holds; "d/<path>" or "f/<path>", adopted into the map under that identifier (an identifier
  // the system got from an earlier form of the extension); anything else names the root. Never fails.
  static std::optional<ItemID> find(const zembo_fp::ItemIdentifier& identifier, const ProviderContext& ctx);
  // As from(), but nullopt for an identifier that names nothing (the last case of from()).

  static zembo_fp::ItemIdentifier parent(std::string_view path, const ProviderContext& ctx,
                                         zembo_kit::ItemMap::Persist persist = zembo_kit::ItemMap::Persist::now);
  // The container of a remote path: the root for a top-level path or one directly in the home folder
  // (the home folder is the domain's root), else the identifier of the parent folder, made on first
  // use.

  zembo_fp::ItemIdentifier identifier(const ProviderContext& ctx,
                                      zembo_kit::ItemMap::Persist persist = zembo_kit::ItemMap::Persist::now) const;

  bool isContainer() const { return kind == Kind::root || kind == Kind::workingSet; }
  bool operator==(const ItemID&) const = default;
};

class ProviderItem final : public zembo_fp::Item {
 public:
  ProviderItem(std::shared_ptr<const ProviderContext> ctx, ItemID id, std::uint64_t size, std::int64_t mtime);
  // size: bytes (0 for folders); mtime: seconds since 1970, 0 or less for none.

  const ItemID& id() const { return id_; }
  std::uint64_t size() const { return size_; }
  std::int64_t mtime() const { return mtime_; }

  zembo_fp::ItemIdentifier itemIdentifier() const override;
  zembo_fp::ItemIdentifier parentItemIdentifier() const override;
  // Reading either may make an identifier and write the map's file, unless prepareIdentifiers() made
  // it before.
  std::string filename() const override;  // "Zembo Drive" for the containers, else the last component
  std::optional<zembo_fp::ContentType> contentType() const override;
  std::optional<std::uint64_t> documentSize() const override;
  std::optional<zembo_fp::Date> contentModificationDate() const override;
  zembo_fp::ItemVersion itemVersion() const override;  // "<size>-<mtime>" for contents and metadata
  zembo_fp::ItemCapabilities capabilities() const override;

  void prepareIdentifiers() const;
  // Makes the item's and its parent's identifiers in memory only; the caller flushes the map once for
  // all the items it is about to hand on.

 private:
  std::shared_ptr<const ProviderContext> ctx_;
  ItemID id_;
  std::uint64_t size_;
  std::int64_t mtime_;
};

void handOn(const ProviderContext& ctx, const zembo_fp::ItemList& items);
// Makes every identifier of the items (and of their parents) and writes the map once, so that the
// file holds each of them before the system or another process sees it.

std::string lastComponent(std::string_view path);  // the text after the last "/"
std::string withoutLastComponent(std::string_view path);  // the text before the last "/", or ""
std::string pathExtension(std::string_view key);
// The text after the last "." of the last component; "" when there is none, or when the only "." opens
// the name (".profile").

}  // namespace zembo_fileprovider
