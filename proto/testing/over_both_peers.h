// The gtest side of PeerUnderTest: a value-parameterised fixture whose parameter names the peer
// (PeerKind, or a tuple of PeerKind and a case), and test names that say case and peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "proto/testing/peer_under_test.h"
#include "proto/testing/recorders.h"
#include "proto/testing/scratch.h"

namespace zembo_proto::testing {

inline const auto kBothPeers = ::testing::Values(PeerKind::Memory, PeerKind::Quic);

inline PeerKind kind_of(PeerKind k) { return k; }
template <class Case>
PeerKind kind_of(const std::tuple<PeerKind, Case>& p) {
  return std::get<0>(p);
}

// A peer of the parameter's kind, started by the test with what it needs, and a folder for local
// files.
template <class Param>
class OverBothPeers : public ::testing::TestWithParam<Param> {
 protected:
  void start(PeerSetup setup = {}) { peer_ = PeerUnderTest::start(kind_of(this->GetParam()), std::move(setup)); }
  void start(Fault fault, uint32_t after = 0) {
    PeerSetup s;
    s.fault = fault;
    s.fault_after = after;
    start(std::move(s));
  }

  void expect_usable() { EXPECT_EQ(unusable_because(peer_->control(), peer_->is_closed()), ""); }

  // Progress reports, each with the number of commits the peer had received when it was made.
  ProgressLog log_with_commits() {
    return ProgressLog([p = peer_.get()] { return p->commits_received(); });
  }

  std::string local(const std::string& name) const { return dir_.file(name); }

  TempDir dir_;
  std::unique_ptr<PeerUnderTest> peer_;
};

// Names a test after its case and its peer: "Missing_Quic".
template <class Case>
std::string case_and_peer(const ::testing::TestParamInfo<std::tuple<PeerKind, Case>>& info) {
  return std::string(std::get<1>(info.param).name) + "_" + peer_name(std::get<0>(info.param));
}
inline std::string peer_only(const ::testing::TestParamInfo<PeerKind>& info) { return peer_name(info.param); }

}  // namespace zembo_proto::testing
