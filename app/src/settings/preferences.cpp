#include "app/src/settings/preferences.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/settings/preferences_files.h"
#include "base/diag.h"
#include "base/file.h"
#include "base/random.h"
#include "net/src/secure/utf8.h"
#include "platform/win32/known_folders.h"

namespace settings {

namespace {

constexpr std::string_view kFileName = "Tovra/studio.json";
constexpr std::string_view kLegacyFileName = "preferences.txt";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::string_view kTemporaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTemporaryNameSize = 10;

constexpr std::array<std::string_view, 5> kLayoutNames{"Bubble", "Left", "Right", "Top", "Bottom"};

std::optional<Layout> parse_layout(std::string_view name) {
  for (size_t i = 0; i < kLayoutNames.size(); ++i) {
    if (kLayoutNames[i] == name) return static_cast<Layout>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reading. nlohmann's SAX parser keeps its own nesting on a heap stack, so a deep file costs
// memory, not the call stack; this reader keeps at most three levels of its own (the record,
// "placement", "layout") and counts the levels of a value it skips.

using Json = nlohmann::json;

enum class Field : uint8_t {
  Version,
  Placement,
  Overlay,
  Microphone,
  Playback,
  Motion,
  LaunchedOnce,
  Layout,
  Size,
  X,
  Y,
  Ratio,
  LayoutVariant,  // the null beside a layout object's one key
  Skip,           // the value of an unknown key
  Root,
  Refused,
};

constexpr std::array<std::pair<std::string_view, Field>, 7> kTopFields{{
    {"version", Field::Version},
    {"placement", Field::Placement},
    {"overlay", Field::Overlay},
    {"microphone", Field::Microphone},
    {"playback", Field::Playback},
    {"motion", Field::Motion},
    {"launched_once", Field::LaunchedOnce},
}};

constexpr std::array<std::pair<std::string_view, Field>, 5> kPlacementFields{{
    {"layout", Field::Layout},
    {"size", Field::Size},
    {"x", Field::X},
    {"y", Field::Y},
    {"ratio", Field::Ratio},
}};

// A number's text read straight as a 32-bit float, rounded once, so that every float the
// writer puts down reads back as itself (through a double, a few would round twice). Values
// beyond its range become infinities, as the clamps expect, and those below it zeros;
// `value` is the reader's double, which says which way the range was left.
float to_f32(const std::string& text, double value) {
  float out = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end == text.data() + text.size()) return out;
  const bool negative = text.starts_with('-');
  const float magnitude = std::fabs(value) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
  return negative ? -magnitude : magnitude;
}

class PreferencesReader {
 public:
  PreferencesReader() { record_.version = 0; }

  const Preferences& record() const { return record_; }

  bool null() {
    const Field field = begin_value();
    return field == Field::Skip || field == Field::LayoutVariant;
  }

  bool boolean(bool value) {
    switch (begin_value()) {
      case Field::Skip: return true;
      case Field::Overlay: record_.overlay = value; return true;
      case Field::Microphone: record_.microphone = value; return true;
      case Field::Playback: record_.playback = value; return true;
      case Field::Motion: record_.motion = value; return true;
      case Field::LaunchedOnce: record_.launched_once = value; return true;
      default: return false;
    }
  }

  bool number_unsigned(uint64_t value) {
    switch (begin_value()) {
      case Field::Skip: return true;
      case Field::Version:
        if (value > std::numeric_limits<uint32_t>::max()) return false;
        record_.version = static_cast<uint32_t>(value);
        return true;
      case Field::Ratio: record_.placement.ratio = value; return true;
      case Field::Size: record_.placement.size = static_cast<float>(value); return true;
      case Field::X: record_.placement.x = static_cast<float>(value); return true;
      case Field::Y: record_.placement.y = static_cast<float>(value); return true;
      default: return false;
    }
  }

  // Only numbers written with a minus sign arrive here; "-0" still names a non-negative
  // integer.
  bool number_integer(int64_t value) {
    const Field field = begin_value();
    switch (field) {
      case Field::Skip: return true;
      case Field::Version:
      case Field::Ratio:
        if (value != 0) return false;
        if (field == Field::Version) record_.version = 0;
        else record_.placement.ratio = 0;
        return true;
      case Field::Size: record_.placement.size = static_cast<float>(value); return true;
      case Field::X: record_.placement.x = static_cast<float>(value); return true;
      case Field::Y: record_.placement.y = static_cast<float>(value); return true;
      default: return false;
    }
  }

  bool number_float(double value, const std::string& text) {
    switch (begin_value()) {
      case Field::Skip: return true;
      case Field::Size: record_.placement.size = to_f32(text, value); return true;
      case Field::X: record_.placement.x = to_f32(text, value); return true;
      case Field::Y: record_.placement.y = to_f32(text, value); return true;
      default: return false;
    }
  }

  bool string(std::string& value) {
    switch (begin_value()) {
      case Field::Skip: return true;
      case Field::Layout: {
        const auto layout = parse_layout(value);
        if (!layout) return false;
        record_.placement.layout = *layout;
        return true;
      }
      default: return false;
    }
  }

  bool binary(Json::binary_t&) { return false; }

  bool start_object(size_t) {
    switch (begin_value()) {
      case Field::Skip: ++skip_depth_; return true;
      case Field::Root: frames_.push_back(Frame::TopObject); return true;
      case Field::Placement: frames_.push_back(Frame::PlacementObject); return true;
      case Field::Layout:
        frames_.push_back(Frame::LayoutObject);
        layout_key_seen_ = false;
        return true;
      default: return false;
    }
  }

  bool start_array(size_t) {
    switch (begin_value()) {
      case Field::Skip: ++skip_depth_; return true;
      case Field::Root: frames_.push_back(Frame::TopArray); return true;
      case Field::Placement: frames_.push_back(Frame::PlacementArray); return true;
      default: return false;
    }
  }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    switch (frames_.back()) {
      case Frame::TopObject: return known_key(name, kTopFields, top_seen_);
      case Frame::PlacementObject: return known_key(name, kPlacementFields, placement_seen_);
      case Frame::LayoutObject: {
        // Exactly one key, the variant's name, with null beside it.
        if (layout_key_seen_) return false;
        const auto layout = parse_layout(name);
        if (!layout) return false;
        record_.placement.layout = *layout;
        layout_key_seen_ = true;
        next_ = Field::LayoutVariant;
        return true;
      }
      default: return false;
    }
  }

  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    return frame != Frame::LayoutObject || layout_key_seen_;
  }

  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Frame : uint8_t { TopObject, TopArray, PlacementObject, PlacementArray, LayoutObject };

  // Which field the value now starting fills.
  Field begin_value() {
    if (skip_depth_ > 0) return Field::Skip;
    if (frames_.empty()) {
      if (root_seen_) return Field::Refused;
      root_seen_ = true;
      return Field::Root;
    }
    switch (frames_.back()) {
      case Frame::TopArray: {
        if (top_index_ >= kTopFields.size()) return Field::Refused;
        return kTopFields[top_index_++].second;
      }
      case Frame::PlacementArray: {
        if (placement_index_ >= kPlacementFields.size()) return Field::Refused;
        return kPlacementFields[placement_index_++].second;
      }
      default: return next_;
    }
  }

  template <size_t N>
  bool known_key(std::string_view name, const std::array<std::pair<std::string_view, Field>, N>& fields,
                 uint32_t& seen) {
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].first != name) continue;
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      next_ = fields[i].second;
      return true;
    }
    next_ = Field::Skip;
    return true;
  }

  Preferences record_;
  std::vector<Frame> frames_;
  uint64_t skip_depth_ = 0;
  Field next_ = Field::Refused;
  uint32_t top_seen_ = 0;
  uint32_t placement_seen_ = 0;
  size_t top_index_ = 0;
  size_t placement_index_ = 0;
  bool layout_key_seen_ = false;
  bool root_seen_ = false;
};

// Looks only at the keys of a top-level object; any well-formed JSON is accepted, duplicate
// keys included.
class MarkerScan {
 public:
  bool top_is_object = false;
  bool has_marker = false;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(int64_t) { return value(); }
  bool number_unsigned(uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(size_t) {
    if (depth_ == 0) top_is_object = true;
    ++depth_;
    return true;
  }
  bool start_array(size_t) {
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1 && name == "launched_once") has_marker = true;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value() { return true; }
  uint64_t depth_ = 0;
};

// The four hexadecimal digits at `at` as a number, or -1.
int hex_unit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  return ec == std::errc() && end == text.data() + at + 4 ? unit : -1;
}

// JSON's grammar allows a \u escape of a lone surrogate, which nlohmann refuses. Each becomes
// \ufffd, an escape of the same length, so a file with one in a skipped value still reads; no
// value the reader takes can hold one.
std::string replace_lone_surrogates(std::string_view bytes) {
  std::string out(bytes);
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || out[i] != '\\') continue;
    if (i + 1 < out.size() && out[i + 1] != 'u') {
      ++i;
      continue;
    }
    const int unit = hex_unit(out, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit <= 0xDBFF && i + 7 < out.size() && out[i + 6] == '\\' && out[i + 7] == 'u') {
      const int low = hex_unit(out, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// Whether `token` is a JSON number (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
bool is_json_number(std::string_view token) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i - start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  const size_t integral_start = i;
  const size_t integral = digits();
  if (integral == 0 || (integral > 1 && token[integral_start] == '0')) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// Whether a JSON number's magnitude lies beyond the largest double. A number outside the
// double range is either that or closer to zero than the smallest one; the power of ten of
// its first significant digit tells which.
bool beyond_double(std::string_view number) {
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  std::string_view digits = number.substr(number.starts_with('-') ? 1 : 0);
  const size_t exponent_at = std::min(digits.find_first_of("eE"), digits.size());
  int64_t exponent = 0;
  if (exponent_at < digits.size()) {
    std::string_view text = digits.substr(exponent_at + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), exponent);
    // Too many digits for 64 bits: only its sign matters.
    if (parsed.ec != std::errc()) exponent = text.starts_with('-') ? -(int64_t{1} << 40) : int64_t{1} << 40;
  }
  const std::string_view mantissa = digits.substr(0, exponent_at);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;  // zero
  const int64_t lead = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
  return lead + exponent > 0;
}

// nlohmann refuses a number beyond the double range as a whole file. Each such number becomes
// one just inside the range with the same sign, which still lies beyond every field's range:
// an unknown key's value is skipped, a size or position reads as an infinity and is clamped,
// and a version or ratio is refused as before.
void cap_numbers_beyond_double(std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t end = std::min(text.find_first_not_of("+-.0123456789eE", i), text.size());
    const std::string_view token(text.data() + i, end - i);
    if (is_json_number(token) && beyond_double(token)) {
      const std::string_view capped = c == '-' ? "-1e308" : "1e308";
      text.replace(i, end - i, capped);
      i += capped.size();
    } else {
      i = end;
    }
  }
}

// nlohmann skips a leading byte order mark; JSON has none, so such a file is refused. It also
// takes a NUL byte as the end of the input, which would let anything follow a valid value; no
// JSON text holds a raw NUL.
template <typename Sax>
bool parse_json(std::string_view bytes, Sax& sax) {
  if (bytes.starts_with(kByteOrderMark)) return false;
  if (bytes.find('\0') != std::string_view::npos) return false;
  std::string text = replace_lone_surrogates(bytes);
  cap_numbers_beyond_double(text);
  try {
    return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing.

// The shortest text that reads back to the same 32-bit float, laid out as plain decimals
// within a sensible range (integral values keep ".0") and with an exponent outside it.
std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 48> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<size_t>(result.ptr - buffer.data()));

  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int k = exponent - (n - 1);  // value = digits x 10^k
  const int kk = n + k;              // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------------------------------------
// The system's file calls.

class SystemPreferencesFiles final : public base::SystemReplaceCalls {
 public:
  SystemPreferencesFiles() : SystemReplaceCalls(0644, Flush::DataOnly) {}
  base::Result<std::string> temporary_name() override {
    return std::string(kTemporaryPrefix) + TRY(base::random_alphanumeric(kTemporaryNameSize - kTemporaryPrefix.size()));
  }
};


}  // namespace

std::string_view layout_name(Layout layout) {
  const auto index = static_cast<size_t>(layout);
  return index < kLayoutNames.size() ? kLayoutNames[index] : std::string_view("Bubble");
}

base::Result<std::filesystem::path> preferences_path() {
  // The folder of the identity, the paired phones and the camera registry, so that a start
  // without LOCALAPPDATA still finds the file of the last one.
  std::optional<std::filesystem::path> folder = win32::local_app_data();
  if (!folder) return base::fail("user preferences folder unavailable");
  return *folder / kFileName;
}

void clamp_placement(Placement& placement) {
  // std::clamp keeps a NaN, which the file would hold as null and the next load refuse.
  const Placement fresh;
  if (std::isnan(placement.size)) placement.size = fresh.size;
  if (std::isnan(placement.x)) placement.x = fresh.x;
  if (std::isnan(placement.y)) placement.y = fresh.y;
  placement.size = std::clamp(placement.size, kMinOverlaySize, kMaxOverlaySize);
  placement.x = std::clamp(placement.x, 0.0f, 1.0f);
  placement.y = std::clamp(placement.y, 0.0f, 1.0f);
  placement.ratio = std::min(placement.ratio, kMaxRatio);
}

std::optional<Preferences> parse_preferences(std::string_view bytes) {
  PreferencesReader reader;
  if (!parse_json(bytes, reader)) return std::nullopt;
  return reader.record();
}

bool predates_launch_marker(std::string_view bytes) {
  MarkerScan scan;
  return parse_json(bytes, scan) && scan.top_is_object && !scan.has_marker;
}

std::string serialize_preferences(const Preferences& p) {
  const Placement& placement = p.placement;
  return fmt::format(
      "{{\n"
      "  \"version\": {},\n"
      "  \"placement\": {{\n"
      "    \"layout\": \"{}\",\n"
      "    \"size\": {},\n"
      "    \"x\": {},\n"
      "    \"y\": {},\n"
      "    \"ratio\": {}\n"
      "  }},\n"
      "  \"overlay\": {},\n"
      "  \"microphone\": {},\n"
      "  \"playback\": {},\n"
      "  \"motion\": {},\n"
      "  \"launched_once\": {}\n"
      "}}",
      p.version, layout_name(placement.layout), format_f32(placement.size), format_f32(placement.x),
      format_f32(placement.y), placement.ratio, bool_text(p.overlay), bool_text(p.microphone), bool_text(p.playback),
      bool_text(p.motion), bool_text(p.launched_once));
}

Preferences legacy_preferences(std::string_view text) {
  Preferences record;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "motion=false") record.motion = false;
    start = end + 1;
  }
  return record;
}

void remove_stale_temporaries(const std::filesystem::path& folder, PreferencesFiles& files) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() != kTemporaryNameSize || !name.starts_with(kTemporaryPrefix)) continue;
    if (name.find_first_not_of(kTemporaryAlphabet, kTemporaryPrefix.size()) != std::string::npos) continue;
    // Not followed: a link of that name is not a file of ours.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const auto written = entry.last_write_time(ec);
    if (ec || now - written < kStaleTemporaryAge) continue;
    files.remove(entry.path());
  }
}

PreferencesFiles& system_preferences_files() {
  static SystemPreferencesFiles files;
  return files;
}

base::Result<void> save_preferences_file(const Preferences& preferences, const std::filesystem::path& path,
                                         PreferencesFiles& files) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
  }

  remove_stale_temporaries(folder.empty() ? std::filesystem::path(".") : folder, files);
  const std::string bytes = serialize_preferences(preferences);
  return base::replace_file_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), files,
      kTemporaryNameAttempts);
}

base::Result<void> Preferences::save() const {
  const auto path = TRY(preferences_path());
  return save_preferences_file(*this, path, system_preferences_files());
}

LoadedPreferences load_preferences() {
  LoadedPreferences loaded;
  Preferences& record = loaded.preferences;
  const auto path = preferences_path();
  if (path) {
    const auto bytes = base::read_text_file(*path);
    std::optional<Preferences> parsed;
    if (bytes) parsed = parse_preferences(*bytes);
    if (parsed) {
      record = *parsed;
      // Files from before version 2 get the overlay switched on.
      if (record.version < kPreferencesVersion) record.overlay = true;
      record.version = std::max(record.version, kPreferencesVersion);
    } else {
      const auto legacy = base::read_text_file(path->parent_path() / kLegacyFileName);
      record = (legacy && net::valid_utf8(*legacy)) ? legacy_preferences(*legacy) : Preferences{};
    }
    remove_stale_temporaries(path->parent_path(), system_preferences_files());
    // Read again: the generic check also sees a file the reader refused.
    const auto raw = base::read_text_file(*path);
    if (raw && predates_launch_marker(*raw)) record.launched_once = true;
    clamp_placement(record.placement);
  }

  if (!record.launched_once) {
    loaded.first_launch = true;
    record.launched_once = true;
    if (auto saved = record.save(); !saved) base::diagf("could not remember initial launch: {}", saved.error());
  }
  return loaded;
}

}  // namespace settings
