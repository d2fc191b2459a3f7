#include "app/src/main/dispatch.h"

#include <atomic>
#include <utility>

#include "app/src/main/tovra.h"

namespace shell {

namespace {

void send(base::Sender<net::Control>& commands, net::Control message) {
  if (commands.try_send(std::move(message))) return;
  // The link is gone: the message is dropped without a report, as no phone would read it.
}

net::Control configure(uint32_t index) {
  const Quality& q = kQualityTable[index];
  return net::control::Configure{q.width, q.height, q.fps};
}

}  // namespace

std::optional<uint32_t> quality_of_action(std::string_view id) {
  for (uint32_t i = 0; i < kQualityTable.size(); ++i)
    if (kQualityTable[i].id == id) return i;
  return std::nullopt;
}

void Tovra::toggle_pause() {
  // One step: the worker stores the phone's own pause at any moment, and a toggle computed
  // from an older read would lose it and tell the phone a state the flag does not hold.
  std::atomic<bool>& paused = *capture->paused;
  bool was_paused = paused.load();
  while (!paused.compare_exchange_weak(was_paused, !was_paused)) {
  }
  const bool now_paused = !was_paused;
  send(commands, net::control::Pause{now_paused});
  if (pause_item) pause_item->set_text(pause_item_label(now_paused));
}

void Tovra::dispatch(std::string_view id) {
  capture::CaptureState& state = *capture->capture;
  if (id == "back") {
    settings_open = false;
    island.pinned = true;
    island.set_expanded(true);
  } else if (id == "flip") {
    send(commands, net::control::Flip{});
  } else if (id == "photo") {
    if (!status.live || capture->paused->load())
      capture::set_notice(state, "resume the camera to take a photo");
    else
      state.photo_requested.store(true);
  } else if (id == "pause") {
    toggle_pause();
  } else if (id == "record") {
    if (state.recording.load()) {
      state.recording.store(false);
      return;
    }
    capture::AudioSources sources;
    {
      auto model = settings_model.borrow();
      sources.microphone = model->preferences.microphone;
      sources.playback = model->preferences.playback;
    }
    state.audio_sources.set(sources);
    if (!status.source_label) return;
    state.recording.store(true);
    state.recording_paused.store(false);
    state.clip_time.store(0);
    capture->paused->store(false);
    send(commands, net::control::Pause{false});
    capture::set_notice(state, capture::kStartingRecordingNotice);
    send(commands, net::control::RequestKeyframe{});
  } else if (id == "mirror") {
    capture->mirror->store(!capture->mirror->load());
  } else if (id == "dismiss") {
    capture->stop->store(true);
  } else if (id == "settings") {
    settings_requested = true;
  } else if (std::optional<uint32_t> index = quality_of_action(id)) {
    quality_index = *index;
    send(commands, configure(quality_index));
  } else if (id == "resolution") {
    quality_index = (quality_index + 1) % kQualityTable.size();
    send(commands, configure(quality_index));
  } else if (id == "record-stop") {
    state.recording.store(false);
  } else if (id == "record-pause") {
    bool now_paused = !state.recording_paused.load();
    state.recording_paused.store(now_paused);
    // A resumed clip continues from a key frame.
    if (!now_paused) send(commands, net::control::RequestKeyframe{});
  } else if (id == "start-camera") {
    capture->paused->store(false);
    send(commands, net::control::Pause{false});
  }
  // Every other id ("hide", "allow-phone", "deny-phone" among them) is the views' own or
  // unknown, and does nothing here.
}

}  // namespace shell
