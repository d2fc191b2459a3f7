// camera-host: opens the "Tovra" camera as the camera service and an application would, or
// registers the camera's plug-in (the install step). Its usage is `kUsage` below.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/src/capture/png_writer.h"
#include "base/error.h"
#include "decode/src/mf/media_foundation_guard.h"
#include "platform/camera-session/camera_session.h"
#include "vcam/src/source/activate/camera_activate.h"
#if defined(_WIN32)
#include "platform/win32/process.h"
#else
#include "platform/mf/camera_registry.h"
#endif

namespace {

using namespace camera_session;

// Writes `frame` as an RGBA PNG.
base::Result<void> write_png(const std::filesystem::path& path, const Frame& frame) {
  std::vector<uint8_t> rgba(frame.bgra.size());
  for (size_t i = 0; i + 3 < frame.bgra.size(); i += 4) {
    rgba[i] = frame.bgra[i + 2];
    rgba[i + 1] = frame.bgra[i + 1];
    rgba[i + 2] = frame.bgra[i];
    rgba[i + 3] = frame.bgra[i + 3];
  }
  return capture::write_png_rgba(path, rgba, frame.width, frame.height);
}

#if defined(_WIN32)
constexpr const char* kUsage = R"(Usage: camera-host [--list] [--png DIR] [--raw PATH|-] [--unload-loop N] [STEP...]
       camera-host --install-class PLUGIN
       camera-host --uninstall-class PLUGIN
       camera-host --help

Opens the camera's media source as the system's camera service does: loads the plug-in
registered for the camera's class (the default value of the key
HKEY_CURRENT_USER\Software\Classes\CLSID\{CLSID}\InprocServer32, else the machine's),
activates the media source, negotiates a format and writes the samples it receives. While
tovra is not running, they show a clear colour.

Steps run in order (without steps: start=0 frames=1):
  start=I          select format I (see --list) and start or restart the source
  frames=N         request N samples and write them
  stop             stop the source

Options:
  --list           print the formats, one "I: WIDTHxHEIGHT at NUM/DEN" line each, and exit
  --png DIR        write samples to DIR as frame-0001.png, frame-0002.png, ...
  --raw PATH|-     append samples as raw BGRA to PATH, or to standard output for -
  --unload-loop N  run the steps N times, loading, using and unloading the plug-in each time, and
                   check that it is unloaded and left no shared memory mapped
  --install-class PLUGIN
                   register PLUGIN (tovra_source.dll) for this user as the server of the
                   camera's class, as the install step does; the plug-in must load and export
                   its entries
  --uninstall-class PLUGIN
                   remove that registration when it names PLUGIN, as the uninstall step does;
                   a registration of another plug-in stays
  --help           print this help

Exit codes: 0 done, 1 failed (the reason on standard error), 2 unusable command line.
)";
#else
constexpr const char* kUsage = R"(Usage: camera-host [--camera NAME] [--list] [--png DIR] [--raw PATH|-] [--unload-loop N] [STEP...]
       camera-host --install-class PLUGIN
       camera-host --uninstall-class PLUGIN
       camera-host --help

Opens the camera NAME ("Tovra" by default) as the camera service and an application would:
finds it in the registry files of the user's data folder (LOCALAPPDATA, else $XDG_DATA_HOME,
else ~/.local/share), loads the plug-in registered for its class, activates the media source,
negotiates a format and writes the samples it receives. The camera is there while tovra runs.

Steps run in order (without steps: start=0 frames=1):
  start=I          select format I (see --list) and start or restart the source
  frames=N         request N samples and write them
  stop             stop the source

Options:
  --camera NAME    the camera to open
  --list           print the formats, one "I: WIDTHxHEIGHT at NUM/DEN" line each, and exit
  --png DIR        write samples to DIR as frame-0001.png, frame-0002.png, ...
  --raw PATH|-     append samples as raw BGRA to PATH, or to standard output for -
  --unload-loop N  run the steps N times, loading, using and unloading the plug-in each time, and
                   check that it is unmapped and left no shared memory mapped
  --install-class PLUGIN
                   register PLUGIN (tovra_source.so) as the server of the camera's class,
                   as the install step does; the plug-in must load and export its entries
  --uninstall-class PLUGIN
                   remove that registration when it names PLUGIN, as the uninstall step does;
                   a registration of another plug-in stays
  --help           print this help

Exit codes: 0 done, 1 failed (the reason on standard error), 2 unusable command line.
)";
#endif

struct Step {
  enum Kind { Start, Frames, Stop } kind;
  size_t value = 0;
};

struct Options {
  std::string camera = "Tovra";
  bool list = false;
  std::optional<std::filesystem::path> png;
  std::optional<std::string> raw;
  int loops = 0;
  std::optional<std::filesystem::path> install;
  std::optional<std::filesystem::path> uninstall;
  std::vector<Step> steps;
};

// A whole number from 0 to `max`, in plain digits: no sign, no spaces, nothing that would
// wrap on the way to the type it ends up in.
base::Result<size_t> number(const std::string& text, size_t max) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value <= max) return value;
  return base::fail(fmt::format("not a number from 0 to {}: \"{}\"", max, text));
}

// A format index reaches the source as a 32-bit type index.
constexpr size_t kMaxFormat = std::numeric_limits<mf::DWORD>::max();
constexpr size_t kMaxLoops = std::numeric_limits<int>::max();
constexpr size_t kMaxFrames = std::numeric_limits<size_t>::max();
// Growth of anonymous memory over the runs after the first that counts as left behind: more
// than the allocator's own wobble, less than the smallest picture (1280 x 720 BGRA).
constexpr size_t kLeftBehind = size_t{2} << 20;
// The address sanitizer's allocator keeps freed memory for itself, so there anonymous memory
// tells nothing; its leak checker reports what the runs leave behind instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorKeepsFreedMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorKeepsFreedMemory = true;
#else
constexpr bool kAllocatorKeepsFreedMemory = false;
#endif
#else
constexpr bool kAllocatorKeepsFreedMemory = false;
#endif

base::Result<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= argc) return base::fail(fmt::format("{} needs a value", arg));
      return std::string(argv[++i]);
    };
#if !defined(_WIN32)
    if (arg == "--camera") {
      options.camera = TRY(value());
      continue;
    }
#endif
    if (arg == "--list") {
      options.list = true;
    } else if (arg == "--png") {
      options.png = TRY(value());
    } else if (arg == "--raw") {
      options.raw = TRY(value());
    } else if (arg == "--unload-loop") {
      options.loops = static_cast<int>(TRY(number(TRY(value()), kMaxLoops)));
    } else if (arg == "--install-class") {
      options.install = TRY(value());
    } else if (arg == "--uninstall-class") {
      options.uninstall = TRY(value());
    } else if (arg.rfind("start=", 0) == 0) {
      options.steps.push_back({Step::Start, TRY(number(arg.substr(6), kMaxFormat))});
    } else if (arg.rfind("frames=", 0) == 0) {
      options.steps.push_back({Step::Frames, TRY(number(arg.substr(7), kMaxFrames))});
    } else if (arg == "stop") {
      options.steps.push_back({Step::Stop, 0});
    } else {
      return base::fail(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  if (options.steps.empty()) options.steps = {{Step::Start, 0}, {Step::Frames, 1}};
  return options;
}

class Output {
 public:
  explicit Output(const Options& options) : png_(options.png) {
    if (options.raw && *options.raw == "-") {
#if defined(_WIN32)
      // Pictures, not text: no line ends added.
      _setmode(_fileno(stdout), _O_BINARY);
#endif
      raw_ = stdout;
    } else if (options.raw) {
      raw_ = std::fopen(options.raw->c_str(), "ab");
    }
  }
  ~Output() {
    if (raw_ != nullptr && raw_ != stdout) std::fclose(raw_);
  }
  bool ready(const Options& options) const { return !options.raw || raw_ != nullptr; }

  base::Result<void> write(const Frame& frame) {
    ++count_;
    fmt::print(stderr, "frame {}: {}x{} at {} for {}\n", count_, frame.width, frame.height, frame.time,
               frame.duration);
    if (png_) TRY(write_png(*png_ / fmt::format("frame-{:04}.png", count_), frame));
    if (raw_ != nullptr && std::fwrite(frame.bgra.data(), 1, frame.bgra.size(), raw_) != frame.bgra.size()) {
      return base::fail(fmt::format("write raw frame: {}", std::strerror(errno)));
    }
    return {};
  }
  void flush() {
    if (raw_ != nullptr) std::fflush(raw_);
  }

 private:
  std::optional<std::filesystem::path> png_;
  FILE* raw_ = nullptr;
  int count_ = 0;
};

base::Result<void> run_steps(Session& session, const Options& options, Output& output) {
  for (const Step& step : options.steps) {
    switch (step.kind) {
      case Step::Start:
        TRY_CONTEXT(session.start(step.value), fmt::format("start format {}", step.value));
        break;
      case Step::Frames:
        for (size_t i = 0; i < step.value; ++i) TRY(output.write(TRY(session.next_frame())));
        break;
      case Step::Stop:
        TRY_CONTEXT(session.stop(), "stop");
        break;
    }
  }
  output.flush();
  return session.shutdown();
}

// Lists the formats, or runs the steps, on one session.
base::Result<void> use(const Plugin& plugin, const CameraClass& camera, const Options& options, Output& output) {
  auto session = TRY(Session::open(plugin, camera.clsid));
  if (options.list) {
    const auto formats = TRY(session->formats());
    for (size_t i = 0; i < formats.size(); ++i) {
      std::printf("%zu: %ux%u at %u/%u\n", i, formats[i].width, formats[i].height, formats[i].numerator,
                  formats[i].denominator);
    }
    std::fflush(stdout);
    return session->shutdown();
  }
  return run_steps(*session, options, output);
}

// One load, use and unload of the plug-in. As the camera service does, the plug-in is
// unloaded only once `DllCanUnloadNow` allows it, also after a failed use.
base::Result<void> run_once(const CameraClass& camera, const Options& options, Output& output) {
  const size_t mapped_before = shared_memory_mappings();
  auto plugin = TRY(Plugin::load(camera.plugin));
  base::Result<void> used = use(*plugin, camera, options, output);
  if (!plugin->wait_until_unloadable(std::chrono::seconds(5))) {
    // Unloading now could pull code from under a thread of the plug-in: it stays loaded.
    plugin.release();
    TRY(used);
    return base::fail("DllCanUnloadNow never allowed the plug-in to go");
  }
  const std::filesystem::path path = plugin->path();
  plugin.reset();
  TRY(used);
  if (options.loops > 0 && is_mapped(path)) return base::fail("the plug-in stayed mapped after it was unloaded");
  if (options.loops > 0 && shared_memory_mappings() > mapped_before) {
    return base::fail("the plug-in left shared memory mapped after it was unloaded");
  }
  return {};
}

// The plug-in as the registration names it (absolute), once it is known to load and to export
// the entries the camera service calls: a registration of anything else would only fail later,
// in every application that opens the camera.
base::Result<std::filesystem::path> checked_plugin(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
    return base::fail(fmt::format("not registered: no plug-in file {}", path.string()));
  }
  TRY_CONTEXT(Plugin::load(absolute), "not registered");
  return absolute;
}

// Where the camera's class is registered: in the registry files on Linux, in the user's
// registry on Windows. `where` names it in messages, `location` is the file or key itself.
#if defined(_WIN32)
struct Registration {
  std::string where;
  std::string location;
};

base::Result<Registration> registration() {
  const std::string key = class_registration_key(vcam::kCameraSourceClsid);
  return Registration{key, key};
}
base::Result<std::optional<std::filesystem::path>> read_registration(const Registration&) {
  return read_class_registration(vcam::kCameraSourceClsid);
}
base::Result<void> write_registration(const Registration&, const std::filesystem::path& plugin) {
  return write_class_registration(vcam::kCameraSourceClsid, plugin);
}
base::Result<void> remove_registration(const Registration&) {
  return remove_class_registration(vcam::kCameraSourceClsid);
}

// The camera component's class. The system keeps its cameras to itself; its camera service
// loads the plug-in of the class a camera names, and this host does the same for Tovra's.
base::Result<CameraClass> find_component() {
  base::Result<CameraClass> found = find_class(vcam::kCameraSourceClsid);
  if (found || found.error().platform_code() != static_cast<uint32_t>(com::REGDB_E_CLASSNOTREG)) return found;
  // The plug-in that ships beside this program, for the registration command to run.
  std::string shipped = "PATH\\tovra_source.dll";
  if (auto program = win32::module_file_name()) {
    std::error_code ec;
    const std::filesystem::path beside = program->parent_path() / "tovra_source.dll";
    if (std::filesystem::is_regular_file(beside, ec)) shipped = beside.string();
  }
  return base::with_context(std::move(found),
                            fmt::format("the camera component is not installed; run \"camera-host --install-class {}\" "
                                        "(or install Tovra)",
                                        shipped));
}
#else
struct Registration {
  std::filesystem::path registry;
  std::string where;
  std::string location;
};

base::Result<Registration> registration() {
  const std::optional<std::filesystem::path> registry = mf::camera_registry::registry_folder();
  if (!registry) return base::fail("no local application data folder for the registry");
  return Registration{*registry, registry->string(),
                      mf::camera_registry::class_registration_path(*registry, vcam::kCameraSourceClsid).string()};
}
base::Result<std::optional<std::filesystem::path>> read_registration(const Registration& at) {
  return mf::camera_registry::read_class_registration(at.registry, vcam::kCameraSourceClsid);
}
base::Result<void> write_registration(const Registration& at, const std::filesystem::path& plugin) {
  return mf::camera_registry::write_class_registration(at.registry, vcam::kCameraSourceClsid, plugin);
}
base::Result<void> remove_registration(const Registration& at) {
  return mf::camera_registry::remove_class_registration(at.registry, vcam::kCameraSourceClsid);
}
#endif

// The uninstall step: the registration goes only when it names `plugin`, so that removing one
// install leaves the camera of another (or of a build tree) registered.
base::Result<void> uninstall(const Registration& at, const std::filesystem::path& plugin) {
  namespace fs = std::filesystem;
  const std::optional<fs::path> registered = TRY(read_registration(at));
  if (!registered) {
    std::printf("the camera's class is not registered in %s; nothing to remove\n", at.where.c_str());
    return {};
  }
  std::error_code ec;
  const fs::path wanted = fs::absolute(plugin, ec).lexically_normal();
  if (ec || !same_plugin_path(*registered, wanted)) {
    std::printf("the camera's class is registered to %s, not to %s; the registration stays\n",
                registered->string().c_str(), wanted.string().c_str());
    return {};
  }
  TRY(remove_registration(at));
  std::printf("removed the registration of %s as the camera's plug-in (class %s) from %s\n",
              registered->string().c_str(), com::guid_text(vcam::kCameraSourceClsid).text, at.location.c_str());
  return {};
}

base::Result<void> run(const Options& options) {
  if (options.uninstall) return uninstall(TRY(registration()), *options.uninstall);
  if (options.install) {
    const Registration at = TRY(registration());
    const std::filesystem::path plugin = TRY(checked_plugin(*options.install));
    TRY(write_registration(at, plugin));
    std::printf("registered %s as the camera's plug-in (class %s) in %s\n", plugin.string().c_str(),
                com::guid_text(vcam::kCameraSourceClsid).text, at.location.c_str());
    return {};
  }
#if defined(_WIN32)
  const CameraClass camera = TRY(find_component());
#else
  const CameraClass camera = TRY(find_camera(options.camera));
#endif
  // COM and Media Foundation for this thread, as in the camera service's threads that call the
  // source (a request's token crosses to the source's thread through COM).
  auto media_foundation = decode::MediaFoundationGuard::start();
  if (!media_foundation) return base::fail(media_foundation.error());
  Output output(options);
  if (!output.ready(options)) return base::fail(fmt::format("open {}: {}", *options.raw, std::strerror(errno)));
  const int runs = options.loops > 0 ? options.loops : 1;
  std::optional<size_t> settled;  // anonymous memory after the first run
  for (int i = 0; i < runs; ++i) {
    TRY_CONTEXT(run_once(camera, options, output), fmt::format("run {}", i + 1));
    if (options.loops == 0 || kAllocatorKeepsFreedMemory) continue;
    // The first run may leave what lives for the whole process (the allocator's arenas, say);
    // a run after it leaves nothing.
    const size_t held = anonymous_memory();
    if (!settled) {
      settled = held;
    } else if (held > *settled + kLeftBehind) {
      return base::fail(fmt::format("run {}: the plug-in left {:.1f} MB of memory behind since the first run", i + 1,
                                    static_cast<double>(held - *settled) / (1 << 20)));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "camera-host: {:#} (camera-host --help lists the options)\n", options.error());
    return 2;
  }
  if (auto done = run(*options); !done) {
    fmt::print(stderr, "camera-host: {:#}\n", done.error());
    return 1;
  }
  return 0;
}
