// Recordings of the desktop program survive the ways a program ends that it does not choose.
// Three programs record the test phone with the microphone and the computer's sound of a real
// PulseAudio server side by side, each on a private X session in a network namespace, and each
// recording is ended after about 8 s in its own way: kill -9, two SIGTERMs 0.05 s apart, and a
// full disk (a small tmpfs as the Videos folder). Each must leave a file under the normal
// video name that ffprobe reads with a duration within 2 s of the recorded time, with its AAC
// track, and that ffmpeg decodes without an error. The killed program's next start says once
// that it kept the clip; the signalled one ends by its orderly close, its frame texture gone.
//
// Skips without root (network namespaces, the tmpfs), Xvfb, openbox, PulseAudio or FFmpeg's
// tools. ChildProcess kills and reaps what still runs when it is dropped; the tmpfs is
// unmounted and leftover frame textures removed on every path.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/main/testing/x_client.h"
#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/x_session.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::Rect;

constexpr auto kRecorded = 8s;
// Room for about 8 s of the test phone's stream (its picture needs less than the 1 Mbit/s it
// is allowed) and the AAC track.
constexpr const char* kFullDiskSize = "size=560k";

enum class Ending { Kill, TwoTerms, FullDisk };

const char* name_of(Ending ending) {
  switch (ending) {
    case Ending::Kill: return "kill -9";
    case Ending::TwoTerms: return "two SIGTERMs 0.05 s apart";
    case Ending::FullDisk: return "a full disk";
  }
  return "";
}

// One program with its phone, X session, home, data and runtime folders.
struct Program {
  Ending ending;
  fs::path root;
  std::string shm_namespace;
  std::unique_ptr<win32::testing::XSession> session;
  std::optional<testing::XClient> x;
  std::unique_ptr<ChildProcess> desktop;
  std::unique_ptr<ChildProcess> phone;
  // False for an ending that cannot be tried here.
  bool active = true;
  bool mounted = false;
  Clock::time_point clicked;
  Clock::time_point ended;

  fs::path home() const { return root / "home"; }
  fs::path local() const { return root / "local"; }
  fs::path runtime() const { return root / "runtime"; }
  fs::path pairing() const { return root / "pairing"; }
  fs::path videos() const { return home() / "Videos"; }
  fs::path clips() const { return videos() / "Tovra"; }
};

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) out.push_back(entry.path());
  return out;
}

bool have_program(const char* name) {
  return base::testing::run({"sh", "-c", std::string("command -v ") + name}, 10s).status == 0;
}

// The pixels of the island in the red of its recording controls: where the record button is
// while none records, and more of them (the pause and stop buttons and the clip's time) once
// a recording runs.
struct RedPixels {
  int x = 0;  // their middle, on the screen
  int y = 0;
  long count = 0;
  bool operator==(const RedPixels&) const = default;
};

std::optional<RedPixels> red_pixels(testing::XClient& x) {
  // The island among the program's windows: the one that shows the red.
  for (testing::Window window : x.find_all("Tovra")) {
    auto rect = x.rect(window);
    if (!rect || rect->width < 100 || rect->height < 40) continue;
    const std::vector<uint32_t> pixels = x.capture(*rect);
    if (pixels.size() != static_cast<size_t>(rect->width) * static_cast<size_t>(rect->height)) continue;
    long sum_x = 0, sum_y = 0, count = 0;
    for (int y = 0; y < rect->height; ++y) {
      for (int x_at = 0; x_at < rect->width; ++x_at) {
        const uint32_t p = pixels[static_cast<size_t>(y * rect->width + x_at)];
        const int r = static_cast<int>(p >> 16 & 0xFF), g = static_cast<int>(p >> 8 & 0xFF), b = static_cast<int>(p & 0xFF);
        if (r >= 235 && std::abs(g - 119) <= 30 && std::abs(b - 119) <= 30) {
          sum_x += x_at;
          sum_y += y;
          ++count;
        }
      }
    }
    if (count >= 8) {
      return RedPixels{rect->x + static_cast<int>(sum_x / count), rect->y + static_cast<int>(sum_y / count), count};
    }
  }
  return std::nullopt;
}

// What the program's windows are, for a failure's message.
std::string windows_of(testing::XClient& x) {
  std::string out;
  for (testing::Window window : x.find_all("Tovra")) {
    auto rect = x.rect(window);
    out += rect ? ::testing::PrintToString(*rect) + " " : std::string("(gone) ");
  }
  return out.empty() ? "no window" : out;
}

struct Played {
  std::optional<double> seconds;
  std::string probe_output;
  std::string audio;
  int decoded = -1;
  std::string decode_errors;
};

// What ffprobe and ffmpeg make of a clip.
Played play(const fs::path& clip) {
  Played out;
  auto duration = base::testing::run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", clip.string()}, 60s);
  out.probe_output = duration.output;
  if (duration.status == 0) {
    char* end = nullptr;
    const double seconds = std::strtod(duration.output.c_str(), &end);
    if (end != duration.output.c_str()) out.seconds = seconds;
  }
  auto audio = base::testing::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                   "stream=codec_name", "-of", "default=nw=1:nk=1", clip.string()},
                                  60s);
  out.audio = audio.output.substr(0, audio.output.find('\n'));
  // Decoded to nothing, in the clip's own time base: in the default one, 1/30 s, two frames of
  // the phone's microsecond clock that a stall of the test phone moved off its grid can fall
  // into one tick, which the null output reports as an error of its own, not of the clip.
  auto decoded = base::testing::run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-enc_time_base", "-1", "-f", "null", "-"}, 120s);
  out.decoded = decoded.status;
  out.decode_errors = decoded.output;
  return out;
}

class RecordingE2e : public base::testing::NetnsTest {
 protected:
  RecordingE2e() : NetnsTest(NETNS_SCRIPT, "tovra-rec") {}

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    for (const char* program : {"pulseaudio", "pactl", "ffprobe", "ffmpeg", "xdotool"}) {
      if (!have_program(program)) GTEST_SKIP() << "needs " << program;
    }
    // The sound server: the computer's playback is a null sink, the microphone hears another.
    const fs::path pulse = data_.path() / "pulse";
    fs::create_directories(pulse);
    fs::permissions(pulse, fs::perms::owner_all, fs::perm_options::replace);
    socket_ = (pulse / "native").string();
    server_ = ChildProcess::spawn(
        {"sh", "-c",
         "export HOME='" + pulse.string() + "' XDG_RUNTIME_DIR='" + pulse.string() +
             "'; exec pulseaudio --daemonize=no -n --use-pid-file=false "
             "--load='module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "' "
             "--load='module-null-sink sink_name=speakers rate=48000' "
             "--load='module-null-sink sink_name=room rate=48000' "
             "--load='module-remap-source source_name=mic master=room.monitor' "
             "--exit-idle-time=-1 --disable-shm=true >'" + (pulse / "log").string() + "' 2>&1"});
    ASSERT_TRUE(server_);
    ASSERT_TRUE(eventually([&] { return pactl({"info"}) == 0; }, 20s)) << "the sound server did not start";
    ASSERT_EQ(pactl({"set-default-sink", "speakers"}), 0);
    ASSERT_EQ(pactl({"set-default-source", "mic"}), 0);
  }

  void TearDown() override {
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
      it->phone.reset();
      it->desktop.reset();
      if (it->mounted && ::umount2(it->videos().c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << it->videos();
      // A killed program leaves its frame texture; it is not the next test's.
      const std::string prefix = "tovra." + std::to_string(getuid()) + "." + it->shm_namespace + ".";
      for (const auto& left : files_in("/dev/shm")) {
        if (left.filename().string().starts_with(prefix)) fs::remove(left);
      }
      it->x.reset();
      // Each session puts back the DISPLAY it found: the last one first.
      it->session.reset();
    }
    runs_.clear();
    server_.reset();
    NetnsTest::TearDown();
  }

  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "PULSE_SERVER=unix:" + socket_, "pactl"});
    return base::testing::run(args, 10s).status;
  }

  // The program of `run` in the desktop namespace, with its own display, home, data folder,
  // runtime folder and frame texture name, and the test's sound server.
  std::vector<std::string> tovra(const Program& run, std::vector<std::string> args) const {
    std::vector<std::string> command{"nsenter",
                                     "--net=/var/run/netns/" + desktop_ns(),
                                     "env",
                                     "-u",
                                     "XDG_CONFIG_HOME",
                                     "-u",
                                     "XDG_DATA_HOME",
                                     "DISPLAY=" + run.session->display(),
                                     "QT_QPA_PLATFORM=xcb",
                                     "HOME=" + run.home().string(),
                                     "LOCALAPPDATA=" + run.local().string(),
                                     "XDG_RUNTIME_DIR=" + run.runtime().string(),
                                     "PULSE_SERVER=unix:" + socket_,
                                     "TOVRA_SHARED_NAMESPACE=" + run.shm_namespace,
                                     // Names of their own on the namespace's mDNS.
                                     "COMPUTERNAME=" + run.shm_namespace,
                                     TOVRA_PATH,
                                     "--bind-ip",
                                     "127.0.0.1"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // Folders, X session and preferences of one run: both audio sources on, the picture in the
  // overlay window at the bottom right, so the island holds only its controls.
  void prepare(Program& run) {
    for (const auto& folder : {run.home(), run.local() / "Tovra", run.runtime(), run.videos()}) {
      fs::create_directories(folder);
    }
    fs::permissions(run.runtime(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(run.local() / "Tovra/studio.json")
        << R"({"version": 2, "placement": {"layout": "Bubble", "size": 0.2, "x": 0.85, "y": 0.85, "ratio": 2},)"
        << R"( "overlay": true, "microphone": true, "playback": true, "launched_once": true})";
    auto session = win32::testing::XSession::start({});
    if (!session) GTEST_SKIP() << session.error().text();
    run.session = std::move(*session);
    run.x.emplace(run.session->display());
    ASSERT_TRUE(*run.x) << "cannot open " << run.session->display();
  }

  // Starts recording in `run`'s program: clicks the island's record button once it stays in
  // place (it moves from the header to the toolbar when the picture arrives), and sees the
  // recording controls appear; clicks again when they do not.
  void start_recording(Program& run) {
    const std::string display = "DISPLAY=" + run.session->display();
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::optional<RedPixels> button;
      ASSERT_TRUE(eventually(
          [&] {
            button = red_pixels(*run.x);
            std::this_thread::sleep_for(300ms);
            return button && red_pixels(*run.x) == button;
          },
          60s))
          << "no record button; windows: " << windows_of(*run.x) << "\n" << run.desktop->output();
      ASSERT_EQ(base::testing::run({"env", display, "xdotool", "mousemove", std::to_string(button->x),
                                    std::to_string(button->y), "click", "1"},
                                   30s)
                    .status,
                0);
      run.clicked = Clock::now();
      if (eventually(
              [&] {
                auto now = red_pixels(*run.x);
                return now && now->count > button->count * 3 / 2;
              },
              5s)) {
        return;
      }
    }
    FAIL() << "the record button did not start a recording\n" << run.desktop->output();
  }

  base::testing::TempFolder data_{"tovra-recording-e2e"};
  std::string socket_;
  std::unique_ptr<ChildProcess> server_;
  std::deque<Program> runs_;
};

TEST_F(RecordingE2e, ARecordingCutOffAnyWayKeepsAPlayableClip) {
  const auto begun = Clock::now();
  for (Ending ending : {Ending::Kill, Ending::TwoTerms, Ending::FullDisk}) {
    Program& run = runs_.emplace_back();
    run.ending = ending;
    run.root = data_.path() / ("run" + std::to_string(runs_.size()));
    run.shm_namespace = prefix_ + "-" + std::to_string(runs_.size());
    ASSERT_NO_FATAL_FAILURE(prepare(run));
    if (IsSkipped()) return;
  }
  Program& killed = runs_[0];
  Program& termed = runs_[1];
  Program& full = runs_[2];
  std::string full_disk_skipped;
  if (::mount("tovra-full", full.videos().c_str(), "tmpfs", 0, kFullDiskSize) == 0) {
    full.mounted = true;
  } else {
    full_disk_skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    full.active = false;
  }
  std::vector<Program*> active;
  for (Program& run : runs_) {
    if (run.active) active.push_back(&run);
  }

  for (Program* r : active) {
    Program& run = *r;
    run.desktop = ChildProcess::spawn(tovra(run, {"--pairing-file", run.pairing().string(), "--expanded"}));
    ASSERT_TRUE(run.desktop);
  }
  for (Program* r : active) {
    Program& run = *r;
    ASSERT_TRUE(eventually([&] { return fs::exists(run.pairing()); }, 60s)) << run.desktop->output();
    run.phone = ChildProcess::spawn({"nsenter", "--net=/var/run/netns/" + desktop_ns(), PHONE_SIM_PATH,
                                     "--pairing-file", run.pairing().string(), "--seconds", "90", "--width", "1280",
                                     "--height", "720", "--fps", "30", "--bitrate", "1000000"});
    ASSERT_TRUE(run.phone);
  }
  for (Program* run : active) {
    ASSERT_TRUE(run->desktop->wait_for_line_starting("phone connected", 60s))
        << run->desktop->output() << run->phone->output();
  }
  for (Program* run : active) ASSERT_NO_FATAL_FAILURE(start_recording(*run));
  for (Program* r : active) {
    Program& run = *r;
    ASSERT_TRUE(eventually([&] { return !files_in(run.clips()).empty(); }, 30s))
        << name_of(run.ending) << ": the recording did not start\n" << run.desktop->output();
  }

  // The endings, each at about 8 s of recording; the full disk ends its recording by itself.
  const auto due = std::max(killed.clicked, termed.clicked) + kRecorded;
  std::this_thread::sleep_until(due);
  ASSERT_EQ(::kill(killed.desktop->pid(), SIGKILL), 0);
  killed.ended = Clock::now();
  ASSERT_EQ(::kill(termed.desktop->pid(), SIGTERM), 0);
  termed.ended = Clock::now();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(termed.desktop->pid(), SIGTERM), 0);

  // The file as kill -9 left it is kept aside; the next start, meanwhile, keeps the clip and
  // says so once.
  killed.desktop->finish(10s);
  killed.phone.reset();
  std::vector<fs::path> left = files_in(killed.clips());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  const fs::path as_killed = killed.root / "as-killed.mp4";
  fs::copy_file(left[0], as_killed);
  killed.desktop = ChildProcess::spawn(tovra(killed, {"--minimized", "--exit-after", "2"}));
  ASSERT_TRUE(killed.desktop);

  if (full.mounted) {
    ASSERT_TRUE(full.desktop->wait_for_line_starting("recording failed", 60s))
        << "the disk never filled\n" << full.desktop->output();
    full.ended = Clock::now();
    // It says what it kept.
    auto kept = full.desktop->wait_for_line_starting("recording: ", 30s);
    EXPECT_TRUE(kept && kept->ends_with(" is kept as far as it was written")) << full.desktop->output();
  }

  // The signalled program ends by its orderly close: exit 0, the frame texture removed.
  EXPECT_EQ(termed.desktop->finish(30s), 0) << termed.desktop->output();
  const std::string shm_prefix = "tovra." + std::to_string(getuid()) + "." + termed.shm_namespace + ".";
  for (const auto& texture : files_in("/dev/shm")) {
    EXPECT_FALSE(texture.filename().string().starts_with(shm_prefix)) << texture;
  }

  EXPECT_EQ(killed.desktop->finish(60s), 0) << killed.desktop->output();
  const std::string& said = killed.desktop->output();
  const auto first = said.find("was cut off at the last run; it is kept");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("was cut off at the last run", first + 1), std::string::npos) << said;
  EXPECT_TRUE(files_in(killed.local() / "Tovra" / "open-clips").empty());

  // What players make of each clip, all at once.
  struct Check {
    Program* run;
    fs::path clip;
    std::future<Played> played;
  };
  std::vector<Check> checks;
  for (Program* run : active) {
    const std::vector<fs::path> clips = files_in(run->clips());
    ASSERT_EQ(clips.size(), 1u) << name_of(run->ending) << ::testing::PrintToString(clips);
    EXPECT_EQ(clips[0].extension(), ".mp4") << name_of(run->ending);
    checks.push_back({run, clips[0], {}});
  }
  checks.push_back({&killed, as_killed, {}});
  for (Check& check : checks) check.played = std::async(std::launch::async, play, check.clip);
  for (Check& check : checks) {
    SCOPED_TRACE(std::string(name_of(check.run->ending)) + ": " + check.clip.filename().string());
    const Played played = check.played.get();
    const double recorded = std::chrono::duration<double>(check.run->ended - check.run->clicked).count();
    ASSERT_TRUE(played.seconds) << "ffprobe reads no duration from " << fs::file_size(check.clip)
                                << " bytes: " << played.probe_output;
    EXPECT_NEAR(*played.seconds, recorded, 2.0);
    std::cerr << name_of(check.run->ending) << ": " << check.clip.filename().string() << " plays " << *played.seconds
              << " s of " << recorded << " s recorded\n";
    EXPECT_EQ(played.audio, "aac");
    EXPECT_EQ(played.decoded, 0);
    EXPECT_EQ(played.decode_errors, "");
  }

  std::cerr << "recording endings took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count() << " ms\n";
  if (!full_disk_skipped.empty()) GTEST_SKIP() << "the full disk was not tried: " << full_disk_skipped;
}

}  // namespace
}  // namespace shell
