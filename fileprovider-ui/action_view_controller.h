// The principal class of the file managers' two item actions: makes a 7-day share link for a file, or
// publishes a folder of the account as an S3 bucket, puts the result on the clipboard and shows the
// outcome in a 420 × 110 view for a moment before it ends the request.
#pragma once

#include <QLabel>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider-ui/action_extension.h"
#include "fileprovider-ui/spinner.h"
#include "kit/drive_config.h"
#include "kit/item_map.h"
#include "kit/zembo_kit.h"

namespace zembo_ui {

// The action identifiers: the application's bundle identifier with ".makelink" or ".s3".
std::string makeLinkActionIdentifier();
std::string bucketActionIdentifier();

inline constexpr uint64_t kLinkLifetimeSeconds = 604800;  // 7 days
inline constexpr std::chrono::milliseconds kSuccessDelay{2200};
inline constexpr std::chrono::milliseconds kFailureDelay{3500};
inline constexpr int kCancelErrorCode = 1;  // the domain is the bundle identifier

// What the view shows (UTF-8).
namespace texts {
inline constexpr const char* kCreated = "\u2026";
inline constexpr const char* kWorking = "Un attimo\u2026";
inline constexpr const char* kUnknownItem = "Elemento non riconosciuto \u2014 riprova tra qualche secondo.";
inline constexpr const char* kNoSettings = "Apri prima l'app Zembo Drive e accedi.";
inline constexpr const char* kLinkNeedsFile = "Il link si crea da un file \u2014 per le cartelle usa l'app.";
inline constexpr const char* kLinkCopied = "\U0001F517 Link copiato negli appunti \u2014 scade tra 7 giorni.";
inline constexpr const char* kBucketNeedsFolder = "Il bucket S3 si crea da una cartella.";
inline constexpr const char* kOutsideHome = "Cartella fuori dalla tua nuvola.";
inline constexpr const char* kBucketPublished = "\U0001F4E6 Pubblicata come bucket S3 \u2014 endpoint copiato.";
inline constexpr const char* kUnknownAction = "Azione sconosciuta.";
// The description of a request the user ended by closing the window before any outcome.
inline constexpr const char* kClosedEarly = "Azione annullata \u2014 la finestra \u00e8 stata chiusa.";
}  // namespace texts

std::string endpointAddress(const std::string& bucket, const std::string& hostSuffix);
// "https://" + bucket + hostSuffix: no path, no final "/".

std::string lastPathComponent(const std::string& path);
// The last component of a "/"-separated path, final "/" ignored: "a/b/" -> "b", "b" -> "b", "" -> "",
// "/" -> "/".

std::string lowercased(const std::string& utf8);  // Unicode lower case ("Ä" -> "ä")

void putOnClipboard(const QString& text);
// Empties the clipboard, then holds `text` as plain text and nothing else; on X11 the primary
// selection gets the same text. Main thread only.

// Everything the controller reaches outside itself, so that tests can stand in for it.
struct ActionServices {
  using Connector = std::function<zembo_kit::Task<std::shared_ptr<zembo_kit::ZemboConnectionProtocol>>(
      std::string server, std::string token)>;
  using Scheduler = std::function<void(std::chrono::milliseconds delay, QObject* context, std::function<void()>)>;

  std::function<std::optional<zembo_kit::ItemMap::Entry>(const std::string& identifier)> resolveItem;
  std::function<std::optional<zembo_kit::DriveConfig>()> loadSettings;
  Connector connect;
  Scheduler schedule;  // runs the function on the main thread after the delay, unless context is gone
  std::function<void(const QString&)> setClipboard;
  std::string s3EndpointSuffix;

  static ActionServices system();
  // ItemMap::shared(), DriveConfig::load(), ZemboConnection::connect, single-shot QTimers,
  // putOnClipboard and the configured S3 endpoint suffix.
};

class ActionViewController : public ActionExtensionViewController {
  Q_OBJECT
 public:
  enum class Phase { created, loaded, working, outcomeShown, ended };

  explicit ActionViewController(ActionServices services = ActionServices::system(), QObject* parent = nullptr);
  ~ActionViewController() override;

  void prepareForAction(const std::string& actionIdentifier, const std::vector<std::string>& itemIdentifiers);
  // Runs the action on the first item (any further one is ignored). An unknown item or missing settings
  // end at once, before any network activity; otherwise the work continues on the kit's task threads
  // and the outcome comes back to the main thread. Main thread only, once per controller.

  void prepareForError(const ExtensionError& error);  // shows error.localizedDescription as a failure

  Phase phase() const { return phase_; }
  QLabel* message() const { return message_; }
  Spinner* spinner() const { return spinner_; }

 signals:
  void outcomeShown(const QString& text, bool ok);  // after finish() changed the view
  void requestEnded(bool ok);                         // after the context was told

 protected:
  void loadView() override;
  void viewWillCloseEarly() override;

 private:
  struct Result {
    std::string text;
    bool ok = false;
    std::optional<std::string> clipboard;  // what goes on the clipboard first
  };
  static zembo_kit::Task<Result> perform(ActionServices::Connector connect, zembo_kit::DriveConfig settings,
                                         std::string action, zembo_kit::ItemMap::Entry item, std::string s3Suffix);

  void finish(const std::string& text, bool ok);
  void endRequest();

  ActionServices services_;
  // Both exist before the view does, as the view's future children.
  QLabel* message_;
  Spinner* spinner_;
  Phase phase_ = Phase::created;
  bool pendingOk_ = false;
  std::string pendingText_;
};

}  // namespace zembo_ui
