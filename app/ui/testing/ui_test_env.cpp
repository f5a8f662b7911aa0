// The views' tests share one QApplication (see store_rig.h); it is deleted after the last test so
// that the font database's caches go with it and a leak check sees only what the tests leaked.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/ui/testing/store_rig.h"

namespace {

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { zembo_ui::testing::uiApp(); }
  void TearDown() override { delete QCoreApplication::instance(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace
