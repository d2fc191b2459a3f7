#include "base/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "base/utf16.h"

namespace base {
namespace {

// The whole name, as Windows keeps it; a system without thread descriptions names none.
TEST(Thread, RunsNamedAndJoinsOnDrop) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "this system keeps no thread names";
  std::string seen;
  {
    auto thread = Thread::spawn("tovra-a-very-long-thread-name", [&] {
      PWSTR name = nullptr;
      if (SUCCEEDED(get_description(::GetCurrentThread(), &name)) && name != nullptr) {
        seen = from_wide(name);
        ::LocalFree(name);
      }
    });
    ASSERT_TRUE(thread);
  }
  EXPECT_EQ(seen, "tovra-a-very-long-thread-name");
}

// The calling thread alone is raised; the others keep their priority.
TEST(Thread, APunctualThreadRunsAboveNormalPriority) {
  int priority = 0;
  auto thread = Thread::spawn("punctual", [&] {
    make_current_thread_punctual();
    priority = ::GetThreadPriority(::GetCurrentThread());
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(priority, THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(current_thread_wait(), std::nullopt);
}

}  // namespace
}  // namespace base
