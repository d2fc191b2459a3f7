/*
 * Checks that the name variable is returned byte for byte and that the host name is used without
 * it.
 */
#include "platform/win32/computer_name.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include "base/env.h"

namespace win32 {
namespace {

TEST(ComputerName, TakesTheVariableAsItIs) {
  // The non-ASCII UTF-8 bytes show that no conversion or validation is applied.
  base::ScopedEnvVar name("COMPUTERNAME", "B\xc3\xbcro-PC_01");
  EXPECT_EQ(computer_name_env(), "B\xc3\xbcro-PC_01");
}

TEST(ComputerName, FallsBackToTheHostName) {
  base::ScopedEnvVar name("COMPUTERNAME", std::nullopt);
  // Reads the host name with the same buffer size the function uses, so both sides see the same
  // truncation.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(computer_name_env(), std::string(host));
}

}  // namespace
}  // namespace win32
