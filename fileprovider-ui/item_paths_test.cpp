/*
 * Builds a scratch home holding the domain folder, tagged and untagged entries, and a sibling
 * folder whose name extends the domain's name. It adds symbolic links across the domain boundary
 * and an oversized attribute. It then checks itemIdentifierAtPath and insideDomainFolder against a
 * table of paths, from both absolute and relative paths.
 */
#include "fileprovider-ui/item_paths.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "kit/scratch_home_for_tests.h"

namespace zembo_ui {
namespace {

namespace fs = std::filesystem;

void tag(const fs::path& p, const std::string& value) {
  // lsetxattr tags a symbolic link itself rather than its target. A failing ASSERT here only
  // leaves this helper, not the test.
  ASSERT_EQ(::lsetxattr(p.c_str(), kItemIdentifierAttribute, value.data(), value.size(), 0), 0) << p;
}

TEST(ItemPathsTest, TheDomainFolderIsUnderTheRealHome) {
  zembo_kit::testing::ScratchHome scratch;
  EXPECT_EQ(domainFolder(), scratch.home() / "Library/CloudStorage/ZemboDrive-ZemboDrive");
}

TEST(ItemPathsTest, OnlyTaggedEntriesInsideTheDomainFolderHaveIdentifiers) {
  zembo_kit::testing::ScratchHome scratch;
  const fs::path domain = domainFolder();
  fs::create_directories(domain / "Foto" / "Mare");
  std::ofstream(domain / "Foto" / "a.jpg") << "x";
  std::ofstream(domain / "untagged.txt") << "x";
  std::ofstream(scratch.home() / "outside.txt") << "x";
  // The sibling shares the domain's name as a string prefix, so only a component-by-component
  // comparison rejects it.
  fs::create_directories(scratch.home() / "Library/CloudStorage/ZemboDrive-ZemboDrive-other");
  std::ofstream(scratch.home() / "Library/CloudStorage/ZemboDrive-ZemboDrive-other/b.txt") << "x";

  const std::string id = "0F9C2A44-6B1E-4F0D-9C55-1D2E3F405060";
  // The root is tagged, so its nullopt below comes from the rule excluding the domain folder, not
  // from a missing attribute.
  tag(domain, "ROOT");
  tag(domain / "Foto", id);
  tag(domain / "Foto" / "a.jpg", "ID-FILE");
  // The file outside is tagged, so its nullopt, and that of link-out, which points to it, depend
  // only on location.
  tag(scratch.home() / "outside.txt", "ID-OUTSIDE");
  tag(scratch.home() / "Library/CloudStorage/ZemboDrive-ZemboDrive-other/b.txt", "ID-SIBLING");
  // A link inside the domain to a tagged file outside it, and one outside to an entry inside.
  fs::create_symlink(scratch.home() / "outside.txt", domain / "link-out");
  // This link lies outside but resolves to Foto inside, so it yields Foto's identifier.
  fs::create_symlink(domain / "Foto", scratch.home() / "link-in");
  {
    // 300 bytes do not fit the 256-byte buffer, so getxattr fails and the entry has no identifier.
    std::string big(300, 'A');
    tag(domain / "Foto" / "Mare", big);
  }

  struct Row {
    fs::path path;
    std::optional<std::string> id;
  };
  // The working directory is saved here and restored after the relative-path check.
  const fs::path cwd = fs::current_path();
  for (const Row& r : std::vector<Row>{
           {domain / "Foto", id},
           {domain / "Foto/", id},
           {domain / "Foto" / "a.jpg", "ID-FILE"},
           {domain / "Foto" / ".." / "Foto" / "a.jpg", "ID-FILE"},
           {scratch.home() / "link-in", id},
           {domain / "untagged.txt", std::nullopt},
           {domain / "missing.txt", std::nullopt},
           {domain, std::nullopt},
           {domain / "link-out", std::nullopt},
           {domain / ".." / "ZemboDrive-ZemboDrive-other" / "b.txt", std::nullopt},
           {scratch.home() / "outside.txt", std::nullopt},
           {domain / "Foto" / "Mare", std::nullopt},  // an attribute no identifier can be
       }) {
    EXPECT_EQ(itemIdentifierAtPath(r.path), r.id) << r.path;
  }
  // What the file managers' menus ask: whether an entry lies inside, tagged or not.
  struct Inside {
    fs::path path;
    bool inside;
  };
  // untagged.txt counts as inside even without an identifier. domain/"." resolves to the domain
  // itself and so is not inside, and the empty path counts as outside.
  for (const Inside& r : std::vector<Inside>{
           {domain / "Foto", true},
           {domain / "Foto/", true},
           {domain / "Foto" / ".." / "Foto" / "a.jpg", true},
           {domain / "untagged.txt", true},
           {scratch.home() / "link-in", true},
           {domain, false},
           {domain / ".", false},
           {domain / "missing.txt", false},
           {domain / "link-out", false},
           {domain / ".." / "ZemboDrive-ZemboDrive-other" / "b.txt", false},
           {scratch.home() / "Library/CloudStorage/ZemboDrive-ZemboDrive-other/b.txt", false},
           {scratch.home() / "outside.txt", false},
           {"", false},
       }) {
    EXPECT_EQ(insideDomainFolder(r.path), r.inside) << r.path;
  }
  // A relative path is taken from the working directory.
  fs::current_path(domain);
  // The relative path is resolved against the working directory set just before, which is the
  // domain folder.
  EXPECT_EQ(itemIdentifierAtPath("Foto/a.jpg"), "ID-FILE");
  fs::current_path(cwd);
}

TEST(ItemPathsTest, NothingIsInsideAMissingDomainFolder) {
  zembo_kit::testing::ScratchHome scratch;
  std::ofstream(scratch.home() / "a.txt") << "x";
  tag(scratch.home() / "a.txt", "ID");
  // The tag is ignored because resolving the absent domain folder fails, so nothing can lie inside
  // it.
  EXPECT_EQ(itemIdentifierAtPath(scratch.home() / "a.txt"), std::nullopt);
}

}  // namespace
}  // namespace zembo_ui
