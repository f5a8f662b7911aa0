#include "platform/fileprovider/host/content_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zembo_fp::host {
namespace {

TEST(ByteCount, PlainCountsAndBinaryMultiples) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1048576", 1048576},      {"512K", 512ull << 10}, {"512m", 512ull << 20}, {"4G", 4ull << 30},
      {"2t", 2ull << 40},        {"", std::nullopt},     {"G", std::nullopt},    {"0", std::nullopt},
      {"-1G", std::nullopt},     {"1.5G", std::nullopt}, {"10GB", std::nullopt}, {"16777216T", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseByteCount(c.text), c.bytes) << c.text;
}

TEST(ByteCount, TheLimitComesFromTheEnvironmentOrTheDefault) {
  ::setenv(kCacheLimitVariable, "256M", 1);
  EXPECT_EQ(cacheLimitSetting(), 256ull << 20);
  ::setenv(kCacheLimitVariable, "a lot", 1);
  EXPECT_EQ(cacheLimitSetting(), kDefaultCacheLimit);
  ::unsetenv(kCacheLimitVariable);
  EXPECT_EQ(cacheLimitSetting(), kDefaultCacheLimit);
}

// Files that may go leave least recently used first, until the cache is within its limit; files in
// use are passed over.
TEST(ContentCacheBound, TrimLetsTheLeastRecentlyUsedFilesThatMayGoGo) {
  ContentCache cache("/nonexistent", 100);
  for (ContentCache::Key k : {1, 2, 3, 4}) {
    cache.used(k);
    cache.sized(k, 40);
  }
  cache.used(1);  // order now 2, 3, 4, 1
  std::set<ContentCache::Key> inUse = {2};
  std::vector<ContentCache::Key> asked, gone;
  auto letGo = [&](ContentCache::Key k) {
    asked.push_back(k);
    if (inUse.count(k)) return false;
    gone.push_back(k);
    return true;
  };
  EXPECT_EQ(cache.bytes(), 160u);
  EXPECT_EQ(cache.trim(letGo), 80u);
  EXPECT_EQ(gone, (std::vector<ContentCache::Key>{3, 4}));
  EXPECT_EQ(asked, (std::vector<ContentCache::Key>{2, 3, 4}));
  EXPECT_EQ(cache.bytes(), 80u);
  asked.clear();
  EXPECT_EQ(cache.trim(letGo), 0u);
  EXPECT_TRUE(asked.empty()) << "within the limit: nothing is asked";
  // A file that grows past the limit and one that is removed.
  cache.sized(1, 90);
  cache.removed(2);
  EXPECT_EQ(cache.bytes(), 90u);
  cache.sized(5, 20);
  EXPECT_EQ(cache.trim(letGo), 90u);
  EXPECT_EQ(gone.back(), 1u);
  EXPECT_EQ(cache.bytes(), 20u);
}

TEST(ContentCacheBound, MakingRoomKeepsTheLimitForWhatComes) {
  ContentCache cache(std::filesystem::temp_directory_path(), 100);
  for (ContentCache::Key k : {1, 2, 3}) {
    cache.used(k);
    cache.sized(k, 30);
  }
  std::vector<ContentCache::Key> gone;
  auto letGo = [&](ContentCache::Key k) {
    gone.push_back(k);
    return true;
  };
  EXPECT_TRUE(cache.makeRoom(10, letGo));
  EXPECT_TRUE(gone.empty());
  EXPECT_TRUE(cache.makeRoom(40, letGo));
  EXPECT_EQ(gone, (std::vector<ContentCache::Key>{1}));
  // More than the limit: everything that may go goes, and the file system still decides.
  EXPECT_TRUE(cache.makeRoom(500, letGo));
  EXPECT_EQ(gone, (std::vector<ContentCache::Key>{1, 2, 3}));
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.makeRoom(UINT64_MAX / 2, letGo)) << "no file system has that much room";
}

}  // namespace
}  // namespace zembo_fp::host
