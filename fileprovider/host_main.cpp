// ZemboFileProvider: the file-provider host process with the Zembo extension, serving one domain as
// a folder. Started by the domain manager; see platform/fileprovider/host/host_process.h for the
// command line.
#include "fileprovider/file_provider_extension.h"
#include "platform/fileprovider/host/host_process.h"

int main(int argc, char** argv) {
  return zembo_fp::host::runHost(argc, argv, zembo_fileprovider::makeZemboFileProvider);
}
