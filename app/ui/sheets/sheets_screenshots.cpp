// Renders the sheets and the tray panel to PNG files for review, light and dark, over an in-memory
// account: the link, password and transfer-page sheets, the users panel and its editor in both modes,
// and the panel signed out, idle and with transfers.
//   zembo_sheets_screenshots <output directory>   (offscreen, inside scripts/with-keyring)
#include <QImage>
#include <QLineEdit>
#include <QPushButton>

#include "app/brand/testing/screenshots.h"
#include "app/ui/panel/menu_bar_view.h"
#include "app/ui/panel/testing/transfer_scenes.h"
#include "app/ui/sheets/link_sheet.h"
#include "app/ui/sheets/page_sheet.h"
#include "app/ui/sheets/password_sheet.h"
#include "app/ui/sheets/user_editor.h"
#include "app/ui/sheets/users_panel.h"
#include <QCheckBox>
#include "app/ui/alert.h"
#include "app/ui/controls.h"
#include "app/ui/testing/store_rig.h"

using zembo_ui::testing::StoreRig;

namespace {

// The sheet or view at its own size, shown as it would be on screen.
void save(QWidget& w, const QString& name) {
  w.adjustSize();
  w.show();
  zembo_shots::save(zembo_shots::grab(w), name);
}

void renderAll(const QString& suffix) {
  {
    StoreRig rig;
    // A link as the server makes them: longer than the sheet is wide.
    zembo_sheets::LinkSheet link({QUuid::createUuid(), QStringLiteral("preventivo 2026.pdf"),
                                  QStringLiteral("https://localhost:27931/s/4cdd072a93fa044b8e21d7c5f09a3b6e"
                                                 "4cdd072a93fa044b8e21d7c5f09a3b6e"),
                                  1'800'000'000},
                                 rig.pasteboard);
    save(link, QStringLiteral("sheet-link-%1.png").arg(suffix));
    zembo_sheets::LinkSheet shortLink({QUuid::createUuid(), QStringLiteral("preventivo 2026.pdf"),
                                       QStringLiteral("https://s.zembo.localhost/l/7f3a9c2e"), 1'800'000'000},
                                      rig.pasteboard);
    save(shortLink, QStringLiteral("sheet-link-short-%1.png").arg(suffix));
  }
  {
    StoreRig rig;
    auto& store = rig.make();
    zembo_sheets::PasswordSheet sheet(store);
    sheet.passwordField()->setText(QStringLiteral("segreto-nuovo"));
    sheet.confirmField()->setText(QStringLiteral("segreto"));
    emit sheet.confirmField()->textEdited(QStringLiteral("segreto"));
    save(sheet, QStringLiteral("sheet-password-%1.png").arg(suffix));
    // The same sheet once the two agree: the mismatch line gone, the sheet as short as at first.
    sheet.confirmField()->setText(QStringLiteral("segreto-nuovo"));
    emit sheet.confirmField()->textEdited(QStringLiteral("segreto-nuovo"));
    zembo_shots::save(zembo_shots::grab(sheet), QStringLiteral("sheet-password-match-%1.png").arg(suffix));
  }
  {
    StoreRig rig;
    auto& store = rig.signIn();
    rig.connector->next->pageReply = R"({"handle":"mario","title":"Studio Dalvesi","scene":1})";
    zembo_sheets::PageSheet sheet(store, rig.pasteboard);
    zembo_ui::testing::waitFor([&] { return sheet.loaded(); });
    sheet.copyLinkButton()->click();
    save(sheet, QStringLiteral("sheet-page-%1.png").arg(suffix));
  }
  {
    StoreRig rig;
    rig.connector->next->admin = true;
    rig.connector->next->usersReply =
        R"([{"name":"root","email":"root@zembo.localhost","admin":true},)"
        R"({"name":"mario","email":"mario.rossi@studio-dalvesi.ch","admin":false},)"
        R"({"name":"archivio","email":null,"admin":false},)"
        R"({"name":"giulia","email":"giulia@esempio.ch","admin":true}])";
    auto& store = rig.signIn();
    zembo_sheets::UsersPanel panel(store);
    panel.show();
    rig.settle();
    save(panel, QStringLiteral("sheet-users-%1.png").arg(suffix));
    store.setAdminError(QStringLiteral(R"(ZemboKit.ZemboError.Server(message: "server error 409: user exists"))"));
    save(panel, QStringLiteral("sheet-users-error-%1.png").arg(suffix));

    zembo_sheets::UserEditor create(store, zembo_sheets::UserEditor::Mode::create());
    create.nameField()->setText(QStringLiteral("acme"));
    create.emailField()->setText(QStringLiteral("info@acme.ch"));
    create.passwordField()->setText(QStringLiteral("password lunga"));
    create.adminBox()->setChecked(true);
    emit create.passwordField()->textEdited(QStringLiteral("password lunga"));
    save(create, QStringLiteral("sheet-user-new-%1.png").arg(suffix));
    zembo_sheets::UserEditor edit(store, zembo_sheets::UserEditor::Mode::edit(store.users().at(1)));
    save(edit, QStringLiteral("sheet-user-edit-%1.png").arg(suffix));
  }
  {
    StoreRig rig;
    auto& store = rig.make();
    zembo_panel::MenuBarView view(store, {});
    save(view, QStringLiteral("panel-signed-out-%1.png").arg(suffix));
  }
  {
    // Seven transfers, the panel showing the last five: a failed upload, a download under way,
    // finished uploads and a finished download.
    StoreRig rig;
    auto& store = zembo_panel::testing::signInForTransfers(rig);
    rig.conn().put("alice/Progetti/planimetria piano terra.dwg", 48'000'000, 1700000000);
    rig.conn().put("alice/Foto/lago.jpg", 3'000'000, 1700000000);
    zembo_panel::MenuBarView view(store, {});
    rig.conn().fail("putFile alice/bozza contratto.pdf", zembo_kit::ZemboError::Server("server error 507: spazio esaurito"));
    zembo_panel::testing::uploadFiles(rig, {"fattura 2026-031.pdf", "preventivo.xlsx", "verbale.docx"});
    zembo_panel::testing::downloadFile(rig, QStringLiteral("alice/Foto/lago.jpg"), 3'000'000);
    rig.settle();
    rig.conn().hold("getFile");
    zembo_panel::testing::downloadFile(rig, QStringLiteral("alice/Progetti/planimetria piano terra.dwg"), 48'000'000);
    zembo_panel::testing::uploadFiles(rig, {"bozza contratto.pdf"});
    zembo_ui::testing::waitFor([&] { return rig.conn().waiting() == 1 && store.transfers().size() == 6; });
    zembo_panel::testing::uploadFiles(rig, {"note riunione.txt"});
    zembo_ui::testing::waitFor([&] { return !store.transfers().last().running(); });
    save(view, QStringLiteral("panel-transfers-%1.png").arg(suffix));
    rig.conn().release("getFile");
    rig.settle();
  }
  {
    StoreRig rig;
    auto& store = rig.signIn();
    zembo_panel::MenuBarView view(store, {});
    save(view, QStringLiteral("panel-idle-%1.png").arg(suffix));
    // The quit alert over the panel, as the power button opens it.
    zembo_ui::Alert* alert = view.confirmQuit();
    alert->adjustSize();
    zembo_shots::save(zembo_shots::grab(*alert), QStringLiteral("alert-quit-%1.png").arg(suffix));
    alert->press(QStringLiteral("Annulla"));
    zembo_shots::settle();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return zembo_shots::run(argc, argv, [] { zembo_ui::testing::uiApp(); }, renderAll);
}
