#include "app/store/store.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/store/app_settings.h"
#include "app/store/finder_log.h"
#include "app/store/keychain.h"
#include "app/store/local_names.h"
#include "app/store/photo_hash.h"
#include "core/json_escape.h"
#include "kit/config.h"
#include "kit/drive_config.h"

namespace zembo_app {

namespace fp = zembo_fp;

QString describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const zembo_kit::ZemboError& z) {
    return QString::fromStdString(z.description());
  } catch (const zembo_kit::BindingInternalError& b) {
    return QString::fromStdString(b.description());
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("errore sconosciuto");
  }
}

namespace {

std::string str(const QString& s) { return s.toStdString(); }
QString qstr(const std::string& s) { return QString::fromStdString(s); }
std::optional<QString> qopt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return qstr(*s);
}

// Spaces and tabs at both ends; line breaks stay.
QString trimBlanks(const QString& s) {
  qsizetype b = 0, e = s.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

QString lastComponent(const QString& key) {
  const qsizetype i = key.lastIndexOf(QLatin1Char('/'));
  return i < 0 ? key : key.mid(i + 1);
}

// A JSON text as the platform's serializer writes it: "/" as "\/".
QString jsonString(const QString& s) {
  return QString::fromStdString(zembo_core::json_quoted(s.toStdString(), zembo_core::Slash::escaped));
}

}  // namespace

// ---- ProgressBridge ---------------------------------------------------------------------------------

ProgressBridge::ProgressBridge(QObject* context, std::function<void(quint64, quint64)> update)
    : context_(context), update_(std::make_shared<std::function<void(quint64, quint64)>>(std::move(update))) {}

void ProgressBridge::onProgress(uint64_t done, uint64_t total) {
  auto update = update_;
  detail::postToMain(context_, [update, done, total] { (*update)(done, total); });
}

// ---- Derived values ---------------------------------------------------------------------------------

struct Store::Derived {
  QStringList breadcrumb;
  QStringList currentFolders;
  QList<RemoteObject> currentFiles;
  QHash<QString, FolderInfo> folderInfo;
};

const fp::Domain& Store::finderDomain() {
  static const fp::Domain domain{zembo_kit::config::kBundleIdentifier, "Zembo Drive"};
  return domain;
}

Store::Store(StoreEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)), derived_(std::make_unique<Derived>()) {
  if (!env_.connector) env_.connector = kitConnector();
  if (!env_.pasteboard) env_.pasteboard = std::make_shared<MemoryPasteboard>();
  if (!env_.arguments) env_.arguments = QCoreApplication::arguments();
  Q_ASSERT(env_.domains);

  server_ = QSettings().value(QStringLiteral("server"), QString::fromUtf8(settings::kDefaultServer)).toString();
  recomputeDerived();

  autoEnableFinderIfRequested();
  refreshFinderState();
  const std::optional<QString> token = Keychain::loadToken(server_);
  if (!token) return;
  setBusy(true);
  spawn(reconnect(*token));
}

Store::~Store() = default;

// ---- Setters ----------------------------------------------------------------------------------------

void Store::setServer(const QString& s) {
  QSettings().setValue(QStringLiteral("server"), s);
  if (server_ == s) return;
  server_ = s;
  emit serverChanged();
}
void Store::setEmail(const QString& s) {
  if (email_ == s) return;
  email_ = s;
  emit emailChanged();
}
void Store::setPassword(const QString& s) {
  if (password_ == s) return;
  password_ = s;
  emit passwordChanged();
}
void Store::setConnection(Connection c) {
  if (connection_ == c) return;
  connection_ = std::move(c);
  emit connectionChanged();
}
void Store::setIdentity(std::optional<QString> v) {
  if (identity_ == v) return;
  identity_ = std::move(v);
  emit identityChanged();
}
void Store::setObjects(QList<RemoteObject> v) {
  if (objects_ == v) return;
  objects_ = std::move(v);
  searchKeys_.clear();
  searchKeys_.reserve(objects_.size());
  for (const RemoteObject& o : objects_) searchKeys_.append(searchForm(o.key));
  recomputeDerived();
  emit objectsChanged();
}
void Store::setTransfers(QList<Transfer> v) {
  if (transfers_ == v) return;
  transfers_ = std::move(v);
  emit transfersChanged();
}
void Store::setErrorMessage(std::optional<QString> v) {
  if (errorMessage_ == v) return;
  errorMessage_ = std::move(v);
  emit errorMessageChanged();
}
void Store::setBusy(bool v) {
  if (busy_ == v) return;
  busy_ = v;
  emit busyChanged();
}
void Store::setUsers(QList<ManagedUser> v) {
  if (users_ == v) return;
  users_ = std::move(v);
  emit usersChanged();
}
void Store::setAdminError(const std::optional<QString>& v) {
  if (adminError_ == v) return;
  adminError_ = v;
  emit adminErrorChanged();
}
void Store::setHome(const QString& v) {
  if (home_ == v) return;
  home_ = v;
  recomputeDerived();
  emit homeChanged();
}
void Store::setCurrentPrefix(const QString& p) {
  if (currentPrefix_ == p) return;
  currentPrefix_ = p;
  recomputeDerived();
  emit currentPrefixChanged();
}
void Store::setExplicitFolders(QMap<QString, qint64> v) {
  if (explicitFolders_ == v) return;
  explicitFolders_ = std::move(v);
  recomputeDerived();
  emit explicitFoldersChanged();
}
void Store::setBindings(QMap<QString, QString> v) {
  if (bindings_ == v) return;
  bindings_ = std::move(v);
  emit bindingsChanged();
}
void Store::setCreatedLink(const std::optional<CreatedLink>& l) {
  if (createdLink_ == l) return;
  createdLink_ = l;
  emit createdLinkChanged();
}
void Store::setFinderEnabled(bool v) {
  if (finderEnabled_ == v) return;
  finderEnabled_ = v;
  emit finderEnabledChanged();
}
void Store::setFinderMessage(std::optional<QString> v) {
  if (finderMessage_ == v) return;
  finderMessage_ = std::move(v);
  emit finderMessageChanged();
}

// ---- Tasks ------------------------------------------------------------------------------------------

namespace {
MainTask<void> counted(Store* store, MainTask<void> task, std::function<void()> ended) {
  (void)store;
  co_await std::move(task);
  ended();
}
}  // namespace

void Store::spawn(MainTask<void> task) {
  ++runningTasks_;
  startMain(counted(this, std::move(task), [this] {
    if (--runningTasks_ == 0) emit idle();
  }));
}

// ---- Derived values ---------------------------------------------------------------------------------

QString Store::homePrefix() const { return home_.isEmpty() ? QString() : home_ + QLatin1Char('/'); }

void Store::recomputeDerived() {
  Derived d;
  QString p = currentPrefix_;
  const QString hp = homePrefix();
  if (p.startsWith(hp)) p = p.mid(hp.size());
  d.breadcrumb = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);

  const QString& prefix = currentPrefix_;
  QSet<QString> names;
  for (const RemoteObject& o : objects_) {
    if (!o.key.startsWith(prefix)) continue;
    const QStringView rest = QStringView(o.key).mid(prefix.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0) {
      d.currentFiles.append(o);
      continue;
    }
    const QString name = rest.left(slash).toString();
    auto it = d.folderInfo.find(name);
    if (it == d.folderInfo.end()) {
      names.insert(name);
      it = d.folderInfo.insert(name, FolderInfo{0, 0, explicitFolders_.value(prefix + name, 0)});
    }
    it->count += 1;
    it->bytes = o.size > std::numeric_limits<quint64>::max() - it->bytes ? std::numeric_limits<quint64>::max()
                                                                          : it->bytes + o.size;
    it->mtime = std::max(it->mtime, o.mtime);
  }
  for (auto it = explicitFolders_.lowerBound(prefix); it != explicitFolders_.end(); ++it) {
    if (!it.key().startsWith(prefix)) break;
    // The marker key without its final "/": "a" or "a/b" below prefix; the current folder's own
    // marker (rest empty) names no child.
    const QStringView rest = QStringView(it.key()).mid(prefix.size());
    if (rest.isEmpty()) continue;
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString name = (slash < 0 ? rest : rest.left(slash)).toString();
    if (!d.folderInfo.contains(name)) {
      names.insert(name);
      d.folderInfo.insert(name, FolderInfo{0, 0, explicitFolders_.value(prefix + name, 0)});
    }
  }
  d.currentFolders = QStringList(names.begin(), names.end());
  std::sort(d.currentFolders.begin(), d.currentFolders.end(),
            [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
  *derived_ = std::move(d);
  emit derivedChanged();
}

QStringList Store::breadcrumb() const { return derived_->breadcrumb; }
QStringList Store::currentFolders() const { return derived_->currentFolders; }
QList<RemoteObject> Store::currentFiles() const { return derived_->currentFiles; }

FolderInfo Store::folderInfo(const QString& name) const {
  auto it = derived_->folderInfo.find(name);
  if (it != derived_->folderInfo.end()) return *it;
  // Not a child of the current folder: computed on demand, by the same rule.
  const QString prefix = currentPrefix_ + name + QLatin1Char('/');
  FolderInfo info{0, 0, explicitFolders_.value(currentPrefix_ + name, 0)};
  for (const RemoteObject& o : objects_) {
    if (!o.key.startsWith(prefix)) continue;
    info.count += 1;
    info.bytes = o.size > std::numeric_limits<quint64>::max() - info.bytes ? std::numeric_limits<quint64>::max()
                                                                            : info.bytes + o.size;
    info.mtime = std::max(info.mtime, o.mtime);
  }
  return info;
}

QString Store::searchForm(const QString& text) {
  // Decomposed first, so that folding sees base letters; composed after, so that "e" does not match
  // the first half of a decomposed "é".
  return text.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C);
}

QList<RemoteObject> Store::searchResults(const QString& text) const {
  const QString needle = searchForm(text);
  QList<RemoteObject> out;
  for (qsizetype i = 0; i < objects_.size(); ++i) {
    if (searchKeys_[i].contains(needle)) out.append(objects_[i]);
  }
  return out;
}

void Store::navigate(int toDepth) {
  const QStringList parts = breadcrumb();
  const int k = std::clamp(toDepth, 0, int(parts.size()));
  QString p = homePrefix();
  if (k > 0) p += parts.mid(0, k).join(QLatin1Char('/')) + QLatin1Char('/');
  setCurrentPrefix(p);
}

// ---- Sign-in ----------------------------------------------------------------------------------------

QString Store::friendly(const std::exception_ptr& e) {
  const QString d = describe(e);
  if (d.contains(QStringLiteral("401")) || d.toLower().contains(QStringLiteral("invalid"))) {
    return QStringLiteral("Email o password non corretti.");
  }
  return d;
}

MainTask<void> Store::reconnect(QString token) {
  auto c = co_await attempt(env_.connector->connect(str(server_), str(token)));
  if (c && *c) {
    co_await activate(*c);
  } else {
    Keychain::saveToken(QString(), server_);
  }
  setBusy(false);
}

void Store::login() {
  setBusy(true);
  setErrorMessage(std::nullopt);
  spawn([](Store* self) -> MainTask<void> {
    const QString server = self->server_;
    auto signedIn = co_await attempt(self->env_.connector->login(str(server), str(self->email_), str(self->password_)));
    if (!signedIn) {
      self->setErrorMessage(friendly(signedIn.error()));
      self->setBusy(false);
      co_return;
    }
    Connection c = std::move(*signedIn);
    if (auto token = c->grantedToken()) Keychain::saveToken(qstr(*token), server);
    co_await self->activate(c);
    self->setPassword(QString());
    self->setBusy(false);
  }(this));
}

void Store::recoverWithPhoto(const QString& photoPath) {
  setBusy(true);
  setErrorMessage(std::nullopt);
  spawn([](Store* self, QString path) -> MainTask<void> {
    const std::optional<QString> hash = PhotoHash::perceptualHex(path);
    if (!hash) {
      self->setErrorMessage(QStringLiteral("Immagine non leggibile."));
      self->setBusy(false);
      co_return;
    }
    const QString server = self->server_;
    auto recovered = co_await attempt(self->env_.connector->recover(str(server), str(self->email_), str(*hash)));
    if (!recovered) {
      self->setErrorMessage(friendly(recovered.error()));
      self->setBusy(false);
      co_return;
    }
    Connection c = std::move(*recovered);
    if (auto token = c->grantedToken()) Keychain::saveToken(qstr(*token), server);
    co_await self->activate(c);
    self->setFinderMessage(QStringLiteral(
        "Sei dentro con la foto di recupero — imposta una nuova password da ⋯ → Cambia password."));
    self->setBusy(false);
  }(this, photoPath));
}

MainTask<void> Store::activate(Connection c) {
  setConnection(c);
  setIdentity(qopt(c->identity()));
  setHome(qstr(c->homeBucket().value_or(std::string())));
  setCurrentPrefix(homePrefix());
  (void)shareConfigForExtension();
  refreshFinderState();
  if (auto controller = env_.domains->controllerFor(finderDomain())) {
    controller->reimportItemsBelowRoot([](std::optional<fp::Error>) {});
  }
  startPolling();
  co_await refresh();
  loadBindings();
}

bool Store::shareConfigForExtension() {
  const std::optional<QString> token = Keychain::loadToken(server_);
  if (!token || token->isEmpty()) return false;
  zembo_kit::DriveConfig config{str(server_), str(*token)};
  return config.save().ok();
}

void Store::disconnect() {
  if (pollTimer_) {
    pollTimer_->stop();
    pollTimer_->deleteLater();
    pollTimer_ = nullptr;
  }
  Keychain::saveToken(QString(), server_);
  setConnection(nullptr);
  setIdentity(std::nullopt);
  setObjects({});
  setTransfers({});
}

MainTask<bool> Store::changePassword(QString password) {
  Connection c = connection_;
  if (!c) co_return false;
  const auto done = co_await attempt(c->setPassword(str(password)));
  if (!done) {
    setErrorMessage(describe(done.error()));
    co_return false;
  }
  setFinderMessage(QStringLiteral("Password aggiornata."));
  co_return true;
}

void Store::setRecoveryPhoto(const QString& photoPath) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString path) -> MainTask<void> {
    const std::optional<QString> hash = PhotoHash::perceptualHex(path);
    if (!hash) {
      self->setErrorMessage(QStringLiteral("Immagine non leggibile."));
      co_return;
    }
    const auto done = co_await attempt(c->setRecoveryPhoto(str(*hash)));
    if (!done) {
      self->setErrorMessage(describe(done.error()));
    } else {
      self->setFinderMessage(
          QStringLiteral("Foto di recupero registrata. Conserva l'originale: contano i byte esatti."));
    }
  }(this, c, photoPath));
}

// ---- Listing and polling ----------------------------------------------------------------------------

// The refreshes asked for over one connection: whether one runs, whether one more is wanted, and the
// generation counters that let each caller know when a refresh that began after its call has ended.
// The lane holds its connection, so the connection's address cannot name another lane while it runs.
struct Store::RefreshLane {
  Connection connection;
  bool running = false;
  bool wanted = false;
  quint64 begun = 0;
  quint64 ended = 0;
  QList<std::pair<quint64, std::coroutine_handle<>>> waiters;
};

// Holds the lane by plain pointer, owned by a named local of the waiting refresh(): GCC 12 destroys a
// braced awaiter temporary twice (`co_await Wait{x}`), which would release an owning member twice.
struct Store::RefreshWait {
  RefreshLane* lane;
  quint64 target;
  bool await_ready() const noexcept { return lane->ended >= target; }
  void await_suspend(std::coroutine_handle<> h) { lane->waiters.append({target, h}); }
  void await_resume() const noexcept {}
};

MainTask<void> Store::refresh() {
  if (!env_.coalesceRefreshes) {
    co_await refreshOnce();
    co_return;
  }
  // Refreshes coalesce only with others over the same connection: one over a connection that no
  // longer answers (signed out of, or replaced) must not hold up those of the connection in use.
  std::shared_ptr<RefreshLane>& slot = refreshLanes_[connection_.get()];
  if (!slot) {
    slot = std::make_shared<RefreshLane>();
    slot->connection = connection_;
  }
  const std::shared_ptr<RefreshLane> lane = slot;
  // The refresh that answers this call is the next one to begin on this lane.
  const quint64 target = lane->begun + 1;
  if (lane->running) {
    lane->wanted = true;
  } else {
    lane->running = true;
    spawn(refreshLoop(lane));
  }
  co_await RefreshWait{lane.get(), target};
}

MainTask<void> Store::refreshLoop(std::shared_ptr<RefreshLane> lane) {
  do {
    lane->wanted = false;
    ++lane->begun;
    co_await refreshOnce();
    ++lane->ended;
    // Waiters resume on later turns of the loop, in the order they asked, never inside this one.
    QList<std::pair<quint64, std::coroutine_handle<>>> keep;
    for (auto& [target, h] : lane->waiters) {
      if (target <= lane->ended) {
        detail::postToMain(QPointer<QObject>(this), [h] { h.resume(); });
      } else {
        keep.append({target, h});
      }
    }
    lane->waiters = std::move(keep);
  } while (lane->wanted);
  lane->running = false;
  auto it = refreshLanes_.find(lane->connection.get());
  if (it != refreshLanes_.end() && it->second == lane) refreshLanes_.erase(it);
}

namespace {

struct Listing {
  std::vector<std::string> keys;
  std::vector<zembo_kit::ObjectStat> stats;  // one per key, in the same order
};

// Every key of the account and its stat, strictly one exchange after the other; the first failure
// ends it.
zembo_kit::Task<Listing> listAndStat(Connection c) {
  Listing out;
  out.keys = co_await c->list("");
  out.stats.reserve(out.keys.size());
  for (const std::string& key : out.keys) out.stats.push_back(co_await c->stat(key));
  co_return out;
}

}  // namespace

MainTask<void> Store::refreshOnce() {
  ++refreshesStarted_;
  if (connection_ && connection_->isClosed()) {
    const std::optional<QString> token = Keychain::loadToken(server_);
    if (token && !token->isEmpty()) {
      auto fresh = co_await attempt(env_.connector->connect(str(server_), str(*token)));
      if (fresh && *fresh) {
        setConnection(*fresh);
        (void)shareConfigForExtension();
      }
    }
  }
  Connection c = connection_;
  if (!c) co_return;

  // The listing and the stats, one after the other, run on the kit's pool as one task: nothing of
  // the Store is read or written between them, so the main thread is visited once, not once per key.
  auto listing = co_await attempt(listAndStat(c));
  if (!listing) {
    setErrorMessage(describe(listing.error()));
    co_return;
  }
  QList<RemoteObject> files;
  QMap<QString, qint64> folders;
  files.reserve(qsizetype(listing->keys.size()));
  for (size_t i = 0; i < listing->keys.size(); ++i) {
    const zembo_kit::ObjectStat& st = listing->stats[i];
    QString k = qstr(listing->keys[i]);
    if (k.endsWith(QLatin1Char('/'))) {
      k.chop(1);
      folders.insert(k, st.mtime);
    } else {
      files.append(RemoteObject{std::move(k), st.size, st.mtime});
    }
  }
  const bool changed = objects_ != files || explicitFolders_ != folders;
  setObjects(std::move(files));
  setExplicitFolders(std::move(folders));
  setErrorMessage(std::nullopt);
  if (changed) {
    if (auto controller = env_.domains->controllerFor(finderDomain())) {
      controller->signalWorkingSetEnumerator([](std::optional<fp::Error>) {});
    }
  }
}

void Store::startPolling() {
  if (pollTimer_) {
    pollTimer_->stop();
    pollTimer_->deleteLater();
  }
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(env_.pollInterval);
  QPointer<Store> weak(this);
  connect(pollTimer_, &QTimer::timeout, this, [weak] {
    if (weak) weak->spawn(weak->pollForChanges());
  });
  pollTimer_->start();
}

MainTask<void> Store::pollForChanges() {
  if (!connection_) co_return;
  const QList<RemoteObject> before = objects_;
  co_await refresh();
  if (objects_ != before) signalFinder();
}

void Store::signalFinder() {
  if (!finderEnabled_) return;
  if (auto controller = env_.domains->controllerFor(finderDomain())) {
    controller->signalWorkingSetEnumerator([](std::optional<fp::Error>) {});
  }
}

// ---- Finder domain ----------------------------------------------------------------------------------

void Store::log(const QString& message) { appendFinderLog(env_.finderLogPath, message); }

void Store::refreshFinderState() {
  QPointer<QObject> self(this);
  env_.domains->getDomains([self, this](std::vector<fp::Domain> domains, std::optional<fp::Error>) {
    bool found = false;
    for (const fp::Domain& d : domains) found = found || d.identifier == finderDomain().identifier;
    detail::postToMain(self, [this, found] { setFinderEnabled(found); });
  });
}

void Store::enableFinder() {
  setFinderMessage(std::nullopt);
  if (!shareConfigForExtension()) {
    setFinderMessage(QStringLiteral("config condivisa non scrivibile (~/.zembo)"));
    return;
  }
  registerFinderDomain();
}

void Store::registerFinderDomain() {
  QPointer<QObject> self(this);
  const QString logPath = env_.finderLogPath;
  env_.domains->addDomain(finderDomain(), [self, this, logPath](std::optional<fp::Error> error) {
    detail::postToMain(self, [this, error, logPath] {
      if (error) {
        setFinderMessage(QStringLiteral("registrazione Finder: ") + qstr(error->localizedDescription()));
        appendFinderLog(logPath, QStringLiteral("domain add FAILED: ") + qstr(error->printedDescription()));
      } else {
        setFinderEnabled(true);
        setFinderMessage(QStringLiteral("Zembo Drive è ora in Finder → Posizioni"));
        appendFinderLog(logPath, QStringLiteral("domain add OK"));
      }
    });
  });
}

void Store::disableFinder() {
  QPointer<QObject> self(this);
  env_.domains->removeDomain(finderDomain(), [self, this](std::optional<fp::Error> error) {
    detail::postToMain(self, [this, error] {
      if (error) {
        setFinderMessage(qstr(error->localizedDescription()));
      } else {
        setFinderEnabled(false);
        setFinderMessage(std::nullopt);
      }
    });
  });
}

void Store::autoEnableFinderIfRequested() {
  const QStringList& args = *env_.arguments;
  const QString logPath = env_.finderLogPath;
  if (args.contains(QStringLiteral("--signal-finder"))) {
    log(QStringLiteral("signalling working set"));
    if (auto controller = env_.domains->controllerFor(finderDomain())) {
      // Logged from the manager's thread: the line touches nothing of the Store.
      controller->signalWorkingSetEnumerator([logPath](std::optional<fp::Error> error) {
        appendFinderLog(logPath, QStringLiteral("signal result: ") +
                                     (error ? qstr(error->printedDescription()) : QStringLiteral("OK")));
      });
    }
  } else if (args.contains(QStringLiteral("--reset-finder"))) {
    log(QStringLiteral("removing finder domain first"));
    QPointer<QObject> self(this);
    const auto delay = env_.resetDelay;
    env_.domains->removeDomain(finderDomain(), [self, this, logPath, delay](std::optional<fp::Error> error) {
      appendFinderLog(logPath, QStringLiteral("domain remove: ") +
                                   (error ? qstr(error->printedDescription()) : QStringLiteral("OK")));
      detail::postToMain(self, [self, this, delay] {
        QTimer::singleShot(delay, this, [this] {
          log(QStringLiteral("requesting finder domain add"));
          registerFinderDomain();
        });
      });
    });
  } else if (args.contains(QStringLiteral("--enable-finder"))) {
    log(QStringLiteral("requesting finder domain add"));
    registerFinderDomain();
  }
}

// ---- Files and folders ------------------------------------------------------------------------------

std::optional<QString> Store::validName(const QString& typed) {
  const QString name = trimBlanks(typed);
  if (name.isEmpty() || name.contains(QLatin1Char('/'))) return std::nullopt;
  return name;
}

MainTask<void> Store::refreshAndSignal() {
  co_await refresh();
  signalFinder();
}

std::shared_ptr<ProgressBridge> Store::progressFor(QUuid row) {
  QPointer<Store> weak(this);
  return std::make_shared<ProgressBridge>(this, [weak, row](quint64 done, quint64 total) {
    if (weak) weak->updateRow(row, done, total);
  });
}

void Store::updateRow(QUuid row, quint64 done, quint64 total) {
  for (qsizetype i = 0; i < transfers_.size(); ++i) {
    if (transfers_[i].id != row) continue;
    if (transfers_[i].done == done && transfers_[i].total == total) return;
    transfers_[i].done = done;
    transfers_[i].total = total;
    emit transfersChanged();
    return;
  }
}

void Store::finishRow(QUuid row, std::optional<QString> error) {
  for (qsizetype i = 0; i < transfers_.size(); ++i) {
    if (transfers_[i].id != row) continue;
    if (error) {
      transfers_[i].error = std::move(error);
    } else {
      transfers_[i].finished = true;
    }
    emit transfersChanged();
    return;
  }
}

namespace {

struct Walked {
  QStringList folders;                                   // relative paths of empty folders
  QList<std::pair<std::filesystem::path, QString>> files;  // (local path, relative path)
};

// Local paths stay bytes; only the relative path, which becomes part of a remote key, is text.
// A symbolic link to a directory is followed only at the top, where it is what the user picked or
// dropped; inside the walk it is skipped, since it could lead back into the tree.
void walk(const std::filesystem::path& path, const QString& rel, bool top, Walked& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(path, ec);
  if (ec || !fs::exists(link)) return;
  const fs::file_status target = fs::status(path, ec);
  if (ec || !fs::exists(target)) return;  // a link to nothing
  if (rel.isEmpty()) {
    // A path without a name ("/"): its key would be the folder's own. It gets a failed row rather
    // than a walk that puts everything below it one "/" too deep.
    out.files.append({path, rel});
    return;
  }
  if (fs::is_directory(target)) {
    if (!top && fs::is_symlink(link)) return;
    std::vector<std::string> names;
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().native());
    }
    if (ec) names.clear();  // unreadable: counts as empty
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      out.folders.append(rel);
      return;
    }
    for (const std::string& name : names) {
      if (name == ".DS_Store") continue;
      walk(path / name, rel + QLatin1Char('/') + remoteName(name), false, out);
    }
    return;
  }
  out.files.append({path, rel});
}

}  // namespace

void Store::upload(const QStringList& paths) {
  std::vector<std::filesystem::path> local;
  local.reserve(size_t(paths.size()));
  for (const QString& p : paths) local.emplace_back(QFile::encodeName(p).toStdString());
  upload(local);
}

void Store::upload(const std::vector<std::filesystem::path>& paths) {
  Connection c = connection_;
  if (!c) return;
  const QString base = currentPrefix_.isEmpty() ? homePrefix() : currentPrefix_;
  Walked walked;
  for (const std::filesystem::path& p : paths) {
    // "dir/" and "dir/." name the folder itself: its name is the last component that names something.
    const std::filesystem::path clean = p.lexically_normal();
    std::filesystem::path named = clean;
    while (named.has_relative_path() && (named.filename().empty() || named.filename() == ".")) {
      named = named.parent_path();
    }
    walk(clean, remoteName(named.filename().native()), true, walked);
  }
  for (const QString& rel : walked.folders) {
    spawn([](Store* self, Connection c, QString path) -> MainTask<void> {
      (void)co_await attempt(c->createFolder(str(path)));
      co_await self->refreshAndSignal();
    }(this, c, base + rel));
  }
  if (walked.files.isEmpty()) return;
  QList<Transfer> rows = transfers_;
  QSet<QString> keys;
  for (const auto& [path, rel] : walked.files) {
    Transfer t;
    t.id = QUuid::createUuid();
    t.name = base + rel;
    t.upload = true;
    if (rel.isEmpty()) {
      t.error = QStringLiteral("Nome vuoto: file non caricato.");
    } else if (keys.contains(t.name)) {
      // Two local names, one key (a UTF-8 and an ISO 8859-1 "café.txt"): the second would replace
      // the first on the server.
      t.error = QStringLiteral("Nome già usato da un altro file di questo caricamento: file non caricato.");
    } else {
      keys.insert(t.name);
      uploadQueue_.append(QueuedUpload{c, path, t.name, t.id});
    }
    rows.append(t);
  }
  setTransfers(std::move(rows));
  startQueuedUploads();
}

void Store::startQueuedUploads() {
  while (!uploadQueue_.isEmpty() &&
         (env_.maxConcurrentUploads <= 0 || runningUploads_ < env_.maxConcurrentUploads)) {
    QueuedUpload u = uploadQueue_.takeFirst();
    ++runningUploads_;
    spawn(uploadOne(std::move(u.connection), u.path, u.key, u.row));
  }
}

MainTask<void> Store::uploadOne(Connection c, std::filesystem::path path, QString key, QUuid row) {
  const auto done = co_await attempt(c->putFile(path.native(), str(key), progressFor(row)));
  finishRow(row, done ? std::nullopt : std::optional<QString>(describe(done.error())));
  --runningUploads_;
  startQueuedUploads();
  co_await refreshAndSignal();
}

void Store::createFolder(const QString& typed) {
  Connection c = connection_;
  if (!c) return;
  const std::optional<QString> name = validName(typed);
  if (!name) return;
  const QString base = currentPrefix_.isEmpty() ? homePrefix() : currentPrefix_;
  spawn([](Store* self, Connection c, QString path) -> MainTask<void> {
    const auto done = co_await attempt(c->createFolder(str(path)));
    if (!done) {
      self->setErrorMessage(describe(done.error()));
      co_return;
    }
    co_await self->refreshAndSignal();
  }(this, c, base + *name));
}

void Store::download(const RemoteObject& object) {
  Connection c = connection_;
  if (!c || !env_.savePanel) return;
  const std::optional<QString> dest = env_.savePanel->askSavePath(lastComponent(object.key));
  if (!dest || dest->isEmpty()) return;
  Transfer t;
  t.id = QUuid::createUuid();
  t.name = object.key;
  t.upload = false;
  QList<Transfer> rows = transfers_;
  rows.append(t);
  setTransfers(std::move(rows));
  spawn([](Store* self, Connection c, QString key, QString dest, QUuid row) -> MainTask<void> {
    const auto done = co_await attempt(c->getFile(str(key), str(dest), self->progressFor(row)));
    self->finishRow(row, done ? std::nullopt : std::optional<QString>(describe(done.error())));
  }(this, c, object.key, *dest, t.id));
}

void Store::deleteKey(const RemoteObject& object) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString key) -> MainTask<void> {
    const auto done = co_await attempt(c->deleteKey(str(key)));
    if (!done) {
      self->setErrorMessage(describe(done.error()));
      co_return;
    }
    co_await self->refreshAndSignal();
  }(this, c, object.key));
}

void Store::renameFile(const RemoteObject& object, const QString& newName) {
  Connection c = connection_;
  if (!c) return;
  const std::optional<QString> name = validName(newName);
  if (!name) return;
  const qsizetype slash = object.key.lastIndexOf(QLatin1Char('/'));
  const QString folder = slash < 0 ? QString() : object.key.left(slash);
  const QString to = folder.isEmpty() ? *name : folder + QLatin1Char('/') + *name;
  spawn([](Store* self, Connection c, QString from, QString to) -> MainTask<void> {
    const auto done = co_await attempt(c->rename(str(from), str(to)));
    if (!done) {
      self->setErrorMessage(describe(done.error()));
      co_return;
    }
    co_await self->refreshAndSignal();
  }(this, c, object.key, to));
}

void Store::renameFolder(const QString& oldName, const QString& newName) {
  Connection c = connection_;
  if (!c) return;
  const std::optional<QString> name = validName(newName);
  if (!name || *name == oldName) return;
  const QString parent = currentPrefix_;
  spawn([](Store* self, Connection c, QString parent, QString oldPath, QString name) -> MainTask<void> {
    auto keys = co_await attempt(c->list(str(oldPath + QLatin1Char('/'))));
    if (!keys) {
      self->setErrorMessage(describe(keys.error()));
      co_return;
    }
    for (const std::string& key : *keys) {
      const QString from = qstr(key);
      const QString to = parent + name + from.mid(oldPath.size());
      const auto done = co_await attempt(c->rename(key, str(to)));
      if (!done) {
        self->setErrorMessage(describe(done.error()));
        co_return;
      }
    }
    co_await self->refreshAndSignal();
  }(this, c, parent, parent + oldName, *name));
}

void Store::deleteFolder(const QString& name) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString prefix) -> MainTask<void> {
    auto keys = co_await attempt(c->list(str(prefix)));
    if (!keys) {
      self->setErrorMessage(describe(keys.error()));
      co_return;
    }
    for (const std::string& key : *keys) {
      const auto done = co_await attempt(c->deleteKey(key));
      if (!done) {
        self->setErrorMessage(describe(done.error()));
        co_return;
      }
    }
    co_await self->refreshAndSignal();
  }(this, c, currentPrefix_ + name + QLatin1Char('/')));
}

void Store::clearFinishedTransfers() {
  QList<Transfer> rows;
  for (const Transfer& t : transfers_) {
    if (t.running()) rows.append(t);
  }
  setTransfers(std::move(rows));
}

// ---- Links, buckets, transfer page ------------------------------------------------------------------

QString Store::s3Endpoint(const QString& bucket) {
  return QStringLiteral("https://") + bucket + settings::s3HostSuffix();
}

QString Store::folderBelowHome(const QString& name) const {
  QString p = currentPrefix_;
  const QString hp = homePrefix();
  if (p.startsWith(hp)) p = p.mid(hp.size());
  return p + name;
}

void Store::createLink(const RemoteObject& object) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString key) -> MainTask<void> {
    auto link = co_await attempt(c->makeLink(str(key), kLinkLifetimeSeconds));
    if (!link) {
      self->setErrorMessage(QStringLiteral("Crea link: ") + describe(link.error()));
      co_return;
    }
    const QString url = qstr(link->url);
    self->env_.pasteboard->setText(url);
    self->setCreatedLink(CreatedLink{QUuid::createUuid(), lastComponent(key), url, link->expiresAt});
  }(this, c, object.key));
}

void Store::shareFolder(const QString& name) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString prefix, QString name) -> MainTask<void> {
    auto keys = co_await attempt(c->list(str(prefix)));
    if (!keys) {
      self->setErrorMessage(describe(keys.error()));
      co_return;
    }
    QStringList lines;
    for (const std::string& k : *keys) {
      const QString key = qstr(k);
      if (key.endsWith(QLatin1Char('/'))) continue;
      if (key.mid(prefix.size()).contains(QLatin1Char('/'))) continue;
      auto link = co_await attempt(c->makeLink(k, kLinkLifetimeSeconds));
      if (!link) {
        self->setErrorMessage(describe(link.error()));
        co_return;
      }
      lines.append(lastComponent(key) + QStringLiteral(": ") + qstr(link->url));
    }
    if (lines.isEmpty()) {
      self->setFinderMessage(QStringLiteral("Nessun file da condividere in ") + name + QLatin1Char('.'));
      co_return;
    }
    self->env_.pasteboard->setText(lines.join(QLatin1Char('\n')));
    self->setFinderMessage(QStringLiteral("🔗 ") + QString::number(lines.size()) +
                           QStringLiteral(" link copiati negli appunti — scadono tra 7 giorni"));
  }(this, c, currentPrefix_ + name + QLatin1Char('/'), name));
}

void Store::loadBindings() {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c) -> MainTask<void> {
    auto reply = co_await attempt(c->listBindings());
    if (!reply) co_return;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*reply));
    if (!doc.isArray()) co_return;
    QMap<QString, QString> map;
    for (const QJsonValue& v : doc.array()) {
      if (!v.isObject()) co_return;
      const QJsonObject o = v.toObject();
      for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it->isString()) co_return;
      }
      if (o.contains(QLatin1String("folder")) && o.contains(QLatin1String("bucket"))) {
        map.insert(o.value(QLatin1String("folder")).toString(), o.value(QLatin1String("bucket")).toString());
      }
    }
    self->setBindings(std::move(map));
  }(this, c));
}

std::optional<QString> Store::bindingFor(const QString& folderName) const {
  auto it = bindings_.find(folderBelowHome(folderName));
  if (it == bindings_.end()) return std::nullopt;
  return *it;
}

void Store::bindFolder(const QString& name, const QString& bucket) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString folder, QString name, QString requested) -> MainTask<void> {
    const QString bucketName = trimBlanks(requested).toLower();
    auto granted = co_await attempt(c->bindBucket(str(folder), str(bucketName)));
    if (!granted) {
      self->setErrorMessage(describe(granted.error()));
      co_return;
    }
    const QString g = qstr(*granted);
    self->loadBindings();
    self->env_.pasteboard->setText(s3Endpoint(g));
    self->setFinderMessage(QStringLiteral("📦 ") + name + QStringLiteral(" è ora il bucket S3 “") + g +
                           QStringLiteral("” — endpoint copiato"));
  }(this, c, folderBelowHome(name), name, bucket));
}

void Store::unbindFolder(const QString& name) {
  Connection c = connection_;
  if (!c) return;
  const std::optional<QString> bucket = bindingFor(name);
  if (!bucket) return;
  spawn([](Store* self, Connection c, QString bucket) -> MainTask<void> {
    const auto done = co_await attempt(c->unbindBucket(str(bucket)));
    if (!done) {
      self->setErrorMessage(describe(done.error()));
      co_return;
    }
    self->loadBindings();
    self->setFinderMessage(QStringLiteral("Bucket “") + bucket +
                           QStringLiteral("” scollegato — la cartella e i file restano."));
  }(this, c, *bucket));
}

MainTask<std::optional<QString>> Store::savePage(PageConfig config) {
  Connection c = connection_;
  if (!c) co_return QStringLiteral("non connesso");
  // A lone surrogate (left by an input method) has no UTF-8 form: sending it would silently save a
  // replacement character in its place.
  if (!QStringView(config.handle).isValidUtf16() || !QStringView(config.title).isValidUtf16()) {
    co_return QStringLiteral("configurazione non valida");
  }
  const QString body = QStringLiteral("{\"handle\":") + jsonString(trimBlanks(config.handle).toLower()) +
                       QStringLiteral(",\"scene\":") + QString::number(config.scene) +
                       QStringLiteral(",\"title\":") + jsonString(config.title) + QLatin1Char('}');
  const auto done = co_await attempt(c->selfRpc("set_page", str(body)));
  if (!done) co_return describe(done.error());
  co_return std::nullopt;
}

MainTask<PageConfig> Store::loadPage() {
  Connection c = connection_;
  if (!c) co_return PageConfig{};
  auto reply = co_await attempt(c->selfRpc("get_page", "{}"));
  if (!reply) co_return PageConfig{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*reply));
  if (!doc.isObject()) co_return PageConfig{};
  const QJsonObject o = doc.object();
  PageConfig page;
  if (o.value(QLatin1String("handle")).isString()) page.handle = o.value(QLatin1String("handle")).toString();
  if (o.value(QLatin1String("title")).isString()) page.title = o.value(QLatin1String("title")).toString();
  const QJsonValue scene = o.value(QLatin1String("scene"));
  if (scene.isDouble()) {
    const double d = scene.toDouble();
    if (std::floor(d) == d && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) {
      page.scene = int(d);
    }
  }
  co_return page;
}

// ---- User administration ----------------------------------------------------------------------------

void Store::loadUsers() {
  Connection c = connection_;
  if (!c || !c->isAdmin()) return;
  spawn([](Store* self, Connection c) -> MainTask<void> {
    auto text = co_await attempt(c->adminListUsers());
    if (!text) {
      self->setAdminError(describe(text.error()));
      co_return;
    }
    self->setUsers(ManagedUser::decodeList(QByteArray::fromStdString(*text)).value_or(QList<ManagedUser>{}));
    self->setAdminError(std::nullopt);
  }(this, c));
}

MainTask<bool> Store::setCredentials(QString name, QString email, QString password) {
  Connection c = connection_;
  if (!c) co_return false;
  const auto done = co_await attempt(c->adminSetCredentials(str(name), str(email), str(password)));
  if (!done) {
    setAdminError(describe(done.error()));
    co_return false;
  }
  loadUsers();
  co_return true;
}

void Store::setAdmin(const QString& name, bool admin) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString name, bool admin) -> MainTask<void> {
    const auto done = co_await attempt(c->adminSetAdmin(str(name), admin));
    if (!done) {
      self->setAdminError(describe(done.error()));
      co_return;
    }
    self->loadUsers();
  }(this, c, name, admin));
}

void Store::deleteUser(const QString& name) {
  Connection c = connection_;
  if (!c) return;
  spawn([](Store* self, Connection c, QString name) -> MainTask<void> {
    const auto done = co_await attempt(c->adminDeleteUser(str(name)));
    if (!done) {
      self->setAdminError(describe(done.error()));
      co_return;
    }
    self->loadUsers();
  }(this, c, name));
}

}  // namespace zembo_app
