// Start-up on an offscreen window with a scripted window system behind it, a loopback link
// with a recording responder, and a worker body that stands in for the video pipeline.
#include "app/src/main/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

#include "app/src/main/pairing.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "net/src/lib/start_link.h"
#include "platform/dnssd/recording_responder.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/tray/tray.h"
#include "platform/win32/window.h"
#include "ui/elements.h"
#include "ui/testing/test_app.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Fixture that points LOCALAPPDATA at a fresh temp folder, so settings and the pairing file land
// there. It opens a 72x32 offscreen window and registers it with the scripted window system.
// Members are built in declaration order: data_ exists before data_env_ reads its path, and ws_
// exists before window_ is opened.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest()
      : data_("tovra-startup"),
        data_env_("LOCALAPPDATA", data_.path().string()),
        window_(ui::testing::open_test_window({72, 32}, 1,
                                              [](ui::Window&, ui::Context<ui::testing::FunctionView>&) {
                                                return ui::into_element(ui::div());
                                              })) {
    // The rect is 72 wide (996-924) and 32 tall (40-8), the same size as the test window. The
    // class name and empty title are what start-up finds before it restyles the window.
    ws_.add_window({.class_name = "Tovra", .title = "", .rect = {924, 8, 996, 40}},
                   win32::hwnd_from_native(window_.window().native_handle()));
  }
  ~StartupTest() override {
    // The Tovra is dropped first, while the window it was built against is still open; reversing
    // the two lines would release it after its window had closed.
    entity_.reset();
    window_.close();
  }

  // Starts with `args`; the worker records the link it got and runs until stopped.
  base::Result<void> start(std::vector<std::string> args) {
    // A real link bound to loopback, with a recording responder over a fresh journal, so
    // start_link runs its own code without a real network interface.
    net::LinkOptions options;
    options.bind_address = dnssd::Ipv4Address{127, 0, 0, 1};
    options.responder_factory = dnssd::RecordingResponder::factory(std::make_shared<dnssd::RecordingResponder::Journal>());
    auto link = net::start_link(std::move(options));
    if (!link) return base::fail(link.error());
    // Taken before the link is moved into start_tovra, which leaves `link` moved-from; the tests
    // compare the pairing file and the worker's token against this copy.
    address_ = pairing_address(*link);
    tcp_port_ = link->tcp_port;
    StartupHooks hooks;
    // Stands in for the video pipeline. It records the token of the link it was handed, publishes
    // a status, then polls shares.stop every millisecond, so it lives until whoever owns the
    // shares sets stop.
    hooks.worker = [this](net::Link got, bool, capture::CaptureShares shares) {
      worker_token_ = got.token;
      // The token is written before this store, so a reader that sees worker_ran_ true after
      // loading it also sees the token.
      worker_ran_ = true;
      capture::PipelineStatus status;
      status.status_text = "worker ran";
      shares.status->set(status);
      while (!shares.stop->load()) std::this_thread::sleep_for(1ms);
    };
    std::optional<base::Error> failure;
    ui::App& app = ui::testing::app();
    try {
      // new_entity's builder must return a Tovra, so a failed start is thrown out of it as the
      // base::Error and turned back into a failed Result below.
      entity_.emplace(app.new_entity<Tovra>([&](ui::Context<Tovra>& cx) {
        auto tovra = start_tovra(window_.window(), cx, std::move(*link), false, false, args, hooks);
        if (!tovra) throw tovra.error();
        return std::move(*tovra);
      }));
    } catch (base::Error& error) {
      return base::fail(std::move(error));
    }
    return {};
  }
  // Valid only after start() succeeded; otherwise entity_ is empty.
  const Tovra& t() { return entity_->read(ui::testing::app()); }

  base::testing::TempFolder data_;
  base::ScopedEnvVar data_env_;
  win32::testing::ScriptedWindowSystem ws_;
  ui::testing::TestWindow window_;
  std::optional<ui::Entity<Tovra>> entity_;
  std::string address_;
  uint16_t tcp_port_ = 0;
  std::string worker_token_;
  // Atomic because the worker thread sets it while the UI thread polls it in run_until.
  std::atomic<bool> worker_ran_{false};
};

TEST_F(StartupTest, WritesThePairingFileTheQrCarriesAndHandsTheLinkToTheWorker) {
  const auto path = data_.path() / "pairing";
  const auto started = start({"--bind-ip", "127.0.0.1", "--pairing-file", path.string()});
  ASSERT_TRUE(started) << started.error().chain();
  auto text = base::read_text_file(path);
  ASSERT_TRUE(text);
  // The file holds exactly the address string, so a trailing newline would fail this.
  EXPECT_EQ(*text, address_) << "the whole address, no line end";
  EXPECT_NE(tcp_port_, 49555) << "a loopback start carries the port the system chose";
  EXPECT_NE(text->find("&port=" + std::to_string(tcp_port_) + "&"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only owner read and write bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The QR shown is the encoding of the file's text, so a phone scanning it gets the same address.
  EXPECT_EQ(t().pairing_qr, *encode_pairing_qr(*text));

  EXPECT_TRUE(t().tray && t().show_item && t().quit_item);
  EXPECT_EQ(t().pause_item->text(), "Pause camera");
  ASSERT_TRUE(ui::testing::app().run_until([&] { return worker_ran_.load(); }, 10s));
  // The worker got a 64-character token, and the next line checks that it appears in the formatted
  // address.
  EXPECT_EQ(worker_token_.size(), 64u);
  EXPECT_NE(address_.find(worker_token_), std::string::npos) << "the worker owns the link the address came from";
  EXPECT_TRUE(t().pairing_card);
  EXPECT_FALSE(t().exit_after);
}

// The window starts with caption, thick frame and maximize box, plus tool-window and topmost.
// Afterwards caption, thick frame and tool-window are gone, popup, system menu, minimize box,
// no-activate and app-window are added, and maximize box and topmost survive untouched.
TEST_F(StartupTest, RestylesTheWindowAndInstallsItsSubclass) {
  const tray::IconImage icon = app_icon_image();
  // The resource must exist before start, which reads it to set the window's big and small icons.
  win32::add_icon_resource(kAppIconResource, icon.width, icon.height, std::string(icon.rgba.begin(), icon.rgba.end()));
  const win32::HWND hwnd = win32::hwnd_from_native(window_.window().native_handle());
  ws_.window(hwnd).style = win32::WS_CAPTION | win32::WS_THICKFRAME | win32::WS_MAXIMIZEBOX;
  ws_.window(hwnd).ex_style = win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST;
  const auto started = start({"--minimized"});
  ASSERT_TRUE(started) << started.error().chain();
  const win32::testing::ScriptedWindow& w = ws_.window(hwnd);
  EXPECT_EQ(w.title, "Tovra");
  // Only the named bits change.
  EXPECT_EQ(w.style, win32::WS_POPUP | win32::WS_SYSMENU | win32::WS_MINIMIZEBOX | win32::WS_MAXIMIZEBOX);
  EXPECT_EQ(w.ex_style, win32::WS_EX_NOACTIVATE | win32::WS_EX_APPWINDOW | win32::WS_EX_TOPMOST);
  EXPECT_TRUE(w.big_icon && w.small_icon) << "the icon resource on the window";
  // Minimising from outside now asks the tick for the resting pill.
  ws_.minimize_from_outside(hwnd);
  EXPECT_EQ(ws_.window(hwnd).props.count("Tovra.RestingRequested"), 1u);
}

// The "missing" folder is never created, so the write fails with ENOENT. Start still succeeds,
// logging exactly one "pairing file: " line, and "+5" becomes an exit_after of 5 seconds.
TEST_F(StartupTest, AnUnwritablePairingFileIsOneLineAndStartGoesOn) {
  base::DiagnosticCapture diag;
  const auto started = start({"--pairing-file", (data_.path() / "missing" / "pairing").string(), "--exit-after", "+5"});
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_EQ(diag.lines()[0].rfind("pairing file: ", 0), 0u) << diag.lines()[0];
  EXPECT_TRUE(diag.contains("No such file or directory"));
  EXPECT_EQ(t().exit_after, std::chrono::seconds(5));
}

// A settings file that could not be read is said once in the island's notice (the error
// stream has the whole line), and a file that must not be overwritten stays so for the run.
TEST_F(StartupTest, WhatTheSettingsLoadSaysReachesTheIslandsNotice) {
  std::filesystem::create_directories(data_.path() / "Tovra");
  // An unparsable settings file for the settings load to meet at start.
  ASSERT_TRUE(base::replace_file_atomically(data_.path() / "Tovra/studio.json", std::string_view("{ broken")));
  base::DiagnosticCapture diag;
  const auto started = start({});
  ASSERT_TRUE(started) << started.error().chain();
  const auto notice = t().capture->capture->notice.get();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->text.starts_with("settings could not be read \xC2\xB7 kept as studio.json.unreadable-"))
      << notice->text;
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_TRUE(diag.lines()[0].starts_with("settings: could not read ")) << diag.lines()[0];
  EXPECT_FALSE(t().settings_model.borrow()->saves_withheld);
}

// first_launch, minimized and settings are the inputs; expanded is the expected outcome.
struct ModeCase {
  bool first_launch;
  bool minimized;
  bool settings;
  bool expanded;
};

// gtest prints a case with this, so a failure names its launch state and flags instead of raw
// bytes.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << (c.first_launch ? "first launch" : "launched before") << (c.minimized ? " --minimized" : "")
      << (c.settings ? " --settings" : "");
}

class StartMode : public StartupTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(StartMode, OpensExpandedOrAsThePill) {
  const ModeCase& c = GetParam();
  if (!c.first_launch) {
    // A later launch is simulated by a settings file that already has launched_once set.
    ASSERT_TRUE(base::create_folders(data_.path() / "Tovra"));
    ASSERT_TRUE(base::replace_file_atomically(data_.path() / "Tovra" / "studio.json", "{\"launched_once\": true}"));
  }
  std::vector<std::string> args;
  if (c.minimized) args.push_back("--minimized");
  if (c.settings) args.push_back("--settings");
  const auto started = start(args);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(t().island.expanded, c.expanded);
  EXPECT_EQ(t().island.pinned, c.expanded);
  EXPECT_EQ(t().island.stay_collapsed, !c.expanded);
  EXPECT_EQ(t().settings_requested, c.settings) << "--settings asks for the panel even as the pill";
  // Every case starts at the pill size; an expanded start only asks for growth, which a later tick
  // carries out.
  EXPECT_EQ(t().island.current_size, island::kPillSize) << "the tick grows it";
  // The first-launch marker is written whatever the start mode.
  auto saved = base::read_text_file(data_.path() / "Tovra" / "studio.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"launched_once\": true"), std::string::npos) << *saved;
}

// From the table: a first launch expands unless --minimized, and --minimized keeps the pill even
// with --settings. A later launch expands only with --settings and no --minimized.
INSTANTIATE_TEST_SUITE_P(Table, StartMode,
                         ::testing::Values(ModeCase{true, false, false, true}, ModeCase{true, true, false, false},
                                           ModeCase{true, true, true, false}, ModeCase{false, false, false, false},
                                           ModeCase{false, false, true, true}, ModeCase{false, true, true, false}));

TEST(OpensExpanded, CompactFixtureIsMinimizedAndExpandedNeedsNoFirstLaunch) {
  // --compact-fixture keeps the pill even on a first launch with --expanded. --expanded alone
  // expands a later launch, and the flag match is case-sensitive.
  EXPECT_FALSE(opens_expanded({"--compact-fixture", "--expanded"}, true));
  EXPECT_TRUE(opens_expanded({"--expanded"}, false));
  EXPECT_FALSE(opens_expanded({"--Expanded"}, false));
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// The tray's mark at each size a tray asks for: the yellow mascot with its dark eye on the
// pill's tile, standing out from a light and a dark panel alike, its edges on whole pixels.
TEST(AppIcon, IsTheMascotMarkCrispAtEveryTraySize) {
  // Colours are packed 0xRRGGBB, the same packing rgb() produces below.
  constexpr uint32_t kYellow = 0xFFE76B;
  constexpr uint32_t kEye = 0x15160F;
  constexpr uint32_t kTile = 0x111820;
  constexpr uint32_t kRim = 0x4A5260;
  for (int side : kTrayIconSides) {
    SCOPED_TRACE(side);
    const tray::IconImage icon = app_icon_image(side);
    ASSERT_EQ(icon.width, side);
    ASSERT_EQ(icon.height, side);
    ASSERT_EQ(icon.rgba.size(), static_cast<size_t>(side * side * 4));
    const auto rgb = [&](int x, int y) {
      // Pixels are row-major, four bytes each in R, G, B, A order.
      const uint8_t* p = &icon.rgba[(static_cast<size_t>(y) * side + x) * 4];
      return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    };
    const auto alpha = [&](int x, int y) { return icon.rgba[(static_cast<size_t>(y) * side + x) * 4 + 3]; };
    int yellow = 0, plain = 0, apart_light = 0, apart_dark = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const uint32_t c = rgb(x, y);
        yellow += c == kYellow && alpha(x, y) == 255;
        // Only opaque pixels in one of the four exact colours count; a blended edge pixel fails
        // the exact match.
        plain += alpha(x, y) == 255 && (c == kYellow || c == kEye || c == kTile || c == kRim);
        // Over a light (#F3F3F3) and a dark (#202020) panel.
        for (const uint32_t panel : {0xF3F3F3u, 0x202020u}) {
          int most = 0;
          for (int shift : {16, 8, 0}) {
            const float a = alpha(x, y) / 255.0f;
            // Composites the pixel over the panel, then takes the largest channel change. A
            // transparent pixel changes nothing. Opaque tile over the dark panel changes by at
            // most 15 (0x20-0x11), and the rim by 64 at most, neither above 64. So apart_dark
            // comes mostly from the yellow, whose red channel changes by 223.
            const float over = ((c >> shift) & 0xFF) * a + ((panel >> shift) & 0xFF) * (1 - a);
            most = std::max(most, static_cast<int>(std::abs(over - static_cast<float>((panel >> shift) & 0xFF))));
          }
          if (most > 64) (panel == 0xF3F3F3u ? apart_light : apart_dark)++;
        }
      }
    }
    const int area = side * side;
    EXPECT_GT(yellow, area / 10) << "the mascot's body";
    EXPECT_GT(apart_light, area / 2) << "seen on a light panel";
    EXPECT_GT(apart_dark, area / 6) << "seen on a dark panel";
    EXPECT_GT(plain, area * 2 / 3) << "mostly whole-pixel colours, few blended edges";
    // The eye: dark pixels with the body's yellow on both sides along the middle row.
    const int row = side / 2 + side / 16;
    int first_yellow = -1, last_yellow = -1, eye = 0;
    for (int x = 0; x < side; ++x) {
      // The first yellow pixel sets first_yellow and each later one overwrites last_yellow. With
      // at most one yellow pixel, last_yellow stays -1 and no eye pixels are counted.
      if (rgb(x, row) == kYellow) (first_yellow < 0 ? first_yellow : last_yellow) = x;
    }
    for (int x = std::max(first_yellow, 0); x < last_yellow; ++x) eye += rgb(x, row) == kEye;
    // At least 2 eye pixels, or side/8 once that is larger (6 at side 48).
    EXPECT_GE(eye, std::max(2, side / 8)) << "the eye across row " << row;
  }
}

// The icon installed for the desktop's menus is the mark the program and its tray draw.
TEST(AppIcon, TheInstalledIconIsTheSameMark) {
  constexpr int kSide = 96;
  // SOURCE_DIR comes from the build, so the scalable icon is read from the source tree.
  QSvgRenderer svg(QStringLiteral(SOURCE_DIR "/app/share/tovra.svg"));
  ASSERT_TRUE(svg.isValid());
  QImage installed(kSide, kSide, QImage::Format_RGBA8888);
  // Uncovered pixels stay at zero in all four channels and compare as such against the drawn
  // image.
  installed.fill(Qt::transparent);
  {
    // The painter is scoped so painting has ended before the image is read.
    QPainter painter(&installed);
    svg.render(&painter, QRectF(0, 0, kSide, kSide));
  }
  const tray::IconImage drawn = app_icon_image(kSide);
  // The drawn mark snaps its edges to whole pixels; the scalable one does not. Alike means
  // alike nearly everywhere, apart only along edges.
  int apart = 0;
  for (int y = 0; y < kSide; ++y) {
    const uchar* row = installed.constScanLine(y);
    for (int x = 0; x < kSide; ++x) {
      int most = 0;
      for (int c = 0; c < 4; ++c) {
        const int a = drawn.rgba[(static_cast<size_t>(y) * kSide + x) * 4 + c];
        most = std::max(most, std::abs(a - static_cast<int>(row[x * 4 + c])));
      }
      // A pixel counts as different when any of its four channels differs by more than 96.
      apart += most > 96;
    }
  }
  // At 96x96 this allows fewer than 368 differing pixels (9216/25).
  EXPECT_LT(apart, kSide * kSide / 25) << apart << " of " << kSide * kSide << " pixels differ";
}

}  // namespace
}  // namespace shell
