// Transfers on a test Store, made the way the application makes them: uploads of real files and
// downloads through a save panel, over the fake connection, where holding or failing a call leaves a
// row running or failed. For the panel's tests and screenshots.
#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>

#include "app/ui/testing/store_rig.h"

namespace zembo_panel::testing {

// Saves every download under one directory, with the name the Store proposes.
class DirectorySavePanel : public zembo_app::SavePanel {
 public:
  explicit DirectorySavePanel(QString dir) : dir_(std::move(dir)) {}
  std::optional<QString> askSavePath(const QString& proposedName) override { return dir_ + '/' + proposedName; }

 private:
  QString dir_;
};

// Builds rig.store with that save panel and no bound on uploads running at once (so a held upload
// does not keep later rows queued), and signs in.
inline zembo_app::Store& signInForTransfers(zembo_ui::testing::StoreRig& rig) {
  zembo_app::StoreEnvironment env = rig.env();
  QDir().mkpath(rig.home.path() + "/downloads");
  env.savePanel = std::make_shared<DirectorySavePanel>(rig.home.path() + "/downloads");
  env.maxConcurrentUploads = 0;
  rig.store = std::make_unique<zembo_app::Store>(std::move(env));
  return rig.signIn();
}

// Uploads local files of these names (a few bytes each) into the home folder, in this order: one
// transfer row each, oldest first.
inline void uploadFiles(zembo_ui::testing::StoreRig& rig, const QStringList& names) {
  QStringList paths;
  for (const QString& name : names) paths << rig.writeLocal(name, QByteArray(1000, 'x'));
  rig.store->upload(paths);
}

// Downloads the account's file at key (put on the fake connection first).
inline void downloadFile(zembo_ui::testing::StoreRig& rig, const QString& key, quint64 size) {
  rig.store->download(zembo_app::RemoteObject{key, size, 1700000000});
}

}  // namespace zembo_panel::testing
