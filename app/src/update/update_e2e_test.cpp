// The updater against a real HTTPS server on loopback with its own certificate authority:
// the whole run from the document request to the (recorded) elevated start.
#include "app/src/update/update.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/src/update/report.h"
#include "app/src/update/testing/fake_desktop.h"
#include "app/src/update/testing/https_test_server.h"
#include "app/src/update/testing/signer.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "platform/host_words.h"
#include "platform/win32/message_box.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDesktop;
using testing::HttpsTestServer;
using testing::TestResponse;
using testing::TestSigner;

// The installer path must match the url the fixture writes into the manifest.
constexpr const char* kDocumentPath = "/updates/windows-stable.json";
constexpr const char* kInstallerPath = "/releases/Tovra-Setup-0.5.0.exe";
const std::string kTry(kTryLaterText);
const std::string kUpToDate(kUpToDateText);

// A deterministic pattern: the same size always gives the same bytes.
std::string installer_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// Each test gets its own server, signer and fake desktop, with LOCALAPPDATA set to a temporary
// folder and both no_proxy spellings set to "*", so the client connects straight to the test
// server.
class UpdateRun : public ::testing::Test {
 protected:
  // app_data_ is declared before local_app_data_, so its path exists when the variable is set.
  UpdateRun()
      : app_data_("tovra-update-test"),
        local_app_data_("LOCALAPPDATA", app_data_.path().string()),
        no_proxy_("no_proxy", "*"),
        no_proxy_upper_("NO_PROXY", "*"),
        installer_(installer_bytes(300000)) {
    // The manifest describes exactly the served installer (url, size and digest), so an unchanged
    // run passes every check.
    manifest_ = testing::good_manifest();
    manifest_["url"] = std::string("https://updates.tovra.test") + kInstallerPath;
    manifest_["size"] = installer_.size();
    manifest_["sha256"] = testing::sha256_hex(
        std::span(reinterpret_cast<const uint8_t*>(installer_.data()), installer_.size()));
    serve_installer(TestResponse{200, installer_});
  }

  // The document signs manifest_ as it is at this call, so tests that change the manifest call
  // this afterwards.
  void serve_document() { server_.set_response(kDocumentPath, TestResponse{200, signer_.document(manifest_.dump())}); }
  void serve_installer(TestResponse response) { server_.set_response(kInstallerPath, std::move(response)); }

  // connect_to sends the fixed host name to the server's loopback port, and the server's own CA is
  // the only root given.
  UpdateSettings settings(std::chrono::seconds timeout = std::chrono::seconds(10)) const {
    UpdateSettings s;
    s.document_url = std::string("https://updates.tovra.test") + kDocumentPath;
    s.public_key = signer_.public_key();
    s.https.root_certificates = server_.ca_pem();
    s.https.timeout = timeout;
    s.https.connect_to = {server_.connect_to()};
    return s;
  }

  // lines_ holds only this run's diagnostic lines, replacing any earlier ones; boxes and launches
  // keep adding up in fake_.
  void run(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    base::DiagnosticCapture capture;
    run_update(settings(timeout), fake_.desktop());
    lines_ = capture.lines();
  }

  fs::path updates_folder() const { return app_data_.path() / "Tovra" / "updates"; }
  // The error_code form makes a missing updates folder yield an empty list instead of throwing.
  std::vector<fs::path> release_folders() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(updates_folder(), error)) found.push_back(entry.path());
    return found;
  }

  // The run ended in one information box with `text`, after the question when one was asked.
  void expect_failure_box(std::string_view text) {
    // A fatal failure here ends only this helper; ASSERT_NO_FATAL_FAILURE around the call is what
    // stops the test.
    ASSERT_FALSE(fake_.boxes.empty());
    EXPECT_EQ(fake_.boxes.back().text, text);
    EXPECT_EQ(fake_.boxes.back().caption, "Tovra update");
    EXPECT_EQ(fake_.boxes.back().type, win32::MB_OK | win32::MB_ICONINFORMATION);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("update check: ", 0), 0u) << lines_[0];
  }

  base::testing::TempFolder app_data_;
  base::ScopedEnvVar local_app_data_;
  base::ScopedEnvVar no_proxy_;
  base::ScopedEnvVar no_proxy_upper_;
  HttpsTestServer server_;
  TestSigner signer_;
  std::string installer_;
  json manifest_;
  FakeDesktop fake_;
  std::vector<std::string> lines_;
};

// The whole path must hold: one question box, no diagnostic line, and one launch of the exact
// bytes. The release folder is named "release-" plus six letters or digits, with owner-only modes,
// and there are two requests in order.
TEST_F(UpdateRun, GoodUpdateIsDownloadedVerifiedAndStarted) {
  serve_document();
  run();
  ASSERT_EQ(fake_.boxes.size(), 1u) << (lines_.empty() ? "" : lines_[0]);
  EXPECT_EQ(fake_.boxes[0].text, "Tovra 0.5.0 is available. Download and install it?");
  EXPECT_EQ(fake_.boxes[0].caption, "Tovra update");
  EXPECT_EQ(fake_.boxes[0].type, win32::MB_YESNO | win32::MB_ICONQUESTION);
  EXPECT_TRUE(lines_.empty());
  ASSERT_EQ(fake_.launches.size(), 1u);
  const auto& launch = fake_.launches[0];
  EXPECT_EQ(launch.installer.filename(), "Tovra-Setup.exe");
  EXPECT_EQ(launch.installer.parent_path().parent_path(), updates_folder());
  std::string folder = launch.installer.parent_path().filename().string();
  ASSERT_EQ(folder.size(), 14u);
  EXPECT_EQ(folder.rfind("release-", 0), 0u);
  EXPECT_EQ(folder.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 8),
            std::string::npos);
  EXPECT_EQ(std::string(launch.bytes.begin(), launch.bytes.end()), installer_);
  EXPECT_EQ(launch.file_mode, 0600u);
  EXPECT_EQ(launch.folder_mode, 0700u);
  EXPECT_TRUE(fs::exists(launch.installer)) << "the started installer's folder stays";
  EXPECT_EQ(server_.requested_paths(), (std::vector<std::string>{kDocumentPath, kInstallerPath}));
}

// Another file put in the installer's place after the checks is not what starts: the start
// takes the descriptor that was checked.
TEST_F(UpdateRun, AFileSwappedInAfterTheChecksIsNotStarted) {
  // The swapped file has the installer's length but its pattern is shifted by one byte, so only
  // the content tells them apart.
  serve_document();
  const std::string other = installer_bytes(installer_.size() + 1).substr(1);
  // This runs between the checks and the start, and replaces the installer's name atomically in
  // each release folder.
  fake_.before_launch = [&] {
    for (const fs::path& folder : release_folders()) {
      ASSERT_TRUE(base::replace_file_atomically(folder / "swapped", other, 0600));
      fs::rename(folder / "swapped", folder / "Tovra-Setup.exe");
    }
  };
  run();
  ASSERT_EQ(fake_.launches.size(), 1u) << (lines_.empty() ? "" : lines_[0]);
  ASSERT_NE(other, installer_);
  EXPECT_TRUE(std::string(fake_.launches[0].bytes.begin(), fake_.launches[0].bytes.end()) == installer_)
      << "the swapped-in file was started";
}

// An empty user name names nobody: neither request carries credentials.
TEST_F(UpdateRun, AnEmptyUserInfoSendsNoCredentials) {
  // Both forms put an empty user name before the host, the second with an empty password too; each
  // pass runs a whole update, with the document and the installer address both carrying it.
  for (const char* userinfo : {"@", ":@"}) {
    manifest_["url"] = std::string("https://") + userinfo + "updates.tovra.test" + kInstallerPath;
    serve_document();
    UpdateSettings s = settings();
    s.document_url = std::string("https://") + userinfo + "updates.tovra.test" + kDocumentPath;
    base::DiagnosticCapture capture;
    run_update(s, fake_.desktop());
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];
  }
  // Two passes of two requests each give two launches and four request heads, and none may hold an
  // Authorization header in any letter case.
  EXPECT_EQ(fake_.launches.size(), 2u);
  const auto heads = server_.request_heads();
  ASSERT_EQ(heads.size(), 4u);
  for (const std::string& head : heads) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("authorization"), std::string::npos) << head;
  }
}

// A document that keeps dripping (ten bytes a second, above the least speed a read may have)
// still ends at the request's deadline, the time-out.
TEST_F(UpdateRun, ADocumentDrippingPastTheDeadlineFails) {
  // Trickle sends one byte every 100 ms and the signature alone is 128 digits, so the body needs
  // over ten seconds, far past the one-second deadline.
  server_.set_response(kDocumentPath,
                       TestResponse{200, signer_.document(manifest_.dump()), TestResponse::Body::Trickle});
  run(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(expect_failure_box(kTry));
  // The failure comes from the client, not from the document checks.
  EXPECT_NE(lines_[0].find("HTTPS client"), std::string::npos) << lines_[0];
  EXPECT_TRUE(fake_.launches.empty());
}

TEST_F(UpdateRun, SlowButMovingDownloadIsNotCut) {
  // The manifest's size and digest follow the 25-byte installer, and serve_document comes after,
  // so the signed document carries them; the document itself is not trickled.
  installer_ = installer_bytes(25);
  manifest_["size"] = installer_.size();
  manifest_["sha256"] = testing::sha256_hex(
      std::span(reinterpret_cast<const uint8_t*>(installer_.data()), installer_.size()));
  serve_installer(TestResponse{200, installer_, TestResponse::Body::Trickle});
  serve_document();
  // 2.5 s of body under a two-second time-out: only a transfer that stands still is stopped.
  run(std::chrono::seconds(2));
  ASSERT_EQ(fake_.launches.size(), 1u) << (lines_.empty() ? "" : lines_[0]);
  EXPECT_EQ(std::string(fake_.launches[0].bytes.begin(), fake_.launches[0].bytes.end()), installer_);
}

TEST_F(UpdateRun, TwoRunsLeaveTwoReleaseFolders) {
  // Each run makes its own release folder, and a started installer's folder is kept, so two runs
  // leave two.
  serve_document();
  run();
  run();
  ASSERT_EQ(fake_.launches.size(), 2u);
  EXPECT_NE(fake_.launches[0].installer.parent_path(), fake_.launches[1].installer.parent_path());
  EXPECT_EQ(release_folders().size(), 2u);
}

TEST_F(UpdateRun, AnswerNoEndsWithoutBoxOrFolder) {
  serve_document();
  // Declining ends before any download: one box, no line, no data folder, and only the document
  // requested.
  fake_.answer = win32::IDNO;
  run();
  EXPECT_EQ(fake_.boxes.size(), 1u);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(fs::exists(app_data_.path() / "Tovra"));
  EXPECT_EQ(server_.requested_paths().size(), 1u);
}

TEST_F(UpdateRun, PromptShowsTheVersionAsWritten) {
  // Build metadata after "+" is shown unchanged in the question.
  manifest_["version"] = "0.5.0+7";
  serve_document();
  fake_.answer = win32::IDNO;
  run();
  ASSERT_EQ(fake_.boxes.size(), 1u);
  EXPECT_EQ(fake_.boxes[0].text, "Tovra 0.5.0+7 is available. Download and install it?");
}

TEST_F(UpdateRun, SameVersionSaysUpToDate) {
  // 0.4.8 is taken as not newer: the run fails with the up-to-date box and line, and no question
  // is asked.
  manifest_["version"] = "0.4.8";
  serve_document();
  run();
  ASSERT_EQ(fake_.boxes.size(), 1u);
  expect_failure_box(kUpToDate);
  EXPECT_EQ(lines_[0], "update check: no newer version is available");
}

// One status case: the name gtest prints, the status served, and the text the diagnostic line must
// hold.
struct DocumentAnswer {
  std::string name;
  int status;
  std::string line_part;
};
void PrintTo(const DocumentAnswer& c, std::ostream* os) { *os << c.name; }

class DocumentStatus : public UpdateRun, public ::testing::WithParamInterface<DocumentAnswer> {};

TEST_P(DocumentStatus, FailsWithTheTryLaterBox) {
  // The body is a valid signed document, so only the status makes the run fail, and no data folder
  // is made.
  server_.set_response(kDocumentPath, TestResponse{GetParam().status, signer_.document(manifest_.dump())});
  run();
  expect_failure_box(kTry);
  EXPECT_NE(lines_[0].find(GetParam().line_part), std::string::npos) << lines_[0];
  EXPECT_FALSE(fs::exists(app_data_.path() / "Tovra"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, DocumentStatus,
                         ::testing::Values(DocumentAnswer{"NotFound", 404, "status 404"},
                                           DocumentAnswer{"Unavailable", 503, "status 503"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UpdateRun, DocumentRedirectIsNotFollowedAndItsBodyIsTheDocument) {
  // The 302 carries a valid document and a Location header. The question box shows the body was
  // checked as the document, and a single requested path shows the redirect was not followed.
  server_.set_response(kDocumentPath, TestResponse{302, signer_.document(manifest_.dump()),
                                                   TestResponse::Body::Whole, "Location: /elsewhere.json\r\n"});
  fake_.answer = win32::IDNO;
  run();
  ASSERT_EQ(fake_.boxes.size(), 1u);
  EXPECT_EQ(fake_.boxes[0].type, win32::MB_YESNO | win32::MB_ICONQUESTION);
  EXPECT_EQ(server_.requested_paths(), std::vector<std::string>{kDocumentPath});
}

TEST_F(UpdateRun, OversizedDocumentIsRefused) {
  // 200000 spaces are refused for their size alone, before any signature is looked at.
  server_.set_response(kDocumentPath, TestResponse{200, std::string(200000, ' ')});
  run();
  expect_failure_box(kTry);
  EXPECT_EQ(lines_[0], "update check: update manifest is too large");
}

TEST_F(UpdateRun, ServerOfAnUntrustedAuthorityIsRefused) {
  serve_document();
  UpdateSettings s = settings();
  // make_test_certificates builds a second authority for the same host name, one that did not sign
  // the server's certificate.
  s.https.root_certificates = testing::make_test_certificates("updates.tovra.test").ca_pem;
  // The certificate store OpenSSL would read by default trusts the server: it must not be read.
  fs::path store = app_data_.path() / "store.pem";
  // The store holds the real server's CA, so the handshake would succeed if the client read
  // SSL_CERT_FILE or SSL_CERT_DIR.
  ASSERT_TRUE(base::replace_file_atomically(store, server_.ca_pem()));
  base::ScopedEnvVar store_file("SSL_CERT_FILE", store.string());
  base::ScopedEnvVar store_folder("SSL_CERT_DIR", app_data_.path().string());
  base::DiagnosticCapture capture;
  run_update(s, fake_.desktop());
  ASSERT_EQ(fake_.boxes.size(), 1u);
  EXPECT_EQ(fake_.boxes[0].text, kTry);
  // No request reached the server: the refusal happened in the handshake.
  EXPECT_TRUE(server_.requested_paths().empty());
}

TEST_F(UpdateRun, MissingLocalAppDataFailsBeforeAnyFolder) {
  serve_document();
  // With LOCALAPPDATA, XDG_DATA_HOME and HOME unset, the run fails after the document request (one
  // path) and before any folder exists.
  base::ScopedEnvVar no_local("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar no_home("HOME", std::nullopt);
  run();
  expect_failure_box(kTry);
  EXPECT_EQ(lines_[0], "update check: LOCALAPPDATA unavailable");
  EXPECT_EQ(server_.requested_paths().size(), 1u);
}

// An arrange function changes the installer response, the manifest or the fake desktop before
// anything is served or signed.
struct DownloadFailure {
  std::string name;
  std::function<void(UpdateRun&, TestResponse&, json&, FakeDesktop&)> arrange;
  // Part of the standard error line.
  std::string line_part;
  // The stalled body ends through the time-out; one second keeps that case short.
  std::chrono::seconds timeout{10};
};
void PrintTo(const DownloadFailure& c, std::ostream* os) { *os << c.name; }

class DownloadFails : public UpdateRun, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFails, LeavesNoReleaseFolder) {
  TestResponse response{200, installer_};
  // arrange runs before serve_document, so manifest changes are inside the signature; the updates
  // folder is made, but no release folder stays.
  GetParam().arrange(*this, response, manifest_, fake_);
  serve_installer(response);
  serve_document();
  run(GetParam().timeout);
  ASSERT_NO_FATAL_FAILURE(expect_failure_box(kTry));
  EXPECT_NE(lines_[0].find(GetParam().line_part), std::string::npos) << lines_[0];
  EXPECT_TRUE(fs::is_directory(updates_folder()));
  EXPECT_TRUE(release_folders().empty());
}

const std::string kIntegrity = "downloaded update failed integrity verification";

// Each case names the cause the diagnostic line must report; LaunchRefused shows that a failed
// start also removes the release folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFails,
    ::testing::Values(
        DownloadFailure{"NotFound", [](auto&, auto& r, auto&, auto&) { r.status = 404; }, "status 404"},
        DownloadFailure{"Unavailable", [](auto&, auto& r, auto&, auto&) { r.status = 503; }, "status 503"},
        DownloadFailure{"RedirectBodyIsTakenAsTheInstaller",
                        [](auto&, auto& r, auto&, auto&) {
                          // A redirect's five-byte body is taken as the installer and fails the
                          // integrity check against the signed digest.
                          r.status = 302;
                          r.body = "moved";
                          r.headers = "Location: /elsewhere.exe\r\n";
                        },
                        kIntegrity},
        DownloadFailure{"CompleteButShortBody", [](auto&, auto& r, auto&, auto&) { r.body.resize(r.body.size() - 1); },
                        kIntegrity},
        DownloadFailure{"OneByteChanged", [](auto&, auto& r, auto&, auto&) { r.body[1000] ^= 1; }, kIntegrity},
        DownloadFailure{"BodyOneByteTooLong", [](auto&, auto& r, auto&, auto&) { r.body.push_back('x'); },
                        "package exceeds signed size"},
        DownloadFailure{"BodyFarTooLong", [](auto&, auto& r, auto&, auto&) { r.body += r.body; },
                        "package exceeds signed size"},
        DownloadFailure{"ConnectionDropsMidBody",
                        [](auto&, auto& r, auto&, auto&) { r.mode = TestResponse::Body::CutShort; }, "HTTPS client"},
        DownloadFailure{"StalledBody", [](auto&, auto& r, auto&, auto&) { r.mode = TestResponse::Body::Stall; },
                        "HTTPS client", std::chrono::seconds(1)},
        // Ten bytes a second keep every read short of the time-out, but are far below the
        // least average speed: the download ends at its deadline.
        DownloadFailure{"InstallerBelowTheLeastAverageSpeed",
                        [](auto&, auto& r, auto& m, auto&) {
                          // 200 bytes at one byte per 100 ms need about 20 s, far past twice the
                          // one-second time-out plus the tiny size term. Size and digest follow
                          // the body, so only the speed fails.
                          r.body = installer_bytes(200);
                          r.mode = TestResponse::Body::Trickle;
                          m["size"] = r.body.size();
                          m["sha256"] = testing::sha256_hex(
                              std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
                        },
                        "HTTPS client", std::chrono::seconds(1)},
        DownloadFailure{"UpperCaseDigest",
                        [](auto&, auto&, auto& m, auto&) {
                          // The digest is compared as written: upper-case hex digits do not match,
                          // even though they name the same value.
                          std::string digest = m["sha256"];
                          for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                          m["sha256"] = digest;
                        },
                        kIntegrity},
        DownloadFailure{"LaunchRefused", [](auto&, auto&, auto&, auto& f) { f.launch_result = 5; },
                        std::string(host_words::kInstallerNotStarted)}),
    [](const auto& info) { return info.param.name; });

// The file is checked as it is now. A changed byte fails integrity, a size other than the one
// expected fails, and a symbolic link fails even when its target matches.
TEST(InstallerOnDisk, ChangedFileFailsTheSecondCheck) {
  base::testing::TempFolder folder("tovra-update-disk");
  fs::path file = folder.path() / "Tovra-Setup.exe";
  std::string bytes = installer_bytes(5000);
  std::string digest = testing::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(base::replace_file_atomically(file, bytes));
  EXPECT_TRUE(verify_installer_on_disk(file, bytes.size(), digest));
  bytes[10] ^= 1;
  ASSERT_TRUE(base::replace_file_atomically(file, bytes));
  auto changed = verify_installer_on_disk(file, bytes.size(), digest);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "downloaded update failed integrity verification");
  bytes.push_back('x');
  ASSERT_TRUE(base::replace_file_atomically(file, bytes));
  EXPECT_FALSE(verify_installer_on_disk(file, bytes.size() - 1, digest));
  fs::create_symlink(file, folder.path() / "link.exe");
  EXPECT_FALSE(verify_installer_on_disk(folder.path() / "link.exe", bytes.size(), testing::sha256_hex(std::span(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))));
}

// An ending signal during a download removes the release folder with its partial installer,
// then ends the process with exit code 0, as every end of the updater; a kept folder stays.
// Each run is a child the signal ends.
TEST(ReleaseFolderCleanup, AnEndingSignalRemovesTheFolderInUse) {
  // Each case forks a child that installs the handlers, makes a release folder with a partial
  // installer and raises the signal. Exit codes 2 to 4 mark a setup step failing or the signal not
  // ending the child.
  base::testing::TempFolder parent("tovra-update-signal");
  for (const bool keep : {false, true}) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        remove_release_folder_on_signals();
        auto release = ReleaseFolder::create(parent.path());
        if (!release) std::_Exit(2);
        if (!base::replace_file_atomically(release->path() / kInstallerName, std::string_view("partial"), 0600))
          std::_Exit(3);
        // keep() marks the folder to stay, so the parent then finds it non-empty.
        if (keep) release->keep();
        ::raise(number);
        std::_Exit(4);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << number << ": " << status;
      EXPECT_EQ(fs::is_empty(parent.path()), !keep) << number;
      // The parent empties its folder after each case, so the next one starts clean.
      for (const auto& entry : fs::directory_iterator(parent.path())) fs::remove_all(entry.path());
    }
  }
}

// The client's own floor is TLS 1.2 whatever OpenSSL's configuration file allows, and it never
// writes TLS secrets where SSLKEYLOGFILE points. Both are read once, when OpenSSL and libcurl
// start, so the requests run in a fresh process; this is its part, 0 when all held.
int check_tls_floor_and_key_log() {
  // The configuration allows TLS 1.0 at security level 0 for any client that reads it; the
  // updater's client must still refuse a TLS 1.1 server.
  base::testing::TempFolder folder("tovra-update-tls");
  const fs::path config = folder.path() / "openssl.cnf";
  const fs::path key_log = folder.path() / "keys.log";
  if (!base::replace_file_atomically(config, std::string_view("openssl_conf = conf\n"
                                                               "[conf]\nssl_conf = ssl\n"
                                                               "[ssl]\nsystem_default = tls\n"
                                                               "[tls]\nMinProtocol = TLSv1\n"
                                                               "CipherString = DEFAULT:@SECLEVEL=0\n")))
    return 2;
  ::setenv("OPENSSL_CONF", config.c_str(), 1);
  ::setenv("SSLKEYLOGFILE", key_log.c_str(), 1);
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  HttpsTestServer current("updates.tovra.test");
  HttpsTestServer outdated("old.tovra.test", TLS1_1_VERSION);
  current.set_response("/", TestResponse{200, "hello"});
  outdated.set_response("/", TestResponse{200, "hello"});
  // One client per server: the two authorities have the same name.
  const auto fetch = [](const HttpsTestServer& server, const std::string& url) -> base::Result<void> {
    HttpsSettings https;
    https.root_certificates = server.ca_pem();
    https.timeout = std::chrono::seconds(10);
    https.connect_to = {server.connect_to()};
    auto client = TRY(HttpsClient::create(https));
    return client->get(TRY(ParsedUrl::parse(url)),
                       [](std::span<const uint8_t>) -> base::Result<BodyFlow> { return BodyFlow::Continue; });
  };
  // The current server must answer, and no key log file may appear.
  if (!fetch(current, "https://updates.tovra.test/")) return 3;
  std::error_code error;
  if (fs::exists(key_log, error)) return 4;
  // The outdated server's handshake must fail, so no request line reaches it.
  if (fetch(outdated, "https://old.tovra.test/")) return 5;
  if (!outdated.requested_paths().empty()) return 6;
  return 0;
}

TEST(HttpsClientSecurity, RefusesTlsBelowTwelveAndWritesNoKeyLog) {
  // The threadsafe style runs the test binary again for the death test, so the child starts
  // without OpenSSL or libcurl already set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code is the check's result: 0 when every check held, and a distinct code for
  // each one that did not.
  EXPECT_EXIT(std::_Exit(check_tls_floor_and_key_log()), ::testing::ExitedWithCode(0), "");
}

TEST(BuiltInSettings, ShipTheReleaseValues) {
  // The built values are an https address of the stable document, a key different from the
  // default, at least one PEM certificate, the 120-second time-out, and no connect-to entries.
  UpdateSettings settings = built_in_settings();
  EXPECT_EQ(settings.document_url.rfind("https://", 0), 0u);
  EXPECT_NE(settings.document_url.find("/updates/windows-stable.json"), std::string::npos);
  EXPECT_NE(settings.public_key, Ed25519PublicKey{});
  EXPECT_NE(settings.https.root_certificates.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(settings.https.timeout, std::chrono::seconds(120));
  EXPECT_TRUE(settings.https.connect_to.empty());
}

}  // namespace
}  // namespace update
