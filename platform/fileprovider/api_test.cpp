#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fileprovider/file_provider.h"

namespace zembo_fp {
namespace {

TEST(FileProviderError, CodesAndPrintedDescriptionNameDomainAndCode) {
  struct Case {
    FileProviderErrorCode code;
    std::int64_t value;
  } cases[] = {{NSFileProviderErrorNotAuthenticated, -1000},
               {NSFileProviderErrorSyncAnchorExpired, -1002},
               {NSFileProviderErrorNoSuchItem, -1005},
               {NSFileProviderErrorProviderNotFound, -2001}};
  for (const auto& c : cases) {
    Error e = fileProviderError(c.code);
    EXPECT_EQ(e.domain(), "NSFileProviderErrorDomain");
    EXPECT_EQ(e.code(), c.value);
    EXPECT_FALSE(e.localizedDescription().empty());
    EXPECT_EQ(e.printedDescription(), "Error Domain=NSFileProviderErrorDomain Code=" + std::to_string(c.value) +
                                          " \"" + e.localizedDescription() + "\"");
    EXPECT_TRUE(isFileProviderError(e, c.code));
  }
  EXPECT_FALSE(isFileProviderError(Error("other", -1005), NSFileProviderErrorNoSuchItem));
}

TEST(FileProviderError, PrintedDescriptionQuotesTheText) {
  Error e("ZemboKit.ZemboError", 1, "ZemboKit.ZemboError.Connect(message: \"x\")");
  EXPECT_EQ(e.printedDescription(),
            "Error Domain=ZemboKit.ZemboError Code=1 \"ZemboKit.ZemboError.Connect(message: \\\"x\\\")\"");
  Error generic("d", 7);
  EXPECT_EQ(generic.localizedDescription(), "The operation could not be completed. (d error 7.)");
}

TEST(ContentType, ExtensionsConformingToData) {
  struct Case {
    const char* ext;
    std::optional<std::string> type;
  } cases[] = {
      {"txt", "text/plain"},   {"TXT", "text/plain"}, {"pdf", "application/pdf"}, {"png", "image/png"},
      {"", std::nullopt},      {"zzqqxyz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ContentType::forFilenameExtension(c.ext, ContentType::data());
    ASSERT_EQ(t.has_value(), c.type.has_value()) << c.ext;
    if (t) {
      EXPECT_EQ(t->identifier(), *c.type) << c.ext;
      EXPECT_TRUE(t->conforms(ContentType::data()));
    }
  }
}

TEST(ContentType, FolderIsNotData) {
  EXPECT_FALSE(ContentType::folder().conforms(ContentType::data()));
  EXPECT_TRUE(ContentType::folder().conforms(ContentType::folder()));
  EXPECT_TRUE(ContentType::data().conforms(ContentType::data()));
  EXPECT_FALSE(ContentType("no/such-type").conforms(ContentType::data()));
  // No extension names a folder, whatever the glob rules hold.
  EXPECT_FALSE(ContentType::forFilenameExtension("txt", ContentType::folder()).has_value());
}

TEST(ContentType, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto t = ContentType::forFilenameExtension("jpg", ContentType::data());
        if (t && t->identifier() == "image/jpeg") good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(Progress, CountsFromAnyThread) {
  auto p = std::make_shared<Progress>(100);
  EXPECT_FALSE(p->isFinished());
  std::thread t([p] { p->setCompletedUnitCount(100); });
  t.join();
  EXPECT_EQ(p->completedUnitCount(), 100);
  EXPECT_TRUE(p->isFinished());
}

TEST(Item, FrameworkBitValues) {
  using namespace ItemCapability;
  EXPECT_EQ(allowsReading | allowsWriting | allowsReparenting | allowsRenaming | allowsDeleting, 47u);
  EXPECT_EQ(allowsContentEnumerating | allowsAddingSubItems, 3u);
  EXPECT_EQ(allowsTrashing, 16u);
  EXPECT_EQ(ItemField::contents | ItemField::filename | ItemField::parentItemIdentifier, 7u);
  EXPECT_NE(ItemIdentifier::rootContainer(), ItemIdentifier::workingSetContainer());
  EXPECT_EQ(textFromData(dataFromText("512-100")), "512-100");
}

}  // namespace
}  // namespace zembo_fp
