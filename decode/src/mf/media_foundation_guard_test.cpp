/*
 * Checks the guard against the fault layer in `mf::stand_in`. Each test forces chosen call results
 * through `ScopedFaults`, starts and drops guards, and reads two counters. `com_init_count` is
 * kept per thread and starts at zero on a fresh thread. `startup_count` is compared against a
 * value read at the start of the test, so the test does not assume it begins at zero.
 */
#include "decode/src/mf/media_foundation_guard.h"

#include <optional>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/mf/faults.h"

namespace decode {
namespace {

using mf::stand_in::Call;
using mf::stand_in::call_count;
using mf::stand_in::com_init_count;
using mf::stand_in::startup_count;

class MediaFoundationGuardTest : public ::testing::Test {
 protected:
  // Every forced result in these tests is set through this member.
  mf::stand_in::ScopedFaults faults_;
};

TEST_F(MediaFoundationGuardTest, StartsComAndMediaFoundationUntilDropped) {
  const uint32_t startups = startup_count();
  {
    auto guard = MediaFoundationGuard::start();
    ASSERT_TRUE(guard) << guard.error().text();
    // Each started guard adds one to both counters, and each dropped guard takes one away. The
    // counters fall back step by step as the inner and outer guards leave scope.
    EXPECT_EQ(com_init_count(), 1u);
    EXPECT_EQ(startup_count(), startups + 1);
    {
      // A second guard on the same thread nests.
      auto inner = MediaFoundationGuard::start();
      ASSERT_TRUE(inner);
      EXPECT_EQ(com_init_count(), 2u);
      EXPECT_EQ(startup_count(), startups + 2);
    }
    EXPECT_EQ(com_init_count(), 1u);
    EXPECT_EQ(startup_count(), startups + 1);
  }
  EXPECT_EQ(com_init_count(), 0u);
  EXPECT_EQ(startup_count(), startups);
}

// A guard that could travel to another thread would shut COM down there, in an apartment
// that thread never entered, and leave its own thread's apartment open.
static_assert(!std::is_copy_constructible_v<MediaFoundationGuard> && !std::is_move_constructible_v<MediaFoundationGuard>);
static_assert(!std::is_copy_assignable_v<MediaFoundationGuard> && !std::is_move_assignable_v<MediaFoundationGuard>);
// The result that `start` returns cannot be moved either, so a started guard stays in the frame
// that received it.
static_assert(!std::is_move_constructible_v<base::Result<MediaFoundationGuard>>);

TEST_F(MediaFoundationGuardTest, StartsInASlotItsOwnerEmpties) {
  const uint32_t startups = startup_count();
  std::optional<MediaFoundationGuard> slot;
  ASSERT_TRUE(MediaFoundationGuard::start_in(slot));
  ASSERT_TRUE(slot);
  EXPECT_EQ(com_init_count(), 1u);
  EXPECT_EQ(startup_count(), startups + 1);
  slot.reset();
  EXPECT_EQ(com_init_count(), 0u);
  EXPECT_EQ(startup_count(), startups);

  // `start_in` empties the slot before it starts, so a failure leaves the slot empty and COM back
  // at zero.
  faults_.force(Call::MFStartup, mf::MF_E_BAD_STARTUP_VERSION);
  EXPECT_FALSE(MediaFoundationGuard::start_in(slot));
  EXPECT_FALSE(slot);
  EXPECT_EQ(com_init_count(), 0u);
}

TEST_F(MediaFoundationGuardTest, FailedComStartIsReturnedWithoutStartingMediaFoundation) {
  // `start_on_this_thread` returns at the first failure, so neither `MFStartup` nor
  // `CoUninitialize` is reached.
  faults_.force(Call::CoInitializeEx, 0x8007000E);
  auto guard = MediaFoundationGuard::start();
  ASSERT_FALSE(guard);
  EXPECT_TRUE(guard.error().text().ends_with("out of memory")) << guard.error().text();
  EXPECT_EQ(call_count(Call::MFStartup), 0u);
  EXPECT_EQ(call_count(Call::CoUninitialize), 0u);
}

TEST_F(MediaFoundationGuardTest, FailedMediaFoundationStartUninitialisesCom) {
  faults_.force(Call::MFStartup, mf::MF_E_BAD_STARTUP_VERSION);
  auto guard = MediaFoundationGuard::start();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "The start-up version is not supported.");
  // One `CoUninitialize` balances the `CoInitializeEx` that had already succeeded.
  EXPECT_EQ(call_count(Call::CoUninitialize), 1u);
  EXPECT_EQ(com_init_count(), 0u);
}

TEST_F(MediaFoundationGuardTest, FailedShutDownStillUninitialisesCom) {
  {
    auto guard = MediaFoundationGuard::start();
    ASSERT_TRUE(guard);
    // The fault is forced after the start succeeded, so only the destructor's `MFShutdown` fails.
    faults_.force(Call::MFShutdown, mf::E_FAIL);
  }
  EXPECT_EQ(call_count(Call::MFShutdown), 1u);
  EXPECT_EQ(com_init_count(), 0u);
  mf::stand_in::clear_forced_result(Call::MFShutdown);
  // The forced failure left the start-up counted; undo it so other tests see a clean count.
  EXPECT_EQ(mf::MFShutdown(), mf::S_OK);
}

// The thread first enters a single-threaded apartment, so the guard's multithreaded
// `CoInitializeEx` fails. Because that failure returns before any `CoUninitialize`, the thread's
// own count stays at 1.
TEST_F(MediaFoundationGuardTest, ThreadInOtherApartmentIsRefused) {
  std::thread([] {
    ASSERT_EQ(mf::CoInitializeEx(nullptr, mf::COINIT_APARTMENTTHREADED), mf::S_OK);
    auto guard = MediaFoundationGuard::start();
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().text().find("The thread's apartment kind is already set."), std::string::npos);
    EXPECT_EQ(com_init_count(), 1u) << "the refused start leaves the thread's own apartment alone";
    // The thread balances the initialisation it made itself.
    mf::CoUninitialize();
  }).join();
}

TEST_F(MediaFoundationGuardTest, EachThreadCountsItsOwnApartment) {
  auto guard = MediaFoundationGuard::start();
  ASSERT_TRUE(guard);
  std::thread([] {
    // A new thread sees its own count at zero even though the test thread holds a guard. The other
    // thread's guard drops when the lambda returns, before `join`.
    EXPECT_EQ(com_init_count(), 0u);
    auto other = MediaFoundationGuard::start();
    ASSERT_TRUE(other);
    EXPECT_EQ(com_init_count(), 1u);
  }).join();
  EXPECT_EQ(com_init_count(), 1u);
}

}  // namespace
}  // namespace decode
