#include "platform/fileprovider/host/local_names.h"

#include <gtest/gtest.h>

namespace zembo_fp::host {
namespace {

std::shared_ptr<const Item> item(std::string id, std::string name, bool folder) {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = {std::move(id)};
  t->name = std::move(name);
  t->type = folder ? ContentType::folder() : ContentType::data();
  return t;
}

std::map<std::string, std::string> shown(const FolderNames& f) {
  std::map<std::string, std::string> out;
  for (const auto& n : f.shown) out[n.localName] = n.item->itemIdentifier().rawValue;
  return out;
}

TEST(LocalNames, NamesThatCannotBeOnePathComponentAreNeverShown) {
  std::string nul("a\0b", 3);
  auto f = assignLocalNames({item("1", "", false), item("2", ".", true), item("3", "..", false),
                             item("4", "a/b", false), item("5", nul, false), item("6", std::string(256, 'x'), false),
                             item("7", std::string(255, 'y'), false), item("8", "ok.txt", false)});
  EXPECT_EQ(shown(f), (std::map<std::string, std::string>{{std::string(255, 'y'), "7"}, {"ok.txt", "8"}}));
  EXPECT_EQ(f.rejected.size(), 6u);
}

TEST(LocalNames, AFileBesideAFolderOfTheSameNameGetsAVisibleSuffix) {
  // Whatever order the extension lists them in, the folder keeps the name.
  for (bool folderFirst : {true, false}) {
    std::vector<std::shared_ptr<const Item>> items = {item("F", "photos", false), item("D", "photos", true)};
    if (folderFirst) std::swap(items[0], items[1]);
    auto f = assignLocalNames(items);
    EXPECT_EQ(shown(f), (std::map<std::string, std::string>{{"photos", "D"}, {"photos (file)", "F"}}));
  }
}

TEST(LocalNames, FurtherClashesAreNumberedAndTakenNamesAreAvoided) {
  auto f = assignLocalNames({item("B", "x", false), item("A", "x", false), item("C", "y", false)}, {"y"});
  EXPECT_EQ(shown(f), (std::map<std::string, std::string>{{"x", "A"}, {"x (2)", "B"}, {"y (2)", "C"}}));
  // A suffixed name that exists for real pushes the made-up one further.
  auto g = assignLocalNames({item("D", "p", true), item("F", "p", false), item("G", "p (file)", false)});
  EXPECT_EQ(shown(g), (std::map<std::string, std::string>{{"p", "D"}, {"p (file)", "G"}, {"p (file) (2)", "F"}}));
}

}  // namespace
}  // namespace zembo_fp::host
