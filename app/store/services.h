// What the Store needs from outside itself, behind interfaces so that tests can stand in for each:
// opening connections, the pasteboard and the save panel. The application passes the real ones
// (ZemboConnection, QClipboard, QFileDialog); the File Provider manager is
// zembo_platform::fileprovider::DomainManager.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "kit/zembo_kit.h"

namespace zembo_app {

using Connection = std::shared_ptr<zembo_kit::ZemboConnectionProtocol>;

// Opens connections: the three constructors of a connection. Each task throws what the kit throws
// (ZemboError, BindingInternalError).
class Connector {
 public:
  virtual ~Connector() = default;
  virtual zembo_kit::Task<Connection> connect(std::string server, std::string token) = 0;
  virtual zembo_kit::Task<Connection> login(std::string server, std::string email, std::string password) = 0;
  virtual zembo_kit::Task<Connection> recover(std::string server, std::string email, std::string photoHashHex) = 0;
};

// The kit's ZemboConnection over the core.
std::shared_ptr<Connector> kitConnector();

// The general pasteboard. Called on the main thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void setText(const QString& text) = 0;  // clears it, then holds exactly this plain text
};

// A pasteboard of the process's own (tests; runs without a display).
class MemoryPasteboard : public Pasteboard {
 public:
  void setText(const QString& text) override {
    text_ = text;
    ++writes_;
  }
  const QString& text() const { return text_; }
  int writes() const { return writes_; }

 private:
  QString text_;
  int writes_ = 0;
};

// The modal save panel of a download. Called on the main thread; blocks until the user answers.
class SavePanel {
 public:
  virtual ~SavePanel() = default;
  virtual std::optional<QString> askSavePath(const QString& proposedName) = 0;
  // The chosen file's path, or nullopt when the user cancels. Creating folders is allowed.
};

}  // namespace zembo_app
