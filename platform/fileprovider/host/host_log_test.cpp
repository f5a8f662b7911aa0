// Who writes which trace log: the host and the domain manager write host.log, the extension writes
// finder.log, and neither gets the other's lines.
#include <gtest/gtest.h>

#include "platform/fileprovider/host/testing/served_folder.h"

namespace zembo_fp::host {
namespace {

using testing::ServedFolder;

std::size_t linesWith(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

TEST(HostLog, TheHostAndTheManagerWriteTheirOwnLogAndTheExtensionsLogKeepsItsOwnLines) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  ServedFolder folder({ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA, ZEMBO_FILE_PROVIDER_EXE});
  folder.put("readme.txt", "read me\n");
  ASSERT_FALSE(folder.add());
  ASSERT_EQ(testing::slurp(folder.mountpoint() / "readme.txt"), "read me\n");  // a fetch
  ASSERT_FALSE(folder.signal());
  folder.stopHost();

  const auto state = folder.home().state();
  const std::string host = zembo_kit::testing::readText(state / "host.log");
  const std::string finder = zembo_kit::testing::readText(state / "finder.log");
  const std::string self = program_invocation_short_name;
  struct Line {
    std::string text;  // as it stands in the line, after the process name
    bool fromHost;     // the host's or the manager's, else the extension's
  } lines[] = {
      {"[" + self + "] host started for domain ch.zembo.drive\n", true},
      {"[ZemboFileProvider] serving domain ch.zembo.drive at " + folder.mountpoint().string() + " ", true},
      {"[ZemboFileProvider] fetched ", true},
      {"[ZemboFileProvider] warm-up of domain ch.zembo.drive ", true},
      {"[ZemboFileProvider] unmounted " + folder.mountpoint().string() + "\n", true},
      {"[ZemboFileProvider] extension init for domain ch.zembo.drive\n", false},
      {"[ZemboFileProvider] connecting to ", false},
      {"[ZemboFileProvider] enumerated ", false},
  };
  for (const auto& l : lines) {
    const std::string& own = l.fromHost ? host : finder;
    const std::string& other = l.fromHost ? finder : host;
    EXPECT_GE(linesWith(own, l.text), 1u) << l.text << "\nin " << (l.fromHost ? "host.log:\n" : "finder.log:\n") << own;
    EXPECT_EQ(linesWith(other, l.text), 0u) << l.text;
  }
}

}  // namespace
}  // namespace zembo_fp::host
