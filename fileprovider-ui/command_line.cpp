/*
 * Turns the program's arguments into a CommandLine that is exactly one of three things: printed
 * output with an exit status, a list of paths for --inside-folder, or an action request. The
 * checks run in a fixed order: help, then --inside-folder, then the usage error for any leading
 * "-". identifiersForRequest then turns a request's items into identifiers, calling the lookup
 * only for the first path.
 */
#include "fileprovider-ui/command_line.h"

namespace zembo_ui {

std::string usageText() {
  return "Usage: ZemboFileProviderUI ACTION-ID ITEM-ID...\n"
         "       ZemboFileProviderUI ACTION-ID --path PATH...\n"
         "       ZemboFileProviderUI --inside-folder PATH...\n"
         "Runs a Zembo Drive action on the first item: ch.zembo.drive.makelink copies a 7-day share link\n"
         "of a file, ch.zembo.drive.s3 publishes a folder as an S3 bucket and copies its endpoint.\n"
         "Exit status: 0 when the request completed, 1 when it was cancelled with an error.\n"
         "With --inside-folder: 0 when every PATH lies inside the Zembo Drive folder, else 1.\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  // Help is tested before the leading-dash check below; otherwise "-h" would become a usage error
  // with status 2.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    out.output = usageText();
    return out;
  }
  if (!args.empty() && args[0] == "--inside-folder") {
    out.insideFolderPaths.emplace(args.begin() + 1, args.end());
    return out;
  }
  // A first argument such as "--path" also lands here, because an action identifier may not begin
  // with "-".
  if (args.empty() || args[0].starts_with("-")) {
    out.exitStatus = 2;
    out.output = usageText();
    out.outputToStderr = true;
    return out;
  }
  ActionRequest request;
  request.action = args[0];
  size_t first = 1;
  // Only args[1] is compared with "--path". A later "--path" is an ordinary item, and {"s3",
  // "--path"} gives byPath with no items.
  if (args.size() > 1 && args[1] == "--path") {
    request.byPath = true;
    first = 2;
  }
  request.items.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  out.request = std::move(request);
  return out;
}

std::vector<std::string> identifiersForRequest(
    const ActionRequest& request,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& identifierAtPath) {
  if (!request.byPath) return request.items;
  std::vector<std::string> ids(request.items.size());
  // The remaining entries keep the empty strings the vector was built with.
  if (!ids.empty()) ids[0] = identifierAtPath(request.items[0]).value_or("");
  return ids;
}

}  // namespace zembo_ui
