// The application's one model object: the signed-in connection, the account's listing, the
// transfers, links, S3 bindings, the transfer page, user administration and the Finder domain.
//
// Threading: the Store lives on the main thread (the Qt event loop's) and every member is called
// there. Operations that talk to the server take the connection of that moment (doing nothing while
// signed out), return at once and do their work in a MainTask that is never cancelled; a task that
// ends after sign-out still publishes what it finished with. Completions of the domain manager and
// progress reports arrive on other threads and are moved to the main thread before they touch state.
//
// Publishing: each published field is a property with a change signal, emitted after the field has
// its new value, only when the value changed. Derived values (breadcrumb, currentFolders,
// currentFiles, folderInfo) are computed once per change of what they derive from and announced by
// derivedChanged().
//
// Failure texts: errorMessage is shown only by the sign-in screen; confirmations and status lines of
// the drive window go to finderMessage; user administration failures to adminError.
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/store/main_task.h"
#include "app/store/records.h"
#include "app/store/services.h"
#include "platform/fileprovider/domain_manager.h"

namespace zembo_app {

// What the Store is built with. The defaults are the application's; tests replace any of them.
struct StoreEnvironment {
  std::shared_ptr<Connector> connector;  // default: kitConnector()
  std::shared_ptr<zembo_fp::DomainManager> domains;  // required
  std::shared_ptr<Pasteboard> pasteboard;  // default: a MemoryPasteboard
  std::shared_ptr<SavePanel> savePanel;    // default: none (download() then does nothing)
  std::optional<QStringList> arguments;    // default: QCoreApplication::arguments()
  QString finderLogPath = QStringLiteral("/tmp/zembo-finder.log");
  std::chrono::milliseconds pollInterval{20000};
  std::chrono::milliseconds resetDelay{1000};  // between the removal and the add of "--reset-finder"
  // A refresh asked for while one runs becomes one more refresh after it; false gives each caller
  // a full refresh of its own (kept for measurements).
  bool coalesceRefreshes = true;
  int maxConcurrentUploads = 4;  // file uploads running at once; 0 or less: no bound
};

// Receives one transfer's progress on the core's threads and hands every report, in the order
// received, to update on the main thread: each report is its own queued call, nothing is merged or
// dropped. Reports that arrive after context is deleted are dropped.
class ProgressBridge final : public zembo_kit::TransferProgress {
 public:
  ProgressBridge(QObject* context, std::function<void(quint64 done, quint64 total)> update);
  void onProgress(uint64_t done, uint64_t total) override;

 private:
  QPointer<QObject> context_;
  std::shared_ptr<std::function<void(quint64, quint64)>> update_;
};

QString describe(const std::exception_ptr& e);
// The text a failure is published with: a kit error's description, else the exception's message.

class Store final : public QObject {
  Q_OBJECT
  // In the order of the fields.
  Q_PROPERTY(QString server READ server WRITE setServer NOTIFY serverChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(quint64 quotaBytes READ quotaBytes CONSTANT)
  Q_PROPERTY(bool connected READ connected NOTIFY connectionChanged)
  Q_PROPERTY(std::optional<QString> identity READ identity NOTIFY identityChanged)
  Q_PROPERTY(QList<zembo_app::RemoteObject> objects READ objects NOTIFY objectsChanged)
  Q_PROPERTY(QList<zembo_app::Transfer> transfers READ transfers NOTIFY transfersChanged)
  Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QList<zembo_app::ManagedUser> users READ users NOTIFY usersChanged)
  Q_PROPERTY(std::optional<QString> adminError READ adminError NOTIFY adminErrorChanged)
  Q_PROPERTY(QString home READ home NOTIFY homeChanged)
  Q_PROPERTY(QString currentPrefix READ currentPrefix WRITE setCurrentPrefix NOTIFY currentPrefixChanged)
  Q_PROPERTY(QMap<QString, qint64> explicitFolders READ explicitFolders NOTIFY explicitFoldersChanged)
  Q_PROPERTY(QMap<QString, QString> bindings READ bindings NOTIFY bindingsChanged)
  Q_PROPERTY(std::optional<zembo_app::CreatedLink> createdLink READ createdLink WRITE setCreatedLink NOTIFY
                 createdLinkChanged)
  Q_PROPERTY(bool finderEnabled READ finderEnabled NOTIFY finderEnabledChanged)
  Q_PROPERTY(std::optional<QString> finderMessage READ finderMessage NOTIFY finderMessageChanged)
  Q_PROPERTY(QString homePrefix READ homePrefix NOTIFY homeChanged)
  Q_PROPERTY(QStringList breadcrumb READ breadcrumb NOTIFY derivedChanged)
  Q_PROPERTY(QStringList currentFolders READ currentFolders NOTIFY derivedChanged)
  Q_PROPERTY(QList<zembo_app::RemoteObject> currentFiles READ currentFiles NOTIFY derivedChanged)

 public:
  static constexpr quint64 kQuotaBytes = 5497558138880ULL;  // 5 TiB, nominal
  static constexpr quint64 kLinkLifetimeSeconds = 604800;  // 7 days

  // The one File Provider domain of the application: identifier = the bundle identifier, display
  // name "Zembo Drive".
  static const zembo_fp::Domain& finderDomain();

  explicit Store(StoreEnvironment env, QObject* parent = nullptr);
  // Start-up, in this order: fields at their initial values (server from the setting "server", else
  // "localhost:7443"); autoEnableFinderIfRequested(); refreshFinderState(); then, with a token stored
  // for server, busy = true and a reconnect with that token in a task (a refused token is deleted
  // silently and busy goes false; errorMessage is not touched). No network work happens here.
  ~Store() override;

  // ---- Fields -------------------------------------------------------------------------------------
  QString server() const { return server_; }
  void setServer(const QString& s);  // also stored as the setting "server"
  QString email() const { return email_; }
  void setEmail(const QString& s);
  QString password() const { return password_; }
  void setPassword(const QString& s);
  quint64 quotaBytes() const { return kQuotaBytes; }
  Connection connection() const { return connection_; }  // nullptr: signed out
  bool connected() const { return connection_ != nullptr; }
  std::optional<QString> identity() const { return identity_; }
  const QList<RemoteObject>& objects() const { return objects_; }  // every file, in listing order
  const QList<Transfer>& transfers() const { return transfers_; }  // newest last
  std::optional<QString> errorMessage() const { return errorMessage_; }
  bool busy() const { return busy_; }
  const QList<ManagedUser>& users() const { return users_; }
  std::optional<QString> adminError() const { return adminError_; }
  QString home() const { return home_; }  // without a final "/"; empty when the account has none
  QString currentPrefix() const { return currentPrefix_; }  // ends with "/" or is empty
  void setCurrentPrefix(const QString& p);  // the views navigate by setting it
  const QMap<QString, qint64>& explicitFolders() const { return explicitFolders_; }
  const QMap<QString, QString>& bindings() const { return bindings_; }
  std::optional<CreatedLink> createdLink() const { return createdLink_; }
  void setCreatedLink(const std::optional<CreatedLink>& l);  // the link sheet sets nullopt on close
  bool finderEnabled() const { return finderEnabled_; }
  std::optional<QString> finderMessage() const { return finderMessage_; }
  bool polling() const { return pollTimer_ != nullptr; }  // the 20-second timer exists

  // ---- Derived values (computed once per change) --------------------------------------------------
  QString homePrefix() const;  // home + "/" when home is not empty, else ""
  QStringList breadcrumb() const;  // folder names from the home folder down to the current one
  QStringList currentFolders() const;  // child folder names of currentPrefix, sorted by code units
  QList<RemoteObject> currentFiles() const;  // files directly in currentPrefix, in listing order
  FolderInfo folderInfo(const QString& name) const;
  // For the child folder name of currentPrefix: files at any depth below it, their bytes
  // (saturating), and the newest of their times and of the folder's marker time (0 without either).
  QList<RemoteObject> searchResults(const QString& text) const;
  // Every file whose key contains text, in listing order. Both are compared in searchForm(), so case
  // and the choice between a precomposed letter and a letter with a combining mark do not matter.
  static QString searchForm(const QString& text);
  // Case-folded, in Unicode normalisation form C. Applied to every key once per change of objects.

  // ---- Sign-in ------------------------------------------------------------------------------------
  void login();
  // busy = true, errorMessage = nullopt; then a task signs in with server, email and password as they
  // are when it runs. Success: the granted token (if any) is stored for server, the connection is
  // activated, password is emptied, busy = false. Failure: errorMessage = the sign-in failure text
  // ("Email o password non corretti." for a description holding "401" or, ignoring case,
  // "invalid"), busy = false.
  void recoverWithPhoto(const QString& photoPath);
  // As login() with the photo's hash in place of the password; an unreadable image gives
  // "Immagine non leggibile." without contacting the server. Success sets finderMessage to the
  // reminder to choose a new password and leaves password as it was.
  void setRecoveryPhoto(const QString& photoPath);
  // Registers the photo's hash: finderMessage "Foto di recupero registrata. …" or errorMessage.
  MainTask<bool> changePassword(QString password);
  // false without a connection (nothing published) or on failure (errorMessage); true and
  // finderMessage "Password aggiornata." on success.
  void disconnect();
  // Stops polling, deletes the token item for server, then connection, identity, objects and
  // transfers are emptied. Everything else keeps its value; the shared configuration, the shared
  // token item and the domain stay for the plug-ins.

  // ---- Listing, polling, Finder -------------------------------------------------------------------
  MainTask<void> refresh();
  // Reconnects once when the connection is closed (with the stored token); lists every key and stats
  // each one after the other; publishes objects, explicitFolders and errorMessage = nullopt only when
  // every stat succeeded (otherwise errorMessage = the failure's description, the listing stays);
  // signals the working set when the listing changed. While a refresh asked for over the same
  // connection runs, further callers wait for one more refresh that starts after it (one for all of
  // them); each caller resumes after a refresh that started after its call has ended. Refreshes asked
  // for over different connections (before and after a sign-out or a reconnect) never wait for each
  // other.
  void signalFinder();  // signals the working set when finderEnabled
  void enableFinder();  // publishes the shared configuration, then registers the domain
  void disableFinder();  // removes the domain
  void refreshFinderState();  // finderEnabled from the registered domains, later
  void autoEnableFinderIfRequested();
  // Obeys the first of "--signal-finder", "--reset-finder", "--enable-finder" present among the
  // arguments, logging to the launch-flag log. Runs at start-up and each time the window is shown.
  void navigate(int toDepth);  // currentPrefix = homePrefix + the first toDepth breadcrumb parts

  // ---- Files and folders --------------------------------------------------------------------------
  void upload(const std::vector<std::filesystem::path>& paths);
  // Walks the local files and folders (hidden entries included, ".DS_Store" skipped): one folder
  // creation per empty folder, one row and one upload per file to the base prefix + the relative
  // path. A symbolic link given here is followed, also to a directory; inside the walk symbolic links
  // to directories are skipped. Local paths reach putFile as the bytes they are; each name in the
  // relative path is remoteName() of its bytes (a name that is not UTF-8 is read as ISO 8859-1 where
  // it is not). All rows appear at once, in walking order; at most maxConcurrentUploads uploads run
  // at the same time, the rest start in row order as others end. A row fails at once, and nothing is
  // sent for it, when the picked path has no name ("/") or when an earlier file of the same call
  // maps to the same key (two local names that differ only in their encoding): no file of one
  // upload overwrites another.
  void upload(const QStringList& paths);
  // The same for paths given as text (each encoded as the platform's file names are).
  void createFolder(const QString& name);
  void download(const RemoteObject& object);  // asks the save panel first; adds a download row
  void deleteKey(const RemoteObject& object);  // no confirmation here
  void renameFile(const RemoteObject& object, const QString& newName);
  void renameFolder(const QString& name, const QString& newName);
  void deleteFolder(const QString& name);
  void clearFinishedTransfers();  // removes finished and failed rows
  static std::optional<QString> validName(const QString& typed);
  // The name rule: trimmed of spaces and tabs at both ends; nullopt when empty or holding "/".

  // ---- Links, buckets, transfer page --------------------------------------------------------------
  void createLink(const RemoteObject& object);  // a 7-day link, copied; createdLink, or errorMessage
  void shareFolder(const QString& name);  // links for the files directly in the folder, copied
  void loadBindings();
  std::optional<QString> bindingFor(const QString& folderName) const;
  void bindFolder(const QString& name, const QString& bucket);
  void unbindFolder(const QString& name);
  MainTask<std::optional<QString>> savePage(PageConfig config);  // nullopt when saved, else the text
  MainTask<PageConfig> loadPage();  // the empty configuration on any failure
  static QString s3Endpoint(const QString& bucket);  // "https://" + bucket + the S3 host suffix

  // ---- User administration -----------------------------------------------------------------------
  void loadUsers();  // administrators only; users and adminError = nullopt, or adminError
  MainTask<bool> setCredentials(QString name, QString email, QString password);
  void setAdmin(const QString& name, bool admin);
  void deleteUser(const QString& name);
  // For the new-user editor, which calls the connection itself: publishes a failure text.
  void setAdminError(const std::optional<QString>& text);

  // ---- For tests and benchmarks -------------------------------------------------------------------
  int runningTasks() const { return runningTasks_; }  // tasks started and not ended
  int runningUploads() const { return runningUploads_; }
  int refreshesStarted() const { return refreshesStarted_; }  // full listings begun

 signals:
  void serverChanged();
  void emailChanged();
  void passwordChanged();
  void connectionChanged();
  void identityChanged();
  void objectsChanged();
  void transfersChanged();
  void errorMessageChanged();
  void busyChanged();
  void usersChanged();
  void adminErrorChanged();
  void homeChanged();
  void currentPrefixChanged();
  void explicitFoldersChanged();
  void bindingsChanged();
  void createdLinkChanged();
  void finderEnabledChanged();
  void finderMessageChanged();
  void derivedChanged();
  void idle();  // runningTasks() fell to 0

 private:
  struct RefreshLane;
  struct RefreshWait;
  MainTask<void> refreshLoop(std::shared_ptr<RefreshLane> lane);
  struct Derived;

  MainTask<void> reconnect(QString token);
  MainTask<void> activate(Connection c);
  bool shareConfigForExtension();
  static QString friendly(const std::exception_ptr& e);
  void startPolling();
  MainTask<void> pollForChanges();
  MainTask<void> refreshOnce();
  void registerFinderDomain();
  void log(const QString& message);
  void spawn(MainTask<void> task);
  std::shared_ptr<ProgressBridge> progressFor(QUuid row);
  void updateRow(QUuid row, quint64 done, quint64 total);
  void finishRow(QUuid row, std::optional<QString> error);
  MainTask<void> refreshAndSignal();
  MainTask<void> uploadOne(Connection c, std::filesystem::path path, QString key, QUuid row);
  void startQueuedUploads();
  QString folderBelowHome(const QString& name) const;

  void setConnection(Connection c);
  void setIdentity(std::optional<QString> v);
  void setObjects(QList<RemoteObject> v);
  void setTransfers(QList<Transfer> v);
  void setErrorMessage(std::optional<QString> v);
  void setBusy(bool v);
  void setUsers(QList<ManagedUser> v);
  void setHome(const QString& v);
  void setExplicitFolders(QMap<QString, qint64> v);
  void setBindings(QMap<QString, QString> v);
  void setFinderEnabled(bool v);
  void setFinderMessage(std::optional<QString> v);
  void recomputeDerived();

  StoreEnvironment env_;
  QString server_;
  QString email_;
  QString password_;
  Connection connection_;
  std::optional<QString> identity_;
  QList<RemoteObject> objects_;
  QStringList searchKeys_;  // searchForm() of each key of objects_, in the same order
  QList<Transfer> transfers_;
  std::optional<QString> errorMessage_;
  bool busy_ = false;
  QTimer* pollTimer_ = nullptr;
  QList<ManagedUser> users_;
  std::optional<QString> adminError_;
  QString home_;
  QString currentPrefix_;
  QMap<QString, qint64> explicitFolders_;
  QMap<QString, QString> bindings_;
  std::optional<CreatedLink> createdLink_;
  bool finderEnabled_ = false;
  std::optional<QString> finderMessage_;

  std::unique_ptr<Derived> derived_;
  int runningTasks_ = 0;
  int runningUploads_ = 0;
  int refreshesStarted_ = 0;
  // The refreshes being coalesced, by the connection they were asked for over (nullptr: signed out).
  std::map<const zembo_kit::ZemboConnectionProtocol*, std::shared_ptr<RefreshLane>> refreshLanes_;
  struct QueuedUpload {
    Connection connection;
    std::filesystem::path path;
    QString key;
    QUuid row;
  };
  QList<QueuedUpload> uploadQueue_;
};

}  // namespace zembo_app
