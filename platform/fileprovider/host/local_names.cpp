#include "platform/fileprovider/host/local_names.h"

#include <algorithm>
#include <set>

namespace zembo_fp::host {

bool isUsableLocalName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > 255) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isFolderItem(const Item& item) {
  auto t = item.contentType();
  return t && *t == ContentType::folder();
}

FolderNames assignLocalNames(std::vector<std::shared_ptr<const Item>> items, const std::vector<std::string>& taken) {
  FolderNames out;
  std::vector<std::shared_ptr<const Item>> usable;
  usable.reserve(items.size());
  for (auto& it : items) {
    if (isUsableLocalName(it->filename())) usable.push_back(std::move(it));
    else out.rejected.push_back(std::move(it));
  }
  // Folders first, then files under their own names, then files whose name a folder holds; by
  // name and identifier within each group, so that who keeps a contested name never depends on the
  // order the extension listed them in.
  std::set<std::string> folderNames;
  for (const auto& it : usable)
    if (isFolderItem(*it)) folderNames.insert(it->filename());
  auto group = [&](const Item& it) {
    if (isFolderItem(it)) return 0;
    return folderNames.count(it.filename()) ? 2 : 1;
  };
  std::sort(usable.begin(), usable.end(), [&](const auto& a, const auto& b) {
    int ga = group(*a), gb = group(*b);
    if (ga != gb) return ga < gb;
    auto an = a->filename(), bn = b->filename();
    if (an != bn) return an < bn;
    return a->itemIdentifier() < b->itemIdentifier();
  });
  std::set<std::string> used(taken.begin(), taken.end());
  out.shown.reserve(usable.size());
  for (auto& item : usable) {
    std::string base = item->filename();
    if (group(*item) == 2) base += " (file)";
    std::string name = base;
    for (int n = 2; used.count(name) || !isUsableLocalName(name); ++n) {
      name = base + " (" + std::to_string(n) + ")";
      if (name.size() > 255) {  // no room for a suffix: the item cannot be shown
        name.clear();
        break;
      }
    }
    if (name.empty()) {
      out.rejected.push_back(std::move(item));
      continue;
    }
    used.insert(name);
    out.shown.push_back({std::move(name), std::move(item)});
  }
  std::sort(out.shown.begin(), out.shown.end(),
            [](const NamedItem& a, const NamedItem& b) { return a.localName < b.localName; });
  return out;
}

}  // namespace zembo_fp::host
