// Test support: the namespace that keeps a test's shared textures and instance locks apart from
// those of other tests and programs (TOVRA_SHARED_NAMESPACE, which the programs under test
// inherit), and the removal of what is left in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::testing {

inline constexpr char kSharedNamespaceVariable[] = "TOVRA_SHARED_NAMESPACE";

// A namespace for `stem` inside the one this process was given (the test launcher gives every
// test one), so that what is left in it is known to be the test's; `stem` itself without one.
std::string nested_shared_namespace(std::string_view stem);

// Removes the shared textures left in namespace `space` ("/dev/shm/tovra.<uid>.<space>.*", as
// the Direct3D stand-in names them), such as those of a program that was killed; how many.
size_t remove_shared_textures(std::string_view space);

}  // namespace base::testing
