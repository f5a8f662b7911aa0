// What the views' tests share: a fixture with a rig of its own, the window as a user first sees it,
// typing into a field and reading a menu.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <memory>

#include "app/ui/content_view.h"
#include "app/ui/controls.h"
#include "app/ui/testing/store_rig.h"

namespace zembo_ui::testing {

// A test with a StoreRig of its own.
class RigTest : public ::testing::Test {
 protected:
  StoreRig rig;
};

// The main window over store, shown at 1100 x 700 with its first layout done.
inline std::unique_ptr<MainWindow> showWindow(zembo_app::Store& store) {
  auto window = std::make_unique<MainWindow>(store);
  window->resize(1100, 700);
  window->show();
  QCoreApplication::processEvents();
  return window;
}

// Replaces the field's text with text, typed key by key.
inline void type(BrandField* field, const QString& text) {
  field->lineEdit()->clear();
  QTest::keyClicks(field->lineEdit(), text);
}

// The menu's entries in order, "--" for a separator.
inline QStringList menuTexts(QMenu* menu) {
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("--") : a->text());
  return texts;
}

// The menu's first entry with this text, or nullptr.
inline QAction* menuAction(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

}  // namespace zembo_ui::testing
