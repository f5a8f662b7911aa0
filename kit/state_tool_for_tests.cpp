// A second process for the kit's tests. Commands:
//   grow-ids <state dir> <n>   makes n new identifiers, one write of fp-ids.json each
//   count-ids <state dir>      prints how many identifiers the file holds
//   load                       DriveConfig::load(): prints "server=<s> token=<t>" or "nil"
//   save <server> <token>      DriveConfig::save(): prints "ok" or "error: <message>"
#include <cstdio>
#include <string>

#include "kit/drive_config.h"
#include "kit/item_map.h"

int main(int argc, char** argv) {
  using namespace zembo_kit;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "grow-ids" && argc == 4) {
    ItemMap map(argv[2]);
    const int n = std::stoi(argv[3]);
    for (int i = 0; i < n; ++i) map.identifier("folder/" + std::to_string(i), false);
    return 0;
  }
  if (cmd == "count-ids" && argc == 3) {
    std::printf("%zu\n", ItemMap(argv[2]).size());
    return 0;
  }
  if (cmd == "load" && argc == 2) {
    if (auto c = DriveConfig::load()) std::printf("server=%s token=%s\n", c->server.c_str(), c->token.c_str());
    else std::printf("nil\n");
    return 0;
  }
  if (cmd == "save" && argc == 4) {
    auto saved = DriveConfig{argv[2], argv[3]}.save();
    if (saved.ok()) std::printf("ok\n");
    else std::printf("error: %s\n", saved.error().message.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: kit_state_tool grow-ids DIR N | count-ids DIR | load | save SERVER TOKEN\n");
  return 2;
}
