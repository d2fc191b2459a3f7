#include "platform/camera-service/camera_service.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/camera-service/buffer_pool.h"
#include "platform/camera-session/camera_session.h"

namespace camera_service {
namespace {

using Clock = std::chrono::steady_clock;
using camera_session::ComPtr;
using namespace std::chrono_literals;

constexpr auto kRetry = 1s;           // a new try at a PipeWire server
constexpr auto kLockRetry = 200ms;    // a new try at the camera's lock
constexpr auto kAnswerWait = 5s;      // for a server's first answer
constexpr auto kAfterStreamError = 1s;  // the failed node stays so long before a new one is offered
// Buffers of the node: one the source draws into, one on its way to the loop, those the
// consumers hold, and one to spare.
constexpr int kBuffers = 6;

// The socket PipeWire's client library connects to, as it finds it, for messages.
std::string socket_path() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* dir = std::getenv(variable);
    if (dir != nullptr && *dir != '\0') return fmt::format("{}/{}", dir, name);
  }
  return name;
}

// The node's name and description when `taken` names are in use on the server: the first free
// of NAME, NAME-2, NAME-3, ... with DESCRIPTION, DESCRIPTION (2), ...
std::pair<std::string, std::string> free_node_name(const std::string& name, const std::string& description,
                                                   const std::set<std::string>& taken) {
  if (taken.count(name) == 0) return {name, description};
  for (int n = 2;; ++n) {
    std::string numbered = fmt::format("{}-{}", name, n);
    if (taken.count(numbered) == 0) return {std::move(numbered), fmt::format("{} ({})", description, n)};
  }
}

struct Format {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const Format&) const = default;
};

std::chrono::nanoseconds interval_of(const Format& format) { return std::chrono::nanoseconds(1'000'000'000 / format.fps); }

// The source's formats, read from a plug-in loaded only for that: what the node offers must be
// what the source can produce.
base::Result<std::vector<Format>> read_formats(const com::CLSID& clsid) {
  const camera_session::CameraClass camera = TRY(camera_session::find_class(clsid));
  auto plugin = TRY(camera_session::Plugin::load(camera.plugin));
  base::Result<std::vector<camera_session::Format>> listed = [&]() -> base::Result<std::vector<camera_session::Format>> {
    auto session = TRY(camera_session::Session::open(*plugin, clsid));
    auto formats = TRY(session->formats());
    TRY(session->shutdown());
    return formats;
  }();
  if (!plugin->wait_until_unloadable(5s)) [[maybe_unused]] auto* kept = plugin.release();
  std::vector<Format> formats;
  for (const camera_session::Format& f : TRY(listed)) {
    // Whole frame rates only: that is what the node offers as a fixed fraction.
    if (f.denominator == 0 || f.numerator % f.denominator != 0 || f.numerator == 0) continue;
    formats.push_back({f.width, f.height, f.numerator / f.denominator});
  }
  if (formats.empty()) return base::fail("the camera's source offers no format");
  return formats;
}

// ---------------------------------------------------------------------------------------
// Feed: the plug-in, loaded for the consumers of one format

class Feed {
 public:
  struct Delivered {
    ComPtr<mf::IMFSample> sample;
    Clock::time_point at;
  };

  // `wake` is called on the feed thread after each new sample. The source gets `device` (a
  // device of the feed's own, let go with it) and, if it asks for one, `allocator`.
  Feed(com::CLSID clsid, Format format, ServiceDevice device, ComPtr<mf::IMFVideoSampleAllocatorEx> allocator,
       std::function<void()> wake)
      : clsid_(clsid),
        format_(format),
        device_(std::move(device)),
        allocator_(std::move(allocator)),
        wake_(std::move(wake)) {
    auto thread = base::Thread::spawn("tovra-cam-feed", [this] { body(); });
    if (!thread) {
      base::diagf("camera service: no feed thread: {}", thread.error());
      return;
    }
    thread_ = std::move(*thread);
  }

  // The caller has let go of every sample it took.
  ~Feed() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The newest sample not yet taken.
  std::optional<Delivered> take() {
    base::MutexLock lock(mutex_);
    return std::exchange(latest_, std::nullopt);
  }

  // Why the feed ended before it was stopped, once it has.
  std::optional<std::string> failure() {
    base::MutexLock lock(mutex_);
    return failure_;
  }

 private:
  void body() {
    if (auto done = feed(); !done) {
      const std::string why = fmt::format("{:#}", done.error());
      base::diagf("camera service: {}", why);
      {
        base::MutexLock lock(mutex_);
        failure_ = why;
      }
      wake_();
    }
  }

  base::Result<void> feed() {
    const camera_session::CameraClass camera = TRY(camera_session::find_class(clsid_));
    auto plugin = TRY(camera_session::Plugin::load(camera.plugin));
    base::Result<void> used = pull(*plugin);
    // Every sample goes before the plug-in does.
    {
      base::MutexLock lock(mutex_);
      latest_.reset();
    }
    if (!plugin->wait_until_unloadable(5s)) {
      // Unloading now could pull code from under a thread of the plug-in: it stays loaded.
      [[maybe_unused]] auto* kept = plugin.release();
      TRY(used);
      return base::fail("DllCanUnloadNow never allowed the plug-in to go");
    }
    return used;
  }

  base::Result<void> pull(const camera_session::Plugin& plugin) {
    auto session = TRY(camera_session::Session::open(plugin, clsid_));
    TRY(session->provide(device_.manager.Get(), allocator_.Get()));
    const auto formats = TRY(session->formats());
    size_t index = formats.size();
    for (size_t i = 0; i < formats.size(); ++i) {
      const camera_session::Format& f = formats[i];
      if (f.width == format_.width && f.height == format_.height && f.denominator != 0 &&
          f.numerator == format_.fps * f.denominator) {
        index = i;
      }
    }
    if (index == formats.size()) {
      return base::fail(fmt::format("the source has no {}x{} at {}", format_.width, format_.height, format_.fps));
    }
    TRY(session->start(index));
    while (!stop_.load()) {
      // The source answers every request within a frame, with the last picture when there is
      // no new one, so this wait always ends. One request at a time: a source that is late
      // serves a second waiting request at once, and two samples together would only see
      // one of them sent.
      ComPtr<mf::IMFSample> sample = TRY(session->next_sample(std::nullopt));
      {
        base::MutexLock lock(mutex_);
        latest_ = Delivered{std::move(sample), Clock::now()};
      }
      wake_();
    }
    return session->shutdown();
  }

  const com::CLSID clsid_;
  const Format format_;
  const ServiceDevice device_;
  const ComPtr<mf::IMFVideoSampleAllocatorEx> allocator_;
  const std::function<void()> wake_;
  std::atomic<bool> stop_{false};
  base::Mutex mutex_;
  std::optional<Delivered> latest_ GUARDED_BY(mutex_);
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  base::Thread thread_;
};

// ---------------------------------------------------------------------------------------
// The node

class Service;
std::atomic<pw_main_loop*> g_running{nullptr};

class Service {
 public:
  Service(const Options& options, std::vector<Format> formats) : options_(options), formats_(std::move(formats)) {}

  base::Result<void> run() {
    main_loop_ = pw_main_loop_new(nullptr);
    if (main_loop_ == nullptr) return base::fail(fmt::format("no PipeWire loop: {}", std::strerror(errno)));
    loop_ = pw_main_loop_get_loop(main_loop_);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "tovra-camera-service", nullptr);
    context_ = pw_context_new(loop_, props, 0);
    if (context_ == nullptr) return base::fail(fmt::format("no PipeWire context: {}", std::strerror(errno)));

    retry_ = pw_loop_add_timer(loop_, &Service::on_retry, this);
    wake_ = pw_loop_add_event(loop_, &Service::on_wake, this);
    watchdog_ = pw_loop_add_timer(loop_, &Service::on_watchdog, this);
    answer_ = pw_loop_add_timer(loop_, &Service::on_no_answer, this);
    if (options_.watch_fd >= 0) {
      watch_ = pw_loop_add_io(loop_, options_.watch_fd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                              &Service::on_watch, this);
    }
    if (options_.handle_signals) {
      pw_loop_add_signal(loop_, SIGTERM, &Service::on_signal, this);
      pw_loop_add_signal(loop_, SIGINT, &Service::on_signal, this);
    }
    step();
    g_running.store(main_loop_);
    pw_main_loop_run(main_loop_);
    g_running.store(nullptr);
    disconnect();
    pw_context_destroy(context_);
    pw_main_loop_destroy(main_loop_);
    return {};
  }

 private:
  // One step towards a published node: the lock, then a connection.
  void step() {
    if (!lock_) {
      base::UniqueFd fd(::open(options_.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        lock_ = std::move(fd);
      } else if (!fd || errno != EWOULDBLOCK) {
        // Without a lock file the camera is published all the same: one node is still the rule
        // for every service that can take it.
        base::diagf("camera service: lock {}: {}", options_.lock_path, std::strerror(errno));
        lock_ = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      } else {
        // Another service publishes this camera; it is taken over when that one ends.
        arm(retry_, kLockRetry);
        return;
      }
    }
    connect();
  }

  // Connects and asks the server for its nodes; the node is made once the server has answered
  // (`answered`), so that a server that accepts but never answers is noticed.
  void connect() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      unavailable(fmt::format("no PipeWire server at {}: is PipeWire running in this session?", socket_path()));
      arm(retry_, kRetry);
      return;
    }
    core_events_ = {};
    core_events_.version = PW_VERSION_CORE_EVENTS;
    core_events_.done = &Service::on_core_done;
    core_events_.error = &Service::on_core_error;
    pw_core_add_listener(core_, &core_listener_, &core_events_, this);

    taken_names_.clear();
    node_clients_.clear();
    links_.clear();
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ != nullptr) {
      registry_events_ = {};
      registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
      registry_events_.global = &Service::on_global;
      registry_events_.global_remove = &Service::on_global_remove;
      pw_registry_add_listener(registry_, &registry_listener_, &registry_events_, this);
    }
    answer_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    arm(answer_, kAnswerWait);
  }

  // The server has answered and listed its nodes: the camera's node, under a name no other
  // node has.
  void answered() {
    disarm(answer_);
    const auto [node_name, description] = free_node_name(options_.node_name, options_.name, taken_names_);
    // The names matter only for this choice; the registry stays for the links it reports.
    taken_names_.clear();
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS,
        "Video/Source", PW_KEY_NODE_NAME, node_name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
        PW_KEY_NODE_NICK, description.c_str(), nullptr);
    stream_ = pw_stream_new(core_, description.c_str(), props);
    if (stream_ == nullptr) {
      unavailable(fmt::format("PipeWire refused the camera's node ({})", std::strerror(errno)));
      disconnect();
      arm(retry_, kRetry);
      return;
    }
    stream_events_ = {};
    stream_events_.version = PW_VERSION_STREAM_EVENTS;
    stream_events_.state_changed = &Service::on_state_changed;
    stream_events_.param_changed = &Service::on_param_changed;
    stream_events_.process = &Service::on_process;
    stream_events_.add_buffer = &Service::on_add_buffer;
    stream_events_.remove_buffer = &Service::on_remove_buffer;
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events_, this);

    std::vector<uint8_t> space(1024 * formats_.size());
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(space.data(), static_cast<uint32_t>(space.size()));
    std::vector<const spa_pod*> params;
    for (const Format& format : formats_) {
      spa_rectangle size{format.width, format.height};
      spa_fraction rate{format.fps, 1};
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate))));
    }
    // The buffers' memory is the service's own: the source draws into it (see BufferPool).
    const int connected =
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
                          params.data(), static_cast<uint32_t>(params.size()));
    if (connected < 0) {
      unavailable(fmt::format("PipeWire refused the camera's node ({})", spa_strerror(connected)));
      disconnect();
      arm(retry_, kRetry);
      return;
    }
    said_unavailable_ = false;
  }

  void drop_registry() {
    if (registry_ == nullptr) return;
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }

  // Says once, until the camera is published again, why it is not.
  void unavailable(const std::string& why) {
    if (said_unavailable_) return;
    said_unavailable_ = true;
    base::diagf("virtual camera: \"{}\" is not offered to other applications: {}; it will be when a server starts",
                options_.name, why);
  }

  void disconnect() {
    stop_feed();
    disarm(answer_);
    drop_registry();
    if (stream_ != nullptr) {
      spa_hook_remove(&stream_listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_ != nullptr) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    format_.reset();
    pool_.reset();
  }

  void start_feed() {
    if (feed_ || !format_ || !pool_) return;
    take_back();
    auto device = ServiceDevice::create();
    if (!device) {
      base::diagf("camera service: no device for the camera's pictures: {:#}", device.error());
      return;
    }
    ComPtr<mf::IMFVideoSampleAllocatorEx> allocator = pool_->allocator(*device);
    feed_ = std::make_unique<Feed>(options_.source, *format_, std::move(*device), std::move(allocator),
                                   [this] { pw_loop_signal_event(loop_, wake_); });
  }

  void stop_feed() {
    disarm(watchdog_);
    // The reader's texture goes first: the feed unloads the plug-in it may live in.
    reader_.reset();
    feed_.reset();
  }

  // The buffers the stream has handed back are free again.
  void take_back() {
    if (stream_ == nullptr) return;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
      if (pool_) pool_->returned(buffer);
    }
  }

  // A buffer's memory, made by the service: the source's samples are textures over it.
  void add_buffer(pw_buffer* buffer) {
    spa_data& data = buffer->buffer->datas[0];
    if (!pool_ || (data.type & (1u << SPA_DATA_MemFd)) == 0) return;  // no memory: never filled
    auto memory = BufferMemory::create(pool_->format().buffer_bytes());
    if (!memory) {
      if (!said_no_memory_) base::diagf("camera service: {:#}", memory.error());
      said_no_memory_ = true;
      return;
    }
    data.type = SPA_DATA_MemFd;
    data.flags = SPA_DATA_FLAG_READWRITE;
    data.fd = (*memory)->fd();
    data.mapoffset = 0;
    data.maxsize = static_cast<uint32_t>((*memory)->size());
    data.data = (*memory)->data();
    // Kept with the stream's buffer until it is removed, whatever pool it was made for.
    buffer->user_data = new std::shared_ptr<BufferMemory>(*memory);
    pool_->add(buffer, std::move(*memory));
  }

  void remove_buffer(pw_buffer* buffer) {
    if (pool_) pool_->remove(buffer);
    if (last_sent_ == buffer) last_sent_ = nullptr;
    delete static_cast<std::shared_ptr<BufferMemory>*>(std::exchange(buffer->user_data, nullptr));
    buffer->buffer->datas[0].data = nullptr;
  }

  void arm(spa_source* timer, std::chrono::nanoseconds after, std::chrono::nanoseconds every = {}) {
    timespec value{static_cast<time_t>(after.count() / 1'000'000'000), static_cast<long>(after.count() % 1'000'000'000)};
    timespec repeat{static_cast<time_t>(every.count() / 1'000'000'000), static_cast<long>(every.count() % 1'000'000'000)};
    pw_loop_update_timer(loop_, timer, &value, &repeat, false);
  }
  void disarm(spa_source* timer) { pw_loop_update_timer(loop_, timer, nullptr, nullptr, false); }

  enum class Picture { New, Again };

  // A new sample: it goes out at once. A feed that failed fails the node and its consumers'
  // streams, so that they get an error instead of waiting for pictures that never come; a new
  // node follows.
  void on_sample() {
    if (stream_ == nullptr || !feed_) return;
    if (std::optional<std::string> failure = feed_->failure()) {
      stop_feed();
      const std::string why = fmt::format("the camera's source failed: {}", *failure);
      fail_consumers(why);
      pw_stream_set_error(stream_, -EIO, "%s", why.c_str());
      arm(retry_, kAfterStreamError);
      return;
    }
    send(Picture::New);
  }

  // The server does not pass a producer's error on to its consumers: each consumer's program
  // is sent the error on its own node, which fails that node's stream (the way a session
  // manager tells a stream it has no target).
  void fail_consumers(const std::string& why) {
    if (registry_ == nullptr) return;
    const uint32_t node = pw_stream_get_node_id(stream_);
    std::set<uint32_t> told;
    for (const auto& [link, ends] : links_) {
      if (ends.first != node || !told.insert(ends.second).second) continue;
      const auto client = node_clients_.find(ends.second);
      if (client == node_clients_.end()) continue;
      auto* proxy = static_cast<pw_client*>(
          pw_registry_bind(registry_, client->second, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
      if (proxy == nullptr) continue;
      pw_client_error(proxy, ends.second, -EIO, why.c_str());
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    }
  }

  // Sends the source's new sample at once, or the last picture again. The buffer is queued
  // here, not in the stream's process callback, which the stream calls only while it has a
  // buffer to hand out: the pool holds them all.
  void send(Picture which) {
    if (stream_ == nullptr || !feed_ || !pool_) return;
    take_back();
    std::optional<Feed::Delivered> delivered;
    if (which == Picture::New) {
      delivered = feed_->take();
      if (!delivered) return;
    }
    const Clock::time_point copying = Clock::now();
    const PictureFormat& picture = pool_->format();
    pw_buffer* buffer = nullptr;
    uint32_t size = static_cast<uint32_t>(picture.bytes());
    if (delivered) {
      // A sample of the pool's allocator is its buffer already: only queued.
      buffer = static_cast<pw_buffer*>(pool_->send_sample(delivered->sample.Get()));
      if (buffer == nullptr) {
        // A sample of the source's own: its picture is read into a free buffer.
        std::optional<BufferPool::Taken> taken = pool_->send_free();
        if (!taken) return;
        buffer = static_cast<pw_buffer*>(taken->buffer);
        auto read = reader_.read(delivered->sample.Get(), picture.width, picture.height, taken->data, picture.stride);
        if (!read) {
          size = 0;
          if (!said_unreadable_) base::diagf("camera service: a sample could not be read: {:#}", read.error());
          said_unreadable_ = true;
        }
      }
      last_sent_ = size != 0 ? buffer : nullptr;
    } else if (last_sent_ != nullptr) {
      // The last picture again, when its buffer is back and free.
      if (pool_->send_free(last_sent_)) buffer = last_sent_;
    }
    if (buffer == nullptr) return;
    spa_data& data = buffer->buffer->datas[0];
    data.chunk->offset = 0;
    data.chunk->size = size;
    data.chunk->stride = static_cast<int32_t>(picture.stride);
    data.chunk->flags = size == 0 ? SPA_CHUNK_FLAG_CORRUPTED : 0;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->flags = 0;
      header->offset = 0;
      header->pts = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      header->dts_offset = 0;
      header->seq = sequence_++;
    }
    pw_stream_queue_buffer(stream_, buffer);
    pw_stream_trigger_process(stream_);
    if (delivered && options_.on_queued) options_.on_queued(delivered->at, copying, Clock::now());
    // Should the source fall silent, the last picture goes out again at the format's rate, so
    // a consumer never sees a stalled stream.
    const auto interval = interval_of(*format_);
    arm(watchdog_, 2 * interval, interval);
  }

  void state_changed(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_STREAMING) {
      start_feed();
    } else {
      stop_feed();
    }
    if (state == PW_STREAM_STATE_ERROR) base::diagf("camera service: the node failed: {}", error ? error : "");
  }

  void param_changed(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format) return;
    if (param == nullptr) {
      stop_feed();
      format_.reset();
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || info.framerate.denom == 0) return;
    const Format chosen{info.size.width, info.size.height, info.framerate.num / info.framerate.denom};
    bool offered = false;
    for (const Format& format : formats_) offered = offered || format == chosen;
    if (!offered) {
      pw_stream_set_error(stream_, -EINVAL, "format not offered");
      return;
    }
    if (format_ != chosen) stop_feed();
    format_ = chosen;
    const uint32_t stride = chosen.width * 4;
    pool_ = std::make_unique<BufferPool>(PictureFormat{chosen.width, chosen.height, stride});
    last_sent_ = nullptr;
    uint8_t space[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof(space));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffers, 3, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int32_t>(pool_->format().buffer_bytes())), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int32_t>(stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int32_t>(sizeof(spa_meta_header)))));
    pw_stream_update_params(stream_, params, 2);
  }

  // --- callbacks

  static void on_retry(void* self, uint64_t) {
    auto* service = static_cast<Service*>(self);
    service->disconnect();
    service->step();
  }
  static void on_wake(void* self, uint64_t) { static_cast<Service*>(self)->on_sample(); }
  static void on_no_answer(void* self, uint64_t) {
    auto* service = static_cast<Service*>(self);
    service->unavailable(fmt::format("the PipeWire server at {} does not answer", socket_path()));
    service->disconnect();
    service->arm(service->retry_, kRetry);
  }
  static void on_core_done(void* self, uint32_t id, int seq) {
    auto* service = static_cast<Service*>(self);
    if (id == PW_ID_CORE && seq == service->answer_seq_ && service->stream_ == nullptr) service->answered();
  }
  static void on_global(void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* service = static_cast<Service*>(self);
    if (type == nullptr || props == nullptr) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      if (name != nullptr && service->stream_ == nullptr) service->taken_names_.insert(name);
      if (const std::optional<uint32_t> client = id_in(props, PW_KEY_CLIENT_ID)) service->node_clients_[id] = *client;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      const std::optional<uint32_t> output = id_in(props, PW_KEY_LINK_OUTPUT_NODE);
      const std::optional<uint32_t> input = id_in(props, PW_KEY_LINK_INPUT_NODE);
      if (output && input) service->links_[id] = {*output, *input};
    }
  }
  static void on_global_remove(void* self, uint32_t id) {
    auto* service = static_cast<Service*>(self);
    service->node_clients_.erase(id);
    service->links_.erase(id);
  }
  static std::optional<uint32_t> id_in(const spa_dict* props, const char* key) {
    const char* text = spa_dict_lookup(props, key);
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  static void on_watchdog(void* self, uint64_t) { static_cast<Service*>(self)->send(Picture::Again); }
  static void on_watch(void* self, int fd, uint32_t mask) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || (mask & (SPA_IO_HUP | SPA_IO_ERR)) != 0) {
      pw_main_loop_quit(static_cast<Service*>(self)->main_loop_);
    }
  }
  static void on_signal(void* self, int) { pw_main_loop_quit(static_cast<Service*>(self)->main_loop_); }
  static void on_core_error(void* self, uint32_t id, int, int res, const char* message) {
    auto* service = static_cast<Service*>(self);
    if (id != PW_ID_CORE || res != -EPIPE) return;
    // The server went away: the node with it. A new one is looked for shortly; the objects
    // of this connection are not destroyed inside their own callback.
    service->unavailable(fmt::format("the PipeWire server went away ({})", message ? message : spa_strerror(res)));
    service->arm(service->retry_, 10ms);
  }
  static void on_state_changed(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<Service*>(self)->state_changed(state, error);
  }
  static void on_param_changed(void* self, uint32_t id, const spa_pod* param) {
    static_cast<Service*>(self)->param_changed(id, param);
  }
  // A consumer handed a buffer back.
  static void on_process(void* self) { static_cast<Service*>(self)->take_back(); }
  static void on_add_buffer(void* self, pw_buffer* buffer) { static_cast<Service*>(self)->add_buffer(buffer); }
  static void on_remove_buffer(void* self, pw_buffer* buffer) { static_cast<Service*>(self)->remove_buffer(buffer); }

  const Options& options_;
  const std::vector<Format> formats_;
  pw_main_loop* main_loop_ = nullptr;
  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  pw_core_events core_events_{};
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  pw_stream_events stream_events_{};
  spa_source* retry_ = nullptr;
  spa_source* wake_ = nullptr;
  spa_source* watchdog_ = nullptr;
  spa_source* watch_ = nullptr;
  spa_source* answer_ = nullptr;  // the server's first answer is overdue
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  pw_registry_events registry_events_{};
  int answer_seq_ = -1;
  std::set<std::string> taken_names_;
  // While connected: the program (client) of each node, and each link's output and input node.
  std::map<uint32_t, uint32_t> node_clients_;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> links_;
  base::UniqueFd lock_;
  bool said_unavailable_ = false;
  std::optional<Format> format_;
  std::unique_ptr<BufferPool> pool_;  // the buffers of `format_`
  std::unique_ptr<Feed> feed_;
  pw_buffer* last_sent_ = nullptr;  // the buffer of the last picture sent
  camera_session::PictureReader reader_;
  bool said_unreadable_ = false;
  bool said_no_memory_ = false;
  uint64_t sequence_ = 0;
};

}  // namespace

base::Result<void> run(const Options& options) {
  const std::vector<Format> formats = TRY_CONTEXT(read_formats(options.source), "the camera's formats");
  pw_init(nullptr, nullptr);
  Service service(options, formats);
  base::Result<void> done = service.run();
  pw_deinit();
  return done;
}

void stop() {
  if (pw_main_loop* loop = g_running.load()) pw_main_loop_quit(loop);
}

}  // namespace camera_service
