// The files pane over an account of 10,000 files in one folder (and a few elsewhere):
//   BM_OpenFolderFirstPaint  from another folder to the big one, until the window has painted it
//   BM_TypeSearchCharacter   one more character typed in the search field, until repainted
// Targets: 150 ms and 50 ms. Run offscreen inside scripts/with-keyring (the sign-in stores a token).
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QLineEdit>

#include "app/ui/content_view.h"
#include "app/ui/drive_window.h"
#include "app/ui/file_rows.h"
#include "app/ui/files_pane.h"
#include "app/ui/testing/store_rig.h"

namespace {

using zembo_ui::testing::StoreRig;

struct Account {
  StoreRig rig;
  std::unique_ptr<zembo_ui::MainWindow> window;
  zembo_ui::FilesPane* pane = nullptr;

  Account() {
    auto& c = rig.conn();
    for (int i = 0; i < 10000; ++i) {
      c.put("alice/Archivio/documento-" + std::to_string(100000 + i) + (i % 3 == 0 ? ".pdf" : ".txt"),
            uint64_t(1000 + i * 37), 1700000000 + i);
    }
    c.put("alice/Altro/nota.txt", 10, 1700000000);
    rig.signIn();
    window = std::make_unique<zembo_ui::MainWindow>(*rig.store);
    window->resize(1280, 800);
    window->show();
    pane = window->content()->driveWindow()->filesPane();
    settle();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // Lays out what changed and paints the whole window now.
  void paint() {
    QCoreApplication::processEvents();
    window->repaint();
  }
};

Account& account() {
  static Account* a = new Account();
  return *a;
}

void BM_OpenFolderFirstPaint(benchmark::State& state) {
  Account& a = account();
  auto& store = *a.rig.store;
  for (auto _ : state) {
    state.PauseTiming();
    store.setCurrentPrefix(QStringLiteral("alice/Altro/"));
    a.paint();
    state.ResumeTiming();
    store.setCurrentPrefix(QStringLiteral("alice/Archivio/"));
    a.paint();
  }
  state.counters["rows"] = a.pane->model()->rowCount();
}
BENCHMARK(BM_OpenFolderFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TypeSearchCharacter(benchmark::State& state) {
  Account& a = account();
  QLineEdit* field = a.pane->searchField();
  for (auto _ : state) {
    state.PauseTiming();
    field->setText(QStringLiteral("documento-1"));
    a.paint();
    state.ResumeTiming();
    field->setText(QStringLiteral("documento-10"));  // one more character, as typed
    a.paint();
  }
  state.counters["matches"] = a.pane->model()->rowCount();
  field->clear();
}
BENCHMARK(BM_TypeSearchCharacter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  zembo_ui::testing::uiApp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
