// Access to environment variables.
#pragma once

#include <optional>
#include <string>

namespace base {

// The value of an environment variable; none when unset or empty.
std::optional<std::string> env_var(const std::string& name);

// Sets (or with none, removes) an environment variable for the life of the object, then
// restores it; for tests.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, std::optional<std::string> value);
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;
  ~ScopedEnvVar();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace base
