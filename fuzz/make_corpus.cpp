// Writes the fuzz seed corpus: one valid frame body per message variant (and a few more), and valid
// chunk headers, as small files under <dir>/decode_frame and <dir>/decode_chunk_header.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "proto/frame.h"
#include "proto/wire.h"

namespace {

using namespace zembo_proto;

void write(const std::filesystem::path& p, const uint8_t* data, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  std::filesystem::path root = argv[1];
  auto frames = root / "decode_frame";
  auto headers = root / "decode_chunk_header";
  auto streams = root / "recv_message";
  std::filesystem::create_directories(frames);
  std::filesystem::create_directories(headers);
  std::filesystem::create_directories(streams);

  uint8_t abc[] = {'a', 'b', 'c'};
  ChunkHash h = zembo_core::hash_chunk(abc);
  Manifest m;
  m.key = "home/docs/report.pdf";
  m.size = zembo_core::CHUNK_SIZE + 3;
  m.mtime = 1700000000;
  m.chunks = {{h, 0, zembo_core::CHUNK_SIZE}, {h, zembo_core::CHUNK_SIZE, 3}};
  Manifest full = m;
  full.version = 1;
  full.content_type = "application/pdf";
  full.expires_at = -1;

  std::vector<Message> msgs = {
      Hello{0, {"zembo/0"}, 8, {1, 2, 3}},
      HelloAck{0, {"identity=a@b.c", "home=a/"}, 16},
      PutManifest{m},
      Want{{h, h}},
      ChunkAck{h, DurabilityClass::Wal},
      CommitManifest{"home/docs/report.pdf", DurabilityClass::Cached},
      Ack{DurabilityClass::Durable},
      GetManifest{"home/x"},
      ManifestOk{full},
      ChunkGet{h},
      DeleteManifest{"home/old/"},
      Stat{"home/x"},
      StatOk{123456789, -5, DurabilityClass::RamReplicated},
      List{"home/", std::string("cursor")},
      ListOk{{"home/a", "home/b/"}, std::nullopt},
      Error{404, "not found"},
      MakeLink{"home/x", 604800},
      LinkOk{"https://example.invalid/l/abc", 1700604800},
      AdminRpc{"list_users", "{}"},
      AdminReply{"[{\"admin\":true}]"},
      SelfRpc{"set_password", "{\"password\":\"p\"}"},
      SelfReply{"{}"},
  };
  std::vector<uint8_t> all;  // every message framed, one after another, as on a control stream
  for (const auto& msg : msgs) {
    auto body = encode_frame(msg);
    for (int k = 0; k < 4; ++k) all.push_back(static_cast<uint8_t>(body.size() >> (8 * k)));
    all.insert(all.end(), body.begin(), body.end());
  }
  write(streams / "all_messages", all.data(), all.size());
  write(streams / "first_frame", all.data(), 4 + encode_frame(msgs[0]).size());

  for (const auto& msg : msgs) {
    char name[64];
    std::snprintf(name, sizeof name, "%02zu_%s", msg.index(), message_name(msg));
    auto body = encode_frame(msg);
    write(frames / name, body.data(), body.size());
  }

  struct {
    const char* name;
    uint64_t len;
  } lens[] = {{"len_0", 0}, {"len_3", 3}, {"len_chunk", zembo_core::CHUNK_SIZE}};
  for (const auto& l : lens) {
    auto bytes = encode_chunk_header(h, l.len);
    write(headers / l.name, bytes.data(), bytes.size());
  }
  return 0;
}
