/*
 * Tests media sessions and the media sender on loopback. MediaPort plays the desktop's media
 * socket on a kernel-chosen port with a two-second receive timeout. Sessions come from a Welcome
 * carrying a fixed test key. The sealing tests take each datagram through the desktop's receive
 * path (decrypt_media, parse_media_header, FrameAssembler) and compare the result with the frame
 * sent. The sending tests read each datagram's source address off the media port.
 */
#include "net/src/phone/media_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <numeric>

#include "base/hex.h"
#include "net/src/lib/frame_assembler.h"

namespace phone_sim {
namespace {

// 64 hex digits, the length media_session_from accepts.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

sockaddr_storage loopback(uint16_t port) {
  sockaddr_storage storage{};
  auto& address = reinterpret_cast<sockaddr_in&>(storage);
  address.sin_family = AF_INET;
  // IPv4 loopback; port 0 asks the kernel for any free port when the address is bound.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return storage;
}

// A UDP socket on loopback standing in for the desktop's media port.
struct MediaPort {
  MediaPort() {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address = loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
    // getsockname writes back the port the kernel picked for port 0.
    socklen_t length = sizeof(address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    // A blocked recvfrom gives up after two seconds instead of hanging the test.
    timeval tv{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  base::UniqueFd fd;
  uint16_t port = 0;
};

MediaSession session(net::Codec codec) {
  // Session id 0x0123456789ABCDEF with the test key.
  auto media = media_session_from(net::control::Welcome{0x0123456789ABCDEFull, 1, kKeyHex, std::nullopt}, codec);
  EXPECT_TRUE(media);
  return *media;
}

std::vector<uint8_t> frame_of(size_t size) {
  std::vector<uint8_t> data(size);
  // Bytes 7, 8, 9 and onwards, wrapping at 256, so a lost or misplaced fragment changes the
  // reassembled content.
  std::iota(data.begin(), data.end(), uint8_t{7});
  return data;
}

TEST(MediaSession, TakesKeyAndSessionFromWelcome) {
  MediaSession media = session(net::Codec::Hevc);
  EXPECT_EQ(base::to_hex(media.key), kKeyHex);
  EXPECT_EQ(media.session, 0x0123456789ABCDEFull);
  EXPECT_EQ(media.codec, net::Codec::Hevc);
}

TEST(MediaSession, RefusesKeyThatIsNot32Bytes) {
  // Two digits short, two digits over, a non-hex digit at full length, and empty.
  for (std::string key : {kKeyHex.substr(2), kKeyHex + "00", kKeyHex.substr(1) + "g", std::string()}) {
    auto media = media_session_from(net::control::Welcome{1, 1, key, std::nullopt}, net::Codec::H264);
    ASSERT_FALSE(media) << key;
    EXPECT_EQ(media.error().text(), "the desktop sent an invalid media key");
  }
}

class FrameSealing : public ::testing::TestWithParam<size_t> {};

// Every frame size cuts into datagrams of at most 1200 bytes carrying at most 1144 payload
// bytes, which the desktop's decryption, header check and reassembly turn back into the frame.
TEST_P(FrameSealing, RoundTripsThroughTheDesktopsReceivePath) {
  const size_t size = GetParam();
  MediaPort port;
  MediaSession media = session(net::Codec::H264);
  auto sender = MediaSender::create(loopback(0), loopback(port.port), port.port, media);
  ASSERT_TRUE(sender) << sender.error().chain();
  std::vector<uint8_t> data = frame_of(size);
  auto datagrams = (*sender)->seal(41, 123456, true, data);
  ASSERT_TRUE(datagrams) << datagrams.error().chain();
  // The ceiling of size over 1144 payload bytes: 1144 bytes need one datagram, 1145 need two and
  // 2289 need three.
  ASSERT_EQ(datagrams->size(), (size + 1143) / 1144);

  net::FrameAssembler assembler;
  std::optional<net::EncodedFrame> complete;
  for (size_t i = 0; i < datagrams->size(); ++i) {
    const auto& datagram = (*datagrams)[i];
    ASSERT_LE(datagram.size(), 1200u);
    // Whatever a datagram holds beyond the minimum datagram size is payload.
    size_t payload = datagram.size() - net::kMinMediaDatagram;
    // Full fragments carry 1144 bytes and the last carries the remainder; for example, a 1145-byte
    // frame leaves 1 byte for fragment 1.
    EXPECT_EQ(payload, i + 1 < datagrams->size() ? 1144u : size - 1144 * i);
    auto plain = net::decrypt_media(media.key, datagram);
    ASSERT_TRUE(plain) << plain.error().chain();
    auto fragment = net::parse_media_header(*plain);
    ASSERT_TRUE(fragment) << "fragment " << i;
    EXPECT_EQ(fragment->header.session, media.session);
    EXPECT_EQ(fragment->header.frame_id, 41u);
    EXPECT_EQ(fragment->header.fragment_index, i);
    EXPECT_EQ(fragment->header.timestamp_us, 123456u);
    EXPECT_TRUE(fragment->header.keyframe);
    EXPECT_FALSE(fragment->header.hevc);
    // The frame must not complete before its last fragment arrives.
    ASSERT_FALSE(complete);
    complete = assembler.push(fragment->header, fragment->payload, base::TimePoint{});
  }
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->data, data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSealing,
                         ::testing::Values(1, 1143, 1144, 1145, 2288, 2289, 100000, net::MAX_FRAME_SIZE));

TEST(MediaSender, RefusesFramesTheDesktopCannotTake) {
  MediaPort port;
  auto sender = MediaSender::create(loopback(0), loopback(port.port), port.port, session(net::Codec::H264));
  ASSERT_TRUE(sender);
  // An empty frame and a frame one byte over MAX_FRAME_SIZE both fail to seal.
  EXPECT_FALSE((*sender)->seal(1, 0, false, {}));
  EXPECT_FALSE((*sender)->seal(1, 0, false, frame_of(net::MAX_FRAME_SIZE + 1)));
}

TEST(MediaSender, MarksHevcFrames) {
  MediaPort port;
  MediaSession media = session(net::Codec::Hevc);
  auto sender = MediaSender::create(loopback(0), loopback(port.port), port.port, media);
  ASSERT_TRUE(sender);
  auto datagrams = (*sender)->seal(1, 0, false, frame_of(10));
  ASSERT_TRUE(datagrams);
  // A 10-byte frame has only one fragment.
  auto plain = net::decrypt_media(media.key, datagrams->at(0));
  ASSERT_TRUE(plain);
  auto fragment = net::parse_media_header(*plain);
  ASSERT_TRUE(fragment);
  EXPECT_TRUE(fragment->header.hevc);
  EXPECT_FALSE(fragment->header.keyframe);
}

// The desktop takes media only from the address of the control connection, so the sender
// sends from the address it was given.
TEST(MediaSender, SendsFromTheControlConnectionsAddress) {
  MediaPort port;
  auto sender = MediaSender::create(loopback(0), loopback(port.port), port.port, session(net::Codec::H264));
  ASSERT_TRUE(sender) << sender.error().chain();
  std::vector<uint8_t> datagram = {1, 2, 3};
  ASSERT_TRUE((*sender)->send(datagram));
  uint8_t buffer[16];
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  ssize_t got = ::recvfrom(port.fd.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
  ASSERT_EQ(got, 3);
  // The source is the loopback address the sender was bound to.
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
}

// Tests of the desktop play a stranger by sending from another loopback address.
TEST(MediaSender, SendsFromAnotherLocalAddressWhenAsked) {
  MediaPort port;
  sockaddr_storage stranger = loopback(0);
  reinterpret_cast<sockaddr_in&>(stranger).sin_addr.s_addr = htonl(0x7F000002);
  auto sender = MediaSender::create(stranger, loopback(port.port), port.port, session(net::Codec::H264));
  ASSERT_TRUE(sender) << sender.error().chain();
  std::vector<uint8_t> datagram = {1};
  ASSERT_TRUE((*sender)->send(datagram));
  uint8_t buffer[16];
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  ASSERT_EQ(::recvfrom(port.fd.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000002u);
}

}  // namespace
}  // namespace phone_sim
