// The shared local state that the extension's items, enumerators and requests read and write: the
// identifier map, the home folder and the working-set snapshot file. The process's own instances in
// production; a test or a host may give an extension instances of its own (for example a fresh
// ItemMap over the same directory, to play a restart of the extension process).
#pragma once

#include <filesystem>
#include <memory>

#include "kit/home_root.h"
#include "kit/item_map.h"

namespace zembo_fileprovider {

struct ProviderContext {
  std::shared_ptr<zembo_kit::ItemMap> itemMap;
  std::shared_ptr<zembo_kit::HomeRoot> home;
  std::filesystem::path snapshotFile;  // fp-state.json

  static std::shared_ptr<const ProviderContext> shared();
  // ItemMap::shared(), HomeRoot::shared() and <real home>/.zembo/fp-state.json.

  static std::shared_ptr<const ProviderContext> over(const std::filesystem::path& stateDir);
  // New instances over stateDir (fp-ids.json, home and fp-state.json in it), read now.
};

}  // namespace zembo_fileprovider
