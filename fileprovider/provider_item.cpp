#include "fileprovider/provider_item.h"

#include <mutex>
#include <unordered_map>

#include "kit/drive_config.h"

namespace zembo_fileprovider {

using zembo_fp::ItemIdentifier;
using zembo_kit::ItemMap;

namespace {
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kContainerName = "Zembo Drive";

// One database lookup per extension: an enumeration of a large folder reads the type of every item.
zembo_fp::ContentType typeForExtension(const std::string& ext) {
  static std::mutex lock;
  static std::unordered_map<std::string, zembo_fp::ContentType> cache;
  {
    std::lock_guard guard(lock);
    if (auto it = cache.find(ext); it != cache.end()) return it->second;
  }
  zembo_fp::ContentType type = zembo_fp::ContentType::forFilenameExtension(ext, zembo_fp::ContentType::data())
                                   .value_or(zembo_fp::ContentType::data());
  std::lock_guard guard(lock);
  if (cache.size() < 4096) cache.emplace(ext, type);  // remote names choose the extensions: stay small
  return type;
}
}  // namespace

std::shared_ptr<const ProviderContext> ProviderContext::shared() {
  static const auto instance = std::make_shared<const ProviderContext>(ProviderContext{
      std::shared_ptr<ItemMap>(&ItemMap::shared(), [](ItemMap*) {}),
      std::shared_ptr<zembo_kit::HomeRoot>(&zembo_kit::HomeRoot::shared(), [](zembo_kit::HomeRoot*) {}),
      zembo_kit::DriveConfig::realHome() / ".zembo" / "fp-state.json"});
  return instance;
}

std::shared_ptr<const ProviderContext> ProviderContext::over(const std::filesystem::path& stateDir) {
  return std::make_shared<const ProviderContext>(ProviderContext{std::make_shared<ItemMap>(stateDir),
                                                                 std::make_shared<zembo_kit::HomeRoot>(stateDir),
                                                                 stateDir / "fp-state.json"});
}

ItemID ItemID::from(const ItemIdentifier& identifier, const ProviderContext& ctx) {
  return find(identifier, ctx).value_or(root());
}

std::optional<ItemID> ItemID::find(const ItemIdentifier& identifier, const ProviderContext& ctx) {
  if (identifier == ItemIdentifier::rootContainer()) return root();
  if (identifier == ItemIdentifier::workingSetContainer()) return workingSet();
  const std::string& raw = identifier.rawValue;
  if (auto entry = ctx.itemMap->resolve(raw)) return entry->folder ? folder(entry->path) : file(entry->path);
  if (startsWith(raw, "d/")) {
    ctx.itemMap->adopt(raw, raw.substr(2), true);
    return folder(raw.substr(2));
  }
  if (startsWith(raw, "f/")) {
    ctx.itemMap->adopt(raw, raw.substr(2), false);
    return file(raw.substr(2));
  }
  return std::nullopt;
}

ItemIdentifier ItemID::parent(std::string_view path, const ProviderContext& ctx, ItemMap::Persist persist) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ItemIdentifier::rootContainer();
  const std::string_view parentPath = path.substr(0, slash);
  if (parentPath == ctx.home->path()) return ItemIdentifier::rootContainer();
  return {ctx.itemMap->identifier(parentPath, true, persist)};
}

ItemIdentifier ItemID::identifier(const ProviderContext& ctx, ItemMap::Persist persist) const {
  switch (kind) {
    case Kind::root:
      return ItemIdentifier::rootContainer();
    case Kind::workingSet:
      return ItemIdentifier::workingSetContainer();
    case Kind::folder:
      return {ctx.itemMap->identifier(path, true, persist)};
    case Kind::file:
      return {ctx.itemMap->identifier(path, false, persist)};
  }
  return ItemIdentifier::rootContainer();
}

ProviderItem::ProviderItem(std::shared_ptr<const ProviderContext> ctx, ItemID id, std::uint64_t size,
                           std::int64_t mtime)
    : ctx_(std::move(ctx)), id_(std::move(id)), size_(size), mtime_(mtime) {}

ItemIdentifier ProviderItem::itemIdentifier() const { return id_.identifier(*ctx_); }

ItemIdentifier ProviderItem::parentItemIdentifier() const {
  if (id_.isContainer()) return ItemIdentifier::rootContainer();
  return ItemID::parent(id_.path, *ctx_);
}

std::string ProviderItem::filename() const {
  if (id_.isContainer()) return std::string(kContainerName);
  return lastComponent(id_.path);
}

std::optional<zembo_fp::ContentType> ProviderItem::contentType() const {
  if (id_.kind != ItemID::Kind::file) return zembo_fp::ContentType::folder();
  const std::string ext = pathExtension(id_.path);
  if (ext.empty()) return zembo_fp::ContentType::data();
  return typeForExtension(ext);
}

std::optional<std::uint64_t> ProviderItem::documentSize() const {
  if (id_.kind != ItemID::Kind::file) return std::nullopt;
  return size_;
}

std::optional<zembo_fp::Date> ProviderItem::contentModificationDate() const {
  if (mtime_ <= 0) return std::nullopt;
  return zembo_fp::Date(std::chrono::seconds(mtime_));
}

zembo_fp::ItemVersion ProviderItem::itemVersion() const {
  const std::string text = std::to_string(size_) + "-" + std::to_string(mtime_);
  return {zembo_fp::dataFromText(text), zembo_fp::dataFromText(text)};
}

zembo_fp::ItemCapabilities ProviderItem::capabilities() const {
  using namespace zembo_fp::ItemCapability;
  if (id_.isContainer()) return allowsReading | allowsWriting;
  return allowsReading | allowsWriting | allowsReparenting | allowsRenaming | allowsDeleting;
}

void ProviderItem::prepareIdentifiers() const {
  if (id_.isContainer()) return;
  (void)id_.identifier(*ctx_, ItemMap::Persist::later);
  (void)ItemID::parent(id_.path, *ctx_, ItemMap::Persist::later);
}

void handOn(const ProviderContext& ctx, const zembo_fp::ItemList& items) {
  for (const auto& item : items) {
    if (auto* p = dynamic_cast<const ProviderItem*>(item.get())) p->prepareIdentifiers();
  }
  ctx.itemMap->flush();
}

std::string lastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withoutLastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string pathExtension(std::string_view key) {
  const std::string name = lastComponent(key);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace zembo_fileprovider
