// ZemboFileProviderUI: the file managers' "share link" and "S3 bucket" actions on an entry of the
// Zembo Drive folder.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fileprovider-ui/action_view_controller.h"
#include "fileprovider-ui/command_line.h"
#include "fileprovider-ui/item_paths.h"

int main(int argc, char** argv) {
  using namespace zembo_ui;
  const CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.insideFolderPaths) {
    // A file manager runs this each time it builds a menu and waits for it: names only, no Qt.
    const std::vector<std::string>& paths = *line.insideFolderPaths;
    const bool inside = !paths.empty() && std::all_of(paths.begin(), paths.end(), [](const std::string& p) {
      return insideDomainFolder(p);
    });
    return inside ? 0 : 1;
  }
  if (!line.request) {
    std::fputs(line.output.c_str(), line.outputToStderr ? stderr : stdout);
    return line.exitStatus;
  }
  const ActionRequest& request = *line.request;
  const std::vector<std::string> items =
      identifiersForRequest(request, [](const std::filesystem::path& p) { return itemIdentifierAtPath(p); });

  // Qt sees only the program name: a selected path must never be taken for one of Qt's own options
  // (-style, -platform, ...). The platform still comes from QT_QPA_PLATFORM.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  int status = 1;
  {
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName("ZemboFileProviderUI");
    QApplication::setApplicationDisplayName("Zembo Drive");
    QApplication::setDesktopFileName("ch.zembo.drive");
    // Closing the window ends the request through the controller, with the status it decides.
    app.setQuitOnLastWindowClosed(false);

    ActionViewController controller;
    controller.setExtensionContext(std::make_unique<ProcessExtensionContext>());
    QWidget* view = controller.view();
    view->setWindowTitle("Zembo Drive");
    view->show();
    QTimer::singleShot(0, &controller, [&] { controller.prepareForAction(request.action, items); });
    status = app.exec();
    // The application object is destroyed here: on X11 it offers the clipboard to the desktop's
    // clipboard manager before it lets go.
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A request closed early may leave a connection task on the kit's detached threads; ending here
  // skips static destructors that such a thread could still be using.
  std::_Exit(status);
}
