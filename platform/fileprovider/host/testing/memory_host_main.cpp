// A ZemboFileProvider over the in-memory extension, seeded with a file and a folder, for tests of
// the domain manager and of the host process itself.
#include <cstdlib>

#include "platform/fileprovider/host/host_process.h"
#include "platform/fileprovider/host/testing/memory_extension.h"

int main(int argc, char** argv) {
  return zembo_fp::host::runHost(argc, argv, [](const zembo_fp::Domain&) {
    const char* tmp = std::getenv("TMPDIR");
    auto ext = std::make_shared<zembo_fp::testing::MemoryExtension>(tmp ? tmp : "/tmp");
    ext->remoteAdd(zembo_fp::ItemIdentifier::rootContainer(), "hello.txt", false, "hello\n");
    ext->remoteAdd(zembo_fp::ItemIdentifier::rootContainer(), "docs", true);
    return ext;
  });
}
