// Feeds sequences of datagrams through decryption, header parsing and reassembly.
//
// Input: one record after another until the input ends. Each record starts with a kind byte
// and a byte of milliseconds that the clock moves on before the record is handled:
//   kind 0  raw:        u16 length, then that many bytes as a received datagram;
//   kind 1  sealed:     u16 length, then that many bytes: up to 40 header bytes as they are
//                       (zero-padded) and the rest as payload, sealed with the fixed key, so
//                       that arbitrary headers get past authentication;
//   kind 2  structured: frame id step (i8), fragment index (u8), frame size (u16, plus 1),
//                       flags (u8: key frame, HEVC, wrong payload length), sealed as a phone
//                       would, so that frames can complete.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "net/src/lib/frame_assembler.h"
#include "net/src/lib/frame_assembler_test_support.h"
#include "net/src/secure/media.h"
#include "net/src/secure/media_sealing.h"

namespace {

constexpr std::array<uint8_t, net::kMediaKeySize> kKey = {
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f};

class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  uint8_t u8() {
    if (bytes_.empty()) return 0;
    const uint8_t v = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, bytes_.size());
    auto out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
};

void require(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<uint8_t> structured_datagram(Input& in, uint32_t& frame_id) {
  frame_id += static_cast<uint32_t>(static_cast<int8_t>(in.u8()));
  const uint8_t index = in.u8();
  const uint32_t frame_size = uint32_t{in.u16()} + 1;
  const uint8_t flags = in.u8();
  net::MediaHeader header;
  header.session = 0x1122334455667788;
  header.timestamp_us = frame_id * 33333ull;
  header.frame_id = frame_id;
  header.frame_size = frame_size;
  header.fragment_count = static_cast<uint16_t>(net::fragment_count_for(frame_size));
  header.fragment_index = static_cast<uint16_t>(index % (header.fragment_count + 1u));
  header.keyframe = flags & 1;
  header.hevc = flags & 2;
  size_t length = header.fragment_index + 1u == header.fragment_count
                      ? frame_size - (header.fragment_count - 1u) * net::FRAGMENT_PAYLOAD
                      : net::FRAGMENT_PAYLOAD;
  if (flags & 4) length = (length + flags) % 1200;
  std::vector<uint8_t> payload(length, static_cast<uint8_t>(frame_id));
  const auto clear = net::encode_media_header(header, static_cast<uint16_t>(length));
  return net::seal_media(kKey, clear, payload).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto decryptor = net::MediaDecryptor::create(kKey).value();
  static std::vector<uint8_t> buffer(70000);

  Input in({data, size});
  net::FrameAssembler assembler;
  base::TimePoint now{};
  uint32_t frame_id = 0;
  uint64_t drops = 0;
  while (!in.empty()) {
    const uint8_t kind = in.u8() % 3;
    now += std::chrono::milliseconds(in.u8());
    std::vector<uint8_t> datagram;
    if (kind == 0) {
      const auto bytes = in.take(in.u16());
      datagram.assign(bytes.begin(), bytes.end());
    } else if (kind == 1) {
      const auto bytes = in.take(in.u16());
      std::array<uint8_t, net::kMediaHeaderSize> header{};
      const size_t head = std::min(bytes.size(), header.size());
      std::memcpy(header.data(), bytes.data(), head);
      datagram = net::seal_media(kKey, header, bytes.subspan(head)).value();
    } else {
      datagram = structured_datagram(in, frame_id);
    }

    assembler.prune(now);
    const auto decrypted = decryptor.decrypt(datagram, buffer);
    const auto copy = net::decrypt_media(kKey, datagram);
    require(decrypted.has_value() == copy.has_value());
    if (!decrypted) continue;
    require(decrypted->size() == datagram.size() - net::kMediaTagSize);
    require(std::equal(decrypted->begin(), decrypted->end(), copy->begin(), copy->end()));

    const auto fragment = net::parse_media_header(*decrypted);
    if (!fragment) continue;
    require(net::check_fragment(fragment->header, fragment->payload.size()));
    const auto frame = assembler.push(fragment->header, fragment->payload, now);
    if (frame) {
      require(frame->data.size() == frame->header.frame_size);
      require(frame->header.frame_id == fragment->header.frame_id);
    }
    require(net::FrameAssemblerInspector::partial_frames(assembler) <= net::MAX_PARTIAL_FRAMES);
    require(assembler.receive_drops() >= drops);
    drops = assembler.receive_drops();
  }
  return 0;
}
