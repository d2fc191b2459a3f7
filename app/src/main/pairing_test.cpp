#include "app/src/main/pairing.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_folder.h"

namespace shell {
namespace {

const std::string kToken(64, 'A');
const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The two error-correction bits of the format information next to the top-left finder,
// with the format mask taken off: 0 for level M.
int level_bits(const PairingQr& qr) {
  const int b14 = qr.dark(0, 8) ? 1 : 0;
  const int b13 = qr.dark(1, 8) ? 1 : 0;
  return ((b14 ^ 1) << 1) | b13;
}

TEST(PairingAddress, CarriesHostPortTokenAndPinUnescaped) {
  EXPECT_EQ(pairing_address({10, 0, 0, 2}, 49555, kToken, kPin),
            "tovra://pair?v=1&host=10.0.0.2&port=49555&token=" + kToken + "&pin=" + kPin);
  EXPECT_EQ(pairing_address({127, 0, 0, 1}, 40001, "t", "p"), "tovra://pair?v=1&host=127.0.0.1&port=40001&token=t&pin=p");
}

TEST(PairingQr, IsLevelMInTheSmallestVersion) {
  struct Case {
    std::string text;
    uint32_t size;
  };
  // The shortest and the longest address, 176 and 194 bytes: versions 9 and 10 at level M,
  // whose byte capacities are 180 and 213 (level L would fit both in version 8).
  const Case cases[] = {
      {pairing_address({0, 0, 0, 0}, 0, kToken, kPin), 53},
      {pairing_address({255, 255, 255, 255}, 65535, kToken, kPin), 57},
      {"tovra", 21},
  };
  for (const Case& c : cases) {
    auto qr = encode_pairing_qr(c.text);
    ASSERT_TRUE(qr) << c.text;
    EXPECT_EQ(qr->size, c.size) << c.text;
    EXPECT_EQ(qr->modules.size(), static_cast<size_t>(c.size) * c.size);
    EXPECT_EQ(level_bits(*qr), 0) << "not level M: " << c.text;
    // The top-left finder's corner is dark and its separator light.
    EXPECT_TRUE(qr->dark(0, 0));
    EXPECT_FALSE(qr->dark(7, 0));
  }
}

TEST(PairingQr, RefusesTextBeyondTheLargestSymbol) {
  auto qr = encode_pairing_qr(std::string(3000, '\x7f'));
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().chain(), "pairing QR");
}

TEST(PairingFile, HoldsTheAddressWholeForItsOwnerOnly) {
  base::testing::TempFolder folder;
  const auto path = folder.path() / "pairing";
  ASSERT_TRUE(base::replace_file_atomically(path, "an older, longer address\n"));
  const std::string text = pairing_address({127, 0, 0, 1}, 40001, kToken, kPin);
  ASSERT_TRUE(write_pairing_file(path, text));

  auto read = base::read_text_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, text);  // no line end, nothing of the old content
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(PairingFile, FailsInAMissingFolderWithTheSystemText) {
  base::testing::TempFolder folder;
  auto written = write_pairing_file(folder.path() / "missing" / "pairing", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().chain().find("No such file or directory"), std::string::npos) << written.error().chain();
}

}  // namespace
}  // namespace shell
