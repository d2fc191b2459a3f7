// The camera service as the registration starts it (through a test program that registers the
// camera as the video worker does), against a PipeWire server of the test's own, the built
// plug-in and the frame texture written from this process; consumers are GStreamer's
// pipewiresrc, linked to the node by hand.
//
// Skips when PipeWire, its tools or GStreamer's reader are not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "base/env.h"
#include "base/unique_fd.h"
#include "base/testing/temp_folder.h"
#include "platform/camera-service/camera_service.h"
#include "platform/camera-service/testing/private_pipewire.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "vcam/src/source/activate/camera_activate.h"
#include "vcam/src/transport/frame_transport.h"
#include "vcam/src/transport/testing/published_pattern.h"

namespace camera_service {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using d3d11::testing::bgra;
using d3d11::testing::channel_distance;
using testing::Caps;
using testing::eventually;

constexpr uint32_t kCleared = bgra(10, 13, 15);  // the source's clear colour
constexpr const char* kServiceName = "tovra-camera-service";
constexpr const char* kNotOffered = "is not offered to other applications";
constexpr const char* kSourceId = "{C6A2DE11-7726-428F-9EF4-C5F86D12A103}";

struct RawFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
  uint32_t at(uint32_t x, uint32_t y) const {
    uint32_t pixel = 0;
    std::memcpy(&pixel, bytes.data() + (size_t{y} * width + x) * 4, 4);
    return pixel;
  }
};

class CameraServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"pipewire", "pw-cli", "pw-link", "pw-dump", "gst-launch-1.0"}) {
      if (!testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (base::testing::run({"gst-inspect-1.0", "pipewiresrc"}, 30s).status != 0) {
      GTEST_SKIP() << "GStreamer's pipewiresrc is not installed";
    }
    const auto registry = mf::camera_registry::registry_folder();
    ASSERT_TRUE(registry);
    registry_ = *registry;
    ASSERT_TRUE(mf::camera_registry::write_class_registration(registry_, vcam::kCameraSourceClsid, PLUGIN_PATH));
  }

  std::unique_ptr<ChildProcess> register_camera() {
    auto registrant = ChildProcess::spawn({REGISTRANT_PATH});
    EXPECT_TRUE(registrant);
    if (!registrant) return nullptr;
    EXPECT_TRUE(registrant->wait_for_line("started", 10s)) << registrant->output();
    return registrant;
  }

  // The camera service the registrant started.
  pid_t service_of(const ChildProcess& registrant) {
    std::vector<pid_t> found;
    eventually([&] { return (found = testing::children_named(registrant.pid(), kServiceName)).size() == 1; }, 5s);
    return found.size() == 1 ? found.front() : -1;
  }

  void write_pattern() {
    auto pattern = vcam::testing::PublishedPattern::publish(40);
    ASSERT_TRUE(pattern) << pattern.error().chain();
    auto read = pattern->read();
    ASSERT_TRUE(read) << read.error().chain();
    published_ = std::move(*read);
    pattern_ = std::move(*pattern);
  }

  // One frame read by a consumer of its own in `caps`.
  RawFrame read_frame(const Caps& caps, const std::string& name) {
    const auto file = folder_.path() / (name + ".raw");
    auto consumer = testing::start_consumer(name, caps, 1, file);
    EXPECT_TRUE(consumer);
    if (!consumer) return {};
    auto linked = server_.link(kNodeName, name, 10s);
    EXPECT_TRUE(linked) << linked.error().text();
    EXPECT_EQ(consumer->finish(20s), 0) << consumer->output();
    std::ifstream in(file, std::ios::binary);
    RawFrame frame{caps.width, caps.height, {}};
    frame.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return frame;
  }

  // A consumer that reports every buffer, linked and receiving.
  std::unique_ptr<ChildProcess> watch(const Caps& caps, const std::string& name) {
    auto consumer = testing::start_consumer(name, caps);
    EXPECT_TRUE(consumer);
    if (!consumer) return nullptr;
    auto linked = server_.link(kNodeName, name, 10s);
    EXPECT_TRUE(linked) << linked.error().text();
    EXPECT_TRUE(consumer->wait_for_line_starting("/GstPipeline:pipeline0/GstIdentity", 10s)) << consumer->output();
    return consumer;
  }

  // The service program run by the test itself, for its exit status.
  std::unique_ptr<ChildProcess> run_service() {
    auto service = ChildProcess::spawn({SERVICE_PATH, "--name", "Tovra", "--source", kSourceId});
    EXPECT_TRUE(service);
    return service;
  }

  // Whether the service has the plug-in or any shared memory mapped.
  static bool holds_plugin(pid_t service) {
    return testing::mappings_of(service, "tovra_source") > 0 || testing::mappings_of(service, " /dev/shm/") > 0;
  }

  base::testing::TempFolder folder_{"tovra-camera-service"};
  base::ScopedEnvVar local_{"LOCALAPPDATA", (folder_.path() / "local").string()};
  d3d11::testing::ScopedSharedNamespace namespace_;
  testing::PrivatePipeWire server_{folder_.path() / "runtime"};
  std::filesystem::path registry_;
  vcam::testing::PublishedPattern pattern_;
  d3d11::testing::Image published_;
};

TEST_F(CameraServiceTest, EveryFormatReachesAConsumerWithItsPictureAndRate) {
  ASSERT_TRUE(server_.start());
  auto registrant = register_camera();
  ASSERT_TRUE(registrant);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  const std::string dump = server_.dump_node(kNodeName);
  for (const char* property : {R"("media.class": "Video/Source")", R"("media.role": "Camera")",
                               R"("node.description": "Tovra")"}) {
    EXPECT_NE(dump.find(property), std::string::npos) << property << "\n" << dump;
  }
  const pid_t service = service_of(*registrant);
  ASSERT_GT(service, 0);
  EXPECT_FALSE(holds_plugin(service)) << "the plug-in is loaded only for a consumer";

  // Before the desktop program has a picture, the source's clear colour.
  const RawFrame cleared = read_frame({1280, 720, 30}, "before");
  ASSERT_EQ(cleared.bytes.size(), size_t{1280} * 720 * 4);
  EXPECT_LE(channel_distance(cleared.at(640, 360), kCleared), 1u);
  EXPECT_TRUE(eventually([&] { return !holds_plugin(service); }, 5s)) << "the last consumer left";

  write_pattern();
  const Caps formats[] = {{1920, 1080, 30}, {1920, 1080, 60}, {1280, 720, 30}, {1280, 720, 60}};
  for (const Caps& caps : formats) {
    SCOPED_TRACE(fmt::format("{}x{} at {}", caps.width, caps.height, caps.fps));
    auto watcher = watch(caps, "watcher");
    ASSERT_TRUE(watcher);
    // A second consumer of the same format shares the stream.
    const RawFrame frame = read_frame(caps, "reader");
    ASSERT_EQ(frame.bytes.size(), size_t{caps.width} * caps.height * 4);
    for (uint32_t bar = 0; bar < 6; ++bar) {
      const uint32_t x = (2 * bar + 1) * 1920 / 12;  // the middle of each colour bar
      EXPECT_LE(channel_distance(frame.at(x * caps.width / 1920, caps.height / 2), published_.at(x, 540)), 2u)
          << "bar " << bar;
    }
    EXPECT_EQ(frame.at(0, 0) >> 24, 0xFFu) << "opaque";

    if (caps.width == 1920 && caps.fps == 30) {
      // Another format while one streams is refused, and the first goes on.
      auto other = testing::start_consumer("other", {1280, 720, 60}, 1, folder_.path() / "other.raw");
      ASSERT_TRUE(other);
      [[maybe_unused]] auto linked = server_.link(kNodeName, "other", 10s);
      EXPECT_NE(other->finish(3s), 0) << other->output();
      EXPECT_FALSE(std::filesystem::exists(folder_.path() / "other.raw") &&
                   std::filesystem::file_size(folder_.path() / "other.raw") > 0);
    }

    // What it wrote while the others came and went is read first.
    const size_t first = testing::buffers_seen(*watcher, 300ms);
    const auto start = std::chrono::steady_clock::now();
    const size_t last = testing::buffers_seen(*watcher, 2s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(last - first) / seconds;
    EXPECT_NEAR(rate, caps.fps, caps.fps * 0.05) << last - first << " buffers in " << seconds << " s";

    watcher->stop(SIGINT, 5s);
    EXPECT_TRUE(eventually([&] { return !holds_plugin(service); }, 5s))
        << "the plug-in stays loaded after the last consumer left";
  }
}

TEST_F(CameraServiceTest, ConsumersLeaveAndComeBackFiftyTimesWithoutGrowth) {
  ASSERT_TRUE(server_.start());
  write_pattern();
  auto registrant = register_camera();
  ASSERT_TRUE(registrant);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  const pid_t service = service_of(*registrant);
  ASSERT_GT(service, 0);

  const std::optional<uint32_t> node = server_.node_id(kNodeName);
  ASSERT_TRUE(node);
  testing::DirectConsumer consumer;
  size_t settled = 0;
  for (int i = 0; i < 50; ++i) {
    const auto received = consumer.visit(*node, {1280, 720, 30}, 10s);
    ASSERT_TRUE(received) << "cycle " << i << ": " << received.error().text();
    EXPECT_EQ(*received, size_t{1280} * 720 * 4) << "cycle " << i;
    ASSERT_TRUE(eventually([&] { return !holds_plugin(service); }, 5s))
        << "cycle " << i << ": the plug-in or shared memory stays mapped after the consumer left";
    // The first loads fill the allocator's caches; growth is measured from there.
    if (i == 4) settled = testing::resident_kb(service);
  }
  const size_t end = testing::resident_kb(service);
  // The plug-in's own per-load memory counts here too: its recycled-texture pool, when it
  // outlives the library, grows this by about 17 MB a cycle.
  EXPECT_LT(end, settled + 16 * 1024) << "resident " << settled << " kB after 5 cycles, " << end << " kB after 50";
}

TEST_F(CameraServiceTest, TheServiceEndsWithItsRegistrationHoweverItEnds) {
  ASSERT_TRUE(server_.start());
  // Stop, then the release, each end the service and take the node along at once.
  auto registrant = register_camera();
  ASSERT_TRUE(registrant);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  ::kill(registrant->pid(), SIGUSR1);
  ASSERT_TRUE(registrant->wait_for_line_starting("stopped 0x00000000", 5s)) << registrant->output();
  EXPECT_EQ(server_.count_nodes(kNodeName), 0) << "Stop returns after the node is gone";
  EXPECT_EQ(registrant->stop(SIGTERM, 5s), 0) << registrant->output();

  registrant = register_camera();
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  EXPECT_EQ(registrant->stop(SIGTERM, 5s), 0) << registrant->output();
  EXPECT_EQ(server_.count_nodes(kNodeName), 0) << "the last release returns after the node is gone";

  // SIGKILL, with a consumer reading: the service ends, the node goes within 2 s, and a new
  // registration publishes again. (A running pipewiresrc is left waiting for a producer that
  // does not come back: it neither reconnects nor ends, with or without a session manager.)
  write_pattern();
  registrant = register_camera();
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  auto watcher = watch({1280, 720, 30}, "watcher");
  ASSERT_TRUE(watcher);
  const pid_t service = service_of(*registrant);
  registrant->stop(SIGKILL, 5s);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 0, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  EXPECT_TRUE(eventually([&] { return ::kill(service, 0) != 0 || testing::resident_kb(service) == 0; }, 2s))
      << "the service outlived its program";
  auto again = register_camera();
  ASSERT_TRUE(again);
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << again->output();
}

TEST_F(CameraServiceTest, ASecondRegistrationNeverPublishesASecondNode) {
  ASSERT_TRUE(server_.start());
  auto first = register_camera();
  ASSERT_TRUE(first);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << first->output();
  auto second = register_camera();
  ASSERT_TRUE(second);
  int most = 0;
  eventually([&] { return (most = std::max(most, server_.count_nodes(kNodeName))) > 1; }, 1500ms);
  EXPECT_EQ(most, 1) << first->output() << second->output();
  // The first ends: the second's service takes the camera over.
  EXPECT_EQ(first->stop(SIGTERM, 5s), 0);
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << second->output();
  EXPECT_LE(server_.count_nodes(kNodeName), 1);
}

TEST_F(CameraServiceTest, WithoutAServerTheRegistrationStandsSaysSoOnceAndFollowsAServerThatStarts) {
  auto registrant = register_camera();
  ASSERT_TRUE(registrant);
  EXPECT_TRUE(mf::camera_registry::find_session_camera(registry_, "Tovra")) << "the camera host finds the camera";
  const std::optional<std::string> said =
      registrant->wait_for_line_starting("virtual camera: \"Tovra\" " + std::string(kNotOffered), 5s);
  ASSERT_TRUE(said) << registrant->output();
  // Where the server was looked for, and what to check.
  EXPECT_EQ(*said, "virtual camera: \"Tovra\" is not offered to other applications: no PipeWire server at " +
                       (folder_.path() / "runtime" / "pipewire-0").string() +
                       ": is PipeWire running in this session?; it will be when a server starts");
  // Several retries later, still the one line.
  registrant->wait_for_line_starting("\x01never", 2500ms);
  size_t lines = 0;
  for (size_t at = 0; (at = registrant->output().find(kNotOffered, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << registrant->output();

  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();

  // A server that goes away and comes back gets the camera again.
  server_.stop();
  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  EXPECT_EQ(registrant->stop(SIGTERM, 5s), 0);
}

TEST_F(CameraServiceTest, AKilledServiceIsBackWithinTwoSecondsAndSaidOnce) {
  ASSERT_TRUE(server_.start());
  auto registrant = register_camera();
  ASSERT_TRUE(registrant);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  const pid_t service = service_of(*registrant);
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  // The server may give the new node the old one's id: gone first, then back.
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 0, 2s));
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
  const auto back = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(back, 2s);
  std::cout << "node back " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
            << " ms after SIGKILL\n";
  const std::string ended = "virtual camera: the camera service of \"Tovra\" ended (killed by signal 9";
  registrant->wait_for_line_starting("\x01never", 300ms);
  size_t lines = 0;
  for (size_t at = 0; (at = registrant->output().find(ended, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << registrant->output();
  const pid_t again = service_of(*registrant);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, service);
  EXPECT_EQ(registrant->stop(SIGTERM, 5s), 0) << registrant->output();
}

// A session-wide SIGTERM (or Ctrl-C) ends the service in order: exit 0 and no node left.
TEST_F(CameraServiceTest, SigtermAndSigintEndTheServiceInOrder) {
  ASSERT_TRUE(server_.start());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    auto service = run_service();
    ASSERT_TRUE(service);
    ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << service->output();
    EXPECT_EQ(service->stop(signal, 5s), 0) << service->output();
    EXPECT_EQ(server_.count_nodes(kNodeName), 0);
  }
}

// A socket that takes the connection but never answers: the usual line within 10 s, and the
// camera follows a real server that takes its place.
TEST_F(CameraServiceTest, ASilentServerIsSaidAndARealOneFollowed) {
  const std::filesystem::path socket_path = folder_.path() / "runtime" / "pipewire-0";
  std::filesystem::create_directories(socket_path.parent_path());
  base::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);

  auto service = run_service();
  ASSERT_TRUE(service);
  const auto said = service->wait_for_line_starting("virtual camera: \"Tovra\" " + std::string(kNotOffered), 10s);
  ASSERT_TRUE(said) << service->output();
  EXPECT_EQ(*said, "virtual camera: \"Tovra\" is not offered to other applications: the PipeWire server at " +
                       socket_path.string() + " does not answer; it will be when a server starts");

  silent.reset();
  std::filesystem::remove(socket_path);
  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 1, 10s)) << service->output();
  EXPECT_EQ(service->stop(SIGTERM, 5s), 0) << service->output();
}

// Two programs with their own data folders on one server: the first keeps the camera's name,
// the second's node has a name and description of its own.
TEST_F(CameraServiceTest, TwoDataFoldersPublishTwoNodesApplicationsTellApart) {
  ASSERT_TRUE(server_.start());
  auto first = register_camera();
  ASSERT_TRUE(first);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << first->output();

  const std::filesystem::path other = folder_.path() / "other";
  ASSERT_TRUE(mf::camera_registry::write_class_registration(other / "tovra-platform" / "registry",
                                                            vcam::kCameraSourceClsid, PLUGIN_PATH));
  auto second = ChildProcess::spawn({"env", "LOCALAPPDATA=" + other.string(), REGISTRANT_PATH});
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_for_line("started", 10s)) << second->output();
  const std::string second_name = std::string(kNodeName) + "-2";
  ASSERT_TRUE(server_.wait_for_nodes(second_name, 1, 5s)) << second->output();
  EXPECT_EQ(server_.count_nodes(kNodeName), 1);
  EXPECT_NE(server_.dump_node(kNodeName).find(R"("node.description": "Tovra")"), std::string::npos);
  EXPECT_NE(server_.dump_node(second_name).find(R"x("node.description": "Tovra (2)")x"), std::string::npos)
      << server_.dump_node(second_name);
  EXPECT_EQ(second->stop(SIGTERM, 5s), 0);
  EXPECT_EQ(first->stop(SIGTERM, 5s), 0);
}

// The plug-in goes after the service started: removed, or replaced by a copy cut off at
// 100 KB. When a consumer comes, its stream fails with the reason instead of staying silent,
// the service says why and stays up, and its node is offered again.
TEST_F(CameraServiceTest, APluginThatGoesMissingOrIsDamagedFailsTheStreamAndNotTheService) {
  ASSERT_TRUE(server_.start());
  const std::filesystem::path plugin = folder_.path() / "plugin" / "tovra_source.so";
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* said;
  };
  const Case cases[] = {
      {"removed", [&] { std::filesystem::remove(plugin); }, "No such file or directory"},
      {"truncated",
       [&] {
         const std::filesystem::path cut = plugin.string() + ".cut";
         std::filesystem::copy_file(plugin, cut);
         std::filesystem::resize_file(cut, 100 * 1024);
         std::filesystem::rename(cut, plugin);
       },
       "is damaged (it ends at byte 102400 of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(plugin.parent_path());
    std::filesystem::copy_file(PLUGIN_PATH, plugin, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(mf::camera_registry::write_class_registration(registry_, vcam::kCameraSourceClsid, plugin));
    auto registrant = register_camera();
    ASSERT_TRUE(registrant);
    ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 5s)) << registrant->output();
    const pid_t service = service_of(*registrant);
    ASSERT_GT(service, 0);
    c.damage();

    auto consumer = testing::start_consumer("reader", {1280, 720, 30});
    ASSERT_TRUE(consumer);
    ASSERT_TRUE(server_.link(kNodeName, "reader", 10s));
    const auto failed = registrant->wait_for_line_starting("camera service: the node failed: ", 5s);
    ASSERT_TRUE(failed) << registrant->output();
    EXPECT_NE(failed->find("the camera's source failed: "), std::string::npos) << *failed;
    EXPECT_NE(failed->find(c.said), std::string::npos) << *failed;
    EXPECT_GT(consumer->finish(5s), 0) << "the consumer did not end with an error: " << consumer->output();
    const std::string seen = consumer->output();
    EXPECT_NE(seen.find("stream error: the camera's source failed: "), std::string::npos) << seen;
    EXPECT_NE(seen.find(c.said), std::string::npos) << seen;
    EXPECT_EQ(::kill(service, 0), 0) << "the service ended";
    EXPECT_EQ(service_of(*registrant), service);
    // The node offered next fails a consumer of PipeWire's own streams the same way.
    testing::DirectConsumer direct;
    std::string direct_saw = "no node";
    const bool direct_failed = eventually(
        [&] {
          const std::optional<uint32_t> node = server_.node_id(kNodeName);
          if (!node) return false;
          const base::Result<size_t> visited = direct.visit(*node, {1280, 720, 30}, 2s);
          direct_saw = visited ? "a buffer arrived" : visited.error().text();
          return direct_saw.find("the stream failed: the camera's source failed: ") != std::string::npos;
        },
        8s);
    EXPECT_TRUE(direct_failed) << direct_saw;
    EXPECT_EQ(::kill(service, 0), 0) << "the service ended";
    EXPECT_EQ(registrant->stop(SIGTERM, 5s), 0) << registrant->output();
  }
}

}  // namespace
}  // namespace camera_service
