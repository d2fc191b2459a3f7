// Test support: a PipeWire server of the test's own, and GStreamer consumers of the camera's
// node linked to it by hand (no session manager runs).
//
// The server gets a fresh XDG_RUNTIME_DIR (mode 0700); PIPEWIRE_REMOTE and the D-Bus session
// address are unset for the test's whole process, so every program the test starts talks to
// that server only. Every process is a child of the test, ended when its handle goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/testing/child_process.h"

namespace camera_service::testing {

using base::testing::ChildProcess;

// Whether `done()` holds within `timeout`, asked every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Whether `program` is found in PATH.
bool have_program(const std::string& program);

class PrivatePipeWire {
 public:
  // Sets the environment up; the server is started by `start`.
  explicit PrivatePipeWire(const std::filesystem::path& runtime_dir);
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Starts the server and waits until it answers.
  [[nodiscard]] base::Result<void> start();
  void stop();

  // How many nodes called `node_name` the server has.
  int count_nodes(const std::string& node_name) const;
  // Waits until the server has `count` nodes called `node_name`.
  bool wait_for_nodes(const std::string& node_name, int count, std::chrono::milliseconds timeout) const;
  // Links every output port of `producer` to the input port of `consumer`, once the consumer's
  // port is there.
  [[nodiscard]] base::Result<void> link(const std::string& producer, const std::string& consumer,
                                        std::chrono::milliseconds timeout) const;
  // pw-dump's description of the node called `node_name` (JSON), empty when there is none.
  std::string dump_node(const std::string& node_name) const;
  // The id of the node called `node_name`.
  std::optional<uint32_t> node_id(const std::string& node_name) const;

 private:
  std::filesystem::path runtime_dir_;
  base::ScopedEnvVar runtime_;
  base::ScopedEnvVar remote_{"PIPEWIRE_REMOTE", std::nullopt};
  base::ScopedEnvVar bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::unique_ptr<ChildProcess> server_;
};

struct Caps {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
};

// `gst-launch-1.0` reading the node through `pipewiresrc` as a node called `name`, in `caps`.
// With `frames`, the first that many frames are written raw to `file` and the consumer ends;
// without, every buffer is reported as a line starting "/GstPipeline:pipeline0/GstIdentity"
// and the consumer runs until it is ended.
std::unique_ptr<ChildProcess> start_consumer(const std::string& name, const Caps& caps,
                                             std::optional<uint32_t> frames = std::nullopt,
                                             const std::filesystem::path& file = {});

// A consumer in this process, through libpipewire, for tests that come and go many times: a
// visit connects a stream in one format, links it to the producer through the server's link
// factory, waits for a buffer and disconnects again.
class DirectConsumer {
 public:
  DirectConsumer();
  ~DirectConsumer();
  DirectConsumer(const DirectConsumer&) = delete;
  DirectConsumer& operator=(const DirectConsumer&) = delete;

  // The size of the first buffer with data; an error when none comes or the stream fails
  // ("the stream failed: " and the stream's error).
  [[nodiscard]] base::Result<size_t> visit(uint32_t producer, const Caps& caps, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A consumer in this process that reads the node as an application does, from `start` until
// it is dropped: one stream in `caps` on a loop thread of its own, linked to `producer`
// through the server's link factory. Every buffer with data is handed to `on_frame` on that
// thread and given back at once.
class StreamingConsumer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    const uint8_t* data;
    uint32_t size;
    uint32_t stride;
    Clock::time_point at;  // when the buffer was taken
  };
  using OnFrame = std::function<void(const Frame&)>;

  [[nodiscard]] static base::Result<std::unique_ptr<StreamingConsumer>> start(uint32_t producer, const Caps& caps,
                                                                             OnFrame on_frame = {});
  ~StreamingConsumer();
  StreamingConsumer(const StreamingConsumer&) = delete;
  StreamingConsumer& operator=(const StreamingConsumer&) = delete;

  // Whether a buffer with data arrives within `timeout`; from the start to it, once it did.
  bool wait_for_first_frame(std::chrono::milliseconds timeout);
  std::optional<Clock::duration> first_frame() const;
  size_t frames() const;

 private:
  struct State;
  explicit StreamingConsumer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A program's CPU time so far (all its threads, ended ones included), from /proc; none when
// it has gone.
std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid);

// Buffers a reporting consumer has received so far, counted after reading its output for
// `wait`.
size_t buffers_seen(ChildProcess& consumer, std::chrono::milliseconds wait);

// The resident memory of process `pid` in kB, and its mappings of shared memory objects and of
// files whose path contains `part`.
size_t resident_kb(pid_t pid);
size_t mappings_of(pid_t pid, const std::string& part);
// The process ids of the running programs called `name` whose parent is `parent`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

}  // namespace camera_service::testing
