// The launcher's frame registry in a program of its own, where it stands in for the run-time's (the
// run-time's would collide with it in the link): every exception here is unwound through it, from
// many threads at once, and a table registered later is found until it is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/FrameTable.h"

extern "C" {
void __register_frame_info(const void* begin, void* storage);
void* __deregister_frame_info(const void* begin);
const void* _Unwind_Find_FDE(void* pc, TFrameBases* bases);
}

namespace {

[[gnu::noinline]] void Throw(int value) { throw std::runtime_error(std::to_string(value)); }

[[gnu::noinline]] int ThrowThrough(int depth, int value) {
  if (depth == 0) {
    if (value >= 0) Throw(value);
    return 0;
  }
  std::vector<int> held(1, depth);  // a destructor to run on the way
  return ThrowThrough(depth - 1, value) + held[0];
}

TEST(FrameRegistry, UnwindsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kThrows = 100;
  std::atomic<int> caught{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread, &caught] {
      for (int index = 0; index < kThrows; ++index) {
        const int value = thread * kThrows + index;
        try {
          ThrowThrough(index % 5, value);
        } catch (const std::runtime_error& error) {
          if (std::stoi(error.what()) == value) ++caught;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(caught.load(), kThreads * kThrows);
}

// A table of one CIE (pointer-sized addresses) and one FDE for [0x1000, 0x1100), then the terminator.
struct TSmallTable {
  uint32_t cieLength = 16, cieId = 0;
  unsigned char cie[8] = {1, 'z', 'R', 0, 1, 0x7C, 8, 1};  // version, "zR", factors, register, 1 byte
  uint32_t encoding = 0;                                    // R: a pointer, then three no-operations
  uint32_t fdeLength = 4 + 2 * sizeof(void*), fdeDistance = 24;
  uintptr_t first = 0x1000, length = 0x100;
  uint32_t terminator = 0;
};

TEST(FrameRegistry, FindsARegisteredTableUntilItIsRemoved) {
  static TSmallTable table;
  static void* storage[6];
  auto* pc = reinterpret_cast<void*>(uintptr_t{0x1080});
  TFrameBases bases{};
  EXPECT_EQ(_Unwind_Find_FDE(pc, &bases), nullptr);
  __register_frame_info(&table, storage);
  EXPECT_EQ(_Unwind_Find_FDE(pc, &bases), &table.fdeLength);
  EXPECT_EQ(bases.function, reinterpret_cast<void*>(uintptr_t{0x1000}));
  // The program's own table is still found beside it.
  EXPECT_NE(_Unwind_Find_FDE(reinterpret_cast<void*>(&ThrowThrough), &bases), nullptr);
  EXPECT_EQ(__deregister_frame_info(&table), storage);
  EXPECT_EQ(_Unwind_Find_FDE(pc, &bases), nullptr);
  EXPECT_EQ(__deregister_frame_info(&table), nullptr);
  EXPECT_THROW(Throw(1), std::runtime_error);
}

TEST(FrameRegistry, LeavesAnEmptyTableOut) {
  static const uint32_t empty = 0;
  static void* storage[6];
  __register_frame_info(&empty, storage);
  EXPECT_EQ(__deregister_frame_info(&empty), nullptr);
}

}  // namespace
