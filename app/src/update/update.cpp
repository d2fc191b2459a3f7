/*
 * Runs one update check from start to end. It creates the HTTPS client, fetches the document under
 * the time-out and checks it against the document's host and the release key. It then asks the
 * user, and downloads and starts the installer under a deadline scaled by the installer's signed
 * size. run_update turns every failure, returned or thrown, into one diagnostic line and one
 * information box, and returns normally either way.
 */
#include "app/src/update/update.h"

#include <algorithm>
#include <exception>

#include "app/src/update/report.h"
#include "app/src/update/update_build_settings.h"
#include "base/diag.h"
#include "base/hex.h"
#include "platform/win32/message_box.h"

namespace update {

namespace {

constexpr std::chrono::seconds kClientTimeout{120};

base::Result<std::string> fetch_document(HttpsClient& client, const ParsedUrl& url, RequestDeadline deadline) {
  std::string body;
  // One byte past the limit is enough to know the body is too large.
  TRY(client.get(url, [&](std::span<const uint8_t> bytes) -> base::Result<BodyFlow> {
    // room never underflows, because each call appends at most room bytes, so the body stops at
    // kDocumentLimit + 1 bytes. With the body at the limit and a 10-byte chunk, room is 1: one
    // byte is kept, and the transfer stops.
    size_t room = kDocumentLimit + 1 - body.size();
    size_t take = std::min(room, bytes.size());
    body.append(reinterpret_cast<const char*>(bytes.data()), take);
    return body.size() > kDocumentLimit ? BodyFlow::Stop : BodyFlow::Continue;
  }, deadline));
  return body;
}

// Ok when the user declined; the installer has been started otherwise.
base::Result<void> check_and_install(const UpdateSettings& settings, const UpdateDesktop& desktop) {
  auto client = TRY(HttpsClient::create(settings.https));
  ParsedUrl document_url = TRY_CONTEXT(ParsedUrl::parse(settings.document_url), "update document address");
  const auto timeout = std::chrono::duration_cast<RequestDeadline>(settings.https.timeout);
  std::string body = TRY(fetch_document(*client, document_url, timeout));
  DocumentRules rules{document_url.host(), settings.public_key};
  UpdateOffer offer = TRY(check_update_document(body, desktop.clock, rules));

  std::string question = fmt::format("Tovra {} is available. Download and install it?", offer.manifest.version);
  // Any result other than IDYES counts as declining: the run ends successfully with nothing
  // downloaded.
  if (desktop.message_box(question, kCaption, win32::MB_YESNO | win32::MB_ICONQUESTION) != win32::IDYES) return {};
  // The connection and the first bytes may each take the time-out; the body then comes at
  // the least average speed.
  const uint64_t rate = std::max<uint64_t>(settings.installer_minimum_rate, 1);
  const RequestDeadline transfer(offer.manifest.size * 1000 / rate + 1);
  return download_and_launch(offer, *client, desktop.start_elevated, 2 * timeout + transfer);
}

}  // namespace

UpdateSettings built_in_settings() {
  UpdateSettings settings;
  settings.document_url = std::string(kBuiltInDocumentUrl);
  // The key is copied only when the hex decodes to exactly its size; otherwise public_key keeps
  // its value-initialized contents.
  if (auto key = base::from_hex(kBuiltInPublicKeyHex); key && key->size() == settings.public_key.size())
    std::copy(key->begin(), key->end(), settings.public_key.begin());
  settings.https.root_certificates = std::string(kBuiltInRootCertificates);
  settings.https.timeout = kClientTimeout;
  return settings;
}

UpdateDesktop system_desktop() {
  return UpdateDesktop{
      [](std::string_view text, std::string_view caption, unsigned type) {
        return win32::message_box(nullptr, text, caption, type);
      },
      [](const std::filesystem::path& installer) {
        return win32::shell_execute(nullptr, "runas", installer, win32::SW_SHOWNORMAL);
      },
      system_unix_time,
  };
}

void run_update() {
  // The handlers go in before any work, so a signal during the download can remove the release
  // folder.
  remove_release_folder_on_signals();
  run_update(built_in_settings(), system_desktop());
}

void run_update(const UpdateSettings& settings, const UpdateDesktop& desktop) {
  base::Result<void> outcome;
  try {
    outcome = check_and_install(settings, desktop);
  } catch (const std::exception& exception) {
    // Nothing may end the program without its report and exit code 0.
    outcome = base::fail(fmt::format("unexpected failure: {}", exception.what()));
  }
  if (outcome) return;
  base::diag(failure_line(outcome.error()));
  // The line is written before the box, so it is out even if the box never returns.
  desktop.message_box(failure_box_text(outcome.error()), kCaption, win32::MB_OK | win32::MB_ICONINFORMATION);
}

}  // namespace update
