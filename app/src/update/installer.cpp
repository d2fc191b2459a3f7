// The installer step on every system; its system calls are in installer_os.h.
#include "app/src/update/installer.h"

#include <vector>

#include "app/src/update/crypto.h"
#include "app/src/update/installer_os.h"
#include "base/diag.h"
#include "base/file.h"
#include "base/random.h"
#include "platform/host_words.h"
#include "platform/win32/known_folders.h"

namespace update {

namespace fs = std::filesystem;
using installer_os::kIntegrityFailure;

namespace {

// 62 characters, which is why random_folder_name rejects bytes of 248 and above.
constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kFolderNameTries = 100;
constexpr size_t kReadBuffer = 65536;

// Fills "release-" (8 characters) up to 14, so six random characters follow. A new batch of 16
// bytes is drawn if one batch yields too few usable bytes, and the rest of a batch is dropped once
// six characters are in.
base::Result<std::string> random_folder_name() {
  std::string name = "release-";
  while (name.size() < 14) {
    auto bytes = TRY(base::random_bytes(16));
    for (uint8_t b : bytes) {
      // 248 is the largest multiple of 62 below 256: rejecting the rest keeps the draw even.
      if (b >= 248 || name.size() == 14) continue;
      name.push_back(kNameCharacters[b % kNameCharacters.size()]);
    }
  }
  return name;
}

}  // namespace

// Opens the file with installer_os's Check hold and verifies the descriptor of that open file.
base::Result<void> verify_installer_on_disk(const fs::path& path, uint64_t size, std::string_view sha256) {
  installer_os::HeldFile file = TRY(installer_os::HeldFile::open(path, installer_os::Hold::Check));
  return verify_installer(file.fd(), path, size, sha256);
}

// The size is checked twice, from the file's facts before reading and against the bytes actually
// read, so a file that changes length meanwhile still fails. Every failure of kind, size or digest
// gives the same kIntegrityFailure text.
base::Result<void> verify_installer(int fd, const fs::path& path, uint64_t size, std::string_view sha256) {
  installer_os::FileFacts facts = TRY(installer_os::inspect(fd, path));
  if (!facts.regular || facts.size != size) return base::fail(std::string(kIntegrityFailure));
  Sha256 digest = TRY(Sha256::create());
  std::vector<uint8_t> buffer(kReadBuffer);
  uint64_t total = 0;
  while (true) {
    // read_piece is given the offset reached so far.
    size_t n = TRY(installer_os::read_piece(fd, path, buffer, total));
    if (n == 0) break;
    total += n;
    TRY(digest.update(std::span(buffer.data(), n)));
  }
  if (total != size || TRY(digest.finish_hex()) != sha256) return base::fail(std::string(kIntegrityFailure));
  return {};
}

base::Result<ReleaseFolder> ReleaseFolder::create(const fs::path& parent) {
  // Up to 100 random names are tried. A name that already exists leads to another try; any other
  // error ends the loop at once through TRY.
  for (int attempt = 0; attempt < kFolderNameTries; ++attempt) {
    fs::path path = parent / TRY(random_folder_name());
    if (TRY(installer_os::create_private_folder(path)) == installer_os::FolderMade::Made) {
      // The cleanup for the process's end is armed as soon as the folder exists, before anything
      // is written into it.
      installer_os::arm_end_cleanup(path);
      return ReleaseFolder(path);
    }
  }
  return base::fail(fmt::format("cannot create release folder in {}: every name tried exists", parent.string()));
}

// The moved-from folder is marked kept, so its destructor neither removes the folder nor disarms
// the cleanup that now belongs to the new object.
ReleaseFolder::ReleaseFolder(ReleaseFolder&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
  other.kept_ = true;
}

void ReleaseFolder::keep() {
  kept_ = true;
  installer_os::disarm_end_cleanup();
}

ReleaseFolder::~ReleaseFolder() {
  if (kept_ || path_.empty()) return;
  installer_os::disarm_end_cleanup();
  std::error_code error;
  fs::remove_all(path_, error);
  // Removal errors are only logged, since a destructor cannot return them.
  if (error) base::diagf("update check: cannot remove {}: {}", path_.string(), error.message());
}

base::Result<void> download_and_launch(const UpdateOffer& offer, HttpsClient& client, const ElevatedStart& start,
                                       RequestDeadline deadline) {
  const UpdateManifest& manifest = offer.manifest;
  auto app_data = win32::local_app_data();
  if (!app_data) return base::fail("LOCALAPPDATA unavailable");
  fs::path updates = *app_data / "Tovra/updates";
  TRY(base::create_folders(updates));
  ReleaseFolder release = TRY(ReleaseFolder::create(updates));

  // New and written by the updater alone: nobody else can swap or change the bytes between
  // the checks and the start.
  fs::path installer = release.path() / kInstallerName;
  installer_os::NewFile file = TRY(installer_os::NewFile::create(installer));

  uint64_t total = 0;
  Sha256 digest = TRY(Sha256::create());
  // The total is checked before the write, so no more than manifest.size bytes ever reach the
  // file. With a size of 1000, a chunk that would bring the total to 1001 fails before it is
  // written.
  TRY(client.get(offer.url, [&](std::span<const uint8_t> bytes) -> base::Result<BodyFlow> {
    total += bytes.size();
    if (total > manifest.size) return base::fail("package exceeds signed size");
    TRY(file.write(bytes));
    TRY(digest.update(bytes));
    return BodyFlow::Continue;
  }, deadline));
  // A short body gets through the callback but fails here, as does a digest mismatch.
  if (total != manifest.size || TRY(digest.finish_hex()) != manifest.sha256)
    return base::fail(std::string(kIntegrityFailure));
  TRY(file.flush_and_close());

  // Checked once more and started under one hold: a file put in its place in between is
  // neither.
  installer_os::HeldFile verified = TRY(installer_os::HeldFile::open(installer, installer_os::Hold::Start));
  TRY(verify_installer(verified.fd(), installer, manifest.size, manifest.sha256));
  // A result of 32 or less is a failure. release is then not kept, and its destructor removes the
  // folder.
  if (start(verified.start_name(installer)) <= 32) return base::fail(std::string(host_words::kInstallerNotStarted));
  // Kept only after a successful start, so the installer file stays for the program that was
  // started.
  release.keep();
  return {};
}

}  // namespace update
