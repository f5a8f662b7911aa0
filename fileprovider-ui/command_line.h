// The program's command line:
//   ZemboFileProviderUI ACTION-ID ITEM-ID...       the selected items by identifier
//   ZemboFileProviderUI ACTION-ID --path PATH...   the selected entries of the domain folder
//   ZemboFileProviderUI --inside-folder PATH...    whether a file manager offers the actions on PATHs
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zembo_ui {

struct ActionRequest {
  std::string action;
  std::vector<std::string> items;  // identifiers; with --path, the paths until resolved
  bool byPath = false;
};

struct CommandLine {
  std::optional<ActionRequest> request;  // set when the arguments name a request
  // Set by --inside-folder: the paths to test; the program then exits with status 0 when every one
  // is an entry of the domain folder, else 1, without any window or connection.
  std::optional<std::vector<std::string>> insideFolderPaths;
  int exitStatus = 0;                    // otherwise: exit with this status after printing `output`
  std::string output;
  bool outputToStderr = false;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);
// args without the program name. No arguments, or an action identifier that begins with "-" (other
// than -h/--help), is a usage error (status 2, usage on standard error); -h/--help prints the usage
// (status 0). An action without items is a request with no items: the view says the item is not
// recognised. After "--path" every argument is a path, whatever it looks like; so is every argument
// after a first "--inside-folder".

std::string usageText();

std::vector<std::string> identifiersForRequest(
    const ActionRequest& request,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& identifierAtPath);
// The request's item identifiers. With --path only the first path is looked up, since only the first
// item is ever used; a path that yields no identifier becomes "", which no item has, as do the paths
// after it.

}  // namespace zembo_ui
