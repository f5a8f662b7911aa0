/*
 * GoogleTest cases that drive the files pane of a signed-in main window against a rig connection.
 * DriveTest seeds the connection with files and folder markers before each test, then reaches the
 * pane through the window's content and drive window. The tests act through the pane's accessors,
 * Qt test input, synthetic drag events and direct Store calls. They check visibility, model rows,
 * header geometry, and what the connection holds after rig.settle(). RecordingPresenter replaces
 * sheet creation where menu entries are exercised, and each test that installs it removes it again
 * before it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QToolButton>
#include <QTest>
#include <QUrl>

#include "app/ui/alert.h"
#include "app/ui/content_view.h"
#include "app/ui/controls.h"
#include "app/ui/drive_window.h"
#include "app/ui/file_rows.h"
#include "app/ui/files_pane.h"
#include "app/ui/panels.h"
#include "app/ui/sheet_hooks.h"
#include "app/ui/sync_status.h"
#include "app/ui/testing/view_test.h"

namespace zembo_ui {
namespace {

using testing::menuAction;
using testing::menuTexts;
using testing::showWindow;
using testing::waitFor;
using ZemboBrand::Zembo;

// A presenter that records which sheets were asked for and hands out plain dialogs.
struct RecordingPresenter : SheetPresenter {
  // The sheets requested, in order, so a test can compare the whole sequence.
  QList<Sheet> asked;
  QDialog* makeSheet(Sheet sheet, zembo_app::Store&, QWidget* parent) override {
    asked << sheet;
    // Parenting the dialog to `parent` lets tests find it with findChild and close it.
    return new QDialog(parent);
  }
  // Tray panels are not exercised here, so none is made.
  QWidget* makeTrayPanel(zembo_app::Store&, QWidget*) override { return nullptr; }
};

class DriveTest : public testing::RigTest {
 protected:
  // Keys ending in "/" are folder markers. The seed holds a file two levels deep, an empty folder,
  // a folder whose only child is a folder, and two files at home level whose names differ in case
  // of "pdf". The non-marker sizes add up to 6030 bytes.
  void SetUp() override {
    auto& c = rig.conn();
    c.put("alice/Documenti/a.txt", 1000, 1700000000);
    c.put("alice/Documenti/Tasse/2024/dich.PDF", 2000, 1700000100);
    c.put("alice/Foto/lago.jpg", 3000, 1700000200);
    c.put("alice/Vuota/", 0, 1700000300);
    c.put("alice/Solo cartelle/Sotto/", 0, 1700000300);
    c.put("alice/readme.md", 10, 1700000400);
    c.put("alice/Report.pdf", 20, 1700000500);
  }
  FilesPane* openPane() {
    // The window is kept in the fixture so it lives until the test ends.
    window = showWindow(rig.signIn());
    return window->content()->driveWindow()->filesPane();
  }
  zembo_app::Store& store() { return *rig.store; }

  std::unique_ptr<MainWindow> window;
};

TEST_F(DriveTest, SearchIgnoresCaseListsFilesOnlyAndHidesTheBreadcrumb) {
  FilesPane* pane = openPane();
  EXPECT_FALSE(pane->breadcrumbBar()->isHidden());
  QTest::keyClicks(pane->searchField(), QStringLiteral("PDF"));
  EXPECT_TRUE(pane->breadcrumbBar()->isHidden());
  FileListModel* m = pane->model();
  // Search results never include folders, even ones whose names match.
  EXPECT_EQ(m->folderCount(), 0);
  QStringList keys;
  for (int i = 0; i < m->rowCount(); ++i) keys << m->object(i).key;
  EXPECT_EQ(keys, (QStringList{QStringLiteral("alice/Documenti/Tasse/2024/dich.PDF"), QStringLiteral("alice/Report.pdf")}));
  // A folder name in the path matches too.
  pane->setSearch(QStringLiteral("documenti"));
  EXPECT_EQ(m->rowCount(), 2);
  // Nothing matches: an empty list, not the empty-folder state.
  pane->setSearch(QStringLiteral("zzz"));
  EXPECT_EQ(m->rowCount(), 0);
  EXPECT_TRUE(pane->emptyState()->isHidden());
  EXPECT_FALSE(pane->list()->isHidden());
  pane->setSearch(QString());
  EXPECT_FALSE(pane->breadcrumbBar()->isHidden());
  // Back at home with no search the four seeded folders return: Documenti, Foto, Vuota and Solo
  // cartelle.
  EXPECT_EQ(m->folderCount(), 4);
}

TEST_F(DriveTest, ANewFolderOrANewSearchStartsAtTheTopAndARefreshKeepsThePlace) {
  for (int i = 0; i < 150; ++i) {
    // 150 zero-padded names per folder (f000 to f149) make both lists tall enough to scroll.
    rig.conn().put(QStringLiteral("alice/Lungo/f%1.txt").arg(i, 3, 10, QChar('0')).toStdString(), 10, 1700000000);
    rig.conn().put(QStringLiteral("alice/Altro/g%1.txt").arg(i, 3, 10, QChar('0')).toStdString(), 10, 1700000000);
  }
  FilesPane* pane = openPane();
  QScrollBar* bar = pane->list()->verticalScrollBar();
  auto scrollDown = [&] {
    QCoreApplication::processEvents();
    // The scroll range is set only after layout, so the helper waits for a maximum above zero
    // before moving to the bottom.
    ASSERT_TRUE(waitFor([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0);
  };
  store().setCurrentPrefix(QStringLiteral("alice/Lungo/"));
  scrollDown();
  // A refresh of the same folder leaves the list where the user put it.
  const int at = bar->value();
  rig.conn().put("alice/Lungo/nuovo.txt", 10, 1700000000);
  zembo_app::startMain(store().refresh());
  // Adding one file and refreshing gives 151 rows. Prefix and search are unchanged, so the scroll
  // position must stay put.
  ASSERT_TRUE(waitFor([&] { return pane->model()->fileCount() == 151; }));
  EXPECT_EQ(bar->value(), at);

  store().setCurrentPrefix(QStringLiteral("alice/Altro/"));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  // The other folder starts at the top, with row 0 under the list's top-left corner.
  EXPECT_EQ(pane->list()->indexAt(QPoint(5, 5)).row(), 0);

  scrollDown();
  pane->setSearch(QStringLiteral("g1"));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  scrollDown();
  // A different search text resets the scroll each time, even when the previous state was also a
  // search.
  pane->setSearch(QStringLiteral("g0"));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(DriveTest, TheHeaderKeepsTitleBadgeAndFieldWholeAtEveryWidth) {
  FilesPane* pane = openPane();
  // The capsule is used in place of the bare field, so the magnifying glass is covered by the
  // checks too.
  const QList<QWidget*> parts{pane->title(),          pane->syncBadge(),    pane->searchField()->parentWidget(),
                              pane->newFolderButton(), pane->uploadButton(), static_cast<QWidget*>(pane->accountButton())};
  auto check = [&] {
    QCoreApplication::processEvents();
    const QRect inside = pane->header()->rect();
    for (int i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      // Each part is at least as wide as its size hint, lies inside the header and overlaps no
      // earlier part. The field stays exactly 140 wide.
      EXPECT_GE(parts[i]->width(), parts[i]->sizeHint().width());
      EXPECT_TRUE(inside.contains(parts[i]->geometry()));
      for (int j = 0; j < i; ++j) EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry())) << j;
    }
    EXPECT_EQ(pane->searchField()->width(), 140);
  };
  // Wide: one line at the usual spacing of 12.
  window->resize(1280, 800);
  check();
  EXPECT_FALSE(pane->headerWrapped());
  EXPECT_EQ(pane->headerSpacing(), 12);
  EXPECT_EQ(pane->title()->geometry().center().y(), pane->uploadButton()->geometry().center().y());
  // geometry().right() is the last pixel, so the 12-pixel gap is the next button's x minus right
  // minus 1.
  EXPECT_EQ(pane->uploadButton()->x() - pane->newFolderButton()->geometry().right() - 1, 12);
  // Narrower: the spacing gives way first, still one line.
  window->resize(950, 700);
  check();
  EXPECT_FALSE(pane->headerWrapped());
  EXPECT_LT(pane->headerSpacing(), 12);
  // The smallest window: the field and the buttons go to a second line, at the trailing edge.
  window->resize(760, 480);
  check();
  EXPECT_TRUE(pane->headerWrapped());
  EXPECT_GT(pane->searchField()->parentWidget()->y(), pane->title()->geometry().bottom());
  // On the second line the trailing group ends at the header's right margin: width − 18 − 1.
  EXPECT_EQ(pane->accountButton()->geometry().right(), pane->header()->width() - 18 - 1);

  // The badge's longer text while something is sent is whole too.
  rig.conn().hold("putFile");
  store().upload({rig.writeLocal(QStringLiteral("lento.bin"), "abc")});
  ASSERT_TRUE(pane->syncBadge()->syncing());
  check();
  rig.conn().release("putFile");
}

TEST_F(DriveTest, EmptyFolderShowsTheEmptyStateAndAFolderOfFoldersDoesNot) {
  FilesPane* pane = openPane();
  store().setCurrentPrefix(QStringLiteral("alice/Vuota/"));
  EXPECT_FALSE(pane->emptyState()->isHidden());
  EXPECT_TRUE(pane->list()->isHidden());
  // A folder holding only a subfolder has one row, so the list shows instead of the empty state.
  store().setCurrentPrefix(QStringLiteral("alice/Solo cartelle/"));
  EXPECT_TRUE(pane->emptyState()->isHidden());
  EXPECT_EQ(pane->model()->folderCount(), 1);
}

TEST_F(DriveTest, BreadcrumbStylesAtHomeAndTwoLevelsDown) {
  FilesPane* pane = openPane();
  auto crumbs = pane->crumbs();
  ASSERT_EQ(crumbs.size(), 1);
  EXPECT_EQ(crumbs[0]->text(), QStringLiteral("Home"));
  EXPECT_EQ(crumbs[0]->textFont().weight(), Zembo::ui(12, QFont::DemiBold).weight());
  // Font weight and the light-mode colour tell the current crumb (demibold navy) from the links
  // (blue).
  EXPECT_EQ(crumbs[0]->color().light(), Zembo::navy.light());

  store().setCurrentPrefix(QStringLiteral("alice/Documenti/Tasse/"));
  QCoreApplication::processEvents();
  crumbs = pane->crumbs();
  ASSERT_EQ(crumbs.size(), 3);
  EXPECT_EQ(crumbs[0]->color().light(), Zembo::blue.light());
  EXPECT_EQ(crumbs[1]->text(), QStringLiteral("Documenti"));
  EXPECT_EQ(crumbs[1]->color().light(), Zembo::blue.light());
  EXPECT_EQ(crumbs[2]->text(), QStringLiteral("Tasse"));
  EXPECT_EQ(crumbs[2]->color().light(), Zembo::navy.light());
  EXPECT_EQ(crumbs[2]->textFont().weight(), Zembo::ui(12, QFont::DemiBold).weight());
  // The middle crumb navigates one level below home. The Home crumb then returns to the home
  // prefix.
  crumbs[1]->click();
  EXPECT_EQ(store().currentPrefix(), QStringLiteral("alice/Documenti/"));
  pane->crumbs()[0]->click();
  EXPECT_EQ(store().currentPrefix(), QStringLiteral("alice/"));
}

TEST_F(DriveTest, NewFolderPromptStartsEmptyEveryTimeAndCreatesWithTheTypedName) {
  FilesPane* pane = openPane();
  pane->newFolderButton()->click();
  Alert* first = window->findChild<Alert*>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title(), QStringLiteral("Nuova cartella"));
  EXPECT_EQ(first->field()->placeholderText(), QStringLiteral("Nome"));
  EXPECT_EQ(first->field()->text(), QString());
  QTest::keyClicks(first->field(), QStringLiteral("Bozze"));
  first->press(QStringLiteral("Annulla"));
  // Flushing deferred deletions removes the cancelled alert, so findChild returns the new one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  pane->newFolderButton()->click();
  Alert* second = window->findChild<Alert*>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->field()->text(), QString());
  QTest::keyClicks(second->field(), QStringLiteral("  Progetti  "));
  second->press(QStringLiteral("Crea"));
  rig.settle();
  // Text typed with surrounding spaces creates a folder marker without them.
  EXPECT_TRUE(rig.conn().keys().count("alice/Progetti/"));
}

TEST_F(DriveTest, AccountMenuDependsOnAdministratorAndFinderState) {
  FilesPane* pane = openPane();
  std::unique_ptr<QMenu> menu(pane->buildAccountMenu(nullptr));
  EXPECT_EQ(menuTexts(menu.get()),
            (QStringList{"La mia pagina Transfer…", "Cambia password…", "Foto di recupero…", "--", "Mostra nel Finder",
                         "Aggiorna", "--", "Disconnetti"}));
  // Admin rights plus a registered Finder domain. The Finder state is refreshed asynchronously,
  // hence the wait before the menu is rebuilt.
  rig.conn().admin = true;
  rig.domains->setRegistered({zembo_app::Store::finderDomain()});
  store().refreshFinderState();
  ASSERT_TRUE(waitFor([&] { return store().finderEnabled(); }));
  menu.reset(pane->buildAccountMenu(nullptr));
  const QStringList texts = menuTexts(menu.get());
  // For an administrator the users entry and its separator come before the shared entries.
  EXPECT_EQ(texts.mid(0, 3), (QStringList{"Gestione utenti…", "--", "La mia pagina Transfer…"}));
  EXPECT_TRUE(texts.contains(QStringLiteral("Rimuovi dal Finder")));
  EXPECT_FALSE(texts.contains(QStringLiteral("Mostra nel Finder")));
}

TEST_F(DriveTest, DisconnectInTheMenuOnlyAsks) {
  FilesPane* pane = openPane();
  std::unique_ptr<QMenu> menu(pane->buildAccountMenu(nullptr));
  menuAction(menu.get(), QStringLiteral("Disconnetti"))->trigger();
  Alert* alert = window->findChild<Alert*>();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->message(),
            QStringLiteral("La sincronizzazione si ferma finché non accedi di nuovo. I file restano al sicuro in nuvola."));
  EXPECT_EQ(alert->buttonTexts(), (QStringList{"Disconnetti", "Annulla"}));
  alert->press(QStringLiteral("Annulla"));
  // Cancelling leaves the Store connected, so the menu entry alone does not sign out.
  EXPECT_TRUE(store().connected());
}

TEST_F(DriveTest, MenuEntriesOpenTheSheetsThroughThePresenter) {
  auto presenter = std::make_shared<RecordingPresenter>();
  setSheetPresenter(presenter);
  FilesPane* pane = openPane();
  std::unique_ptr<QMenu> menu(pane->buildAccountMenu(nullptr));
  menuAction(menu.get(), QStringLiteral("Cambia password…"))->trigger();
  EXPECT_TRUE(pane->showPassword());
  ASSERT_EQ(presenter->asked, QList<Sheet>{Sheet::password});
  QDialog* sheet = pane->findChild<QDialog*>();
  ASSERT_NE(sheet, nullptr);
  sheet->reject();
  // Rejecting the dialog clears the show flag, as openSheet tracks the sheet through the flag it
  // was given.
  EXPECT_FALSE(pane->showPassword());
  menuAction(menu.get(), QStringLiteral("La mia pagina Transfer…"))->trigger();
  EXPECT_TRUE(pane->showPage());
  setSheetPresenter(nullptr);
}

TEST_F(DriveTest, DragHighlightFollowsEnterAndLeaveAndDropUploadsLocalFilesOnly) {
  FilesPane* pane = openPane();
  const QString local = rig.home.path() + "/dropped.txt";
  QFile f(local);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("hello");
  f.close();
  QMimeData mime;
  mime.setUrls({QUrl(QStringLiteral("https://example.com/x.txt")), QUrl::fromLocalFile(local)});
  DropArea* area = pane->dropArea();
  const QPoint at = area->rect().center();
  // The mixed drag, holding one web address and one local file, is accepted and highlights.
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(pane->dropActive());
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(area, &leave);
  EXPECT_FALSE(pane->dropActive());

  // Only web addresses: not a drag with files.
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.com/x.txt"))});
  QDragEnterEvent webEnter(at, Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &webEnter);
  // A drag with only web addresses is refused and leaves the highlight off.
  EXPECT_FALSE(pane->dropActive());

  QCoreApplication::sendEvent(area, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &drop);
  EXPECT_FALSE(pane->dropActive());
  ASSERT_EQ(store().transfers().size(), 1);
  // Only the local file is uploaded, named under the home prefix with its file name.
  EXPECT_EQ(store().transfers()[0].name, QStringLiteral("alice/dropped.txt"));
  rig.settle();
  EXPECT_TRUE(rig.conn().keys().count("alice/dropped.txt"));
}

TEST_F(DriveTest, ADroppedFileWhoseNameIsNotUtf8IsUploadedFromItsBytes) {
  FilesPane* pane = openPane();
  // "café.txt" written by a system that spoke ISO 8859-1; a file manager drags it as caf%E9.txt.
  const QByteArray dir = QFile::encodeName(rig.home.path());
  std::ofstream((dir + "/caf\xe9.txt").toStdString(), std::ios::binary) << "latte";
  QMimeData mime;
  // The uri-list is written by hand so that the raw byte stays percent-encoded in the URL. The
  // transfer carries the UTF-8 name, while the upload reads the file through its bytes.
  mime.setData(QStringLiteral("text/uri-list"), "file://" + QUrl::toPercentEncoding(QString::fromLatin1(dir), "/") +
                                                   "/caf%E9.txt\r\n");
  DropArea* area = pane->dropArea();
  const QPoint at = area->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &drop);
  ASSERT_EQ(store().transfers().size(), 1);
  EXPECT_EQ(store().transfers()[0].name, QString::fromUtf8("alice/caf\u00e9.txt"));
  rig.settle();
  EXPECT_TRUE(store().transfers()[0].finished);
  EXPECT_EQ(rig.conn().objects()["alice/caf\u00e9.txt"].contents, "latte");
  // Qt cannot name the file to remove it with the temporary folder.
  std::filesystem::remove((dir + "/caf\xe9.txt").toStdString());
}

TEST_F(DriveTest, TransfersAreaAppearsWithTheFirstTransferAndGoesWithPulisci) {
  FilesPane* pane = openPane();
  EXPECT_TRUE(pane->transfersView()->isHidden());
  EXPECT_TRUE(pane->transfersDivider()->isHidden());
  const QString local = rig.home.path() + "/up.txt";
  QFile f(local);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();
  // The real picker is saved and restored right after the click, so later tests get the usual one
  // back.
  const auto saved = panels().pickFiles;
  panels().pickFiles = [&](QWidget*) { return QList<QUrl>{QUrl::fromLocalFile(local)}; };
  pane->uploadButton()->click();
  panels().pickFiles = saved;
  EXPECT_FALSE(pane->transfersView()->isHidden());
  rig.settle();
  // After settling, the single transfer's row reads "completato", and the clear button empties the
  // list, which hides the view.
  EXPECT_EQ(pane->transfersView()->rows().at(0).detail, QStringLiteral("completato"));
  pane->transfersView()->clearButton()->click();
  EXPECT_TRUE(pane->transfersView()->isHidden());
}

TEST_F(DriveTest, StatusLineOnlyWhileThereIsAMessage) {
  FilesPane* pane = openPane();
  EXPECT_TRUE(pane->statusLine()->parentWidget()->isHidden());
  // Sharing an empty folder produces a Store message, which makes the status bar, the label's
  // parent, visible.
  store().shareFolder(QStringLiteral("Vuota"));
  rig.settle();
  EXPECT_FALSE(pane->statusLine()->parentWidget()->isHidden());
  EXPECT_EQ(pane->statusLine()->text(), QStringLiteral("Nessun file da condividere in Vuota."));
}

TEST_F(DriveTest, SidebarShowsUsageIdentityAndTheAdministratorsItem) {
  rig.conn().identityText.reset();
  rig.conn().admin = false;
  // With no objects, no identity text and no admin rights, the sidebar shows zero usage and no
  // users item.
  for (const auto& [key, o] : rig.conn().objects()) rig.conn().erase(key);
  openPane();
  SidebarView* sidebar = window->content()->driveWindow()->sidebar();
  EXPECT_EQ(sidebar->usageLine(), QStringLiteral("Zero KB di 5,5 TB"));
  EXPECT_DOUBLE_EQ(sidebar->usageFraction(), 0.004);
  EXPECT_DOUBLE_EQ(sidebar->usageBar()->value(), 0.004);
  EXPECT_EQ(sidebar->identityLine(), QStringLiteral("test · Ticino 🇨🇭"));
  EXPECT_EQ(sidebar->usersItem(), nullptr);
  QStringList labels;
  for (SidebarItem* item : sidebar->items()) {
    labels << item->text();
    if (item->soon()) {
      // Items marked as coming soon are shown at 60% opacity and disabled.
      EXPECT_EQ(item->opacity(), 0.6);
      EXPECT_FALSE(item->isEnabled());
    }
  }
  EXPECT_EQ(labels, (QStringList{"I miei file", "Condivisi", "I miei link", "Recenti", "Cestino"}));
}

TEST_F(DriveTest, AdministratorSeesUtentiAndMyFilesGoesHome) {
  rig.conn().admin = true;
  auto presenter = std::make_shared<RecordingPresenter>();
  setSheetPresenter(presenter);
  openPane();
  SidebarView* sidebar = window->content()->driveWindow()->sidebar();
  ASSERT_NE(sidebar->usersItem(), nullptr);
  EXPECT_EQ(sidebar->usersItem()->text(), QStringLiteral("Utenti"));
  sidebar->usersItem()->click();
  EXPECT_TRUE(sidebar->showUsers());
  EXPECT_EQ(presenter->asked, QList<Sheet>{Sheet::users});
  setSheetPresenter(nullptr);
  // The seeded file sizes add up to 6030 bytes, shown as 6 KB.
  EXPECT_EQ(sidebar->usageLine(), QStringLiteral("6 KB di 5,5 TB"));
  store().setCurrentPrefix(QStringLiteral("alice/Documenti/Tasse/"));
  sidebar->myFilesItem()->click();
  EXPECT_EQ(store().currentPrefix(), QStringLiteral("alice/"));
}

TEST_F(DriveTest, SyncBadgeReadsTheTransfers) {
  FilesPane* pane = openPane();
  EXPECT_EQ(pane->syncBadge()->text(), QStringLiteral("Tutto sincronizzato"));
  rig.conn().hold("putFile");
  const QString local = rig.home.path() + "/slow.bin";
  QFile f(local);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("abc");
  f.close();
  store().upload({local});
  EXPECT_TRUE(pane->syncBadge()->syncing());
  EXPECT_EQ(pane->syncBadge()->text(), QStringLiteral("Sincronizzazione…"));
  // The held call must have reached the connection before it is released. Otherwise the release
  // could come before the call and leave the upload waiting.
  ASSERT_TRUE(waitFor([&] { return rig.conn().waiting() == 1; }));
  rig.conn().release("putFile");
  rig.settle();
  EXPECT_FALSE(pane->syncBadge()->syncing());
}

}  // namespace
}  // namespace zembo_ui
