// Which local name each item of one folder gets. Local names come from item filenames alone, and a
// remote name that cannot be one path component is never shown: "", "." and "..", names holding "/"
// or NUL and names longer than 255 bytes are left out of the folder.
//
// Two entries of one folder can carry the same remote name (a file "a" beside the folder "a", which
// a key store holds as the keys "a" and "a/..."). Both stay reachable:
//   - folders come first and keep their names; a file whose name a folder took is shown as
//     "<name> (file)";
//   - any further clash (two items of one kind with one name, or a suffixed name that is itself
//     taken) gets " (2)", " (3)", ... after that;
//   - ties are broken by item identifier, so the same folder contents always give the same names.
// Names the user creates locally are plain names; only the suffixed forms above are made up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/item.h"

namespace zembo_fp::host {

bool isUsableLocalName(std::string_view name);
// False for "", ".", "..", names with "/" or NUL and names over 255 bytes.

struct NamedItem {
  std::string localName;
  std::shared_ptr<const Item> item;
};

struct FolderNames {
  std::vector<NamedItem> shown;                         // sorted by local name
  std::vector<std::shared_ptr<const Item>> rejected;    // items whose name cannot be shown
};

FolderNames assignLocalNames(std::vector<std::shared_ptr<const Item>> items,
                             const std::vector<std::string>& taken = {});
// The local names of one folder's items. `taken` holds names already in use in the folder by
// entries that are not among `items` (files created locally and not uploaded yet); they are never
// handed out.

bool isFolderItem(const Item& item);  // its content type is the folder type

}  // namespace zembo_fp::host
