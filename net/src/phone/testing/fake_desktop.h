// Test helpers for the test phone: a small stand-in for the desktop's end of the link
// (TLS 1.3 server with a fresh identity, media socket, reassembly) and a libavcodec decoder
// to check what the phone streams.
//
// A FakeDesktop is used by the test's thread; its one helper thread only reads control lines.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/env.h"
#include "base/error.h"
#include "base/testing/temp_folder.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "net/src/lib/frame_assembler.h"
#include "net/src/phone/control_client.h"
#include "net/src/phone/pairing.h"
#include "net/src/secure/control.h"
#include "net/src/secure/control_line_reader.h"
#include "net/src/secure/secure_stream.h"
#include "net/src/secure/tls_identity.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace phone_sim::testing {

using base::testing::TempFolder;

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::optional<uint16_t> counter;  // the frame number read from the picture
  // What the stream's parameter sets say of the colour, as libavcodec's AVColorRange,
  // AVColorSpace, AVColorPrimaries and AVColorTransferCharacteristic values.
  int range = 0;
  int matrix = 0;
  int primaries = 0;
  int transfer = 0;
};

// Decodes H.264 or HEVC Annex B frames, one picture out per frame in (no frame threads).
class TestDecoder {
 public:
  explicit TestDecoder(net::Codec codec);
  ~TestDecoder();
  TestDecoder(const TestDecoder&) = delete;
  TestDecoder& operator=(const TestDecoder&) = delete;

  [[nodiscard]] base::Result<std::vector<DecodedPicture>> decode(const std::vector<uint8_t>& frame);

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

struct ReceivedFrame {
  net::EncodedFrame frame;
  uint16_t first_fragment_index = 0;  // index of the fragment that arrived first
};

struct MediaCounters {
  uint64_t datagrams = 0;
  uint64_t authenticated = 0;
  size_t largest_datagram = 0;
  size_t largest_payload = 0;
  uint64_t other_source = 0;  // datagrams from another address than the control connection
};

class FakeDesktop {
 public:
  // Listens on 127.0.0.1 (TCP and UDP, system-chosen ports) with a fresh TLS 1.3 identity.
  [[nodiscard]] static base::Result<std::unique_ptr<FakeDesktop>> start();
  ~FakeDesktop();

  // What the desktop's QR code would carry; the token is fresh.
  PairingInfo pairing() const { return pairing_; }
  uint16_t udp_port() const { return udp_port_; }

  // Accepts one phone and completes the handshake; fails with the TLS library's text when the
  // handshake fails.
  [[nodiscard]] base::Result<void> accept(std::chrono::milliseconds timeout);
  // Reads one line with the link's reader (the phone's first line) and parses it.
  [[nodiscard]] base::Result<net::Control> read_first_message();
  // Sends `Welcome` with a fresh session id and key and starts reading the phone's lines on a
  // helper thread; pings are answered there when `answer_pings` is set.
  [[nodiscard]] base::Result<net::control::Welcome> welcome(bool answer_pings = true);
  [[nodiscard]] base::Result<void> send(const net::Control& message);
  // The next message from the phone after `Welcome` (pings included), or none on time-out.
  std::optional<net::Control> next_message(std::chrono::milliseconds timeout);
  // Whether the phone ended the control connection (the reader thread stopped).
  bool wait_for_phone_close(std::chrono::milliseconds timeout);
  // Drops the control connection without a closing alert.
  void drop_connection();

  // Receives and reassembles media until `count` frames are complete or the time-out ends.
  std::vector<ReceivedFrame> receive_frames(size_t count, std::chrono::milliseconds timeout);
  // Receives for the whole time and returns the frames completed meanwhile.
  std::vector<ReceivedFrame> receive_for(std::chrono::milliseconds duration);
  const MediaCounters& media_counters() const { return counters_; }
  uint64_t receive_drops() const { return assembler_.receive_drops(); }

 private:
  FakeDesktop() = default;
  std::optional<ReceivedFrame> receive_one();

  std::unique_ptr<base::ScopedEnvVar> app_data_env_;
  std::unique_ptr<TempFolder> app_data_;
  net::TlsIdentity identity_;
  base::UniqueFd listener_;
  base::UniqueFd media_;
  PairingInfo pairing_;
  uint16_t udp_port_ = 0;

  sockaddr_storage phone_address_{};
  std::shared_ptr<net::SecureStream> stream_;
  std::unique_ptr<net::ControlLineReader> first_reader_;
  std::vector<uint8_t> key_;
  uint64_t session_ = 0;
  net::FrameAssembler assembler_;
  MediaCounters counters_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1201);

  std::shared_ptr<std::atomic<bool>> reader_done_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::Receiver<net::Control>> messages_;
  base::Thread reader_;  // last: stops first
};

}  // namespace phone_sim::testing
