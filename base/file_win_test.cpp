/*
 * Checks on Windows that the mode given to replace_file_atomically shapes the file's access list.
 * access_of reads the file's DACL and reports whether inherited entries are blocked and how many
 * entries it holds; the test then compares a private file, the same file replaced with a wider
 * mode, and a new private file made with Existing::Keep.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <filesystem>

#include "base/random.h"

namespace base {
namespace {

namespace fs = std::filesystem;

struct Access {
  // True when SE_DACL_PROTECTED is set, so the folder's inheritable entries are not applied.
  bool protected_list = false;
  DWORD entries = 0;
};

// On failure it records a test failure and returns false and 0; the DACL points into the
// descriptor, so it is read before LocalFree.
Access access_of(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Access out;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no access list for " << path.string();
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  // A null DACL is counted as no entries.
  out.entries = dacl != nullptr ? dacl->AceCount : 0;
  ::LocalFree(descriptor);
  return out;
}

// A private mode (0600) gives the file its owner's entry alone, cut off from the folder's; a
// wider mode takes the folder's entries again, also when it replaces a private file.
TEST(FileWindows, APrivateModeLeavesTheOwnerAlone) {
  // Wine is detected by the export its ntdll provides.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine answers a made-up access list for every file; this needs a Windows runner";
  }
  const fs::path dir = fs::temp_directory_path() / ("tovra-file-win-test-" + random_alphanumeric(6).value());
  ASSERT_TRUE(fs::create_directory(dir));
  const fs::path key = dir / "tls-key.der";
  ASSERT_TRUE(replace_file_atomically(key, std::string_view("secret"), 0600));
  const Access private_access = access_of(key);
  EXPECT_TRUE(private_access.protected_list);
  // Exactly one entry: the owner's.
  EXPECT_EQ(private_access.entries, 1u);

  ASSERT_TRUE(replace_file_atomically(key, std::string_view("public"), 0644));
  EXPECT_FALSE(access_of(key).protected_list);
  EXPECT_EQ(read_text_file(key).value(), "public");

  const fs::path token = dir / "pairing-token";
  ASSERT_TRUE(replace_file_atomically(token, std::string_view("abc"), 0600, Existing::Keep));
  EXPECT_TRUE(access_of(token).protected_list);
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace base
