/*
 * Test helpers that run a private PipeWire server, consume its nodes from this process, and read
 * other processes through /proc. PrivatePipeWire points XDG_RUNTIME_DIR at its own folder, spawns
 * `pipewire` there, and answers node counts, ids, dumps and links by running pw-cli, pw-dump and
 * pw-link and scanning their text output. DirectConsumer and StreamingConsumer each run a PipeWire
 * thread loop of their own; the fields their stream callbacks write are read from the calling
 * thread only with that loop's lock held. start_consumer builds a gst-launch pipeline around
 * pipewiresrc, and eventually is the polling every wait here is built on.
 */
#include "platform/camera-service/testing/private_pipewire.h"

#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace camera_service::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits on newlines; a trailing newline adds no empty last line, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first port listed by `pw-link` (`-o` or `-i`) that belongs to node `node`.
std::optional<std::string> port_of(const std::string& node, const char* direction) {
  // Each line of `pw-link -o` or `-i` is "node:port", so matching the prefix "node:" keeps node
  // "camera" from matching "camera-2:out". A failing run lists nothing and gives nullopt.
  const base::testing::Outcome listed = base::testing::run({"pw-link", direction}, 5s);
  for (const std::string& line : lines_of(listed.output)) {
    if (line.rfind(node + ":", 0) == 0) return line;
  }
  return std::nullopt;
}

}  // namespace

// Polls every 20 ms until the deadline, then calls `done` once more, so a condition that turns
// true at the deadline still counts and a zero timeout still checks once. Callers rely on `done`
// running repeatedly, for example to keep the last or largest value seen.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool have_program(const std::string& program) {
  return base::testing::run({"sh", "-c", "command -v " + program}, 10s).status == 0;
}

// The runtime folder is created before the server starts and restricted to its owner.
PrivatePipeWire::PrivatePipeWire(const std::filesystem::path& runtime_dir)
    : runtime_dir_(runtime_dir), runtime_("XDG_RUNTIME_DIR", runtime_dir.string()) {
  std::filesystem::create_directories(runtime_dir_);
  ::chmod(runtime_dir_.c_str(), 0700);
}

// Ready means both that the socket file exists and that `pw-cli info 0` gets an answer from the
// core object, within 10 s; the failure text carries the server's own output.
base::Result<void> PrivatePipeWire::start() {
  server_ = ChildProcess::spawn({"pipewire"});
  if (!server_) return base::fail("pipewire cannot start");
  const bool answers = eventually(
      [&] {
        return std::filesystem::exists(runtime_dir_ / "pipewire-0") &&
               base::testing::run({"pw-cli", "info", "0"}, 5s).status == 0;
      },
      10s);
  if (!answers) return base::fail("pipewire does not answer: " + server_->output());
  return {};
}

// Does nothing when no server was started; resetting lets a later start spawn a fresh server in
// the same folder.
void PrivatePipeWire::stop() {
  if (server_) server_->stop(SIGTERM, 5s);
  server_.reset();
}

// Counts lines of `pw-cli ls Node` holding the name in quotes, so "camera" does not count
// "camera-2". A pw-cli that fails or prints nothing gives 0.
int PrivatePipeWire::count_nodes(const std::string& node_name) const {
  const base::testing::Outcome listed = base::testing::run({"pw-cli", "ls", "Node"}, 5s);
  const std::string wanted = fmt::format("node.name = \"{}\"", node_name);
  int count = 0;
  for (const std::string& line : lines_of(listed.output)) {
    if (line.find(wanted) != std::string::npos) ++count;
  }
  return count;
}

// Waits for exactly `count`, not at least, so 0 waits for the node to go.
bool PrivatePipeWire::wait_for_nodes(const std::string& node_name, int count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return count_nodes(node_name) == count; }, timeout);
}

// Both ports are looked up inside the poll; the input port is looked up only once an output port
// is found. Only the first port of each node is linked.
base::Result<void> PrivatePipeWire::link(const std::string& producer, const std::string& consumer,
                                         std::chrono::milliseconds timeout) const {
  std::optional<std::string> out;
  std::optional<std::string> in;
  if (!eventually([&] { return (out = port_of(producer, "-o")) && (in = port_of(consumer, "-i")); }, timeout)) {
    return base::fail(fmt::format("no ports to link {} to {}", producer, consumer));
  }
  const base::testing::Outcome linked = base::testing::run({"pw-link", *out, *in}, 5s);
  if (linked.status != 0) return base::fail(fmt::format("pw-link {} {}: {}", *out, *in, linked.output));
  return {};
}

std::string PrivatePipeWire::dump_node(const std::string& node_name) const {
  return base::testing::run({"pw-dump", node_name}, 5s).output;
}

// Takes the first "id" in the dump; the key and its space are 6 characters, so `"id": 42,` gives
// 42, stoul stopping at the comma.
std::optional<uint32_t> PrivatePipeWire::node_id(const std::string& node_name) const {
  const std::string dump = dump_node(node_name);
  const size_t at = dump.find("\"id\": ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(dump.substr(at + 6)));
}

// Shared between the test thread and the loop thread for as long as the consumer lives; each visit
// reuses the same connection.
struct DirectConsumer::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  // Of the current visit, guarded by the loop's lock.
  pw_stream_state stream_state = PW_STREAM_STATE_UNCONNECTED;
  std::string stream_error;
  size_t received = 0;
};

// The loop lock is held from start through connecting so the loop thread cannot dispatch on a
// half-built context. Connecting is tried only here: with no server the core stays null and every
// visit fails.
DirectConsumer::DirectConsumer() : state_(std::make_unique<State>()) {
  pw_init(nullptr, nullptr);
  state_->loop = pw_thread_loop_new("test-consumer", nullptr);
  pw_thread_loop_lock(state_->loop);
  pw_thread_loop_start(state_->loop);
  state_->context = pw_context_new(pw_thread_loop_get_loop(state_->loop), nullptr, 0);
  state_->core = pw_context_connect(state_->context, nullptr, 0);
  pw_thread_loop_unlock(state_->loop);
}

// Disconnects under the lock while the loop still runs, then stops the loop before destroying it.
DirectConsumer::~DirectConsumer() {
  pw_thread_loop_lock(state_->loop);
  if (state_->core != nullptr) pw_core_disconnect(state_->core);
  pw_context_destroy(state_->context);
  pw_thread_loop_unlock(state_->loop);
  pw_thread_loop_stop(state_->loop);
  pw_thread_loop_destroy(state_->loop);
}

// Each visit makes a new capture stream offering only BGRA at the given size and rate, waits until
// it has a node, links the producer's node to it by id, and returns the size of the first buffer's
// chunk, e.g. 1280 x 720 x 4 = 3686400. The stream and link are torn down before it returns,
// success or not.
base::Result<size_t> DirectConsumer::visit(uint32_t producer, const Caps& caps, std::chrono::milliseconds timeout) {
  State& state = *state_;
  if (state.core == nullptr) return base::fail("no PipeWire server");
  // Lives on this stack frame; the callbacks reach it through the listener, which is removed
  // before the frame ends.
  struct Visit {
    State* state;
    pw_stream* stream = nullptr;
  } visit{&state};
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = [](void* data, pw_stream_state, pw_stream_state now, const char* error) {
    auto* v = static_cast<Visit*>(data);
    v->state->stream_state = now;
    if (now == PW_STREAM_STATE_ERROR) v->state->stream_error = error != nullptr ? error : "";
    pw_thread_loop_signal(v->state->loop, false);
  };
  events.process = [](void* data) {
    auto* v = static_cast<Visit*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(v->stream);
    if (buffer == nullptr) return;
    // Only the first non-empty chunk size is kept; the buffer goes straight back to the stream.
    if (v->state->received == 0) v->state->received = buffer->buffer->datas[0].chunk->size;
    pw_stream_queue_buffer(v->stream, buffer);
    pw_thread_loop_signal(v->state->loop, false);
  };
  const auto deadline = Clock::now() + timeout;
  // Both waits share one deadline, so `timeout` covers the whole visit. The timed wait releases
  // the loop lock for at most a second, and each callback's signal wakes it early.
  auto wait = [&](auto done) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pw_thread_loop_timed_wait(state.loop, 1);
    }
    return true;
  };

  // Per-visit state is reset under the lock so nothing from an earlier visit satisfies this one's
  // waits.
  pw_thread_loop_lock(state.loop);
  state.stream_state = PW_STREAM_STATE_UNCONNECTED;
  state.stream_error.clear();
  state.received = 0;
  visit.stream = pw_stream_new(state.core, "test-consumer",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Camera", nullptr));
  spa_hook listener{};
  pw_stream_add_listener(visit.stream, &listener, &events, &visit);
  uint8_t space[512];
  // The format object is built into this stack buffer and must stay alive until connect has taken
  // it.
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof(space));
  spa_rectangle size{caps.width, caps.height};
  spa_fraction rate{caps.fps, 1};
  const spa_pod* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
  // No autoconnect flag is given, so the stream stays unlinked until the explicit link below.
  pw_stream_connect(visit.stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, &param, 1);
  pw_proxy* link = nullptr;
  std::string failure;
  // PAUSED means the stream's node exists and has an id to link to.
  if (!wait([&] { return state.stream_state == PW_STREAM_STATE_PAUSED; })) {
    failure = "the consumer's stream never got ready";
  } else {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", producer);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", pw_stream_get_node_id(visit.stream));
    // With linger off, the link goes away with its proxy instead of outliving this client.
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    link = static_cast<pw_proxy*>(
        pw_core_create_object(state.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    // An error before any buffer becomes "the stream failed: " plus PipeWire's message, the text
    // the end-to-end test looks for.
    if (!wait([&] { return state.received > 0 || state.stream_state == PW_STREAM_STATE_ERROR; })) {
      failure = "no buffer with data arrived";
    } else if (state.received == 0) {
      failure = "the stream failed: " + state.stream_error;
    }
  }
  // Torn down in reverse order, still under the lock, so no callback runs against a destroyed
  // stream.
  if (link != nullptr) pw_proxy_destroy(link);
  spa_hook_remove(&listener);
  pw_stream_destroy(visit.stream);
  const size_t received = state.received;
  pw_thread_loop_unlock(state.loop);
  if (!failure.empty()) return base::fail(failure);
  return received;
}

// Heap-allocated and held by pointer so its address, handed to the callbacks, stays fixed when the
// consumer is moved.
struct StreamingConsumer::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_proxy* link = nullptr;
  OnFrame on_frame;
  Clock::time_point started;
  // Guarded by the loop's lock.
  pw_stream_state stream_state = PW_STREAM_STATE_UNCONNECTED;
  std::optional<Clock::time_point> first;
  size_t frames = 0;

  // Each member is checked because start can fail part way and leave this State to clean up what
  // was made.
  ~State() {
    if (loop == nullptr) return;
    pw_thread_loop_lock(loop);
    if (link != nullptr) pw_proxy_destroy(link);
    if (stream != nullptr) {
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
    }
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_thread_loop_destroy(loop);
  }

  // Waits on the loop (its lock held) until `done` or the deadline.
  template <typename Done>
  bool wait(Done done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pw_thread_loop_timed_wait(loop, 1);
    }
    return true;
  }
};

StreamingConsumer::StreamingConsumer(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamingConsumer::~StreamingConsumer() = default;

// Builds the same kind of capture stream and link as DirectConsumer::visit, but keeps them running
// and reports every non-empty frame to `on_frame` on the loop thread.
base::Result<std::unique_ptr<StreamingConsumer>> StreamingConsumer::start(uint32_t producer, const Caps& caps,
                                                                         OnFrame on_frame) {
  pw_init(nullptr, nullptr);
  auto state = std::make_unique<State>();
  State& s = *state;
  s.on_frame = std::move(on_frame);
  s.started = Clock::now();
  s.loop = pw_thread_loop_new("test-streaming", nullptr);
  if (s.loop == nullptr) return base::fail("no consumer loop");
  pw_thread_loop_lock(s.loop);
  pw_thread_loop_start(s.loop);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  s.core = s.context ? pw_context_connect(s.context, nullptr, 0) : nullptr;
  if (s.core == nullptr) {
    pw_thread_loop_unlock(s.loop);
    return base::fail("no PipeWire server");
  }
  // One events table serves every instance; the State pointer given to add_listener tells them
  // apart.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state now, const char*) {
      auto* st = static_cast<State*>(data);
      st->stream_state = now;
      pw_thread_loop_signal(st->loop, false);
    };
    e.process = [](void* data) {
      auto* st = static_cast<State*>(data);
      pw_buffer* buffer = pw_stream_dequeue_buffer(st->stream);
      if (buffer == nullptr) return;
      const Clock::time_point at = Clock::now();
      const spa_data& d = buffer->buffer->datas[0];
      // Frames without mapped data or with an empty chunk are not counted. The Frame points into
      // the mapped buffer, which is queued back right after the callback, so its bytes must be
      // copied there.
      if (d.data != nullptr && d.chunk->size > 0) {
        if (!st->first) st->first = at;
        ++st->frames;
        if (st->on_frame) {
          st->on_frame(Frame{static_cast<const uint8_t*>(d.data) + d.chunk->offset, d.chunk->size,
                             static_cast<uint32_t>(d.chunk->stride), at});
        }
      }
      pw_stream_queue_buffer(st->stream, buffer);
      pw_thread_loop_signal(st->loop, false);
    };
    return e;
  }();
  s.stream = pw_stream_new(s.core, "test-streaming",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", nullptr));
  if (s.stream == nullptr) {
    pw_thread_loop_unlock(s.loop);
    return base::fail("no consumer stream");
  }
  pw_stream_add_listener(s.stream, &s.listener, &events, &s);
  uint8_t space[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof(space));
  spa_rectangle size{caps.width, caps.height};
  spa_fraction rate{caps.fps, 1};
  const spa_pod* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
  pw_stream_connect(s.stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, &param, 1);
  // A fixed 10 s is allowed for the stream's node to appear.
  if (!s.wait([&] { return s.stream_state == PW_STREAM_STATE_PAUSED; }, Clock::now() + 10s)) {
    pw_thread_loop_unlock(s.loop);
    return base::fail("the consumer's stream never got ready");
  }
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", producer);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", pw_stream_get_node_id(s.stream));
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
  s.link = static_cast<pw_proxy*>(
      pw_core_create_object(s.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  pw_thread_loop_unlock(s.loop);
  // Checked after unlocking; on failure the State destructor releases the stream and connection.
  if (s.link == nullptr) return base::fail("the link factory made no link");
  return std::unique_ptr<StreamingConsumer>(new StreamingConsumer(std::move(state)));
}

bool StreamingConsumer::wait_for_first_frame(std::chrono::milliseconds timeout) {
  State& s = *state_;
  pw_thread_loop_lock(s.loop);
  const bool arrived = s.wait([&] { return s.first.has_value(); }, Clock::now() + timeout);
  pw_thread_loop_unlock(s.loop);
  return arrived;
}

// Measured from the call to start, so it includes connecting, linking and negotiation.
std::optional<StreamingConsumer::Clock::duration> StreamingConsumer::first_frame() const {
  pw_thread_loop_lock(state_->loop);
  std::optional<Clock::duration> took;
  if (state_->first) took = *state_->first - state_->started;
  pw_thread_loop_unlock(state_->loop);
  return took;
}

size_t StreamingConsumer::frames() const {
  pw_thread_loop_lock(state_->loop);
  const size_t frames = state_->frames;
  pw_thread_loop_unlock(state_->loop);
  return frames;
}

// The process name may hold spaces or parentheses, so fields are found after the last ')';
// skipping ") " leaves field 3, the state, first. utime 150 plus stime 50 at 100 ticks a second
// gives 2 s. A missing process gives empty text and nullopt.
std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  const long tick = sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / tick);
}

// With `frames`, pipewiresrc stops after that many buffers and filesink writes them raw; without,
// identity prints a line for each buffer for buffers_seen to count. The node name set here is the
// one link() looks for.
std::unique_ptr<ChildProcess> start_consumer(const std::string& name, const Caps& caps, std::optional<uint32_t> frames,
                                             const std::filesystem::path& file) {
  // -q would silence -v's report of every buffer too.
  std::vector<std::string> args{"gst-launch-1.0", frames ? "-q" : "-v"};
  args.push_back("pipewiresrc");
  args.push_back("stream-properties=props,node.name=" + name);
  if (frames) args.push_back(fmt::format("num-buffers={}", *frames));
  for (const std::string& part :
       {std::string("!"),
        fmt::format("video/x-raw,format=BGRA,width={},height={},framerate={}/1", caps.width, caps.height, caps.fps),
        std::string("!")}) {
    args.push_back(part);
  }
  if (frames) {
    args.insert(args.end(), {"filesink", "location=" + file.string()});
  } else {
    args.insert(args.end(), {"identity", "silent=false", "!", "fakesink"});
  }
  return ChildProcess::spawn(args);
}

// Waiting for a line that never comes just lets output gather for `wait`. The count is over all
// output so far, so callers subtract two counts to get a rate.
size_t buffers_seen(ChildProcess& consumer, std::chrono::milliseconds wait) {
  consumer.wait_for_line_starting("\x01never", wait);
  size_t count = 0;
  for (const std::string& line : lines_of(consumer.output())) {
    if (line.rfind("/GstPipeline:pipeline0/GstIdentity", 0) == 0 && line.find("chain") != std::string::npos) ++count;
  }
  return count;
}

// VmRSS is in kB; a process that is gone or has no such line gives 0, which the tests read as
// ended.
size_t resident_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Counts lines of the memory map holding `part` anywhere, such as a library name or a path.
size_t mappings_of(pid_t pid, const std::string& part) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

// Finds only direct, non-zombie children. The kernel keeps at most 15 characters of a process
// name, so "tovra-camera-service" is compared as "tovra-camera-se".
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    // Skips /proc entries that are not process ids.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...
    const size_t open = text.find('('), close = text.rfind(')');
    // A process that ends between listing and reading gives empty text and is skipped here.
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (comm == name.substr(0, 15) && ppid == parent && state != "Z") found.push_back(std::stoi(pid_text));
  }
  return found;
}

}  // namespace camera_service::testing
