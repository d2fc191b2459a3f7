#include "app/src/settings/preferences.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <functional>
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
// Text. People and tools write this file too: editors that put a byte order mark or save as
// UTF-16, hand edits with comments and trailing commas, writers of NaN and Infinity, tools
// that leave NUL padding or more text after the object. What can be read is read; the
// reader below sees plain JSON.

constexpr std::string_view kReplacementEscape = "\\ufffd";

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// UTF-16 in the given byte order as UTF-8; an unpaired surrogate becomes U+FFFD and an odd
// last byte is dropped.
std::string utf16_to_utf8(std::string_view bytes, std::endian order) {
  const auto unit_at = [&](size_t i) {
    const auto first = static_cast<uint8_t>(bytes[2 * i]);
    const auto second = static_cast<uint8_t>(bytes[2 * i + 1]);
    return order == std::endian::little ? static_cast<uint32_t>(first | second << 8)
                                        : static_cast<uint32_t>(first << 8 | second);
  };
  const size_t units = bytes.size() / 2;
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return out;
}

// The file's text as UTF-8. A byte order mark names the encoding; without one, UTF-16 shows
// in its first characters, which in a JSON file are ASCII and so pair with a zero byte.
std::string decode_text(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) return std::string(bytes.substr(kByteOrderMark.size()));
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), std::endian::little);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), std::endian::big);
  const size_t probe = std::min<size_t>(bytes.size() / 2, 4) * 2;
  if (probe == 0) return std::string(bytes);
  bool little = bytes[0] != '\0';
  bool big = bytes[1] != '\0';
  for (size_t i = 0; i < probe; i += 2) {
    little = little && bytes[i] != '\0' && bytes[i + 1] == '\0';
    big = big && bytes[i] == '\0' && bytes[i + 1] != '\0';
  }
  if (little) return utf16_to_utf8(bytes, std::endian::little);
  if (big) return utf16_to_utf8(bytes, std::endian::big);
  return std::string(bytes);
}

// The length of the well-formed UTF-8 sequence that `text` starts with, or 0.
size_t utf8_sequence(std::string_view text) {
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t code_point = 0;
  uint32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (next & 0x3F);
  }
  if (code_point < least || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

// The four hexadecimal digits at `at` as a number, or -1.
int hex_unit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  return ec == std::errc() && end == text.data() + at + 4 ? unit : -1;
}

// Copies the string that starts at `at` (its opening quote) and returns where it ends. What
// JSON does not allow inside a string becomes an escape: a raw control byte its \u escape,
// invalid UTF-8, a lone surrogate escape or a broken escape each \ufffd. No value the reader
// takes can hold one of them, so this only lets a file with one in a skipped value be read.
size_t copy_string(std::string_view text, size_t at, std::string& out) {
  out.push_back('"');
  size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out.push_back('"');
      return i + 1;
    }
    if (c == '\\') {
      const char escaped = i + 1 < text.size() ? text[i + 1] : '\0';
      if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos && escaped != '\0') {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      const int unit = escaped == 'u' ? hex_unit(text, i + 2) : -1;
      if (unit < 0) {
        out += kReplacementEscape;
        i += escaped == '\0' ? 1 : 2;
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
        const int low = hex_unit(text, i + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += kReplacementEscape;
      } else {
        out.append(text.substr(i, 6));
      }
      i += 6;
      continue;
    }
    if (static_cast<uint8_t>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<uint8_t>(c)));
      ++i;
      continue;
    }
    const size_t length = utf8_sequence(text.substr(i));
    if (length == 0) {
      out += kReplacementEscape;
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return i;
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

// A bare word or number outside strings as JSON. nlohmann refuses a number beyond the double
// range as a whole file, so such a number becomes one just inside the range with the same
// sign, which still lies beyond every field's range (a size or position reads as an infinity
// and is clamped, a ratio as the largest one); Infinity does the same. NaN is no number at
// all: null, which no number field takes.
std::string_view plain_token(std::string_view token) {
  if (token == "NaN" || token == "-NaN") return "null";
  if (token == "Infinity") return "1e308";
  if (token == "-Infinity") return "-1e308";
  if (is_json_number(token) && beyond_double(token)) return token.starts_with('-') ? "-1e308" : "1e308";
  return token;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
         c == '-';
}

// The text as strict JSON: comments become blanks, a comma before a closing bracket goes,
// strings and bare words are made plain as above, a NUL byte between values counts as a
// blank, and whatever follows the top-level object or array is dropped (NUL padding, a
// second copy, a note). Text that is broken otherwise stays broken.
std::string plain_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  int64_t depth = 0;
  std::optional<size_t> last_comma;  // in `out`, while only blanks followed it
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const size_t end = text[i + 1] == '/' ? text.find('\n', i + 2) : text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + (text[i + 1] == '/' ? 0 : 2);
      out.push_back(' ');
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      out.push_back(c == '\0' ? ' ' : c);
      ++i;
      continue;
    }
    if ((c == '}' || c == ']') && last_comma) out[*last_comma] = ' ';
    last_comma.reset();
    if (c == '"') {
      i = copy_string(text, i, out);
    } else if (is_token_char(c)) {
      size_t end = i;
      while (end < text.size() && is_token_char(text[end])) ++end;
      out += plain_token(text.substr(i, end - i));
      i = end;
    } else {
      if (c == ',') last_comma = out.size();
      out.push_back(c);
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading. nlohmann's SAX parser keeps its own nesting on a heap stack, so a deep file costs
// memory, not the call stack; this reader keeps at most three levels of its own (the record,
// "placement", "layout") and counts the levels of a value it skips.
//
// A value a field cannot take costs that field alone: it takes its default and the others
// keep what the file says. Of a key written twice the last counts.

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
  Skip,           // the value of an unknown key or past the end of an array form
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

// One scalar value as the parser hands it over.
struct Scalar {
  enum class Kind : uint8_t { Null, Boolean, Unsigned, Negative, Float, String } kind;
  bool boolean = false;
  uint64_t unsigned_value = 0;  // Unsigned
  int64_t negative_value = 0;   // Negative: written with a minus sign
  double float_value = 0;       // Float
  const std::string* text = nullptr;  // Float: the number as written; String: the string
};

// A whole non-negative number, also written as a float (2.0, 2e0); above 2^64 - 1 it is that.
std::optional<uint64_t> whole_number(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::Unsigned: return value.unsigned_value;
    case Scalar::Kind::Negative:
      if (value.negative_value == 0) return 0;  // "-0"
      return std::nullopt;
    case Scalar::Kind::Float: {
      const double v = value.float_value;
      if (!(v >= 0) || std::trunc(v) != v) return std::nullopt;
      if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(v);
    }
    default: return std::nullopt;
  }
}

std::optional<float> any_number(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::Unsigned: return static_cast<float>(value.unsigned_value);
    case Scalar::Kind::Negative: return static_cast<float>(value.negative_value);
    case Scalar::Kind::Float: return to_f32(*value.text, value.float_value);
    default: return std::nullopt;
  }
}

class PreferencesReader {
 public:
  PreferencesReader() { record_.version = 0; }

  const Preferences& record() const { return record_; }

  bool null() { return scalar({Scalar::Kind::Null}); }
  bool boolean(bool value) { return scalar({.kind = Scalar::Kind::Boolean, .boolean = value}); }
  bool number_unsigned(uint64_t value) { return scalar({.kind = Scalar::Kind::Unsigned, .unsigned_value = value}); }
  // Only numbers written with a minus sign arrive here.
  bool number_integer(int64_t value) { return scalar({.kind = Scalar::Kind::Negative, .negative_value = value}); }
  bool number_float(double value, const std::string& text) {
    return scalar({.kind = Scalar::Kind::Float, .float_value = value, .text = &text});
  }
  bool string(std::string& value) { return scalar({.kind = Scalar::Kind::String, .text = &value}); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(size_t) { return start_container(true); }
  bool start_array(size_t) { return start_container(false); }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    switch (frames_.back()) {
      case Frame::TopObject: next_ = known_key(name, kTopFields); break;
      case Frame::PlacementObject: next_ = known_key(name, kPlacementFields); break;
      case Frame::LayoutObject:
        // Exactly one key, the variant's name, with null beside it.
        layout_variant_ = layout_keys_++ == 0 ? parse_layout(name) : std::nullopt;
        next_ = Field::LayoutVariant;
        break;
      default: return false;
    }
    // Of a key written twice the last counts: a placement starts afresh.
    if (next_ == Field::Placement) record_.placement = Placement{};
    return true;
  }

  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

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
      case Frame::TopArray: return top_index_ < kTopFields.size() ? kTopFields[top_index_++].second : Field::Skip;
      case Frame::PlacementArray:
        return placement_index_ < kPlacementFields.size() ? kPlacementFields[placement_index_++].second
                                                            : Field::Skip;
      default: return next_;
    }
  }

  template <size_t N>
  static Field known_key(std::string_view name, const std::array<std::pair<std::string_view, Field>, N>& fields) {
    for (const auto& [field_name, field] : fields) {
      if (field_name == name) return field;
    }
    return Field::Skip;
  }

  bool start_container(bool object) {
    const Field field = begin_value();
    switch (field) {
      case Field::Refused: return false;
      case Field::Root: frames_.push_back(object ? Frame::TopObject : Frame::TopArray); return true;
      case Field::Placement:
        frames_.push_back(object ? Frame::PlacementObject : Frame::PlacementArray);
        placement_index_ = 0;
        return true;
      case Field::Layout:
        if (object) {
          frames_.push_back(Frame::LayoutObject);
          layout_keys_ = 0;
          layout_variant_.reset();
          return true;
        }
        break;
      default: break;
    }
    // A value no field takes as a whole: skipped, and a field it was meant for takes its default.
    if (field == Field::LayoutVariant) layout_variant_.reset();
    else if (field != Field::Skip) fall_back(field);
    ++skip_depth_;
    return true;
  }

  bool end_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::LayoutObject) {
      record_.placement.layout = layout_keys_ == 1 && layout_variant_ ? *layout_variant_ : Placement{}.layout;
    }
    return true;
  }

  bool scalar(const Scalar& value) {
    const Field field = begin_value();
    switch (field) {
      case Field::Skip: return true;
      case Field::Root:
      case Field::Refused: return false;
      case Field::LayoutVariant:
        if (value.kind != Scalar::Kind::Null) layout_variant_.reset();
        return true;
      default: break;
    }
    if (!take(field, value)) fall_back(field);
    return true;
  }

  // Puts `value` into `field`; false when the field cannot take it.
  bool take(Field field, const Scalar& value) {
    Placement& placement = record_.placement;
    const bool is_boolean = value.kind == Scalar::Kind::Boolean;
    switch (field) {
      case Field::Version: {
        const auto number = whole_number(value);
        if (!number || *number > std::numeric_limits<uint32_t>::max()) return false;
        record_.version = static_cast<uint32_t>(*number);
        return true;
      }
      case Field::Ratio: {
        const auto number = whole_number(value);
        if (number) placement.ratio = *number;
        return number.has_value();
      }
      case Field::Size:
      case Field::X:
      case Field::Y: {
        const auto number = any_number(value);
        if (!number) return false;
        (field == Field::Size ? placement.size : field == Field::X ? placement.x : placement.y) = *number;
        return true;
      }
      case Field::Layout: {
        const auto layout = value.kind == Scalar::Kind::String ? parse_layout(*value.text) : std::nullopt;
        if (layout) placement.layout = *layout;
        return layout.has_value();
      }
      case Field::Overlay: record_.overlay = value.boolean; return is_boolean;
      case Field::Microphone: record_.microphone = value.boolean; return is_boolean;
      case Field::Playback: record_.playback = value.boolean; return is_boolean;
      case Field::Motion: record_.motion = value.boolean; return is_boolean;
      case Field::LaunchedOnce: record_.launched_once = value.boolean; return is_boolean;
      default: return false;
    }
  }

  // The value a field takes when the file's value for it cannot be read: the fresh record's.
  // A version that cannot be read counts as the current one, so the overlay choice beside it
  // stays; a launch marker that cannot be read stands in a file that exists, which belongs
  // to a user who has launched before.
  void fall_back(Field field) {
    const Preferences fresh;
    Placement& placement = record_.placement;
    switch (field) {
      case Field::Version: record_.version = fresh.version; break;
      case Field::Placement: placement = fresh.placement; break;
      case Field::Overlay: record_.overlay = fresh.overlay; break;
      case Field::Microphone: record_.microphone = fresh.microphone; break;
      case Field::Playback: record_.playback = fresh.playback; break;
      case Field::Motion: record_.motion = fresh.motion; break;
      case Field::LaunchedOnce: record_.launched_once = true; break;
      case Field::Layout: placement.layout = fresh.placement.layout; break;
      case Field::Size: placement.size = fresh.placement.size; break;
      case Field::X: placement.x = fresh.placement.x; break;
      case Field::Y: placement.y = fresh.placement.y; break;
      case Field::Ratio: placement.ratio = fresh.placement.ratio; break;
      default: break;
    }
  }

  Preferences record_;
  std::vector<Frame> frames_;
  uint64_t skip_depth_ = 0;
  Field next_ = Field::Refused;
  size_t top_index_ = 0;
  size_t placement_index_ = 0;
  size_t layout_keys_ = 0;
  std::optional<Layout> layout_variant_;
  bool root_seen_ = false;
};

// Looks only at the keys of a top-level object.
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

template <typename Sax>
bool parse_json(std::string_view bytes, Sax& sax) {
  const std::string text = plain_json(decode_text(bytes));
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
  // Through a link to the file it points at: replacing the link would cut it.
  const std::filesystem::path target = base::follow_links(path);
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
  }

  remove_stale_temporaries(folder.empty() ? std::filesystem::path(".") : folder, files);
  const std::string bytes = serialize_preferences(preferences);
  return base::replace_file_atomically(
      target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), files,
      kTemporaryNameAttempts);
}

base::Result<void> Preferences::save() const {
  const auto path = TRY(preferences_path());
  return save_preferences_file(*this, path, system_preferences_files());
}

namespace {

// "20250131T235959Z": the UTC time in a name that sorts as it reads.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Moves `file` aside as "{name}.unreadable-{time}" ("-2", "-3", ... after it while that name is
// taken) and removes the oldest of those beyond kKeptUnreadable; the name it now has.
base::Result<std::filesystem::path> move_aside(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + std::string(kUnreadableInfix);
  const std::string stamp = utc_stamp(std::chrono::system_clock::now());
  std::optional<std::filesystem::path> kept;
  for (int n = 1; !kept; ++n) {
    const std::filesystem::path name = file.parent_path() / (prefix + stamp + (n == 1 ? "" : fmt::format("-{}", n)));
    if (TRY(base::rename_unless_taken(file, name))) kept = name;
  }

  std::vector<std::filesystem::path> moved;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) moved.push_back(entry.path());
  }
  std::sort(moved.begin(), moved.end(), std::greater<>());
  for (size_t i = kKeptUnreadable; i < moved.size(); ++i) {
    // Never a folder's content: what the user put there under such a name stays.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(moved[i], ec))) std::filesystem::remove(moved[i], ec);
  }
  return *kept;
}

// The record of a file the reader took, migrated: files from before version 2 get the overlay
// switched on.
Preferences migrated(Preferences record) {
  if (record.version < kPreferencesVersion) record.overlay = true;
  record.version = std::max(record.version, kPreferencesVersion);
  return record;
}

}  // namespace

LoadedPreferences load_preferences() {
  LoadedPreferences loaded;
  Preferences& record = loaded.preferences;
  bool unwritable = false;
  const auto path = preferences_path();
  if (path) {
    const std::filesystem::path file = base::follow_links(*path);
    const std::filesystem::path folder = file.parent_path();
    if (auto writable = base::writable_folder(folder); !writable) {
      unwritable = true;
      base::diagf("settings: cannot write to {} ({}); settings are kept in memory and will not be saved",
                  folder.string(), writable.error());
      loaded.notice = "settings will not be saved \xC2\xB7 the data folder cannot be written";
    }

    std::error_code ec;
    const bool present = std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found;
    std::optional<Preferences> parsed;
    if (present) {
      const auto bytes = base::read_text_file(file);
      if (bytes) parsed = parse_preferences(*bytes);
      if (parsed) {
        record = migrated(*parsed);
        // A file written before the key existed belongs to a user who has launched before.
        if (predates_launch_marker(*bytes)) record.launched_once = true;
      } else {
        const std::string reason = bytes ? std::string("no settings object in it") : bytes.error().chain();
        auto kept = move_aside(file);
        if (kept) {
          base::diagf("settings: could not read {} ({}); started with default settings and kept the file as {}",
                      path->string(), reason, kept->string());
          loaded.notice = fmt::format("settings could not be read \xC2\xB7 kept as {}", kept->filename().string());
        } else {
          base::diagf(
              "settings: could not read {} ({}) nor move it aside ({}); started with default settings, which will "
              "not be saved, so the file stays as it is",
              path->string(), reason, kept.error());
          loaded.notice = "settings could not be read \xC2\xB7 they will not be saved";
          loaded.saves_withheld = fmt::format("{} could not be read and is left as it is", path->string());
        }
      }
    }
    if (!parsed) {
      const auto legacy = base::read_text_file(path->parent_path() / kLegacyFileName);
      record = (legacy && net::valid_utf8(*legacy)) ? legacy_preferences(*legacy) : Preferences{};
    }
    remove_stale_temporaries(folder, system_preferences_files());
    clamp_placement(record.placement);
  }

  if (!record.launched_once) {
    loaded.first_launch = true;
    record.launched_once = true;
    if (!unwritable && !loaded.saves_withheld) {
      if (auto saved = record.save(); !saved) base::diagf("could not remember initial launch: {}", saved.error());
    }
  }
  return loaded;
}

}  // namespace settings
