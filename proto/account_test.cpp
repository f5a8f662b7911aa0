#include "proto/account.h"

#include <gtest/gtest.h>

#include "proto/testing/fake_peer.h"

namespace zembo_proto {
namespace {

using testing::FakePeer;
using testing::Script;

TEST(JsonBody, BodiesAreWrittenByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {set_password_body("pw"), R"({"password":"pw"})"},
      {set_photo_body("00ff"), R"({"photo_hash":"00ff"})"},
      {bind_bucket_body("Foto/2024", ""), R"({"folder":"Foto/2024"})"},
      {bind_bucket_body("Foto", "foto-bucket"), R"({"folder":"Foto","name":"foto-bucket"})"},
      {unbind_bucket_body("b"), R"({"name":"b"})"},
      {create_user_body("anna", "", "", true), R"({"admin":true,"email":"","name":"anna","password":""})"},
      {create_user_body("anna", "a@x.it", "pw", false), R"({"admin":false,"email":"a@x.it","name":"anna","password":"pw"})"},
      {delete_user_body("anna"), R"({"name":"anna"})"},
      {set_admin_body("anna", false), R"({"admin":false,"name":"anna"})"},
      {regenerate_body("anna"), R"({"name":"anna"})"},
      {set_credentials_body("anna", "", ""), R"({"name":"anna"})"},
      {set_credentials_body("anna", "", "pw"), R"({"name":"anna","password":"pw"})"},
      {set_credentials_body("anna", "a@x.it", "pw"), R"({"email":"a@x.it","name":"anna","password":"pw"})"},
      {set_credentials_body("anna", "a@x.it", ""), R"({"email":"a@x.it","name":"anna"})"},
      {set_credentials_body(" ", "", ""), R"({"name":" "})"},  // nothing is trimmed
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonBody, TextsAreEscapedMinimally) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed", R"("line\nfeed")"},
      {std::string("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"caffè/ü\x7f", "\"caffè/ü\x7f\""},
      {"", R"("")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(json_string(text), want) << text;
}

TEST(JsonBody, MembersAreSortedByNameWhateverTheOrderAdded) {
  EXPECT_EQ(JsonBody().text("zeta", "1").boolean("Alpha", true).text("alpha", "2").write(),
            R"({"Alpha":true,"alpha":"2","zeta":"1"})");
  EXPECT_EQ(JsonBody().write(), "{}");
}

TEST(BindBucket, BucketIsReadFromTheAnswer) {
  struct Case {
    std::string answer;
    std::optional<std::string> bucket;  // nothing: a JSON error
  };
  const std::vector<Case> cases = {
      {R"({"bucket":"foto-1"})", "foto-1"},
      {" \n{\"bucket\":\"a\\\"b\\u00e8\",\"x\":1}\t", "a\"b\xc3\xa8"},
      {R"({"bucket":5})", ""},
      {R"({"name":"x"})", ""},
      {R"(["bucket"])", ""},
      {R"("bucket")", ""},
      {"not json", std::nullopt},
      {R"({"bucket":"x"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = bucket_from_answer(c.answer);
    if (c.bucket) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.bucket);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// Every operation sends its op and body on the right kind of request.
TEST(AccountOps, SendTheirOpAndBody) {
  FakePeer peer;
  ControlChannel& c = peer.control();
  ASSERT_TRUE(block_on(set_password(c, "s3gret\"")).ok());
  ASSERT_TRUE(block_on(set_recovery_photo(c, "abcd")).ok());
  ASSERT_TRUE(block_on(bind_bucket(c, "Foto", "")).ok());
  ASSERT_TRUE(block_on(unbind_bucket(c, "foto")).ok());
  ASSERT_TRUE(block_on(list_bindings(c)).ok());
  ASSERT_TRUE(block_on(admin_list_users(c)).ok());
  ASSERT_TRUE(block_on(admin_create_user(c, "anna", "a@x.it", "pw", true)).ok());
  ASSERT_TRUE(block_on(admin_delete_user(c, "anna")).ok());
  ASSERT_TRUE(block_on(admin_set_admin(c, "anna", true)).ok());
  ASSERT_TRUE(block_on(admin_regenerate(c, "anna")).ok());
  ASSERT_TRUE(block_on(admin_set_credentials(c, "anna", "", "pw")).ok());
  const std::vector<Message> want = {
      SelfRpc{"set_password", R"({"password":"s3gret\""})"},
      SelfRpc{"set_photo", R"({"photo_hash":"abcd"})"},
      SelfRpc{"bind_bucket", R"({"folder":"Foto"})"},
      SelfRpc{"unbind_bucket", R"({"name":"foto"})"},
      SelfRpc{"bindings", "{}"},
      AdminRpc{"list", "{}"},
      AdminRpc{"create", R"({"admin":true,"email":"a@x.it","name":"anna","password":"pw"})"},
      AdminRpc{"delete", R"({"name":"anna"})"},
      AdminRpc{"set_admin", R"({"admin":true,"name":"anna"})"},
      AdminRpc{"regenerate", R"({"name":"anna"})"},
      AdminRpc{"set_credentials", R"({"name":"anna","password":"pw"})"},
  };
  EXPECT_EQ(peer.requests(), want);
}

TEST(AccountOps, AnswersAreReturnedOrDiscardedUnparsed) {
  FakePeer peer;
  peer.on_control = [](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<SelfRpc>(m)) return Script{testing::send(SelfReply{"<not json>"})};
    return Script{testing::send(AdminReply{"<not json either>"})};
  };
  ControlChannel& c = peer.control();
  EXPECT_TRUE(block_on(set_password(c, "x")).ok());
  EXPECT_TRUE(block_on(set_recovery_photo(c, "x")).ok());
  EXPECT_TRUE(block_on(unbind_bucket(c, "x")).ok());
  EXPECT_TRUE(block_on(admin_delete_user(c, "x")).ok());
  EXPECT_EQ(*block_on(list_bindings(c)), "<not json>");
  EXPECT_EQ(*block_on(admin_list_users(c)), "<not json either>");
  EXPECT_EQ(*block_on(admin_regenerate(c, "x")), "<not json either>");
  auto bound = block_on(bind_bucket(c, "f", "n"));
  ASSERT_FALSE(bound.ok());
  EXPECT_FALSE(bound.error().client.has_value());
  EXPECT_FALSE(bound.error().json_error.empty());
}

TEST(AccountOps, BindBucketGivesTheServersNameOrItsError) {
  FakePeer peer;
  peer.on_control = [n = 0](const Message&) mutable -> std::optional<Script> {
    if (n++ == 0) return Script{testing::send(SelfReply{R"({"bucket":"assigned-7"})"})};
    return Script{testing::send(Error{409, "bucket taken"})};
  };
  auto first = block_on(bind_bucket(peer.control(), "Foto", "wanted"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "assigned-7");
  auto second = block_on(bind_bucket(peer.control(), "Foto", "wanted"));
  ASSERT_FALSE(second.ok());
  ASSERT_TRUE(second.error().client.has_value());
  EXPECT_EQ(second.error().to_string(), "server error 409: bucket taken");
}

TEST(AccountOps, ReplyOfTheOtherKindIsUnexpected) {
  FakePeer peer;
  peer.on_control = [](const Message&) -> std::optional<Script> { return Script{testing::send(SelfReply{"{}"})}; };
  auto r = block_on(admin_regenerate(peer.control(), "anna"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "protocol violation: unexpected message: " + debug_string(Message(SelfReply{"{}"})));
}

}  // namespace
}  // namespace zembo_proto
