// Access to environment variables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace base {

// The value of an environment variable; none when unset or empty.
std::optional<std::string> env_var(const std::string& name);

// Sets a variable that only this process's own libraries are meant to read, unless the user
// has set it already (their choice wins), and keeps it out of the environment of the programs
// the process starts (`environment_for_children`).
void set_private_env_var(const std::string& name, const std::string& value);

// This process's environment as "NAME=value" texts, less what `set_private_env_var` added.
std::vector<std::string> environment_for_children();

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
