#include "kit/item_map.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "kit/scratch_home_for_tests.h"
#include "platform/keyring_test_support.h"

namespace zembo_kit {
namespace {

using testing::inodeOf;
using testing::modeOf;
using testing::readText;
using testing::ScratchHome;
using testing::writeText;

class ItemMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ScratchHome::makeDir(scratch.state()); }
  std::filesystem::path file() const { return scratch.state() / "fp-ids.json"; }
  // What the next process would read.
  std::map<std::string, ItemMap::Entry> stored() const {
    auto decoded = decodeItemIds(readText(file()));
    EXPECT_TRUE(decoded.has_value()) << readText(file());
    return decoded.value_or(std::map<std::string, ItemMap::Entry>{});
  }
  ScratchHome scratch;
};

TEST_F(ItemMapTest, IdentifiersAreUpperCaseUuids) {
  // Groups of 8, 4, 4, 4 and 12 upper-case hex digits; a random (version 4, RFC variant) UUID.
  auto wellFormed = [](const std::string& id) {
    if (id.size() != 36 || id[14] != '4' || std::string("89AB").find(id[19]) == std::string::npos) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::islower(id[i])) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = ItemMap::newIdentifier();
    EXPECT_TRUE(wellFormed(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST_F(ItemMapTest, PathKeysSeparateFoldersFromFiles) {
  EXPECT_EQ(ItemMap::key("a/b", true), "d:a/b");
  EXPECT_EQ(ItemMap::key("a/b", false), "f:a/b");
  ItemMap map(scratch.state());
  const std::string folder = map.identifier("a", true);
  const std::string fileId = map.identifier("a", false);
  EXPECT_NE(folder, fileId);
  EXPECT_EQ(map.resolve(folder), (ItemMap::Entry{"a", true}));
  EXPECT_EQ(map.resolve(fileId), (ItemMap::Entry{"a", false}));
  EXPECT_EQ(map.resolve("00000000-0000-0000-0000-000000000000"), std::nullopt);
}

TEST_F(ItemMapTest, AskingAgainGivesTheSameIdentifierAndWritesOnlyTheFirstTime) {
  ItemMap map(scratch.state());
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing is written before the first change";
  const std::string id = map.identifier("Photos/Trips", true);
  const ino_t written = inodeOf(file());
  ASSERT_NE(written, 0u);
  EXPECT_EQ(map.identifier("Photos/Trips", true), id);
  EXPECT_EQ(inodeOf(file()), written) << "a lookup must not rewrite the file";
  EXPECT_EQ(readText(file()), "{\"byId\":{\"" + id + "\":{\"path\":\"Photos\\/Trips\",\"folder\":true}}}");
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(ItemMapTest, IdentifiersSurviveARestart) {
  std::map<std::string, std::pair<std::string, bool>> made;  // id -> (path, folder)
  {
    ItemMap map(scratch.state());
    for (const auto& [path, folder] : std::vector<std::pair<std::string, bool>>{
             {"a", true}, {"a", false}, {"a/b c/ü.txt", false}, {"q\"uote\\d", true}, {"", true}}) {
      made[map.identifier(path, folder)] = {path, folder};
    }
  }
  ItemMap again(scratch.state());
  EXPECT_EQ(again.size(), made.size());
  for (const auto& [id, entry] : made) {
    EXPECT_EQ(again.resolve(id), (ItemMap::Entry{entry.first, entry.second}));
    EXPECT_EQ(again.identifier(entry.first, entry.second), id) << "the path index is rebuilt on load";
  }
}

TEST_F(ItemMapTest, AdoptRecordsOnlyWhenNeitherSideIsMapped) {
  ItemMap map(scratch.state());
  const std::string known = map.identifier("a", false);
  const std::string fresh = ItemMap::newIdentifier();
  struct Case {
    const char* name;
    std::string id, path;
    bool folder;
    bool changes;
  } cases[] = {
      {"identifier already held, other path", known, "elsewhere", false, false},
      {"path already has an identifier", fresh, "a", false, false},
      {"neither mapped", fresh, "b", true, true},
      {"same again", fresh, "b", true, false},
  };
  for (const auto& c : cases) {
    const ino_t before = inodeOf(file());
    const size_t sizeBefore = map.size();
    map.adopt(c.id, c.path, c.folder);
    EXPECT_EQ(inodeOf(file()) != before, c.changes) << c.name;
    EXPECT_EQ(map.size(), sizeBefore + (c.changes ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(map.resolve(known), (ItemMap::Entry{"a", false})) << "the existing entry wins";
  EXPECT_EQ(map.identifier("b", true), fresh);
  EXPECT_EQ(stored().at(fresh), (ItemMap::Entry{"b", true}));
}

TEST_F(ItemMapTest, FolderRenameMovesEverythingBeneathAndNothingElse) {
  ItemMap map(scratch.state());
  struct Item {
    std::string path;
    bool folder;
    std::string after;  // the path after renaming folder "a" to "b"
  } items[] = {
      {"a", true, "b"},         {"a/x", false, "b/x"},   {"a/y/z", false, "b/y/z"},
      {"a/y/z", true, "b/y/z"}, {"a/y", true, "b/y"},    {"a", false, "a"},
      {"ab/c", false, "ab/c"},  {"ab", true, "ab"},      {"c/a/x", false, "c/a/x"},
  };
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(map.identifier(it.path, it.folder));
  map.rename("a", "b", true);
  for (size_t i = 0; i < std::size(items); ++i) {
    const auto& it = items[i];
    EXPECT_EQ(map.resolve(ids[i]), (ItemMap::Entry{it.after, it.folder})) << it.path;
    EXPECT_EQ(map.identifier(it.after, it.folder), ids[i]) << it.path << " keeps its identifier";
    EXPECT_EQ(stored().at(ids[i]), (ItemMap::Entry{it.after, it.folder})) << it.path << " as stored";
  }
  EXPECT_EQ(map.size(), std::size(items)) << "no entry is made by looking up the new paths";
}

TEST_F(ItemMapTest, FileRenameMovesOnlyThatFile) {
  ItemMap map(scratch.state());
  const std::string folder = map.identifier("a", true);
  const std::string fileA = map.identifier("a", false);
  const std::string inside = map.identifier("a/x", false);
  map.rename("a", "b", false);
  EXPECT_EQ(map.resolve(fileA), (ItemMap::Entry{"b", false}));
  EXPECT_EQ(map.resolve(folder), (ItemMap::Entry{"a", true}));
  EXPECT_EQ(map.resolve(inside), (ItemMap::Entry{"a/x", false}));
}

TEST_F(ItemMapTest, RenameRewritesTheFileEvenWhenNothingMoved) {
  ItemMap map(scratch.state());
  map.identifier("a", true);
  const ino_t before = inodeOf(file());
  map.rename("nothing", "there", true);
  EXPECT_NE(inodeOf(file()), before);
}

TEST_F(ItemMapTest, RenameOntoAMappedPathTakesItsKeyAndKeepsTheOtherEntry) {
  ItemMap map(scratch.state());
  const std::string moving = map.identifier("a", false);
  const std::string holder = map.identifier("b", false);
  map.rename("a", "b", false);
  EXPECT_EQ(map.identifier("b", false), moving);
  EXPECT_EQ(map.resolve(holder), (ItemMap::Entry{"b", false}));
  EXPECT_EQ(map.size(), 2u);
}

// Two identifiers may claim one key (a file written by an older version, a rename onto a mapped
// path): a file's removal or rename then acts on both entries, not only on the one the index holds.
TEST_F(ItemMapTest, FileRemovalsAndRenamesReachEveryIdentifierThatClaimsTheKey) {
  struct Case {
    const char* name;
    std::function<void(ItemMap&)> act;
    std::optional<ItemMap::Entry> after;  // of both claimants; nullopt: forgotten
  } cases[] = {
      {"remove", [](ItemMap& m) { m.remove("a/x", false); }, std::nullopt},
      {"rename", [](ItemMap& m) { m.rename("a/x", "a/y", false); }, ItemMap::Entry{"a/y", false}},
  };
  for (const auto& c : cases) {
    writeText(file(), "{\"byId\":{\"ID1\":{\"path\":\"a/x\",\"folder\":false},"
                      "\"ID2\":{\"path\":\"a/x\",\"folder\":false},\"ID3\":{\"path\":\"a/x\",\"folder\":true}}}");
    ItemMap map(scratch.state());
    c.act(map);
    EXPECT_EQ(map.resolve("ID1"), c.after) << c.name;
    EXPECT_EQ(map.resolve("ID2"), c.after) << c.name;
    EXPECT_EQ(map.resolve("ID3"), (ItemMap::Entry{"a/x", true})) << c.name << ": the folder of the same path stays";
    EXPECT_EQ(stored().count("ID1") + stored().count("ID2"), c.after ? 2u : 0u) << c.name;
  }
}

TEST_F(ItemMapTest, RemoveForgetsTheEntryAndForAFolderEverythingBeneath) {
  struct Case {
    const char* name;
    std::string path;
    bool folder;
    std::set<std::string> gone;  // paths keys that are forgotten
  } cases[] = {
      {"folder", "a", true, {"d:a", "f:a/x", "d:a/y", "f:a/y/z"}},
      {"file", "a", false, {"f:a"}},
      {"nested file", "a/y/z", false, {"f:a/y/z"}},
      {"nothing there", "q", true, {}},
  };
  const std::pair<std::string, bool> all[] = {{"a", true},     {"a", false},    {"a/x", false}, {"a/y", true},
                                              {"a/y/z", false}, {"ab/c", false}, {"ab", true}};
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    ItemMap map(scratch.state());
    std::map<std::string, std::string> ids;  // key -> id
    for (const auto& [p, f] : all) ids[ItemMap::key(p, f)] = map.identifier(p, f);
    const ino_t before = inodeOf(file());
    map.remove(c.path, c.folder);
    EXPECT_NE(inodeOf(file()), before) << c.name << ": written once, even when nothing was removed";
    const auto onDisk = stored();
    for (const auto& [k, id] : ids) {
      const bool forgotten = c.gone.count(k) > 0;
      EXPECT_EQ(!map.resolve(id).has_value(), forgotten) << c.name << " " << k;
      EXPECT_EQ(!onDisk.count(id), forgotten) << c.name << " " << k << " on disk";
    }
    // A forgotten path gets a new identifier when it is asked for again.
    for (const auto& k : c.gone) {
      EXPECT_NE(map.identifier(k.substr(2), k[0] == 'd'), ids[k]) << c.name << " " << k;
    }
  }
}

TEST_F(ItemMapTest, UnreadableFileGivesAnEmptyMapAndTheFirstChangeRepairsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not JSON", "{\"byId\":{"},
      {"not an object", "[1,2]"},
      {"byId missing", "{\"ids\":{}}"},
      {"byId not an object", "{\"byId\":[]}"},
      {"path missing", "{\"byId\":{\"X\":{\"folder\":true}}}"},
      {"folder missing", "{\"byId\":{\"X\":{\"path\":\"a\"}}}"},
      {"folder of the wrong type", "{\"byId\":{\"X\":{\"path\":\"a\",\"folder\":1}}}"},
      {"path of the wrong type", "{\"byId\":{\"X\":{\"path\":7,\"folder\":true}}}"},
      {"one bad entry among good ones",
       "{\"byId\":{\"X\":{\"path\":\"a\",\"folder\":true},\"Y\":{\"path\":\"b\"}}}"},
      {"invalid UTF-8", "{\"byId\":{\"X\":{\"path\":\"\xff\",\"folder\":true}}}"},
      {"deep nesting", std::string(100000, '[')},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    if (c.content) writeText(file(), *c.content);
    ItemMap map(scratch.state());
    EXPECT_EQ(map.size(), 0u) << c.name;
    if (c.content) {
      EXPECT_EQ(readText(file()), *c.content) << c.name << ": untouched until a change";
    }
    const std::string id = map.identifier("a", true);
    EXPECT_EQ(stored(), (std::map<std::string, ItemMap::Entry>{{id, {"a", true}}})) << c.name;
  }
}

TEST_F(ItemMapTest, ExtraKeysAreIgnoredAndWhitespaceIsAccepted) {
  writeText(file(), "{ \"byId\" : { \"ID1\" : { \"path\" : \"a\\/b\", \"folder\" : false, \"x\": 1 } }, \"v\": 2 }\n");
  ItemMap map(scratch.state());
  EXPECT_EQ(map.resolve("ID1"), (ItemMap::Entry{"a/b", false}));
  EXPECT_EQ(map.identifier("a/b", false), "ID1");
}

TEST_F(ItemMapTest, ChangesThatCannotBeWrittenStayInMemory) {
  std::filesystem::remove_all(scratch.state());
  ItemMap map(scratch.state());
  const std::string id = map.identifier("a", true);
  map.rename("a", "b", true);
  EXPECT_EQ(map.resolve(id), (ItemMap::Entry{"b", true}));
  EXPECT_FALSE(std::filesystem::exists(scratch.state())) << "the directory is not created here";
}

TEST_F(ItemMapTest, ConcurrentCallersNeverLoseAnEntry) {
  ItemMap map(scratch.state());
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every thread asks for a shared path too, which must get one identifier only.
        ids[t].push_back(map.identifier("t" + std::to_string(t) + "/" + std::to_string(i), false));
        ids[t].push_back(map.identifier("shared/" + std::to_string(i), true));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(map.size(), static_cast<size_t>(kThreads * kEach + kEach));
  for (int t = 1; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ids[t][2 * i + 1], ids[0][2 * i + 1]);
  }
  ItemMap reread(scratch.state());
  EXPECT_EQ(reread.size(), map.size()) << "the last write holds every entry";
  for (const auto& list : ids)
    for (const auto& id : list) EXPECT_TRUE(reread.resolve(id).has_value()) << id;
}

TEST_F(ItemMapTest, IdentifiersMadeLaterReachTheFileWithOneFlush) {
  ItemMap map(scratch.state());
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(map.identifier("big/" + std::to_string(i), false, ItemMap::Persist::later));
  EXPECT_EQ(map.identifier("big/7", false, ItemMap::Persist::later), ids[7]);
  EXPECT_FALSE(std::filesystem::exists(file())) << "a batch is written by its flush, not by each identifier";
  map.flush();
  const ino_t written = inodeOf(file());
  auto onDisk = stored();
  ASSERT_EQ(onDisk.size(), ids.size());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(onDisk[ids[i]], (ItemMap::Entry{"big/" + std::to_string(i), false}));
  map.flush();
  map.identifier("big/3", false);
  EXPECT_EQ(inodeOf(file()), written) << "nothing new to write: the file stays as it is";
  // A change written at once also carries what an earlier batch left unwritten.
  const std::string pending = map.identifier("pending", true, ItemMap::Persist::later);
  map.rename("big/1", "big/one", false);
  EXPECT_EQ(stored()[pending], (ItemMap::Entry{"pending", true}));
  EXPECT_EQ(stored()[ids[1]], (ItemMap::Entry{"big/one", false}));
}

// An identifier asked for "now" is handed to another process (the actions program, the extension
// after a restart) at once, so it must be in the file even when a batch made it earlier and left it
// unwritten.
TEST_F(ItemMapTest, AnIdentifierAskedForNowIsInTheFileAlsoWhenABatchMadeItFirst) {
  ItemMap map(scratch.state());
  const std::string id = map.identifier("docs/a.txt", false, ItemMap::Persist::later);
  ASSERT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(map.identifier("docs/a.txt", false, ItemMap::Persist::now), id);
  EXPECT_EQ(stored()[id], (ItemMap::Entry{"docs/a.txt", false}));
  EXPECT_EQ(ItemMap(scratch.state()).resolve(id), (ItemMap::Entry{"docs/a.txt", false})) << "a restart finds it";
}

TEST_F(ItemMapTest, EveryBatchFindsItsIdentifiersInTheFileWhenItsFlushReturns) {
  ItemMap map(scratch.state());
  constexpr int kThreads = 4, kBatches = 20, kEach = 25;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::string> mine;
        for (int i = 0; i < kEach; ++i)
          mine.push_back(map.identifier("t" + std::to_string(t) + "/" + std::to_string(b) + "/" + std::to_string(i),
                                        false, ItemMap::Persist::later));
        map.flush();
        // What a restart or another process would read at this moment.
        auto onDisk = decodeItemIds(readText(file())).value_or(std::map<std::string, ItemMap::Entry>{});
        for (const auto& id : mine) missing += onDisk.count(id) ? 0 : 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(stored().size(), static_cast<size_t>(kThreads * kBatches * kEach));
}

// Written behind, every change of a window goes to the file in one write, which a sync brings
// forward and the end of the map does not lose.
TEST_F(ItemMapTest, WrittenBehindChangesReachTheFileAtASyncAtTheEndOrAfterTheWindow) {
  std::string a, b, gone;
  {
    ItemMap map(scratch.state());
    gone = map.identifier("gone.txt", false);  // written at once: not yet behind
    map.writeBehind(std::chrono::hours(1));
    a = map.identifier("docs/a.txt", false);
    map.rename("docs/a.txt", "docs/b.txt", false);
    map.remove("gone.txt", false);
    b = map.identifier("docs", true);
    map.flush();
    EXPECT_EQ(stored(), (std::map<std::string, ItemMap::Entry>{{gone, {"gone.txt", false}}}))
        << "nothing is written before the window ends";
    map.sync();
    EXPECT_EQ(stored(), (std::map<std::string, ItemMap::Entry>{{a, {"docs/b.txt", false}}, {b, {"docs", true}}}));
    map.remove("docs/b.txt", false);
  }
  EXPECT_EQ(stored(), (std::map<std::string, ItemMap::Entry>{{b, {"docs", true}}})) << "written at the end";

  ItemMap map(scratch.state());
  map.writeBehind(std::chrono::milliseconds(20));
  const std::string c = map.identifier("c", false);
  // No sync: the window's end writes it (a loaded machine may take its time).
  for (int i = 0; i < 1000 && !stored().count(c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored()[c], (ItemMap::Entry{"c", false}));
  const ino_t written = inodeOf(file());
  map.identifier("c", false);
  map.sync();
  EXPECT_EQ(inodeOf(file()), written) << "nothing new: nothing written";
}

TEST_F(ItemMapTest, AnotherProcessAlwaysReadsAWholeFile) {
  constexpr int kWrites = 1500;
  zembo_platform::testing::ChildResult writer;
  std::atomic<bool> finished{false};
  std::thread run([&] {
    writer = zembo_platform::testing::runChild(
        {KIT_STATE_TOOL, "grow-ids", scratch.state().string(), std::to_string(kWrites)}, {});
    finished = true;
  });
  size_t reads = 0, lastSize = 0;
  for (bool last = false; !last;) {
    last = finished;  // one more read after the writer ended sees its final file
    const std::string bytes = readText(file());
    if (bytes.empty()) continue;  // not written yet
    auto decoded = decodeItemIds(bytes);
    if (!decoded) {
      ADD_FAILURE() << "torn read of " << bytes.size() << " bytes";
      break;
    }
    EXPECT_GE(decoded->size(), lastSize);
    lastSize = decoded->size();
    ++reads;
  }
  run.join();
  EXPECT_EQ(writer.exitCode, 0) << writer.output;
  EXPECT_EQ(lastSize, static_cast<size_t>(kWrites));
  EXPECT_GT(reads, 10u);
  // And a second process reads what this one wrote.
  ItemMap(scratch.state()).identifier("from the test", false);
  auto reader = zembo_platform::testing::runChild({KIT_STATE_TOOL, "count-ids", scratch.state().string()}, {});
  EXPECT_EQ(reader.exitCode, 0) << reader.output;
  EXPECT_EQ(reader.output, std::to_string(kWrites + 1) + "\n");
}

TEST_F(ItemMapTest, SharedInstanceLivesUnderTheRealHome) {
  std::string id;
  {
    ItemMap map(scratch.state());
    id = map.identifier("x", false);
  }
  ItemMap& shared = ItemMap::shared();
  EXPECT_EQ(&shared, &ItemMap::shared());
  EXPECT_EQ(shared.resolve(id), (ItemMap::Entry{"x", false}));
}

}  // namespace
}  // namespace zembo_kit
