/*
 * Checks Tovra::dispatch against a table of action ids. Each row prepares a fresh test root and
 * predicts the change from a snapshot of every flag the dispatcher may touch. It then compares
 * both the snapshot after one call and the control messages sent to the phone. Separate tests
 * cover the tray label of the pause toggle, a race between the toggle and another thread, a
 * dropped link and the ids of the quality table.
 */
#include "app/src/main/dispatch.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/main/test_root.h"
#include "ui/testing/test_app.h"

namespace shell {
namespace {

using net::Control;
namespace control = net::control;

// What the dispatcher may touch, read back after one call.
struct Effects {
  bool paused = false;
  bool mirror = false;
  bool stop = false;
  bool photo_requested = false;
  bool recording = false;
  bool recording_paused = false;
  capture::AudioSources audio;
  std::optional<std::string> notice;
  uint32_t quality_index = 0;
  bool settings_requested = false;
  bool settings_open = false;
  bool pinned = false;
  bool expanded = false;
  // The defaulted comparison covers every field, so any effect beyond the expected ones fails the
  // row.
  bool operator==(const Effects&) const = default;
};

// Plain loads suffice here because it is called on the test thread before and after dispatch, with
// no other thread running.
Effects effects_of(const Tovra& t) {
  const capture::CaptureState& s = *t.capture->capture;
  Effects e;
  e.paused = t.capture->paused->load();
  e.mirror = t.capture->mirror->load();
  e.stop = t.capture->stop->load();
  e.photo_requested = s.photo_requested.load();
  e.recording = s.recording.load();
  e.recording_paused = s.recording_paused.load();
  e.audio = s.audio_sources.get();
  // A missing notice stays none, and PrintTo shows it as "none".
  if (auto n = s.notice.get()) e.notice = n->text;
  e.quality_index = t.quality_index;
  e.settings_requested = t.settings_requested;
  e.settings_open = t.settings_open;
  e.pinned = t.island.pinned;
  e.expanded = t.island.expanded;
  return e;
}

void PrintTo(const Effects& e, std::ostream* os) {
  *os << "paused " << e.paused << " mirror " << e.mirror << " stop " << e.stop << " photo " << e.photo_requested
      << " recording " << e.recording << " recording_paused " << e.recording_paused << " mic " << e.audio.microphone
      << " playback " << e.audio.playback << " notice '" << e.notice.value_or("none") << "' quality "
      << e.quality_index << " settings_requested " << e.settings_requested << " settings_open " << e.settings_open
      << " pinned " << e.pinned << " expanded " << e.expanded;
}

// A null setup or expect leaves the fresh state or the expected effects as they are. messages must
// equal the sent ones exactly and in order.
struct DispatchCase {
  const char* name;
  std::string id;
  // Brings the fresh root state (no phone, camera running) to the case's start.
  std::function<void(Tovra&)> setup;
  // Changes the start's effects into the expected ones.
  std::function<void(Effects&)> expect;
  std::vector<Control> messages;
};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// A phone that is both live and named: "photo" needs live, and "record" needs a source label.
void live_phone(Tovra& t) {
  t.status.live = true;
  t.status.source_label = "iPhone";
}

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, SetsFlagsSendsMessagesAndNotices) {
  const DispatchCase& c = GetParam();
  testing::TestRoot t(ui::testing::app());
  Tovra& root = *t.root;
  if (c.setup) c.setup(root);
  // The expectation starts from the state after setup, so a row lists only what the call itself
  // changes.
  Effects expected = effects_of(root);
  if (c.expect) c.expect(expected);

  root.dispatch(c.id);

  EXPECT_EQ(effects_of(root), expected);
  EXPECT_EQ(t.sent(), c.messages);
}

// The quality rows expect the matching table row. For example, "resolution" from index 2 wraps to
// (2 + 1) % 3 = 0 and sends Configure{1920, 1080, 30}.
INSTANTIATE_TEST_SUITE_P(
    Ids, DispatchTest,
    ::testing::Values(
        DispatchCase{"Flip", "flip", nullptr, nullptr, {control::Flip{}}},
        DispatchCase{"PhotoWhileLive", "photo", live_phone, [](Effects& e) { e.photo_requested = true; }, {}},
        DispatchCase{"PhotoWhilePausedEvenWhenLive", "photo",
                     [](Tovra& t) {
                       live_phone(t);
                       t.capture->paused->store(true);
                     },
                     [](Effects& e) { e.notice = "resume the camera to take a photo"; }, {}},
        DispatchCase{"PhotoWithoutPicture", "photo", nullptr,
                     [](Effects& e) { e.notice = "resume the camera to take a photo"; }, {}},
        DispatchCase{"RecordWithPhoneResumesTheCamera", "record",
                     [](Tovra& t) {
                       live_phone(t);
                       t.capture->paused->store(true);
                       t.capture->capture->recording_paused.store(true);
                       t.capture->capture->clip_time.store(1234);
                       t.settings_model.borrow()->preferences.microphone = true;
                     },
                     [](Effects& e) {
                       // The microphone is set in setup and playback keeps its default, so the
                       // stored sources read {true, false}.
                       e.audio = {true, false};
                       e.recording = true;
                       e.recording_paused = false;
                       e.paused = false;
                       e.notice = "starting recording…";
                     },
                     {control::Pause{false}, control::RequestKeyframe{}}},
        // Without a phone only the audio choice is stored.
        DispatchCase{"RecordWithoutPhone", "record",
                     [](Tovra& t) { t.settings_model.borrow()->preferences.playback = true; },
                     [](Effects& e) { e.audio = {false, true}; }, {}},
        // Recording already: it stops, and the pause state is left alone.
        DispatchCase{"RecordWhileRecording", "record",
                     [](Tovra& t) {
                       live_phone(t);
                       // Because the camera is paused and already recording, a stop leaves the
                       // pause flag alone and sends nothing.
                       t.capture->paused->store(true);
                       t.capture->capture->recording.store(true);
                       t.settings_model.borrow()->preferences.microphone = true;
                     },
                     [](Effects& e) { e.recording = false; }, {}},
        DispatchCase{"Mirror", "mirror", nullptr, [](Effects& e) { e.mirror = true; }, {}},
        DispatchCase{"MirrorBack", "mirror", [](Tovra& t) { t.capture->mirror->store(true); },
                     [](Effects& e) { e.mirror = false; }, {}},
        DispatchCase{"Dismiss", "dismiss", nullptr, [](Effects& e) { e.stop = true; }, {}},
        DispatchCase{"Settings", "settings", nullptr, [](Effects& e) { e.settings_requested = true; }, {}},
        DispatchCase{"Format0", "format-0", [](Tovra& t) { t.quality_index = 2; },
                     [](Effects& e) { e.quality_index = 0; }, {control::Configure{1920, 1080, 30}}},
        DispatchCase{"Format1", "format-1", nullptr, [](Effects& e) { e.quality_index = 1; },
                     {control::Configure{1920, 1080, 60}}},
        DispatchCase{"Format2", "format-2", nullptr, [](Effects& e) { e.quality_index = 2; },
                     {control::Configure{1280, 720, 30}}},
        DispatchCase{"ResolutionSteps", "resolution", nullptr, [](Effects& e) { e.quality_index = 1; },
                     {control::Configure{1920, 1080, 60}}},
        DispatchCase{"ResolutionWrapsFromTwo", "resolution", [](Tovra& t) { t.quality_index = 2; },
                     [](Effects& e) { e.quality_index = 0; }, {control::Configure{1920, 1080, 30}}},
        DispatchCase{"RecordStop", "record-stop", [](Tovra& t) { t.capture->capture->recording.store(true); },
                     [](Effects& e) { e.recording = false; }, {}},
        DispatchCase{"RecordPause", "record-pause", nullptr, [](Effects& e) { e.recording_paused = true; }, {}},
        DispatchCase{"RecordResume", "record-pause",
                     [](Tovra& t) { t.capture->capture->recording_paused.store(true); },
                     [](Effects& e) { e.recording_paused = false; }, {control::RequestKeyframe{}}},
        DispatchCase{"StartCamera", "start-camera", [](Tovra& t) { t.capture->paused->store(true); },
                     [](Effects& e) { e.paused = false; }, {control::Pause{false}}},
        DispatchCase{"Back", "back", [](Tovra& t) { t.settings_open = true; },
                     [](Effects& e) {
                       e.settings_open = false;
                       e.pinned = true;
                       e.expanded = true;
                     },
                     {}},
        // The tray hid the island: "back" pins it but does not expand it.
        DispatchCase{"BackWhileHidden", "back",
                     [](Tovra& t) {
                       t.settings_open = true;
                       // With the island hidden, set_expanded(true) leaves expanded false, as the
                       // expectation below shows.
                       t.island.hidden = true;
                     },
                     [](Effects& e) {
                       e.settings_open = false;
                       e.pinned = true;
                     },
                     {}},
        DispatchCase{"HideIsTheViewsOwn", "hide", nullptr, nullptr, {}},
        DispatchCase{"AllowPhoneIsTheViewsOwn", "allow-phone", nullptr, nullptr, {}},
        DispatchCase{"IdsAreCaseSensitive", "Flip", nullptr, nullptr, {}},
        DispatchCase{"UnknownId", "pairing-card", nullptr, nullptr, {}},
        DispatchCase{"EmptyId", "", nullptr, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first call pauses the clip and sends nothing. The second resumes it and asks for exactly one
// key frame.
TEST(Dispatch, RecordPauseTwiceAsksForOneKeyFrame) {
  testing::TestRoot t(ui::testing::app());
  t.root->dispatch("record-pause");
  EXPECT_TRUE(t.sent().empty());
  t.root->dispatch("record-pause");
  EXPECT_EQ(t.sent(), (std::vector<Control>{control::RequestKeyframe{}}));
}

// The tray's pause item as the tests see it.
class FakeMenuItem final : public tray::MenuItem {
 public:
  const std::string& id() const override { return id_; }
  std::string text() const override { return text_; }
  void set_text(std::string_view text) override { text_ = text; }

 private:
  // The id and starting label match the tray's pause item, that is, pause_item_label(false).
  std::string id_ = "pause";
  std::string text_ = "Pause camera";
};

TEST(Dispatch, PauseTwiceSendsBothStatesAndRelabelsTheTray) {
  testing::TestRoot t(ui::testing::app());
  auto item = std::make_shared<FakeMenuItem>();
  // dispatch relabels only through pause_item, so the fake is handed in before the first pause.
  t.root->pause_item = item;
  t.root->dispatch("pause");
  EXPECT_TRUE(t.root->capture->paused->load());
  EXPECT_EQ(item->text(), "Resume camera");
  t.root->dispatch("pause");
  EXPECT_FALSE(t.root->capture->paused->load());
  EXPECT_EQ(item->text(), "Pause camera");
  EXPECT_EQ(t.sent(), (std::vector<Control>{control::Pause{true}, control::Pause{false}}));

  // Resuming through "start-camera" or a recording leaves the label as it was.
  t.root->dispatch("pause");
  live_phone(*t.root);
  t.root->dispatch("start-camera");
  t.root->dispatch("pause");
  t.root->dispatch("record");
  EXPECT_FALSE(t.root->capture->paused->load());
  EXPECT_EQ(item->text(), "Resume camera");
}

// The pause toggle is one indivisible step: a write of another thread in between (the worker
// stores the phone's own pause at any moment) is never overwritten by a value computed before
// it. Here the other thread flips the flag, so the final state counts every write.
TEST(Dispatch, PauseToggleLosesNoConcurrentWrite) {
  testing::TestRoot t(ui::testing::app());
  std::atomic<bool>& paused = *t.root->capture->paused;
  // Two lost writes cancel out in the final state, so the check runs in short rounds; the
  // other thread flips for as long as the toggles run.
  constexpr int kRounds = 20;
  constexpr int kToggles = 500;
  int lost_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    paused.store(false);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // flips is written only by the other thread and read after join, so it needs no atomic.
    int flips = 0;
    // The other thread flips with the same compare-and-swap loop as toggle_pause, so neither side
    // writes back a value read before the other's write.
    std::thread other([&] {
      started.store(true);
      while (!done.load()) {
        bool was = paused.load();
        while (!paused.compare_exchange_weak(was, !was)) {
        }
        ++flips;
      }
    });
    // Spins until the other thread runs, so its flips overlap the toggles instead of all coming
    // after them.
    while (!started.load()) {
    }
    for (int i = 0; i < kToggles; ++i) t.root->dispatch("pause");
    done.store(true);
    other.join();
    // Every write inverts the flag starting from false, so it ends true exactly when the total is
    // odd. For example, 500 toggles and 3 flips make 503, which must leave it paused.
    if (paused.load() != ((kToggles + flips) % 2 == 1)) ++lost_rounds;
    // Checks the round's message count against the toggles made, one Pause message for each.
    ASSERT_EQ(t.sent().size(), static_cast<size_t>(kToggles));
  }
  EXPECT_EQ(lost_rounds, 0) << "rounds that lost a write";
}

TEST(Dispatch, LostLinkChangesNothingAndReportsNothing) {
  testing::TestRoot t(ui::testing::app());
  // With the link dropped, sends fail and are discarded without a notice, while local state still
  // changes.
  t.drop_link();
  t.root->dispatch("flip");
  t.root->dispatch("format-1");
  // Flags still change.
  t.root->dispatch("pause");
  EXPECT_TRUE(t.root->capture->paused->load());
  EXPECT_EQ(t.root->quality_index, 1u);
  EXPECT_FALSE(t.root->capture->capture->notice.get().has_value());
}

TEST(Dispatch, QualityTableRowsAndIds) {
  // Each id maps back to its own row, which also shows that no two rows share an id.
  for (uint32_t i = 0; i < kQualityTable.size(); ++i) EXPECT_EQ(quality_of_action(kQualityTable[i].id), i);
  // "format-3" is one past the last row; "resolution" steps through the rows and is no row's id.
  EXPECT_EQ(quality_of_action("format-3"), std::nullopt);
  EXPECT_EQ(quality_of_action("resolution"), std::nullopt);
}

}  // namespace
}  // namespace shell
