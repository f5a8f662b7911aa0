// The body of the ZemboFileProvider process: serves one domain with the extension that `factory`
// makes, until SIGTERM, SIGINT, SIGHUP or a "stop" on the control socket.
//
// Command line:
//   ZemboFileProvider --domain IDENTIFIER --display-name NAME [--ready-fd N]
//                     [--fuse-device PATH] [--fusermount PROGRAM]
//   --ready-fd N: a pipe the starter reads; the host writes one answer line (see control_socket.h)
//                 once it serves the folder, or the error that kept it from doing so, then closes it.
//   --fuse-device / --fusermount: where FUSE is looked for (defaults /dev/fuse and fusermount3).
// Exit status: 0 after a clean stop, or when another host already serves the domain (it answers
// "ok" on the ready pipe: the domain is served); 1 when it cannot serve; 2 for a bad command line.
//
// Control commands: "ping", "signal" (working-set signal), "reimport", "stop".
//
// Once it serves the folder, an extension that offers Preparing is asked to get ready in the
// background (trace "warm-up of domain <identifier> done", or "... failed: <error>"), so that the
// first access does not wait for its connection; nothing is listed ahead of a visit.
#pragma once

#include "platform/fileprovider/extension.h"

namespace zembo_fp::host {

int runHost(int argc, char** argv, const ExtensionFactory& factory);

}  // namespace zembo_fp::host
