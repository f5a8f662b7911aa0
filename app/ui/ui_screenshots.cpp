// Renders the window's views to PNG files for review, light and dark, over an in-memory account:
// the sign-in screen (fresh, busy, with an error, with a long connection error at 760 x 480), the
// drive window at 760 x 480 and 1280 x 800, a search, an empty folder, running and failed transfers
// (also two local names for one key), a row's context menu and two alerts.
//   zembo_ui_screenshots <output directory>   (offscreen, inside scripts/with-keyring)
#include <QFileDialog>
#include <QImage>
#include <QListView>
#include <QTranslator>
#include <QLineEdit>
#include <QToolButton>
#include <QMenu>
#include <QPainter>

#include <filesystem>
#include <fstream>


#include "app/brand/testing/screenshots.h"
#include "app/ui/alert.h"
#include "app/ui/connect_view.h"
#include "app/ui/content_view.h"
#include "app/ui/desktop_services.h"
#include "app/ui/drive_window.h"
#include "app/ui/file_rows.h"
#include "app/ui/files_pane.h"
#include "app/ui/testing/store_rig.h"

using namespace zembo_ui;
using zembo_ui::testing::StoreRig;
using zembo_ui::testing::waitFor;
using zembo_shots::save;

namespace {

// The window with something drawn over it (a menu at a point, or an alert centred on a dimmed window).
QImage overlay(const QImage& base, QWidget* top, QPoint at, bool dim) {
  QImage out = base;
  QPainter p(&out);
  const qreal dpr = base.devicePixelRatio();
  if (dim) p.fillRect(QRectF(0, 0, base.width() / dpr, base.height() / dpr), QColor(0, 0, 0, 60));
  top->adjustSize();
  top->ensurePolished();
  zembo_shots::settle();
  const QImage piece = top->grab().toImage();
  if (at.x() < 0) at = QPoint(int((base.width() / dpr - piece.width() / piece.devicePixelRatio()) / 2), 90);
  // A soft edge so the floating piece reads as above the window: its own shape (rounded corners
  // included) in translucent black, offset a little.
  QImage shadow = piece.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter sp(&shadow);
    sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
    sp.fillRect(shadow.rect(), QColor(0, 0, 0, 40));
  }
  p.drawImage(at + QPointF(2, 3), shadow);
  p.drawImage(at, piece);
  return out;
}

void populate(zembo_app::testing::FakeConnection& c) {
  const qint64 t = 1765700000;  // December 2025
  c.put("alice/Documenti/contratto affitto.pdf", 482133, t - 86400 * 40);
  c.put("alice/Documenti/Tasse/2024/dichiarazione.pdf", 1204331, t - 86400 * 90);
  c.put("alice/Documenti/note.md", 2210, t - 3600 * 5);
  c.put("alice/Foto/Engadina/lago.heic", 3802113, t - 86400 * 3);
  c.put("alice/Foto/Engadina/passo.jpg", 2911022, t - 86400 * 3);
  c.put("alice/Foto/ritratto.png", 922013, t - 86400 * 12);
  c.put("alice/Vuota/", 0, t - 86400 * 2);
  c.put("alice/Progetto sito/", 0, t - 86400 * 7);
  c.put("alice/Progetto sito/index.html", 8113, t - 86400 * 7);
  c.put("alice/preventivo.pdf", 153002, t - 3600 * 30);
  c.put("alice/Vacanze 2025.mp4", 1830112443, t - 86400 * 100);
  c.put("alice/canzone.flac", 30221004, t - 86400 * 200);
  c.put("alice/archivio.tar.gz", 77120330, t - 86400 * 15);
  c.put("alice/lista della spesa.txt", 341, t - 600);
  c.put("alice/presentazione.key", 12933120, t - 86400 * 30);
  c.bindingsReply = R"([{"folder":"Foto","bucket":"foto-alice"}])";
}

void renderAll(const QString& suffix) {
  {
    // Sign-in: fresh, busy, with an error.
    StoreRig rig;
    auto& store = rig.make();
    rig.settle();
    MainWindow window(store);
    window.resize(900, 640);
    window.show();
    save(zembo_shots::grab(window), QStringLiteral("signin-fresh-%1.png").arg(suffix));
    store.setEmail(QStringLiteral("alice@example.ch"));
    store.setPassword(QStringLiteral("sbagliata"));
    window.content()->connectView()->changeServerButton()->click();
    store.login();  // busy from this moment until the answer, which the event loop would bring in
    save(window.grab().toImage(), QStringLiteral("signin-busy-%1.png").arg(suffix));
    rig.settle();
    save(zembo_shots::grab(window), QStringLiteral("signin-error-%1.png").arg(suffix));
    window.resize(760, 480);
    save(zembo_shots::grab(window), QStringLiteral("signin-minimum-%1.png").arg(suffix));
    // The server does not answer: the kit's whole description, wrapped in the column.
    rig.connector->connectError =
        zembo_kit::ZemboError::Connect("connection failed: no answer from localhost:7443 within 10 s (timed out)");
    store.login();
    rig.settle();
    save(zembo_shots::grab(window), QStringLiteral("signin-connect-error-760x480-%1.png").arg(suffix));
  }
  {
    StoreRig rig;
    populate(rig.conn());
    rig.conn().admin = true;
    auto& store = rig.signIn();
    rig.settle();
    MainWindow window(store);
    window.resize(760, 480);
    window.show();
    zembo_shots::settle();
    save(zembo_shots::grab(window), QStringLiteral("drive-760x480-%1.png").arg(suffix));
    window.resize(1280, 800);
    const QImage big = zembo_shots::grab(window);
    save(big, QStringLiteral("drive-1280x800-%1.png").arg(suffix));

    FilesPane* pane = window.content()->driveWindow()->filesPane();
    // A row's context menu, over the folder "Foto" (bound to a bucket) and over a file.
    {
      FileListView* list = pane->list();
      const int fotoRow = int(store.currentFolders().indexOf(QStringLiteral("Foto")));
      const QRect r = list->visualRect(list->model()->index(fotoRow, 0));
      QMenu* menu = list->menuFor(fotoRow, nullptr);
      const QPoint at = list->viewport()->mapTo(&window, r.center() + QPoint(-80, 0));
      save(overlay(big, menu, at, false), QStringLiteral("menu-folder-%1.png").arg(suffix));
      delete menu;
      const int fileRow = pane->model()->folderCount() + 1;
      const QRect fr = list->visualRect(list->model()->index(fileRow, 0));
      QMenu* fileMenu = list->menuFor(fileRow, nullptr);
      save(overlay(big, fileMenu, list->viewport()->mapTo(&window, fr.center()), false),
           QStringLiteral("menu-file-%1.png").arg(suffix));
      delete fileMenu;
      QMenu* account = pane->buildAccountMenu(nullptr);
      const QPoint accountAt = pane->accountButton()->mapTo(&window, QPoint(-200, 26));
      save(overlay(big, account, accountAt, false), QStringLiteral("menu-account-%1.png").arg(suffix));
      delete account;
    }
    // The alerts.
    {
      Alert* alert = pane->newFolder();
      alert->field()->setText(QStringLiteral("Progetti 2026"));
      save(overlay(big, alert, QPoint(-1, -1), true), QStringLiteral("alert-new-folder-%1.png").arg(suffix));
      alert->press(QStringLiteral("Annulla"));
      Alert* signOut = pane->confirmSignOut();
      save(overlay(big, signOut, QPoint(-1, -1), true), QStringLiteral("alert-sign-out-%1.png").arg(suffix));
      signOut->press(QStringLiteral("Annulla"));
      Alert* del = FolderRow::confirmDelete(store, &window, QStringLiteral("Foto"));
      save(overlay(big, del, QPoint(-1, -1), true), QStringLiteral("alert-delete-folder-%1.png").arg(suffix));
      del->press(QStringLiteral("Annulla"));
      Alert* publish = FolderRow::publish(store, &window, QStringLiteral("Documenti"));
      save(overlay(big, publish, QPoint(-1, -1), true), QStringLiteral("alert-publish-%1.png").arg(suffix));
      publish->press(QStringLiteral("Annulla"));
      zembo_shots::settle();
    }
    // A search over the whole account.
    pane->setSearch(QStringLiteral("PDF"));
    save(zembo_shots::grab(window), QStringLiteral("search-%1.png").arg(suffix));
    pane->setSearch(QString());
    // Two levels down, then an empty folder.
    store.setCurrentPrefix(QStringLiteral("alice/Documenti/Tasse/"));
    save(zembo_shots::grab(window), QStringLiteral("breadcrumb-%1.png").arg(suffix));
    store.setCurrentPrefix(QStringLiteral("alice/Vuota/"));
    window.resize(1000, 640);
    save(zembo_shots::grab(window), QStringLiteral("empty-folder-%1.png").arg(suffix));
    store.setCurrentPrefix(store.homePrefix());

    // Transfers: one finished, one failed, one running (held), with a status line.
    QTemporaryDir local;
    auto write = [&](const QString& name, int bytes) {
      QFile f(local.path() + "/" + name);
      f.open(QIODevice::WriteOnly);
      f.write(QByteArray(bytes, 'x'));
      return f.fileName();
    };
    const QString done = write(QStringLiteral("relazione.pdf"), 20000);
    const QString failed = write(QStringLiteral("bilancio.xlsx"), 5000);
    const QString running = write(QStringLiteral("video lungo.mov"), 90000);
    rig.conn().fail("putFile alice/bilancio.xlsx",
                    zembo_kit::ZemboError::Connect("connection failed: idle timeout"));
    rig.conn().hold("putFile alice/video lungo.mov");
    store.upload({done, failed});
    waitFor([&] { return store.transfers().size() == 2 && !store.transfers()[1].running() && !store.transfers()[0].running(); });
    store.upload({running});
    waitFor([&] { return rig.conn().waiting() == 1; });
    zembo_shots::settle();
    window.resize(1280, 800);
    save(zembo_shots::grab(window), QStringLiteral("transfers-%1.png").arg(suffix));
    window.resize(760, 480);
    save(zembo_shots::grab(window), QStringLiteral("transfers-760x480-%1.png").arg(suffix));
    rig.conn().release("putFile");
    rig.settle();

    // One folder, one name twice: "café.txt" in UTF-8 and in ISO 8859-1; the second row fails.
    rig.conn().release("putFile alice/video lungo.mov");
    rig.settle();
    store.clearFinishedTransfers();
    {
      const std::string dir = QFile::encodeName(local.path()).toStdString() + "/Archivio";
      std::filesystem::create_directory(dir);
      std::ofstream(dir + "/caf\xc3\xa9.txt", std::ios::binary) << "utf8";
      std::ofstream(dir + "/caf\xe9.txt", std::ios::binary) << "latin1";
      store.upload(std::vector<std::filesystem::path>{dir});
      rig.settle();
      window.resize(1280, 800);
      save(zembo_shots::grab(window), QStringLiteral("transfers-same-name-%1.png").arg(suffix));
      std::filesystem::remove_all(dir);
    }

    // Qt's own file dialog (the one "Carica" opens where the desktop has no portal), in Italian.
    QFileDialog dialog(&window, QString(), local.path());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.resize(640, 400);
    dialog.show();
    // The dialog lists the folder from a thread of its own.
    auto* files = dialog.findChild<QListView*>(QStringLiteral("listView"));
    waitFor([&] { return files != nullptr && files->model()->rowCount(files->rootIndex()) >= 3; }, 3000);
    save(zembo_shots::grab(dialog), QStringLiteral("file-dialog-%1.png").arg(suffix));
    dialog.reject();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<QTranslator> translations;
  return zembo_shots::run(
      argc, argv,
      [&] {
        zembo_ui::testing::uiApp();
        translations = zembo_ui::installQtTranslations();
        if (!translations) zembo_shots::fail("Qt's Italian translations did not load");
      },
      renderAll);
}
