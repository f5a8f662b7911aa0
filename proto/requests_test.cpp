#include "proto/requests.h"

#include <gtest/gtest.h>

#include "proto/testing/fake_peer.h"

namespace zembo_proto {
namespace {

using testing::FakePeer;
using testing::Script;

// Answers every request with the given message.
void answer_all_with(FakePeer& peer, Message answer) {
  peer.on_control = [answer](const Message&) -> std::optional<Script> { return Script{testing::send(answer)}; };
}

TEST(Requests, StatGivesSizeTimeAndClass) {
  FakePeer peer;
  answer_all_with(peer, StatOk{42, -7, DurabilityClass::RamReplicated});
  auto r = block_on(stat(peer.control(), "k"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(object_stat(*r), (ObjectStat{42, -7, "ram-replicated"}));
  EXPECT_EQ(peer.requests(), (std::vector<Message>{Stat{"k"}}));
}

TEST(Requests, AnswerOfTheWrongKindShowsItsDebugForm) {
  FakePeer peer;
  const Message ack = Ack{DurabilityClass::Durable};
  answer_all_with(peer, ack);
  auto r = block_on(stat(peer.control(), "k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::ProtocolViolation);
  EXPECT_EQ(r.error().to_string(), "protocol violation: unexpected message: " + debug_string(ack));
}

TEST(Requests, DeleteRefusedGivesTheServerError) {
  FakePeer peer;
  answer_all_with(peer, Error{404, "x"});
  auto r = block_on(deleteKey(peer.control(), "k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::ServerError);
  EXPECT_EQ(r.error().code, 404);
  EXPECT_EQ(r.error().message, "x");
  EXPECT_EQ(r.error().to_string(), "server error 404: x");
}

TEST(Requests, DeleteSendsDeleteManifestAndDropsTheClass) {
  FakePeer peer;
  peer.put_object("gone", {1, 2});
  auto r = block_on(deleteKey(peer.control(), "gone"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(peer.committed().empty());
  EXPECT_EQ(peer.requests(), (std::vector<Message>{DeleteManifest{"gone"}}));
}

TEST(Requests, ListKeepsDuplicatesAndUnsortedKeysAsReceived) {
  FakePeer peer;
  peer.on_control = [n = 0](const Message&) mutable -> std::optional<Script> {
    if (n++ == 0) return Script{testing::send(ListOk{{"b", "a"}, std::string("c1")})};
    return Script{testing::send(ListOk{{"a"}, std::nullopt})};
  };
  auto r = block_on(list(peer.control(), ""));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"b", "a", "a"}));
}

TEST(Requests, MakeLinkAndRpcsReturnTheirAnswers) {
  FakePeer peer;
  peer.put_object("doc", {1});
  auto link = block_on(make_link(peer.control(), "doc", 60));
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_EQ(share_link(*link), (ShareLink{"https://share.localhost/doc", 1060}));
  auto self = block_on(self_rpc(peer.control(), "whoami", "{}"));
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(*self, "{\"op\":\"whoami\"}");
  auto admin = block_on(admin_rpc(peer.control(), "list", "{}"));
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(*admin, "{\"op\":\"list\"}");
  EXPECT_EQ(peer.requests(), (std::vector<Message>{MakeLink{"doc", 60}, SelfRpc{"whoami", "{}"},
                                                   AdminRpc{"list", "{}"}}));
}

TEST(Requests, RpcAnsweredWithTheOtherKindOfReplyIsUnexpected) {
  FakePeer peer;
  answer_all_with(peer, AdminReply{"{}"});
  auto r = block_on(self_rpc(peer.control(), "op", "{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "protocol violation: unexpected message: " + debug_string(Message(AdminReply{"{}"})));
}

TEST(ClientErrorText, EachKindHasItsText) {
  ChunkHash h;
  h.bytes.fill(0xab);
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  const std::vector<std::pair<ClientError, std::string>> cases = {
      {ClientError::from_net(NetError::stream_closed()), "stream closed"},
      {ClientError::connect_failed("timed out"), "connect: timed out"},
      {ClientError::server_error(403, "forbidden"), "server error 403: forbidden"},
      {ClientError::protocol_violation("x"), "protocol violation: x"},
      {ClientError::chunk_verification(h), "chunk verification failed for " + abab + " (I5)"},
      {ClientError::local_io_errno(2), "i/o: No such file or directory (os error 2)"},
      {ClientError::local_io(zembo_core::IoError{0, "failed to fill whole buffer"}), "i/o: failed to fill whole buffer"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

}  // namespace
}  // namespace zembo_proto
