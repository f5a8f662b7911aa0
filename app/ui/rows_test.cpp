#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "app/store/app_settings.h"
#include "app/store/formatter.h"
#include "app/ui/alert.h"
#include "app/ui/content_view.h"
#include "app/ui/drive_window.h"
#include "app/ui/file_rows.h"
#include "app/ui/files_pane.h"
#include "app/ui/sync_status.h"
#include "app/ui/testing/view_test.h"

namespace zembo_ui {
namespace {

using zembo_app::FolderInfo;
using zembo_app::Transfer;

TEST(FolderRowTest, DetailsLine) {
  const QString date = zembo_app::Formatter::abbreviatedDateTime(1700000000);
  struct Case {
    FolderInfo info;
    QString want;
  } cases[] = {
      {{0, 0, 0}, QStringLiteral("Vuota")},
      {{0, 0, 1700000000}, QStringLiteral("Vuota · ") + date},
      {{1, 1500, 0}, QStringLiteral("1 elemento · ") + zembo_app::Formatter::bytes(quint64(1500))},
      {{2, 1500, 1700000000}, QStringLiteral("2 elementi · ") + zembo_app::Formatter::bytes(quint64(1500)) +
                                  QStringLiteral(" · ") + date},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderRow::details(c.info), c.want) << c.want.toStdString();
}

TEST(FileRowTest, TypeSymbolFromTheLowerCasedExtension) {
  struct Case {
    const char* key;
    const char* symbol;
  } cases[] = {
      {"a/IMG_1.HEIC", "photo"},   {"b.tar.gz", "doc.zipper"}, {"noext", "doc"},       {"report.docx", "doc"},
      {"x/clip.MOV", "film"},      {"song.m4a", "waveform"},   {"f.pdf", "doc.richtext"}, {"notes.md", "doc.text"},
      {"dir.v2/README", "doc"},    {".profile", "doc"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileRow::typeSymbol(QString::fromUtf8(c.key)), QLatin1String(c.symbol)) << c.key;
}

TEST(FileRowTest, FolderLine) {
  struct Case {
    const char* key;
    const char* home;
    const char* want;
  } cases[] = {
      {"alice/a.txt", "alice/", "Home"},
      {"alice/x/y/a.txt", "alice/", "x/y"},
      {"bob/x/a.txt", "alice/", "bob/x"},
      {"a.txt", "", "Home"},
      {"x/a.txt", "", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileRow::folder(QString::fromUtf8(c.key), QString::fromUtf8(c.home)), QString::fromUtf8(c.want)) << c.key;
  }
}

TEST(TransferIndexTest, StatesFollowTheFirstRunningTransferThenSuccess) {
  auto t = [](const char* name, bool finished, std::optional<QString> error, quint64 done = 0, quint64 total = 0) {
    return Transfer{QUuid::createUuid(), QString::fromUtf8(name), true, done, total, finished, error};
  };
  TransferIndex index;
  index.rebuild({});
  EXPECT_EQ(index.stateFor(QStringLiteral("a")).kind, FileSyncState::Kind::cloud);
  EXPECT_FALSE(index.anyRunning());

  // A failed transfer alone: not running, the file is back to the cloud symbol.
  index.rebuild({t("a", false, QStringLiteral("boom"))});
  EXPECT_FALSE(index.anyRunning());
  EXPECT_EQ(index.stateFor(QStringLiteral("a")).kind, FileSyncState::Kind::cloud);

  // Running with an unknown total: an empty bar.
  index.rebuild({t("a", false, std::nullopt, 5, 0)});
  EXPECT_TRUE(index.anyRunning());
  EXPECT_EQ(index.stateFor(QStringLiteral("a")), (FileSyncState{FileSyncState::Kind::active, 0}));

  // One running and one succeeded for the same key: running wins; later the check.
  index.rebuild({t("a", true, std::nullopt), t("a", false, std::nullopt, 1, 4), t("a", false, std::nullopt, 3, 4)});
  EXPECT_EQ(index.stateFor(QStringLiteral("a")), (FileSyncState{FileSyncState::Kind::active, 0.25}));
  index.rebuild({t("a", true, std::nullopt), t("a", true, std::nullopt)});
  EXPECT_EQ(index.stateFor(QStringLiteral("a")).kind, FileSyncState::Kind::uploaded);
}

class RowsTest : public testing::RigTest {
 protected:
  void SetUp() override {
    auto& c = rig.conn();
    c.put("alice/Foto/lago.jpg", 3000, 1700000200);
    c.put("alice/Documenti/a.txt", 1000, 1700000000);
    c.put("alice/Documenti/Sotto/b.txt", 1000, 1700000000);
    c.put("alice/zero.txt", 5, 0);
    c.bindingsReply = R"([{"folder":"Foto","bucket":"foto-alice"}])";
    window = testing::showWindow(rig.signIn());
    pane = window->content()->driveWindow()->filesPane();
    list = pane->list();
  }
  int rowOf(const QString& title) {
    for (int i = 0; i < pane->model()->rowCount(); ++i) {
      if (pane->model()->texts(i).title == title) return i;
    }
    return -1;
  }
  QStringList menu(int row) {
    std::unique_ptr<QMenu> m(list->menuFor(row, nullptr));
    return testing::menuTexts(m.get());
  }
  void trigger(int row, const QString& text) {
    std::unique_ptr<QMenu> m(list->menuFor(row, nullptr));
    QAction* a = testing::menuAction(m.get(), text);
    ASSERT_NE(a, nullptr) << text.toStdString();
    a->trigger();
  }
  // The alert that the row's menu entry opens, or nullptr.
  Alert* alertFrom(int row, const QString& text) {
    trigger(row, text);
    return window->findChild<Alert*>();
  }
  QPoint centreOf(int row) { return list->visualRect(list->model()->index(row, 0)).center(); }

  std::unique_ptr<MainWindow> window;
  FilesPane* pane = nullptr;
  FileListView* list = nullptr;
};

TEST_F(RowsTest, FolderRowsShowBadgesAndTheirMenus) {
  const int foto = rowOf(QStringLiteral("Foto"));
  const int docs = rowOf(QStringLiteral("Documenti"));
  ASSERT_GE(foto, 0);
  ASSERT_GE(docs, 0);
  EXPECT_EQ(pane->model()->texts(foto).badge, QStringLiteral("S3 · foto-alice"));
  EXPECT_EQ(pane->model()->texts(docs).badge, QString());
  EXPECT_TRUE(pane->model()->texts(docs).detail.startsWith(QStringLiteral("2 elementi · ")));
  EXPECT_EQ(menu(foto), (QStringList{"Apri", "Rinomina…", "--", "Condividi — link ai file (7 giorni)", "Copia endpoint S3",
                                     "Scollega bucket S3 “foto-alice”", "--", "Elimina"}));
  EXPECT_EQ(menu(docs), (QStringList{"Apri", "Rinomina…", "--", "Condividi — link ai file (7 giorni)",
                                     "Pubblica come bucket S3…", "--", "Elimina"}));
  trigger(foto, QStringLiteral("Copia endpoint S3"));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://foto-alice") + zembo_app::settings::s3HostSuffix());
}

TEST_F(RowsTest, FileRowsShowTheirDetailsAndMenu) {
  const int zero = rowOf(QStringLiteral("zero.txt"));
  ASSERT_GE(zero, 0);
  const auto& t = pane->model()->texts(zero);
  EXPECT_EQ(t.symbol, QStringLiteral("doc.text"));
  EXPECT_EQ(t.detail, QStringLiteral("Home"));
  EXPECT_EQ(t.date, zembo_app::Formatter::abbreviatedDateTime(0));  // shown also for a time of 0
  EXPECT_FALSE(t.date.isEmpty());
  EXPECT_EQ(menu(zero), (QStringList{"Crea link (7 giorni)", "Scarica…", "Rinomina…", "--", "Elimina"}));
}

TEST_F(RowsTest, MenusDrawEliminaInRedOnRoundedTranslucentPopups) {
  for (const QString& title : {QStringLiteral("Foto"), QStringLiteral("zero.txt")}) {
    SCOPED_TRACE(title.toStdString());
    std::unique_ptr<QMenu> m(list->menuFor(rowOf(title), nullptr));
    m->adjustSize();
    m->ensurePolished();
    const QImage image = m->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const qreal dpr = image.devicePixelRatio();
    // The corner outside the rounded border lets the desktop show through.
    EXPECT_TRUE(m->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // The text of "Elimina" is red, that of the others navy.
    auto inks = [&](const QString& text) {
      const QRect r = m->actionGeometry(testing::menuAction(m.get(), text));
      int red = 0, navy = 0;
      for (int y = int(r.top() * dpr); y < int(r.bottom() * dpr); ++y) {
        for (int x = int(r.left() * dpr); x < int(r.right() * dpr); ++x) {
          const QColor c = QColor::fromRgba(image.pixel(x, y));
          red += c.red() > 200 && c.green() < 110 && c.blue() < 110;
          navy += c.blue() > 60 && c.red() < 70 && c.blue() > c.red() + 30;
        }
      }
      return std::pair{red, navy};
    };
    const auto [deleteRed, deleteNavy] = inks(QStringLiteral("Elimina"));
    EXPECT_GT(deleteRed, 20);
    EXPECT_EQ(deleteNavy, 0);
    const auto [otherRed, otherNavy] = inks(QStringLiteral("Rinomina…"));
    EXPECT_EQ(otherRed, 0);
    EXPECT_GT(otherNavy, 20);
  }
}

TEST_F(RowsTest, PressSelectsDoubleClickOpensAndApriKeepsTheSelection) {
  const int docs = rowOf(QStringLiteral("Documenti"));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centreOf(docs));
  EXPECT_EQ(pane->selectedFolder(), QStringLiteral("Documenti"));
  trigger(docs, QStringLiteral("Apri"));
  EXPECT_EQ(rig.store->currentPrefix(), QStringLiteral("alice/Documenti/"));
  EXPECT_EQ(pane->selectedFolder(), QStringLiteral("Documenti"));

  rig.store->setCurrentPrefix(QStringLiteral("alice/"));
  const int again = rowOf(QStringLiteral("Documenti"));
  // mouseDClick sends no press first: the double click alone must clear the selection and open.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centreOf(again));
  EXPECT_EQ(pane->selectedFolder(), std::nullopt);
  EXPECT_EQ(rig.store->currentPrefix(), QStringLiteral("alice/Documenti/"));
  EXPECT_EQ(pane->model()->folderName(0), QStringLiteral("Sotto"));
}

TEST_F(RowsTest, RenameAlertsStartWithTheLastComponentAndDeleteAsksFirst) {
  rig.store->setCurrentPrefix(QStringLiteral("alice/Documenti/"));
  const int a = rowOf(QStringLiteral("a.txt"));
  ASSERT_GE(a, 0);
  Alert* rename = alertFrom(a, QStringLiteral("Rinomina…"));
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->title(), QStringLiteral("Rinomina file"));
  EXPECT_EQ(rename->field()->text(), QStringLiteral("a.txt"));
  rename->field()->setText(QStringLiteral(" nuovo.txt "));
  rename->press(QStringLiteral("Rinomina"));
  rig.settle();
  EXPECT_TRUE(rig.conn().keys().count("alice/Documenti/nuovo.txt"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  const int b = rowOf(QStringLiteral("nuovo.txt"));
  Alert* del = alertFrom(b, QStringLiteral("Elimina"));
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->title(), QStringLiteral("Eliminare il file?"));
  EXPECT_EQ(del->message(), QStringLiteral("“nuovo.txt” verrà eliminato definitivamente. Non c'è un cestino."));
  EXPECT_EQ(del->buttonTexts(), (QStringList{"Elimina", "Annulla"}));
  del->press(QStringLiteral("Annulla"));
  rig.settle();
  EXPECT_TRUE(rig.conn().keys().count("alice/Documenti/nuovo.txt"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  const int sotto = rowOf(QStringLiteral("Sotto"));
  Alert* delFolder = alertFrom(sotto, QStringLiteral("Elimina"));
  ASSERT_NE(delFolder, nullptr);
  EXPECT_EQ(delFolder->message(),
            QStringLiteral("“Sotto” e tutto il suo contenuto verranno eliminati definitivamente. Non c'è un cestino."));
  delFolder->press(QStringLiteral("Elimina tutto"));
  rig.settle();
  EXPECT_FALSE(rig.conn().keys().count("alice/Documenti/Sotto/b.txt"));
}

TEST_F(RowsTest, FolderNamesBreakingTheNameRuleChangeNothing) {
  const int docs = rowOf(QStringLiteral("Documenti"));
  Alert* rename = alertFrom(docs, QStringLiteral("Rinomina…"));
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->title(), QStringLiteral("Rinomina cartella"));
  EXPECT_EQ(rename->field()->text(), QStringLiteral("Documenti"));
  rename->field()->setText(QStringLiteral("a/b"));
  rig.conn().clearCalls();
  rename->press(QStringLiteral("Rinomina"));
  rig.settle();
  for (const auto& call : rig.conn().calls()) EXPECT_NE(call.rfind("rename", 0), 0u) << call;
  EXPECT_TRUE(rig.conn().keys().count("alice/Documenti/a.txt"));
}

TEST_F(RowsTest, PublishAlertTextAndTheNameAsTyped) {
  const int docs = rowOf(QStringLiteral("Documenti"));
  Alert* publish = alertFrom(docs, QStringLiteral("Pubblica come bucket S3…"));
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->title(), QStringLiteral("Pubblica come bucket S3"));
  EXPECT_EQ(publish->message(), QStringLiteral("La cartella diventa un bucket S3 su <nome>") +
                                    zembo_app::settings::s3HostSuffix() +
                                    QStringLiteral(". Il nome è globale: primo arrivato, primo servito. Vuoto = nome casuale."));
  EXPECT_EQ(publish->field()->placeholderText(), QStringLiteral("nome bucket (vuoto = casuale)"));
  publish->field()->setText(QStringLiteral(" Miei-Doc "));
  publish->press(QStringLiteral("Pubblica"));
  rig.settle();
  const auto calls = rig.conn().calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "bindBucket Documenti [miei-doc]"), calls.end());
}

TEST_F(RowsTest, TransfersViewShowsTheLastFourAndPulisciKeepsRunningOnes) {
  QStringList paths;
  for (int i = 1; i <= 6; ++i) {
    const QString p = rig.home.path() + QStringLiteral("/f%1.txt").arg(i);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    paths << p;
  }
  rig.conn().hold("putFile");
  rig.store->upload(paths);
  TransfersView* view = pane->transfersView();
  QStringList names;
  for (const auto& r : view->rows()) names << r.name;
  EXPECT_EQ(names, (QStringList{"f3.txt", "f4.txt", "f5.txt", "f6.txt"}));
  for (const auto& r : view->rows()) EXPECT_EQ(r.state, TransfersView::RowInfo::State::running);
  view->clearButton()->click();
  EXPECT_EQ(rig.store->transfers().size(), 6);
  // The row of a file being uploaded shows the arrow and the bar.
  rig.store->setCurrentPrefix(QStringLiteral("alice/"));
  rig.conn().release("putFile");
  rig.settle();
  const int f1 = rowOf(QStringLiteral("f1.txt"));
  ASSERT_GE(f1, 0);
  EXPECT_EQ(pane->model()->syncState(f1).kind, FileSyncState::Kind::uploaded);
  view->clearButton()->click();
  EXPECT_TRUE(rig.store->transfers().isEmpty());
  EXPECT_EQ(pane->model()->syncState(rowOf(QStringLiteral("f1.txt"))).kind, FileSyncState::Kind::cloud);
}

}  // namespace
}  // namespace zembo_ui
