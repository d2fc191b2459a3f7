#include "net/src/secure/control.h"

#include <array>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/src/secure/secure_stream.h"
#include "net/src/secure/utf8.h"

namespace net {

std::string_view codec_json_text(Codec codec) { return codec == Codec::Hevc ? "hevc" : "h264"; }

std::string_view codec_display_name(Codec codec) { return codec == Codec::Hevc ? "Hevc" : "H264"; }

namespace {

// The "type" texts in the order of the `Control` alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Control>> kTypeTexts = {
    "pair_request", "pair_challenge", "pair_accepted", "hello", "welcome", "ping",  "pong",
    "request_keyframe", "pause", "flip", "configure", "error", "log", "stats",
};

// ---------------------------------------------------------------------------------------------
// Writing

class LineWriter {
 public:
  explicit LineWriter(std::string_view type) {
    text_ += "{\"type\":";
    string(type);
  }

  void member(std::string_view key, std::string_view value) {
    begin_member(key);
    string(value);
  }
  void member(std::string_view key, uint64_t value) {
    begin_member(key);
    text_ += std::to_string(value);
  }
  void member(std::string_view key, bool value) {
    begin_member(key);
    text_ += value ? "true" : "false";
  }
  void member(std::string_view key, Codec value) { member(key, codec_json_text(value)); }

  std::string finish() && {
    text_ += "}\n";
    return std::move(text_);
  }

 private:
  void begin_member(std::string_view key) {
    text_ += ',';
    string(key);
    text_ += ':';
  }

  void string(std::string_view value) {
    text_ += '"';
    for (char c : value) {
      switch (c) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '\b': text_ += "\\b"; break;
        case '\t': text_ += "\\t"; break;
        case '\n': text_ += "\\n"; break;
        case '\f': text_ += "\\f"; break;
        case '\r': text_ += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            text_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            text_ += c;
          }
      }
    }
    text_ += '"';
  }

  std::string text_;
};

// Integer members are widened so that one overload writes every width.
template <typename T>
uint64_t wide(T value) {
  static_assert(std::is_unsigned_v<T>);
  return value;
}

std::string build_line(const control::PairRequest& m) {
  LineWriter w("pair_request");
  w.member("version", wide(m.version));
  w.member("name", m.name);
  return std::move(w).finish();
}
std::string build_line(const control::PairChallenge& m) {
  LineWriter w("pair_challenge");
  w.member("code", m.code);
  return std::move(w).finish();
}
std::string build_line(const control::PairAccepted& m) {
  LineWriter w("pair_accepted");
  w.member("host", m.host);
  w.member("port", wide(m.port));
  w.member("token", m.token);
  return std::move(w).finish();
}
std::string build_line(const control::Hello& m) {
  LineWriter w("hello");
  w.member("version", wide(m.version));
  w.member("token", m.token);
  w.member("name", m.name);
  w.member("codec", m.codec);
  w.member("width", wide(m.width));
  w.member("height", wide(m.height));
  w.member("fps", wide(m.fps));
  return std::move(w).finish();
}
std::string build_line(const control::Welcome& m) {
  LineWriter w("welcome");
  w.member("session", wide(m.session));
  w.member("udp_port", wide(m.udp_port));
  w.member("key", m.key);
  if (m.name) w.member("name", *m.name);
  return std::move(w).finish();
}
std::string build_line(const control::Ping& m) {
  LineWriter w("ping");
  w.member("id", wide(m.id));
  w.member("phone_us", wide(m.phone_us));
  return std::move(w).finish();
}
std::string build_line(const control::Pong& m) {
  LineWriter w("pong");
  w.member("id", wide(m.id));
  w.member("phone_us", wide(m.phone_us));
  return std::move(w).finish();
}
std::string build_line(const control::RequestKeyframe&) { return LineWriter("request_keyframe").finish(); }
std::string build_line(const control::Pause& m) {
  LineWriter w("pause");
  w.member("paused", m.paused);
  return std::move(w).finish();
}
std::string build_line(const control::Flip&) { return LineWriter("flip").finish(); }
std::string build_line(const control::Configure& m) {
  LineWriter w("configure");
  w.member("width", wide(m.width));
  w.member("height", wide(m.height));
  w.member("fps", wide(m.fps));
  return std::move(w).finish();
}
std::string build_line(const control::Error& m) {
  LineWriter w("error");
  w.member("message", m.message);
  return std::move(w).finish();
}
std::string build_line(const control::Log& m) {
  LineWriter w("log");
  w.member("level", m.level);
  w.member("message", m.message);
  return std::move(w).finish();
}
std::string build_line(const control::Stats& m) {
  LineWriter w("stats");
  w.member("receive_drops", wide(m.receive_drops));
  return std::move(w).finish();
}

// ---------------------------------------------------------------------------------------------
// Reading

constexpr size_t kMaxDepth = 127;

// A parsed JSON value. Numbers keep how they were written, since only plain unsigned
// integers are acceptable field values.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t number = 0;
  std::string text;  // string value, or the written form of a number that is not unsigned
  // An object's members are keys[i] with elements[i]; an array has elements only. (A vector
  // of pairs would need `Value` complete here.)
  std::vector<std::string> keys;
  std::vector<Value> elements;
};

// Builds a `Value` from the parser's events, refusing nesting deeper than `kMaxDepth`.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value{}); }
  bool boolean(bool value) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = value;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t value) override {
    // Only negative numbers reach here: the parser reports every other integer as unsigned.
    Value v;
    v.kind = Value::Kind::Negative;
    v.text = value == 0 ? "-0" : std::to_string(value);
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.number = value;
    return put(std::move(v));
  }
  bool number_float(number_float_t, const string_t& written) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.text = written;
    return put(std::move(v));
  }
  bool string(string_t& value) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(value);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& key) override {
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    std::string_view text = error.what();
    // The library prefixes its messages with "[json.exception.parse_error.101] ".
    if (!text.empty() && text.front() == '[') {
      size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    std::string description(text);
    // The description quotes the input; bytes that are not UTF-8 are masked so that it stays
    // printable text.
    if (!valid_utf8(description)) {
      for (char& c : description) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      }
    }
    return refuse(std::move(description));
  }

  const std::optional<std::string>& refusal() const { return refusal_; }
  Value take_root() { return std::move(root_); }

 private:
  bool refuse(std::string text) {
    if (!refusal_) refusal_ = std::move(text);
    return false;
  }

  bool put(Value value) {
    place(std::move(value));
    return true;
  }

  // Places a value into the innermost open container, or as the root, and returns where it
  // now lives. That address stays valid while the value is open: its container gains no
  // other child until this one is closed.
  Value* place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.kind == Value::Kind::Object) {
      parent.keys.push_back(std::move(pending_key_));
      pending_key_.clear();
    }
    parent.elements.push_back(std::move(value));
    return &parent.elements.back();
  }

  bool open(Value::Kind kind) {
    if (open_.size() >= kMaxDepth) return refuse(fmt::format("nesting deeper than {} levels", kMaxDepth));
    Value fresh;
    fresh.kind = kind;
    open_.push_back(place(std::move(fresh)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;
  std::string pending_key_;
  std::optional<std::string> refusal_;
};

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.number);
    case Value::Kind::Negative: return fmt::format("integer `{}`", value.text);
    case Value::Kind::Float: return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String: return "a string";
    case Value::Kind::Object: return "an object";
    case Value::Kind::Array: return "an array";
  }
  return "a value";
}

// The field values of one message, taken from an object's members or an array's elements.
class Fields {
 public:
  // Object form: every field must be present once, except those read with `optional_text`.
  static Fields from_object(const Value& object) { return Fields(&object, nullptr); }
  // Array form: the field values in the order of the table.
  static Fields from_array(const Value& array) { return Fields(nullptr, &array); }

  template <typename T>
  base::Result<T> unsigned_field(std::string_view key, std::string_view width_name) {
    const Value& v = *TRY(required(key));
    if (v.kind != Value::Kind::Unsigned) {
      return base::fail(fmt::format("invalid type: {}, expected {} for `{}`", describe(v), width_name, key));
    }
    if (v.number > std::numeric_limits<T>::max()) {
      return base::fail(fmt::format("invalid value: integer `{}`, expected {} for `{}`", v.number, width_name, key));
    }
    return static_cast<T>(v.number);
  }
  base::Result<uint8_t> u8(std::string_view key) { return unsigned_field<uint8_t>(key, "u8"); }
  base::Result<uint16_t> u16(std::string_view key) { return unsigned_field<uint16_t>(key, "u16"); }
  base::Result<uint32_t> u32(std::string_view key) { return unsigned_field<uint32_t>(key, "u32"); }
  base::Result<uint64_t> u64(std::string_view key) { return unsigned_field<uint64_t>(key, "u64"); }

  base::Result<bool> flag(std::string_view key) {
    const Value& v = *TRY(required(key));
    if (v.kind != Value::Kind::Bool) {
      return base::fail(fmt::format("invalid type: {}, expected a boolean for `{}`", describe(v), key));
    }
    return v.boolean;
  }

  base::Result<std::string> text(std::string_view key) {
    const Value& v = *TRY(required(key));
    return text_value(v, key);
  }

  // A text that may be missing or null.
  base::Result<std::optional<std::string>> optional_text(std::string_view key) {
    const Value* v = TRY(lookup(key));
    if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_value(*v, key)));
  }

  base::Result<Codec> codec(std::string_view key) {
    const Value& v = *TRY(required(key));
    if (v.kind == Value::Kind::String) return codec_from_name(v.text);
    if (v.kind == Value::Kind::Object) {
      if (v.elements.size() != 1) {
        return base::fail(fmt::format("invalid value for `{}`: expected exactly one member `h264` or `hevc`", key));
      }
      const std::string& name = v.keys.front();
      const Value& payload = v.elements.front();
      Codec codec = TRY(codec_from_name(name));
      bool empty_payload = payload.kind == Value::Kind::Null ||
                           (payload.kind == Value::Kind::Object && payload.elements.empty());
      if (!empty_payload) {
        return base::fail(fmt::format("invalid type: {}, expected null or an empty object for `{}`", describe(payload),
                                      name));
      }
      return codec;
    }
    return base::fail(fmt::format("invalid type: {}, expected `h264` or `hevc` for `{}`", describe(v), key));
  }

  // In the array form, every element must have been used.
  base::Result<void> finish() const {
    if (array_ != nullptr && next_element_ < array_->elements.size()) {
      return base::fail(fmt::format("invalid length {}, expected {} elements", array_->elements.size(), next_element_));
    }
    return {};
  }

 private:
  Fields(const Value* object, const Value* array) : object_(object), array_(array) {
    if (array_ != nullptr) next_element_ = 1;  // the first element is the type
  }

  // The field's value, none when it is missing; a member given twice is refused.
  base::Result<const Value*> lookup(std::string_view key) {
    if (array_ != nullptr) {
      if (next_element_ >= array_->elements.size()) return nullptr;
      return &array_->elements[next_element_++];
    }
    const Value* found = nullptr;
    for (size_t i = 0; i < object_->keys.size(); ++i) {
      if (object_->keys[i] != key) continue;
      if (found != nullptr) return base::fail(fmt::format("duplicate field `{}`", key));
      found = &object_->elements[i];
    }
    return found;
  }

  base::Result<const Value*> required(std::string_view key) {
    const Value* v = TRY(lookup(key));
    if (v == nullptr) {
      if (array_ != nullptr) {
        return base::fail(fmt::format("invalid length {}, missing element for `{}`", array_->elements.size(), key));
      }
      return base::fail(fmt::format("missing field `{}`", key));
    }
    return v;
  }

  static base::Result<std::string> text_value(const Value& v, std::string_view key) {
    if (v.kind != Value::Kind::String) {
      return base::fail(fmt::format("invalid type: {}, expected a string for `{}`", describe(v), key));
    }
    return v.text;
  }

  static base::Result<Codec> codec_from_name(std::string_view name) {
    if (name == "h264") return Codec::H264;
    if (name == "hevc") return Codec::Hevc;
    return base::fail(fmt::format("unknown codec `{}`, expected `h264` or `hevc`", name));
  }

  const Value* object_;
  const Value* array_;
  size_t next_element_ = 0;
};

base::Result<Control> read_fields(size_t index, Fields& f) {
  switch (index) {
    case 0: {
      control::PairRequest m;
      m.version = TRY(f.u8("version"));
      m.name = TRY(f.text("name"));
      return m;
    }
    case 1: {
      control::PairChallenge m;
      m.code = TRY(f.text("code"));
      return m;
    }
    case 2: {
      control::PairAccepted m;
      m.host = TRY(f.text("host"));
      m.port = TRY(f.u16("port"));
      m.token = TRY(f.text("token"));
      return m;
    }
    case 3: {
      control::Hello m;
      m.version = TRY(f.u8("version"));
      m.token = TRY(f.text("token"));
      m.name = TRY(f.text("name"));
      m.codec = TRY(f.codec("codec"));
      m.width = TRY(f.u32("width"));
      m.height = TRY(f.u32("height"));
      m.fps = TRY(f.u32("fps"));
      return m;
    }
    case 4: {
      control::Welcome m;
      m.session = TRY(f.u64("session"));
      m.udp_port = TRY(f.u16("udp_port"));
      m.key = TRY(f.text("key"));
      m.name = TRY(f.optional_text("name"));
      return m;
    }
    case 5: {
      control::Ping m;
      m.id = TRY(f.u64("id"));
      m.phone_us = TRY(f.u64("phone_us"));
      return m;
    }
    case 6: {
      control::Pong m;
      m.id = TRY(f.u64("id"));
      m.phone_us = TRY(f.u64("phone_us"));
      return m;
    }
    case 7: return control::RequestKeyframe{};
    case 8: {
      control::Pause m;
      m.paused = TRY(f.flag("paused"));
      return m;
    }
    case 9: return control::Flip{};
    case 10: {
      control::Configure m;
      m.width = TRY(f.u32("width"));
      m.height = TRY(f.u32("height"));
      m.fps = TRY(f.u32("fps"));
      return m;
    }
    case 11: {
      control::Error m;
      m.message = TRY(f.text("message"));
      return m;
    }
    case 12: {
      control::Log m;
      m.level = TRY(f.text("level"));
      m.message = TRY(f.text("message"));
      return m;
    }
    case 13: {
      control::Stats m;
      m.receive_drops = TRY(f.u64("receive_drops"));
      return m;
    }
  }
  return base::fail("unknown message");
}

base::Result<size_t> type_index(const Value& type) {
  if (type.kind != Value::Kind::String) {
    return base::fail(fmt::format("invalid type: {}, expected a string for `type`", describe(type)));
  }
  for (size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == type.text) return i;
  }
  return base::fail(fmt::format("unknown variant `{}`", type.text));
}

base::Result<Control> message_from_object(const Value& object) {
  const Value* type = nullptr;
  for (size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] != "type") continue;
    if (type != nullptr) return base::fail("duplicate field `type`");
    type = &object.elements[i];
  }
  if (type == nullptr) return base::fail("missing field `type`");
  size_t index = TRY(type_index(*type));
  Fields fields = Fields::from_object(object);
  return read_fields(index, fields);
}

base::Result<Control> message_from_array(const Value& array) {
  if (array.elements.empty()) return base::fail("invalid length 0, expected the message type first");
  size_t index = TRY(type_index(array.elements.front()));
  Fields fields = Fields::from_array(array);
  Control message = TRY(read_fields(index, fields));
  TRY(fields.finish());
  return message;
}

}  // namespace

std::string_view control_type_text(const Control& message) { return kTypeTexts[message.index()]; }

std::string control_line(const Control& message) {
  return std::visit([](const auto& m) { return build_line(m); }, message);
}

base::Result<void> send_control(SecureStream& stream, const Control& message) {
  std::string line = control_line(message);
  std::string_view rest = line;
  while (!rest.empty()) {
    // The stream repeats writes that a signal interrupted; its errors pass unchanged.
    auto written = stream.write(rest);
    if (!written) return base::fail(std::move(written).error().error);
    if (*written == 0) return base::fail("failed to write whole buffer");
    rest.remove_prefix(*written);
  }
  return {};
}

base::Result<Control> parse_control(std::string_view line) {
  ValueBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &builder);
  } catch (const std::exception& e) {
    // The parser reports syntax errors through the handler; anything thrown is exhaustion.
    return base::fail(fmt::format("cannot parse control message: {}", e.what()));
  }
  if (!parsed) return base::fail(builder.refusal().value_or("invalid JSON"));
  Value root = builder.take_root();
  if (root.kind == Value::Kind::Object) return message_from_object(root);
  if (root.kind == Value::Kind::Array) return message_from_array(root);
  return base::fail(fmt::format("invalid type: {}, expected a control message object", describe(root)));
}

}  // namespace net
