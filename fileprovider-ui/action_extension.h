// The action-extension framework that the file managers' actions run in: a view controller whose
// view the program shows, and the extension context through which the controller ends the request.
// The program is the request: completing it ends the process with status 0, cancelling it with
// status 1 after the error is written to standard error.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace zembo_ui {

struct ExtensionError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;  // UTF-8
};

std::string describeForStandardError(const ExtensionError& error);
// "<domain>, code <code>: <localizedDescription>\n", the line a cancelled request leaves on standard
// error.

class ActionExtensionContext {
 public:
  virtual ~ActionExtensionContext() = default;
  virtual void completeRequest() = 0;
  virtual void cancelRequestWithError(const ExtensionError& error) = 0;
};

// The context of the program itself. Only the first end of the request counts; later calls do nothing.
// Main thread only.
class ProcessExtensionContext final : public ActionExtensionContext {
 public:
  void completeRequest() override;
  // Leaves the event loop with status 0. The process ends when main() returns, after the application
  // object has handed the clipboard on.
  void cancelRequestWithError(const ExtensionError& error) override;
  // Writes describeForStandardError(error), then leaves the event loop with status 1.

  bool ended() const { return ended_; }

 private:
  bool ended_ = false;
};

// The base of an extension's principal class: owns the context it was given (or none), builds its view
// on first use through loadView(), and lets the view's window close end the request early.
class ActionExtensionViewController : public QObject {
  Q_OBJECT
 public:
  explicit ActionExtensionViewController(QObject* parent = nullptr);
  ~ActionExtensionViewController() override;

  QWidget* view();  // loads the view on first use; the controller owns it

  ActionExtensionContext* extensionContext() const { return context_.get(); }
  void setExtensionContext(std::unique_ptr<ActionExtensionContext> context) { context_ = std::move(context); }

 protected:
  virtual void loadView() = 0;  // must call setView()
  void setView(QWidget* view);
  QWidget* viewIfLoaded() const { return view_; }

  // Called when the user closes the view's window before the request ended; the window closes after it.
  virtual void viewWillCloseEarly() {}

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::unique_ptr<ActionExtensionContext> context_;
  QPointer<QWidget> view_;
};

}  // namespace zembo_ui
