/*
 * Turns phone-sim's argument list into a CommandLine. parse_command_line walks the arguments once:
 * stream options go straight into PhoneSimOptions, while the pairing sources are held aside until
 * the walk ends. Every numeric option goes through parse_number, which needs the whole text to be
 * a number inside the option's range, and otherwise names the option, the range and the text in
 * its error. After the walk, --help skips all pairing checks; otherwise exactly one pairing source
 * must be present, and it is parsed and checked into options.pairing.
 */
#include "tools/phone-sim/command_line.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/file.h"

namespace phone_sim {

namespace {

// from_chars parses with T's own rules, so a sign is refused for unsigned T and a value too big
// for T fails through ec, while trailing text such as "12x" leaves end short of the text's end.
// For example, "--port 70000" read as uint16_t overflows and gives "--port needs a number from 1
// to 65535, not \"70000\"".
template <typename T>
base::Result<T> parse_number(const std::string& option, const std::string& text, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return base::fail(fmt::format("{} needs a number from {} to {}, not \"{}\"", option, min, max, text));
  }
  return value;
}

}  // namespace

std::string usage_text() {
  return R"(usage: phone-sim PAIRING [OPTIONS]

A test phone: pairs with the Tovra desktop and streams a moving test picture.

PAIRING, one of:
  --pairing-url URL        tovra://pair?v=1&host=...&port=...&token=...&pin=...
  --pairing-file PATH      a file holding that URL
  --host H --port P --token T --pin P

OPTIONS:
  --name TEXT              phone name sent in hello (default "Tovra test phone")
  --codec h264|hevc        (default h264)
  --width N --height N     picture size (default 1280x720)
  --fps N                  frame rate (default 30)
  --bitrate KBPS           encoder bit rate (default about 0.1 bit per pixel)
  --keyframe-interval N    a key frame at least every N frames (default 2 s)
  --threads N              encoder threads (default 2)
  --first-frame-id N       id of the first frame (default 0)
  --frames N               stop after N frames
  --seconds S              stop S seconds after pairing
  --ping-interval MS       ping the desktop every MS ms, 0 never (default 1000)
  --drop-every N           leave out every N-th datagram
  --reorder                send each frame's fragments last to first
  --pause-at N             send pause after N frames...
  --pause-for MS           ...and resume after MS ms (default 1000)
  --log TEXT               send a log line (level "info") after pairing; repeatable
  --log-error TEXT         the same with level "error"
  --tls12                  offer only TLS 1.2 (the desktop must refuse it)
  --stats-json PATH        write the counters as JSON at the end
  --help
)";
}

base::Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  PhoneSimOptions& o = line.options;
  std::optional<std::string> url, file, host, port, token, pin;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i lands on the
    // next option. When the option is the last argument it fails with "OPTION needs a value".
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= args.size()) return base::fail(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    // The type of min picks the parse type and the result type: uint32_t{2} parses as uint32_t, 1
    // as int, and 0.001 as double.
    auto number = [&](auto min, auto max) -> base::Result<decltype(min)> {
      std::string text = TRY(value());
      return parse_number<decltype(min)>(arg, text, min, max);
    };
    constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();

    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--pairing-url") {
      url = TRY(value());
    } else if (arg == "--pairing-file") {
      file = TRY(value());
    } else if (arg == "--host") {
      host = TRY(value());
    } else if (arg == "--port") {
      port = TRY(value());
    } else if (arg == "--token") {
      token = TRY(value());
    } else if (arg == "--pin") {
      pin = TRY(value());
    } else if (arg == "--name") {
      o.name = TRY(value());
    } else if (arg == "--codec") {
      std::string codec = TRY(value());
      if (codec == "h264") {
        o.codec = net::Codec::H264;
      } else if (codec == "hevc") {
        o.codec = net::Codec::Hevc;
      } else {
        return base::fail(fmt::format("--codec takes h264 or hevc, not \"{}\"", codec));
      }
    } else if (arg == "--width") {
      o.width = TRY(number(uint32_t{2}, uint32_t{8192}));
    } else if (arg == "--height") {
      o.height = TRY(number(uint32_t{2}, uint32_t{8192}));
    } else if (arg == "--fps") {
      o.fps = TRY(number(uint32_t{1}, uint32_t{240}));
    } else if (arg == "--bitrate") {
      // The value is given in kbit/s and stored in bit/s, so 4000 becomes 4'000'000. The cap of
      // 1'000'000 keeps the product, 1e9, inside uint32_t.
      o.bitrate = TRY(number(uint32_t{1}, uint32_t{1'000'000})) * 1000;
    } else if (arg == "--keyframe-interval") {
      o.keyframe_interval = TRY(number(uint32_t{1}, uint32_t{100'000}));
    } else if (arg == "--threads") {
      o.encoder_threads = TRY(number(1, 64));
    } else if (arg == "--first-frame-id") {
      o.first_frame_id = TRY(number(uint32_t{0}, kU32));
    } else if (arg == "--frames") {
      o.max_frames = TRY(number(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
    } else if (arg == "--seconds") {
      // Parsed as double seconds, then cast to whole milliseconds with truncation, so 2.5 becomes
      // 2500 ms.
      o.max_duration = std::chrono::duration_cast<Millis>(std::chrono::duration<double>(TRY(number(0.001, 1e7))));
    } else if (arg == "--ping-interval") {
      o.ping_interval = Millis{TRY(number(uint32_t{0}, kU32))};
    } else if (arg == "--drop-every") {
      o.drop_every = TRY(number(uint32_t{1}, kU32));
    } else if (arg == "--reorder") {
      o.reorder = true;
    } else if (arg == "--pause-at") {
      o.pause_at_frame = TRY(number(uint64_t{0}, std::numeric_limits<uint64_t>::max()));
    } else if (arg == "--pause-for") {
      o.pause_for = Millis{TRY(number(uint32_t{0}, kU32))};
    } else if (arg == "--log") {
      o.logs.push_back({"info", TRY(value())});
    } else if (arg == "--log-error") {
      o.logs.push_back({"error", TRY(value())});
    } else if (arg == "--tls12") {
      o.tls = TlsVersions::Tls12Only;
    } else if (arg == "--stats-json") {
      line.stats_json = TRY(value());
    } else {
      return base::fail(fmt::format("unknown option \"{}\"", arg));
    }
  }
  // Help needs no pairing, so "--help" alone parses. An unknown option or a bad value still fails
  // first, because those return from inside the loop.
  if (line.help) return line;

  // Host, port, token and pin together count as one source. For example, "--pairing-url U --host
  // h" makes sources 2 and is refused.
  bool any_part = host || port || token || pin;
  int sources = (url ? 1 : 0) + (file ? 1 : 0) + (any_part ? 1 : 0);
  if (sources == 0) return base::fail("give the pairing with --pairing-url, --pairing-file or --host/--port/--token/--pin");
  if (sources > 1) return base::fail("give the pairing only one way");
  if (url) {
    // TRY_CONTEXT puts the option in front of the parser's error, as in "--pairing-url: pairing
    // URL is missing \"host\"".
    o.pairing = TRY_CONTEXT(parse_pairing_url(*url), "--pairing-url");
  } else if (file) {
    // A read failure and a parse failure both carry "--pairing-file PATH", so the user sees which
    // file was at fault.
    std::string text = TRY_CONTEXT(base::read_text_file(*file), fmt::format("--pairing-file {}", *file));
    o.pairing = TRY_CONTEXT(parse_pairing_url(text), fmt::format("--pairing-file {}", *file));
  } else {
    if (!host || !port || !token || !pin) return base::fail("--host, --port, --token and --pin go together");
    PairingInfo info;
    info.host = *host;
    // The port is only parsed once all four parts are known to be present. That is why "--host h
    // --port 1" reports the missing parts rather than anything about the port.
    info.port = TRY(parse_number<uint16_t>("--port", *port, 1, 65535));
    info.token = *token;
    info.pin = *pin;
    // check_pairing's error passes through without an option prefix, for example "invalid pin:
    // expected 64 hexadecimal digits".
    o.pairing = TRY(check_pairing(std::move(info)));
  }
  return line;
}

}  // namespace phone_sim
