#include "fileprovider-ui/action_view_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>
#include <QTimer>

#include <exception>

#include "kit/config.h"

namespace zembo_ui {

using zembo_kit::DriveConfig;
using zembo_kit::ItemMap;
using zembo_kit::Task;
using zembo_kit::ZemboConnection;
using zembo_kit::ZemboConnectionProtocol;

std::string makeLinkActionIdentifier() { return std::string(zembo_kit::config::kBundleIdentifier) + ".makelink"; }
std::string bucketActionIdentifier() { return std::string(zembo_kit::config::kBundleIdentifier) + ".s3"; }

std::string endpointAddress(const std::string& bucket, const std::string& hostSuffix) {
  return "https://" + bucket + hostSuffix;
}

std::string lastPathComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  size_t start = path.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

std::string lowercased(const std::string& utf8) { return QString::fromStdString(utf8).toLower().toStdString(); }

void putOnClipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear(QClipboard::Clipboard);
  clipboard->setText(text, QClipboard::Clipboard);
  // Middle-click pasting on X11 reads the primary selection; it should paste the same link.
  if (clipboard->supportsSelection()) {
    clipboard->clear(QClipboard::Selection);
    clipboard->setText(text, QClipboard::Selection);
  }
}

namespace {
Task<std::shared_ptr<ZemboConnectionProtocol>> connectToServer(std::string server, std::string token) {
  co_return co_await ZemboConnection::connect(std::move(server), std::move(token));
}
}  // namespace

ActionServices ActionServices::system() {
  ActionServices s;
  s.resolveItem = [](const std::string& id) { return ItemMap::shared().resolve(id); };
  s.loadSettings = [] { return DriveConfig::load(); };
  s.connect = connectToServer;
  s.schedule = [](std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) {
    QTimer::singleShot(delay, context, std::move(fn));
  };
  s.setClipboard = putOnClipboard;
  s.s3EndpointSuffix =
      zembo_kit::config::hostSuffix(zembo_kit::config::kS3SuffixVariable, zembo_kit::config::kS3EndpointSuffix);
  return s;
}

ActionViewController::ActionViewController(ActionServices services, QObject* parent)
    : ActionExtensionViewController(parent),
      services_(std::move(services)),
      message_(new QLabel(QString::fromUtf8(texts::kCreated))),
      spinner_(new Spinner) {
  message_->setWordWrap(true);
}

ActionViewController::~ActionViewController() {
  // Until the view adopts them, the two controls belong to the controller.
  if (message_->parent() == nullptr) delete message_;
  if (spinner_->parent() == nullptr) delete spinner_;
}

void ActionViewController::loadView() {
  auto* view = new QWidget;
  view->setFixedSize(420, 110);

  spinner_->startAnimation();

  message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QFont font = QApplication::font();
  font.setPixelSize(13);
  font.setWeight(QFont::Medium);
  message_->setFont(font);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  spinner_->setParent(view);
  message_->setParent(view);

  // Spinner centred, 22 from the top; the message 12 below it, 24 in from either side, as tall as
  // its wrapped text needs.
  spinner_->move((view->width() - spinner_->width()) / 2, 22);
  const int messageTop = 22 + spinner_->height() + 12;
  const int messageWidth = view->width() - 2 * 24;
  message_->setGeometry(24, messageTop, messageWidth, view->height() - messageTop);

  message_->setText(QString::fromUtf8(texts::kWorking));
  setView(view);
  if (phase_ == Phase::created) phase_ = Phase::loaded;
}

void ActionViewController::prepareForAction(const std::string& action, const std::vector<std::string>& items) {
  view();
  std::optional<ItemMap::Entry> item;
  if (!items.empty() && !items.front().empty()) item = services_.resolveItem(items.front());
  if (!item) return finish(texts::kUnknownItem, false);
  std::optional<DriveConfig> settings = services_.loadSettings();
  if (!settings) return finish(texts::kNoSettings, false);

  phase_ = Phase::working;
  // The work runs on the kit's task threads; its outcome comes back here through the event loop.
  // A controller gone by then (its window closed) takes nothing.
  QPointer<ActionViewController> self(this);
  zembo_kit::startDetached(
      perform(services_.connect, std::move(*settings), action, std::move(*item), services_.s3EndpointSuffix),
      [self](std::exception_ptr error, Result* result) {
        Result outcome;
        if (result != nullptr) {
          outcome = std::move(*result);
        } else {
          // perform() turns every failure into a Result; this is only reached by a fault of the kit.
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            outcome.text = e.what();
          } catch (...) {
            outcome.text = "unknown error";
          }
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, outcome = std::move(outcome)] {
              if (self.isNull() || self->phase_ != Phase::working) return;
              if (outcome.clipboard) self->services_.setClipboard(QString::fromStdString(*outcome.clipboard));
              self->finish(outcome.text, outcome.ok);
            },
            Qt::QueuedConnection);
      });
}

Task<ActionViewController::Result> ActionViewController::perform(ActionServices::Connector connect,
                                                                  DriveConfig settings, std::string action,
                                                                  ItemMap::Entry item, std::string s3Suffix) {
  std::string failure;
  try {
    std::shared_ptr<ZemboConnectionProtocol> connection =
        co_await connect(std::move(settings.server), std::move(settings.token));
    const std::string home = connection->homeBucket().value_or("");

    if (action == makeLinkActionIdentifier()) {
      if (item.folder) co_return Result{texts::kLinkNeedsFile, false, std::nullopt};
      zembo_kit::ShareLink link = co_await connection->makeLink(item.path, kLinkLifetimeSeconds);
      co_return Result{std::string(texts::kLinkCopied) + "\n" + link.url, true, link.url};
    }
    if (action == bucketActionIdentifier()) {
      if (!item.folder) co_return Result{texts::kBucketNeedsFolder, false, std::nullopt};
      const std::string prefix = home.empty() ? std::string() : home + "/";
      if (!item.path.starts_with(prefix)) co_return Result{texts::kOutsideHome, false, std::nullopt};
      const std::string relative = item.path.substr(prefix.size());
      const std::string bound = co_await connection->bindBucket(relative, lowercased(lastPathComponent(relative)));
      const std::string endpoint = endpointAddress(bound, s3Suffix);
      co_return Result{std::string(texts::kBucketPublished) + "\n" + endpoint, true, endpoint};
    }
    co_return Result{texts::kUnknownAction, false, std::nullopt};
  } catch (const zembo_kit::ZemboError& e) {
    failure = e.description();
  } catch (const zembo_kit::BindingInternalError& e) {
    failure = e.description();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Result{failure, false, std::nullopt};
}

void ActionViewController::prepareForError(const ExtensionError& error) {
  view();
  finish(error.localizedDescription, false);
}

void ActionViewController::finish(const std::string& text, bool ok) {
  spinner_->stopAnimation();
  spinner_->hide();
  message_->setText(QString::fromStdString(text));
  phase_ = Phase::outcomeShown;
  pendingOk_ = ok;
  pendingText_ = text;
  emit outcomeShown(message_->text(), ok);
  services_.schedule(ok ? kSuccessDelay : kFailureDelay, this, [this] { endRequest(); });
}

void ActionViewController::endRequest() {
  if (phase_ != Phase::outcomeShown) return;
  phase_ = Phase::ended;
  if (ActionExtensionContext* context = extensionContext()) {
    if (pendingOk_) {
      context->completeRequest();
    } else {
      context->cancelRequestWithError(
          ExtensionError{zembo_kit::config::kBundleIdentifier, kCancelErrorCode, pendingText_});
    }
  }
  emit requestEnded(pendingOk_);
}

void ActionViewController::viewWillCloseEarly() {
  switch (phase_) {
    case Phase::outcomeShown:
      // The user has read the outcome: end the request now rather than after the delay.
      endRequest();
      break;
    case Phase::ended:
      break;
    default:
      // Closed before any outcome: the view only said that work was under way, which describes
      // nothing; the request is cancelled as the user's doing.
      pendingOk_ = false;
      pendingText_ = texts::kClosedEarly;
      phase_ = Phase::outcomeShown;
      endRequest();
      break;
  }
}

}  // namespace zembo_ui
