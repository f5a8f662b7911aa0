#include "fileprovider-ui/action_extension.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include <cstdio>

namespace zembo_ui {

std::string describeForStandardError(const ExtensionError& error) {
  return error.domain + ", code " + std::to_string(error.code) + ": " + error.localizedDescription + "\n";
}

void ProcessExtensionContext::completeRequest() {
  if (ended_) return;
  ended_ = true;
  QCoreApplication::exit(0);
}

void ProcessExtensionContext::cancelRequestWithError(const ExtensionError& error) {
  if (ended_) return;
  ended_ = true;
  const std::string line = describeForStandardError(error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  QCoreApplication::exit(1);
}

ActionExtensionViewController::ActionExtensionViewController(QObject* parent) : QObject(parent) {}

ActionExtensionViewController::~ActionExtensionViewController() { delete view_.data(); }

QWidget* ActionExtensionViewController::view() {
  if (view_.isNull()) loadView();
  return view_;
}

void ActionExtensionViewController::setView(QWidget* view) {
  if (view_ == view) return;
  delete view_.data();
  view_ = view;
  if (view_) view_->installEventFilter(this);
}

bool ActionExtensionViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Close) viewWillCloseEarly();
  return QObject::eventFilter(watched, event);
}

}  // namespace zembo_ui
