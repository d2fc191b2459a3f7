/*
 * Checks that a private variable is readable in this process but absent from the children's
 * environment, while an ordinary variable such as PATH is passed on. It also checks that a value
 * the user set first wins and is handed on. Each ScopedEnvVar restores its variable at the end of
 * its test.
 */
#include "base/env.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace base {
namespace {

bool handed_on(const std::string& entry) {
  const std::vector<std::string> env = environment_for_children();
  return std::ranges::find(env, entry) != env.end();
}

TEST(PrivateEnvVarTest, SetForThisProcessButNotHandedToChildren) {
  // Clears the variable first, so the private set below is not refused as the user's own.
  ScopedEnvVar cleanup("TOVRA_ENV_TEST_PRIVATE", std::nullopt);
  set_private_env_var("TOVRA_ENV_TEST_PRIVATE", "0");
  EXPECT_EQ(env_var("TOVRA_ENV_TEST_PRIVATE"), "0");
  EXPECT_FALSE(handed_on("TOVRA_ENV_TEST_PRIVATE=0"));
  // This dereference requires PATH to be set and non-empty in the test environment.
  EXPECT_TRUE(handed_on("PATH=" + *env_var("PATH")));
}

TEST(PrivateEnvVarTest, TheUsersOwnSettingWinsAndIsHandedOn) {
  ScopedEnvVar users("TOVRA_ENV_TEST_USERS", "7");
  set_private_env_var("TOVRA_ENV_TEST_USERS", "0");
  EXPECT_EQ(env_var("TOVRA_ENV_TEST_USERS"), "7");
  EXPECT_TRUE(handed_on("TOVRA_ENV_TEST_USERS=7"));
}

}  // namespace
}  // namespace base
