/*
 * Tests the media datagram format end to end: header encoding, sealing, decryption with
 * MediaDecryptor and decrypt_media, header parsing and fragment geometry. Helpers build
 * deterministic keys, payloads and headers, and `sealed` seals given header bytes as they are, so
 * tests can alter a header and still have it authenticate. Parameterised suites list header
 * changes with the refusal each must produce, and frame, index, count and payload-length
 * combinations that check_fragment must accept or refuse.
 */
#include "net/src/secure/media.h"
#include "net/src/secure/media_sealing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/hex.h"

namespace net {
namespace {

// The key bytes run seed, seed+1, ... seed+31, so different seeds give different keys.
std::vector<uint8_t> test_key(uint8_t seed = 1) {
  std::vector<uint8_t> key(kMediaKeySize);
  std::iota(key.begin(), key.end(), seed);
  return key;
}

// The i >> 8 term shifts each 256-byte block, so the pattern does not repeat every 256 bytes as
// seed + i * 31 alone would.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 7) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return bytes;
}

// The count follows from the size, so the header is consistent: 1644 bytes give 2 fragments.
MediaHeader frame_header(uint32_t frame_size, uint16_t index) {
  MediaHeader header;
  header.session = 0x0102030405060708;
  header.timestamp_us = 123456789;
  header.frame_id = 77;
  header.frame_size = frame_size;
  header.fragment_index = index;
  header.fragment_count = static_cast<uint16_t>(fragment_count_for(frame_size));
  header.hevc = true;
  header.keyframe = true;
  return header;
}

// A sealed datagram whose clear header is `header` as given, with `payload` bytes.
std::vector<uint8_t> sealed(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                            const std::vector<uint8_t>& key = test_key()) {
  // Takes the value outright, so the helper assumes the sealing succeeds.
  return seal_media(key, header, payload).value();
}

// Fragment 1 of a 1644-byte frame carries 1644 - 1144 = 500 bytes, the payload used here; the
// datagram is 40 + 500 + 16 bytes.
TEST(MediaDatagram, RoundTripsAndLaysOutHeaderBigEndian) {
  const auto payload = pattern(500);
  const MediaHeader header = frame_header(1644, 1);
  ASSERT_TRUE(check_fragment(header, payload.size()));
  const auto clear = encode_media_header(header, 500);
  EXPECT_EQ(base::to_hex(clear),
            "54565241"          // "TVRA"
            "01010228"          // version 1, key frame, HEVC, header length 40
            "0102030405060708"  // session
            "0000004d"          // frame id 77
            "00010002"          // fragment 1 of 2
            "00000000075bcd15"  // timestamp
            "0000066c"          // frame size 1644
            "01f40000");        // payload length 500, reserved
  const auto datagram = sealed(clear, payload);
  ASSERT_EQ(datagram.size(), 56u + 500u);

  const auto buffer = decrypt_media(test_key(), datagram).value();
  ASSERT_EQ(buffer.size(), datagram.size() - 16);
  const auto fragment = parse_media_header(buffer).value();
  EXPECT_EQ(fragment.header, header);
  EXPECT_EQ(std::vector<uint8_t>(fragment.payload.begin(), fragment.payload.end()), payload);
}

// A datagram sealed by an independent ChaCha20-Poly1305 implementation, following the layout
// (nonce from header bytes 8 to 13 and 16 to 21, the 40 header bytes as associated data).
TEST(MediaDatagram, OpensDatagramSealedByAnotherImplementation) {
  // The header's payload-length field is 0x14, matching the 20 ciphertext bytes; only decryption
  // is checked, not that this header fits the frame geometry.
  const auto datagram = base::from_hex(
                            "54565241010102280102030405060708"
                            "0000004d0001000200000000075bcd15"
                            "0000066c00140000"
                            "7ae6e803edb36bd4dc58d1498e5da95f43b96b9a"  // ciphertext
                            "f020462cfd97a12d32526abb63e9044c")         // tag
                            .value();
  const auto buffer = decrypt_media(test_key(), datagram).value();
  EXPECT_EQ(std::string(buffer.begin() + 40, buffer.end()), "twenty bytes payload");
  // The first 40 output bytes are the clear header unchanged.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, datagram.begin()));
}

// The session's two low bytes are not part of the nonce but are part of the associated data.
TEST(MediaDatagram, NonceIsSessionHighBytesThenFrameIdAndIndex) {
  const auto key = test_key();
  const auto payload = pattern(64);
  // A 2288-byte frame has two fragments; b differs only in the session's two low bytes, offsets 14
  // and 15.
  MediaHeader a = frame_header(1144 * 2, 0);
  MediaHeader b = a;
  b.session ^= 0xFFFF;
  const auto da = sealed(encode_media_header(a, 64), payload, key);
  const auto db = sealed(encode_media_header(b, 64), payload, key);
  // Ciphertexts are equal because both nonces are equal, yet the tags differ because the
  // associated data differs.
  EXPECT_TRUE(std::equal(da.begin() + 40, da.begin() + 104, db.begin() + 40));
  EXPECT_FALSE(std::equal(da.end() - 16, da.end(), db.end() - 16));
  // A change in the session's high bytes, the frame id or the index changes the keystream.
  for (int offset : {16, 19, 20, 21, 13}) {
    auto clear = encode_media_header(a, 64);
    clear[offset] ^= 1;
    const auto dc = sealed(clear, payload, key);
    EXPECT_FALSE(std::equal(da.begin() + 40, da.begin() + 104, dc.begin() + 40)) << offset;
  }
}

// Every single-bit change of header, ciphertext or tag fails authentication.
TEST(MediaDatagram, RefusesAnyFlippedBit) {
  const auto key = test_key();
  const auto payload = pattern(100);
  const auto good = sealed(encode_media_header(frame_header(1244, 1), 100), payload, key);
  auto decryptor = MediaDecryptor::create(key).value();
  std::vector<uint8_t> out(good.size());
  // The datagram is 40 + 100 + 16 = 156 bytes, so all 1248 bits of header, ciphertext and tag are
  // flipped one at a time.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    auto bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto result = decryptor.decrypt(bad, out);
    ASSERT_FALSE(result) << "bit " << bit;
    ASSERT_EQ(result.error().text(), "video authentication failed");
    // The one-shot function must refuse the same datagram.
    ASSERT_FALSE(decrypt_media(key, bad)) << "bit " << bit;
  }
  // The context is reusable after refusals.
  EXPECT_TRUE(decryptor.decrypt(good, out));
}

TEST(MediaDatagram, RefusalLeavesNoPlaintextBehind) {
  const auto key = test_key();
  const auto payload = pattern(300);
  auto datagram = sealed(encode_media_header(frame_header(1444, 1), 300), payload, key);
  // Flips the top bit of the last tag byte, leaving header and ciphertext intact.
  datagram.back() ^= 0x80;
  auto decryptor = MediaDecryptor::create(key).value();
  // Filled with 0xAA so any written plaintext would show; the search looks for the payload's first
  // 16 bytes.
  std::vector<uint8_t> out(datagram.size(), 0xAA);
  ASSERT_FALSE(decryptor.decrypt(datagram, out));
  EXPECT_EQ(std::search(out.begin(), out.end(), payload.begin(), payload.begin() + 16), out.end());
}

TEST(MediaDatagram, RefusesWrongKeyAndBadKeySizes) {
  const auto datagram = sealed(encode_media_header(frame_header(10, 0), 10), pattern(10));
  EXPECT_EQ(decrypt_media(test_key(2), datagram).error().text(), "video authentication failed");
  // Sizes on both sides of 32 and far from it.
  for (size_t size : {0, 16, 31, 33, 64}) {
    std::vector<uint8_t> key(size, 1);
    EXPECT_EQ(decrypt_media(key, datagram).error().text(), "invalid media key") << size;
    EXPECT_EQ(MediaDecryptor::create(key).error().text(), "invalid media key") << size;
  }
}

TEST(MediaDatagram, RefusesShortPacketBeforeLookingAtTheKey) {
  const std::vector<uint8_t> bad_key(5);
  // 55 is one byte below the 56-byte minimum, and 40 holds a header without a tag.
  for (size_t size : {0, 1, 40, 55}) {
    const std::vector<uint8_t> datagram(size, 0);
    EXPECT_EQ(decrypt_media(test_key(), datagram).error().text(), "short encrypted packet") << size;
    EXPECT_EQ(decrypt_media(bad_key, datagram).error().text(), "short encrypted packet") << size;
  }
}

TEST(MediaDatagram, DecryptsInPlace) {
  const auto key = test_key();
  const auto payload = pattern(1144);
  auto datagram = sealed(encode_media_header(frame_header(1144, 0), 1144), payload, key);
  auto decryptor = MediaDecryptor::create(key).value();
  // The datagram is both input and output; a full 1144-byte fragment yields 40 + 1144 = 1184
  // bytes.
  auto plain = decryptor.decrypt(datagram, datagram).value();
  ASSERT_EQ(plain.size(), 1184u);
  const auto fragment = parse_media_header(plain).value();
  EXPECT_TRUE(std::equal(fragment.payload.begin(), fragment.payload.end(), payload.begin(), payload.end()));
}

// A datagram of exactly 56 bytes authenticates but never carries a valid fragment.
TEST(MediaDatagram, EmptyPayloadAuthenticatesButIsRefused) {
  // The frame has one byte, but its only fragment is empty, which the geometry check refuses after
  // authentication succeeds.
  MediaHeader header = frame_header(1, 0);
  const auto datagram = sealed(encode_media_header(header, 0), {});
  ASSERT_EQ(datagram.size(), 56u);
  const auto buffer = decrypt_media(test_key(), datagram).value();
  EXPECT_EQ(buffer.size(), 40u);
  EXPECT_EQ(parse_media_header(buffer).error().text(), "inconsistent media fragment");
}

// One header byte, at `offset`, is overwritten with `value` before sealing.
struct HeaderCase {
  std::string name;
  size_t offset;
  uint8_t value;
  std::string refusal;  // empty: accepted
};
// Lets gtest show the case name instead of raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class MediaHeaderRefusal : public testing::TestWithParam<HeaderCase> {};

// Each header is sealed with its change in place, so it authenticates and only the header
// rules can refuse it.
TEST_P(MediaHeaderRefusal, RefusesAuthenticatedHeader) {
  const HeaderCase& c = GetParam();
  const auto payload = pattern(1000);
  // Fragment 1 of a 2144-byte frame carries exactly 1000 bytes, so the unchanged header is valid.
  auto clear = encode_media_header(frame_header(2144, 1), 1000);
  clear[c.offset] = c.value;
  const auto buffer = decrypt_media(test_key(), sealed(clear, payload)).value();
  const auto result = parse_media_header(buffer);
  if (c.refusal.empty()) {
    EXPECT_TRUE(result) << result.error().text();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.refusal);
  }
}

// The payload length 1000 is 0x03E8: writing 0x04 at offset 36 makes 1256, 0xE9 at 37 makes 1001.
// Index byte 21 set to 2 equals the count of 2; count byte 23 set to 3 disagrees with the size;
// 0x80 at offset 32 lifts the frame size far above the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaHeaderRefusal,
    testing::Values(HeaderCase{"MagicFirstByte", 0, 'X', "malformed media header"},
                    HeaderCase{"MagicLastByte", 3, 'a', "malformed media header"},
                    HeaderCase{"HeaderLength", 7, 41, "malformed media header"},
                    HeaderCase{"KeyFrameByteTwo", 5, 2, "malformed media header"},
                    HeaderCase{"KeyFrameByteZero", 5, 0, ""},
                    HeaderCase{"ReservedFirst", 38, 1, "malformed media header"},
                    HeaderCase{"ReservedSecond", 39, 0x80, "malformed media header"},
                    HeaderCase{"VersionTwo", 4, 2, "unsupported media version"},
                    HeaderCase{"VersionZero", 4, 0, "unsupported media version"},
                    HeaderCase{"CodecZero", 6, 0, "unknown media codec"},
                    HeaderCase{"CodecThree", 6, 3, "unknown media codec"},
                    HeaderCase{"CodecH264", 6, 1, ""},
                    HeaderCase{"PayloadLengthHigh", 36, 0x04, "media payload length mismatch"},
                    HeaderCase{"PayloadLengthLow", 37, 0xE9, "media payload length mismatch"},
                    HeaderCase{"FragmentIndexBeyondCount", 21, 2, "inconsistent media fragment"},
                    HeaderCase{"FragmentCountWrong", 23, 3, "inconsistent media fragment"},
                    HeaderCase{"FrameSizeTooLarge", 32, 0x80, "inconsistent media fragment"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// Every prefix shorter than 40 bytes must be refused, from the empty one up.
TEST(MediaHeaderParse, RefusesBufferShorterThanHeaderAndNeverReadsPastIt) {
  const auto clear = encode_media_header(frame_header(1, 0), 1);
  for (size_t size = 0; size < 40; ++size) {
    EXPECT_EQ(parse_media_header(std::span(clear).first(size)).error().text(), "malformed media header");
  }
}

struct GeometryCase {
  uint32_t frame_size;
  uint16_t index;
  uint16_t count;
  size_t payload;
  bool accepted;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.frame_size << " bytes, fragment " << c.index << " of " << c.count << ", payload " << c.payload; }

class FragmentGeometry : public testing::TestWithParam<GeometryCase> {};

// Only the geometry fields are set; the rest stay zero because check_fragment reads only these.
TEST_P(FragmentGeometry, ChecksSizeCountIndexAndLength) {
  const GeometryCase& c = GetParam();
  MediaHeader header;
  header.frame_size = c.frame_size;
  header.fragment_index = c.index;
  header.fragment_count = c.count;
  EXPECT_EQ(check_fragment(header, c.payload), c.accepted);
}

// Worked numbers: 4194304 bytes need 3667 fragments and the last carries 4194304 - 3666 × 1144 =
// 400; 3000 bytes need 3 and the last carries 3000 - 2288 = 712.
INSTANTIATE_TEST_SUITE_P(
    Cases, FragmentGeometry,
    testing::Values(GeometryCase{1144, 0, 1, 1144, true},       // one full fragment: 1200-byte datagram
                    GeometryCase{1145, 0, 2, 1144, true},       // two fragments of 1144 ...
                    GeometryCase{1145, 1, 2, 1, true},          // ... and 1
                    GeometryCase{1145, 1, 2, 1144, false},      // last fragment too long
                    GeometryCase{2288, 1, 2, 1144, true},       // last of an exact multiple is full
                    GeometryCase{4194304, 3666, 3667, 400, true},
                    GeometryCase{4194304, 0, 3667, 1144, true},
                    GeometryCase{4194304, 3666, 3667, 1144, false},
                    GeometryCase{4194305, 0, 3667, 1144, false},  // frame too large
                    GeometryCase{0, 0, 0, 0, false},              // empty frame
                    GeometryCase{0, 0, 1, 0, false},
                    GeometryCase{1, 0, 1, 0, false},               // empty payload
                    GeometryCase{3000, 1, 3, 1000, false},         // middle fragment of 1000 bytes
                    GeometryCase{3000, 2, 3, 711, false},          // last disagrees with the size
                    GeometryCase{3000, 2, 3, 712, true},
                    GeometryCase{3000, 3, 3, 712, false},          // index equals count
                    GeometryCase{3000, 0, 2, 1144, false},         // count disagrees with the size
                    GeometryCase{3000, 0, 4, 1144, false},
                    GeometryCase{0xFFFFFFFF, 0, 0xFFFF, 1144, false}));

// Seals frames of several sizes, opens every datagram with one decryptor into one 1200-byte
// buffer, and checks that the joined payloads equal the frame.
TEST(MediaFrame, SealsAFrameIntoFragmentsThatParseBack) {
  const auto key = test_key();
  for (size_t size : {size_t{1}, size_t{1144}, size_t{1145}, size_t{3000}, size_t{MAX_FRAME_SIZE}}) {
    const auto data = pattern(size, static_cast<uint8_t>(size));
    // Size and index given here are ignored by seal_frame, which derives them from the data.
    MediaHeader frame = frame_header(0, 0);
    const auto datagrams = seal_frame(key, frame, data).value();
    ASSERT_EQ(datagrams.size(), fragment_count_for(static_cast<uint32_t>(size)));
    std::vector<uint8_t> joined;
    auto decryptor = MediaDecryptor::create(key).value();
    // Enough room, since decrypt needs the datagram length minus 16 and no datagram exceeds 1200
    // bytes.
    std::vector<uint8_t> buffer(1200);
    for (size_t i = 0; i < datagrams.size(); ++i) {
      ASSERT_LE(datagrams[i].size(), 1200u);
      const auto fragment = parse_media_header(decryptor.decrypt(datagrams[i], buffer).value()).value();
      ASSERT_EQ(fragment.header.fragment_index, i);
      ASSERT_EQ(fragment.header.frame_size, size);
      joined.insert(joined.end(), fragment.payload.begin(), fragment.payload.end());
    }
    EXPECT_EQ(joined, data) << size;
  }
  EXPECT_EQ(fragment_count_for(MAX_FRAME_SIZE), 3667u);
  // Empty data with a valid key is refused on its size.
  EXPECT_EQ(seal_frame(key, frame_header(0, 0), {}).error().text(), "invalid frame size");
}

}  // namespace
}  // namespace net
