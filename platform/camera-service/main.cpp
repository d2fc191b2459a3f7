// tovra-camera-service: the camera service of the session cameras, started by the virtual-camera
// registration and ended with it.
//
//   tovra-camera-service --name NAME --source {CLSID} [--watch-fd FD]
//
// --watch-fd names the read end of a pipe whose write end only the registering program holds:
// the service ends when that end closes, however the program ends.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/camera-service/camera_service.h"
#include "platform/mf/camera_registry.h"

namespace {

base::Result<camera_service::Options> parse(int argc, char** argv) {
  camera_service::Options options;
  bool have_source = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return base::fail(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--name") {
      options.name = value;
    } else if (arg == "--source") {
      std::optional<com::GUID> source = mf::camera_registry::parse_guid(value);
      if (!source) return base::fail(fmt::format("not a class id: \"{}\"", value));
      options.source = *source;
      have_source = true;
    } else if (arg == "--watch-fd") {
      int fd = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
      if (ec != std::errc() || end != value.data() + value.size() || fd < 0) {
        return base::fail(fmt::format("not a descriptor: \"{}\"", value));
      }
      options.watch_fd = fd;
    } else {
      return base::fail(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  if (options.name.empty() || !have_source) return base::fail("--name and --source are needed");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread (PipeWire's, the plug-in's) inherits the
  // mask: the two signals then reach only the loop, which ends the service in order.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "tovra-camera-service: {:#}\n", options.error());
    return 2;
  }
  const std::optional<std::filesystem::path> registry = mf::camera_registry::registry_folder();
  if (!registry) {
    fmt::print(stderr, "virtual camera: \"{}\" is not offered to other applications: no local application data folder\n",
               options->name);
    return 1;
  }
  options->lock_path = (mf::camera_registry::session_camera_path(*registry, options->source).replace_extension(".lock")).string();
  options->handle_signals = true;
  if (auto done = camera_service::run(*options); !done) {
    fmt::print(stderr, "virtual camera: \"{}\" is not offered to other applications: {:#}\n", options->name,
               done.error());
    return 1;
  }
  return 0;
}
