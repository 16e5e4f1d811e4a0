// Also run under ThreadSanitizer (scripts/test-all builds a separate tree).
#include "platform/shared_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

// A version whose every field is written once, before it is published.
struct Profile {
  std::int64_t version = 0;
  // Redundant on purpose: a reader that finds an element different from version has seen a mixed
  // state.
  std::vector<std::int64_t> copies;  // every element equals version
};

// Filled while still private to this function, then handed out as pointer to const, so nobody can
// change it after publication.
std::shared_ptr<const Profile> profile(std::int64_t version) {
  auto p = std::make_shared<Profile>();
  p->version = version;
  p->copies.assign(64, version);
  return p;
}

TEST(SharedState, ReadersSeeWholeVersionsWhileWritersReplaceThem) {
  SharedState<Profile> state(profile(0));
  constexpr int WRITERS = 2;
  constexpr int UPDATES = 500;
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> torn{0};
  std::atomic<std::int64_t> backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      // The body runs before done is tested, so even a reader that starts late checks at least one
      // version.
      do {
        auto p = state.load();
        for (std::int64_t c : p->copies) {
          if (c != p->version) {
            ++torn;
          }
        }
        // Equal versions are fine, since a reader may load the same one repeatedly; only a step
        // back is an error.
        if (p->version < last) {
          ++backwards;
        }
        last = p->version;
      } while (!done.load());
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < UPDATES; ++i) {
        // The new version is computed from the current one. If two writers could both start from
        // 7, both would publish 8 and the total would fall short of 2 * 500 = 1000.
        state.update([](const std::shared_ptr<const Profile>& current) { return profile(current->version + 1); });
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // Set only after the writers have been joined, so the readers overlap with the updates until the
  // last one.
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  // Serialised writers: no update is lost.
  EXPECT_EQ(state.load()->version, WRITERS * UPDATES);
}

TEST(SharedState, AReaderKeepsItsVersionAfterAReplace) {
  SharedState<Profile> state;
  EXPECT_EQ(state.load(), nullptr);
  state.store(profile(1));
  auto held = state.load();
  // exchange hands back the replaced version: the same object as held, not an equal copy.
  auto old = state.exchange(profile(2));
  EXPECT_EQ(old, held);
  EXPECT_EQ(held->version, 1);
  EXPECT_EQ(held->copies.back(), 1);
  EXPECT_EQ(state.load()->version, 2);
  // A failing update leaves the current version in place.
  EXPECT_THROW(state.update([](const std::shared_ptr<const Profile>&) -> std::shared_ptr<const Profile> {
    throw std::runtime_error("bad profile");
  }),
               std::runtime_error);
  EXPECT_EQ(state.load()->version, 2);
}

}  // namespace
}  // namespace platform
