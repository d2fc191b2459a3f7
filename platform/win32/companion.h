// Where a shipping program finds the programs and libraries that ship with it (the camera
// service, the camera component and the tool that registers it): beside itself, or in the
// install's `libexec/tovra` and `lib/tovra` folders of the prefix it was installed to. Nothing
// else is searched, so no folder outside the program's own install can put a program in its
// place.
//
// A build tree or a test says where its companions are by the environment variable
// TOVRA_COMPANION_PATH, a colon-separated list of folders that are searched first.
//
// Any thread may call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace win32 {

inline constexpr const char* kCompanionPathVariable = "TOVRA_COMPANION_PATH";

enum class CompanionKind {
  Program,  // found only when it may be executed
  Library,  // found when it is a regular file
};

// The folders searched for the program at `program`, in order: those of the variable, the
// program's own folder, then the install's.
std::vector<std::filesystem::path> companion_folders(const std::filesystem::path& program);

// `name` in the first of `folders` that holds it.
std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& folders, std::string_view name,
                                             CompanionKind kind);

// The folders of `companion_folders` for the running program; none when it cannot be named.
std::vector<std::filesystem::path> own_companion_folders();

// `name` among the running program's companions.
std::optional<std::filesystem::path> find_companion(std::string_view name, CompanionKind kind);

}  // namespace win32
