// The installer step on Windows against the loopback server: the download into a fresh
// release folder, its checks, the start, and what every failure leaves behind.
#include "app/src/update/installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/src/update/testing/https_test_server.h"
#include "app/src/update/testing/signer.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "platform/host_words.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::TestResponse;

// The server answers only kInstallerPath; the client reaches the URL's host through the server's
// connect_to mapping to the loopback port.
constexpr const char* kInstallerUrl = "https://updates.tovra.test/releases/Tovra-Setup-0.5.0.exe";
constexpr const char* kInstallerPath = "/releases/Tovra-Setup-0.5.0.exe";

// Each byte depends only on its index, so the same size always gives the same bytes and a digest
// can be computed before the run.
std::string installer_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

std::string digest_of(std::string_view bytes) {
  return testing::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// What the start callback saw: the path it was given, the bytes it read there, and which changes
// another program could still make.
struct Launch {
  fs::path installer;
  std::string bytes;
  // What another program could do to the file while it is being started.
  bool could_write = false;
  bool could_replace = false;
  bool could_delete = false;
};

class InstallerStep : public ::testing::Test {
 protected:
  // LOCALAPPDATA points into the temporary folder, so the updates folder (updates_folder) is
  // created there; no_proxy "*" sends every request straight to the loopback server.
  InstallerStep()
      : app_data_("tovra-install-test"),
        local_app_data_("LOCALAPPDATA", app_data_.path().string()),
        no_proxy_("no_proxy", "*"),
        installer_(installer_bytes(300000)) {}

  // Serves `response` for the installer path and runs the whole step with a manifest that names
  // the installer's size and `sha256`; start_result is what the start callback returns, 42 being
  // one the step accepts.
  base::Result<void> run(TestResponse response, std::string sha256, intptr_t start_result = 42) {
    server_.set_response(kInstallerPath, std::move(response));
    HttpsSettings https;
    https.root_certificates = server_.ca_pem();
    https.timeout = std::chrono::seconds(10);
    https.connect_to = {server_.connect_to()};
    auto client = TRY(HttpsClient::create(https));
    UpdateManifest manifest{4102444800u, "0.5.0", kInstallerUrl, installer_.size(), std::move(sha256)};
    UpdateOffer offer{manifest, TRY(ParsedUrl::parse(kInstallerUrl))};
    // The callback runs while the step holds the file, so every probe below tests the hold and not
    // the file alone.
    return download_and_launch(offer, *client, [&](const fs::path& installer) {
      Launch launch{installer};
      if (auto bytes = base::read_file(installer)) launch.bytes.assign(bytes->begin(), bytes->end());
      // Asks for write access while sharing everything; this fails while the step's
      // read-only-sharing handle is open.
      HANDLE writer = ::CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      launch.could_write = writer != INVALID_HANDLE_VALUE;
      if (launch.could_write) ::CloseHandle(writer);
      const fs::path other = installer.parent_path() / "other.exe";
      // A successful move over the installer would swap its contents, so deleting is only tried
      // when the replace failed.
      if (base::replace_file_atomically(other, std::string_view("other")))
        launch.could_replace = ::MoveFileExW(other.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      std::error_code ignored;
      fs::remove(other, ignored);
      launch.could_delete = !launch.could_replace && ::DeleteFileW(installer.c_str()) != 0;
      launches_.push_back(std::move(launch));
      return start_result;
    });
  }

  fs::path updates_folder() const { return app_data_.path() / "Tovra" / "updates"; }
  std::vector<fs::path> release_folders() const {
    std::vector<fs::path> found;
    std::error_code error;
    // A missing or unreadable updates folder gives an empty list rather than an error.
    for (const auto& entry : fs::directory_iterator(updates_folder(), error)) found.push_back(entry.path());
    return found;
  }

  base::testing::TempFolder app_data_;
  base::ScopedEnvVar local_app_data_;
  base::ScopedEnvVar no_proxy_;
  HttpsTestServer server_;
  std::string installer_;
  std::vector<Launch> launches_;
};

TEST_F(InstallerStep, AVerifiedDownloadIsStartedHeldAndItsFolderKept) {
  // The default start result of 42 is accepted, so the run succeeds and exactly one start is
  // recorded.
  ASSERT_TRUE(run(TestResponse{200, installer_}, digest_of(installer_)));
  ASSERT_EQ(launches_.size(), 1u);
  const Launch& launch = launches_[0];
  EXPECT_EQ(launch.installer.filename(), "Tovra-Setup.exe");
  EXPECT_EQ(launch.installer.parent_path().parent_path(), updates_folder());
  const std::string folder = launch.installer.parent_path().filename().string();
  // A name of 14 characters: "release-" followed by six more.
  ASSERT_EQ(folder.size(), 14u);
  EXPECT_EQ(folder.rfind("release-", 0), 0u);
  EXPECT_TRUE(launch.bytes == installer_);
  EXPECT_FALSE(launch.could_write) << "the started file could be written";
  EXPECT_FALSE(launch.could_replace) << "the started file could be replaced";
  EXPECT_FALSE(launch.could_delete) << "the started file could be deleted";
  // After the start the installer stays on disk, unchanged, in its release folder.
  auto kept = base::read_file(launch.installer);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::string(kept->begin(), kept->end()) == installer_);

  // A second run takes a folder of its own.
  ASSERT_TRUE(run(TestResponse{200, installer_}, digest_of(installer_)));
  // Two folders show that the first was kept and the second run did not reuse it.
  EXPECT_EQ(release_folders().size(), 2u);
}

struct Failure {
  std::string name;
  // Changes the response, the manifest digest or the start result away from the passing run.
  std::function<void(TestResponse&, std::string& sha256, intptr_t& start_result)> arrange;
  std::string text;  // part of the failure's chain
};
// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class InstallerFails : public InstallerStep, public ::testing::WithParamInterface<Failure> {};

// Every failure must leave the updates folder in place but without a release folder, whether it
// comes from the download, the check or the start.
TEST_P(InstallerFails, LeavesNoReleaseFolder) {
  TestResponse response{200, installer_};
  std::string sha256 = digest_of(installer_);
  intptr_t start_result = 42;
  GetParam().arrange(response, sha256, start_result);
  auto result = run(response, sha256, start_result);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().chain().find(GetParam().text), std::string::npos) << result.error().chain();
  EXPECT_TRUE(fs::is_directory(updates_folder()));
  EXPECT_TRUE(release_folders().empty());
}

// The same text as installer_os::kIntegrityFailure.
const std::string kIntegrity = "downloaded update failed integrity verification";

// Each case changes one thing and names a piece of text its error chain must contain.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerFails,
    ::testing::Values(
        Failure{"NotFound", [](auto& r, auto&, auto&) { r.status = 404; }, "status 404"},
        Failure{"ShortBody", [](auto& r, auto&, auto&) { r.body.pop_back(); }, kIntegrity},
        Failure{"OneByteChanged", [](auto& r, auto&, auto&) { r.body[1000] ^= 1; }, kIntegrity},
        Failure{"BodyTooLong", [](auto& r, auto&, auto&) { r.body.push_back('x'); }, "package exceeds signed size"},
        Failure{"UpperCaseDigest",
                [](auto&, auto& sha256, auto&) {
                  // The digest is the same value in upper case; the step is expected to reject it,
                  // so the comparison is case-sensitive.
                  for (char& c : sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                },
                kIntegrity},
        Failure{"ConnectionDropsMidBody", [](auto& r, auto&, auto&) { r.mode = TestResponse::Body::CutShort; },
                "HTTPS client"},
        Failure{"StartRefused", [](auto&, auto&, auto& start) { start = 5; },
                std::string(host_words::kInstallerNotStarted)}),
    [](const auto& info) { return info.param.name; });

// Checks the file on disk by size and digest, with no server and no start.
TEST(InstallerOnDisk, AChangedFileFailsTheCheck) {
  base::testing::TempFolder folder("tovra-install-disk");
  const fs::path file = folder.path() / "Tovra-Setup.exe";
  std::string bytes = installer_bytes(5000);
  const std::string digest = digest_of(bytes);
  ASSERT_TRUE(base::replace_file_atomically(file, bytes));
  EXPECT_TRUE(verify_installer_on_disk(file, bytes.size(), digest));
  bytes[10] ^= 1;
  ASSERT_TRUE(base::replace_file_atomically(file, bytes));
  auto changed = verify_installer_on_disk(file, bytes.size(), digest);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), kIntegrity);
  // The changed bytes with their own digest still fail when the size given is one more than the
  // file's.
  EXPECT_FALSE(verify_installer_on_disk(file, bytes.size() + 1, digest_of(bytes)));
}

}  // namespace
}  // namespace update
