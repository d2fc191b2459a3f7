// Test support: two test hosts in network namespaces joined by a veth pair, made by the
// `scripts/netns` script: PREFIX-desktop (10.213.0.1) and PREFIX-phone (10.213.0.2). Nothing
// a test sends there leaves them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::testing {

// Runs `fn` on a thread of its own that has entered network namespace `ns`: sockets made there,
// an X connection to a server's abstract socket among them, stay in `ns`. False, without
// running `fn`, when the namespace cannot be entered.
bool run_in_namespace(const std::string& ns, const std::function<void()>& fn);

// Makes both namespaces before each test and removes them after it; skips the test without
// root or `ip netns`.
class NetnsTest : public ::testing::Test {
 protected:
  static constexpr const char* kDesktopIp = "10.213.0.1";
  static constexpr const char* kPhoneIp = "10.213.0.2";

  // `script` is the path of `scripts/netns`; the prefix is `stem` with the process id, so
  // tests of several programs can run at once.
  NetnsTest(std::string script, const std::string& stem);

  void SetUp() override;
  void TearDown() override;

  std::string desktop_ns() const { return prefix_ + "-desktop"; }
  std::string phone_ns() const { return prefix_ + "-phone"; }

  // The command run in namespace `ns` through `ip netns exec`.
  static std::vector<std::string> in_namespace(const std::string& ns, const std::vector<std::string>& command);
  // Whether `ip netns list` names `ns`.
  static bool namespace_exists(const std::string& ns);

  const std::string script_;
  const std::string prefix_;

 private:
  bool created_ = false;
};

}  // namespace base::testing
