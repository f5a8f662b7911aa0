/*
 * Checks config::hostSuffix against set, empty, unset and malformed environment values, each under
 * its own variable, and then reads the trace file in a scratch home. The trace must show only the
 * refused values, each exactly once even though every case is read twice.
 */
#include "kit/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kit/scratch_home_for_tests.h"

namespace zembo_kit {
namespace {

using testing::readText;
using testing::ScratchHome;

// Each case reads a variable of its own: a refused value is traced once per variable and process.
TEST(HostSuffixTest, OnlyADotFollowedByAHostIsTakenFromTheEnvironment) {
  // appendTrace writes finder.log under the scratch state directory, which has to exist before the
  // first refusal.
  ScratchHome scratch;
  ScratchHome::makeDir(scratch.state());
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    std::string want;
    bool traced;
  } cases[] = {
      {"ZEMBO_TEST_SUFFIX_UNSET", nullptr, ".s3.localhost", false},
      {"ZEMBO_TEST_SUFFIX_EMPTY", "", ".s3.localhost", false},
      {"ZEMBO_TEST_SUFFIX_GOOD", ".s3.example.com", ".s3.example.com", false},
      {"ZEMBO_TEST_SUFFIX_NO_DOT", "s3.example.com", ".s3.localhost", true},
      {"ZEMBO_TEST_SUFFIX_PATH", "s3.example.com/x", ".s3.localhost", true},
      {"ZEMBO_TEST_SUFFIX_DOT_PATH", ".s3.example.com/x", ".s3.localhost", true},
      {"ZEMBO_TEST_SUFFIX_SLASH_ONLY", "./", ".s3.localhost", true},
  };
  for (const Case& c : cases) {
    // An empty value behaves like an unset one: it yields the fallback and leaves no trace.
    if (c.value) ::setenv(c.variable, c.value, 1);
    else ::unsetenv(c.variable);
    EXPECT_EQ(config::hostSuffix(c.variable, ".s3.localhost"), c.want) << c.variable;
    // The second read must return the same answer without adding a second trace line.
    EXPECT_EQ(config::hostSuffix(c.variable, ".s3.localhost"), c.want) << c.variable;
    ::unsetenv(c.variable);
  }
  const std::string log = readText(scratch.state() / "finder.log");
  for (const Case& c : cases) {
    const std::string line = std::string(c.variable) + " \"" + (c.value ? c.value : "") +
                             "\" is not a host suffix (it must begin with \".\" and hold no \"/\"); using "
                             "\".s3.localhost\"\n";
    // The expected line is rebuilt exactly as hostSuffix formats it, including the trailing
    // newline, so a partial match cannot pass.
    size_t first = log.find(line);
    EXPECT_EQ(first != std::string::npos, c.traced) << c.variable << " in:\n" << log;
    // Read twice, traced once.
    if (first != std::string::npos) {
      // Searching again after the first hit proves the refusal was traced only once.
      EXPECT_EQ(log.find(line, first + 1), std::string::npos) << c.variable;
    }
  }
}

}  // namespace
}  // namespace zembo_kit
