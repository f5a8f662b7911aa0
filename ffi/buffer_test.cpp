#include "ffi/buffer.h"

#include <gtest/gtest.h>

#include <set>

#include "ffi/contract.h"
#include "ffi/progress.h"
#include "ffi/zembo_ffi.h"

namespace zembo_ffi {
namespace {

std::vector<uint8_t> bytes_of(CoreBuffer b) {
  std::vector<uint8_t> v(b.data, b.data + b.len);
  free_buffer(b);
  return v;
}

std::string status_text(CoreCallStatus& st) {
  std::string s(reinterpret_cast<char*>(st.errorBuf.data), st.errorBuf.len);
  free_buffer(st.errorBuf);
  return s;
}

TEST(Buffer, EncodedForms) {
  struct Case {
    const char* name;
    std::function<void(BufferWriter&)> write;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases = {
      {"absent text", [](BufferWriter& w) { w.optional_text(std::nullopt); }, {0}},
      {"one-letter text", [](BufferWriter& w) { w.optional_text("a"); }, {1, 0, 0, 0, 1, 'a'}},
      {"empty sequence", [](BufferWriter& w) { w.text_sequence({}); }, {0, 0, 0, 0}},
      {"u64 big-endian", [](BufferWriter& w) { w.u64(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"negative i64", [](BufferWriter& w) { w.i64(-2); }, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
  };
  for (auto& c : cases) {
    BufferWriter w;
    c.write(w);
    EXPECT_EQ(bytes_of(w.finish()), c.expected) << c.name;
  }
}

TEST(Buffer, EmptyTextResultHasAPlaceholderThatIsNeverFreed) {
  CoreBuffer b = buffer_copy(std::string_view{});
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_NE(b.data, nullptr);
  CoreCallStatus st{0, {0, 0, nullptr}};
  ffi_zembo_ffi_buffer_free(b, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(take_text(CoreBuffer{0, 0, nullptr}), "");
}

TEST(Buffer, BorrowedBytesAndMalformedBuffersAreRefusedWithStatusTwo) {
  uint8_t x = 1;
  struct Case {
    const char* name;
    std::function<void(CoreCallStatus*)> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {"null with length", [](CoreCallStatus* s) { ffi_zembo_ffi_buffer_from_bytes({3, nullptr}, s); },
       "null borrowed bytes with non-zero length"},
      {"negative length", [&](CoreCallStatus* s) { ffi_zembo_ffi_buffer_from_bytes({-1, &x}, s); },
       "bytes length negative or overflowed"},
      {"null with capacity", [](CoreCallStatus* s) { ffi_zembo_ffi_buffer_free({4, 0, nullptr}, s); },
       "null buffer with non-zero capacity"},
      {"null with length", [](CoreCallStatus* s) { ffi_zembo_ffi_buffer_free({0, 4, nullptr}, s); },
       "null buffer with non-zero length"},
      {"length above capacity", [&](CoreCallStatus* s) { ffi_zembo_ffi_buffer_free({1, 2, &x}, s); },
       "buffer length above capacity"},
  };
  for (auto& c : cases) {
    CoreCallStatus st{0, {0, 0, nullptr}};
    c.call(&st);
    ASSERT_EQ(st.code, 2) << c.name;
    EXPECT_EQ(status_text(st), c.message) << c.name;
  }
  CoreCallStatus st{0, {0, 0, nullptr}};
  uint8_t data[3] = {1, 2, 3};
  CoreBuffer b = ffi_zembo_ffi_buffer_from_bytes({3, data}, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(b.capacity, 3u);
  EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Contract, VersionAndDistinctChecksums) {
  EXPECT_EQ(ffi_zembo_ffi_contract_version(), 30u);
  EXPECT_EQ(zembo_ffi_checksum_constructor_zemboconnection_recover(),
            zembo_contract::kChecksums.back().value);
  std::set<uint16_t> values;
  for (const auto& c : zembo_contract::kChecksums) values.insert(c.value);
  EXPECT_EQ(values.size(), zembo_contract::kChecksums.size());
}

// A kit-side table whose onProgress answers with a configurable status.
struct FakeKit {
  static inline int8_t answer = 0;
  static inline std::string reason;
  static inline std::vector<uint64_t> freed;
  static inline std::vector<std::pair<uint64_t, uint64_t>> seen;
  static void free(uint64_t h) { freed.push_back(h); }
  static uint64_t clone(uint64_t h) { return h + 2; }
  static void on_progress(uint64_t, uint64_t done, uint64_t total, void*, CoreCallStatus* st) {
    seen.emplace_back(done, total);
    if (answer == 0) return;
    st->code = answer;
    st->errorBuf = buffer_copy(reason);
  }
};

TEST(Progress, KitCallbackOutcomes) {
  static const CallbackInterfaceTransferProgress table{FakeKit::free, FakeKit::clone, FakeKit::on_progress};
  zembo_ffi_fn_init_callback_vtable_transferprogress(&table);
  struct Case {
    int8_t answer;
    std::string reason;
    std::string panic;  // empty: no panic
  };
  std::vector<Case> cases = {
      {0, "", ""},
      {1, "", "Callback interface method returned unexpected error"},
      {2, "kit broke", "Callback interface failure: callback failed. Reason: \"kit broke\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.panic);
    FakeKit::answer = c.answer;
    FakeKit::reason = c.reason;
    FakeKit::freed.clear();
    FakeKit::seen.clear();
    {
      auto p = progress_from_handle(5);
      if (c.panic.empty()) {
        EXPECT_NO_THROW(p->on_progress(1, 2));
      } else {
        try {
          p->on_progress(1, 2);
          ADD_FAILURE() << "no panic for answer " << int(c.answer);
        } catch (const Panic& e) {
          EXPECT_EQ(e.what(), c.panic);
        }
      }
      // The function an operation body calls never throws: the first failure is kept for the
      // operation, and the kit is not called again once it failed.
      auto fault = std::make_shared<ProgressFault>();
      ProgressFn fn = progress_of(p, fault);
      EXPECT_NO_THROW(fn(1, 2));
      EXPECT_NO_THROW(fn(2, 2));
      EXPECT_EQ(fault->failure().value_or(""), c.panic);
      EXPECT_EQ(FakeKit::seen.size(), c.panic.empty() ? 3u : 2u);
    }
    EXPECT_EQ(FakeKit::freed, (std::vector<uint64_t>{5}));  // freed exactly once, when dropped
  }
  zembo_ffi_fn_init_callback_vtable_transferprogress(nullptr);
  auto orphan = progress_from_handle(7);
  EXPECT_THROW(orphan->on_progress(0, 0), Panic);
}

}  // namespace
}  // namespace zembo_ffi
