/*
 * Turns control messages to and from one-line JSON texts. For writing, each message's field table
 * is walked through a LineWriter, which emits compact JSON with escaped strings, and send_control
 * writes that line until the stream has taken all of it. For reading, the library's event parser
 * feeds a ValueBuilder that builds a Value tree under a depth limit. The message type then comes
 * from the object's "type" member or the array's first element, and a Fields view of the values
 * goes to that type's reader in kReaders. kTypeTexts, the Control alternatives and kReaders share
 * one order, so a message's variant index is its position in each of them.
 */
#include "net/src/secure/control.h"

#include <array>
#include <concepts>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/src/secure/secure_stream.h"
#include "net/src/secure/utf8.h"

namespace net {

// Any value other than Hevc, an out-of-range byte included, is written as h264.
std::string_view codec_json_text(Codec codec) { return codec == Codec::Hevc ? "hevc" : "h264"; }

std::string_view codec_display_name(Codec codec) { return codec == Codec::Hevc ? "Hevc" : "H264"; }

namespace {

// The "type" texts in the order of the `Control` alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Control>> kTypeTexts = {
    "pair_request", "pair_challenge", "pair_accepted", "hello", "welcome", "ping",  "pong",
    "request_keyframe", "pause", "flip", "configure", "error", "log", "stats",
};

// A message's field: its JSON key and where it lives in the message.
template <typename M, typename T>
struct Field {
  std::string_view key;
  // A pointer to member, so one table serves both writing (reading message.*member) and reading
  // (assigning through it).
  T M::*member;
};
// Deduction guide, so Field{"key", &M::x} infers M and T from the member pointer alone.
template <typename M, typename T>
Field(std::string_view, T M::*) -> Field<M, T>;

// Each message's fields in the order of the message table: written in this order, and read by
// key from the object form or in this order from the array form.
template <typename M>
constexpr auto kFields = std::tuple<>{};
// RequestKeyframe and Flip have no specialisation and keep the empty primary table, so their line
// carries only the type, and any fields sent with them are ignored.
template <>
constexpr auto kFields<control::PairRequest> =
    std::tuple{Field{"version", &control::PairRequest::version}, Field{"name", &control::PairRequest::name}};
template <>
constexpr auto kFields<control::PairChallenge> = std::tuple{Field{"code", &control::PairChallenge::code}};
template <>
constexpr auto kFields<control::PairAccepted> =
    std::tuple{Field{"host", &control::PairAccepted::host}, Field{"port", &control::PairAccepted::port},
               Field{"token", &control::PairAccepted::token}};
template <>
constexpr auto kFields<control::Hello> =
    std::tuple{Field{"version", &control::Hello::version}, Field{"token", &control::Hello::token},
               Field{"name", &control::Hello::name},       Field{"codec", &control::Hello::codec},
               Field{"width", &control::Hello::width},     Field{"height", &control::Hello::height},
               Field{"fps", &control::Hello::fps}};
template <>
constexpr auto kFields<control::Welcome> =
    std::tuple{Field{"session", &control::Welcome::session}, Field{"udp_port", &control::Welcome::udp_port},
               Field{"key", &control::Welcome::key}, Field{"name", &control::Welcome::name}};
template <>
constexpr auto kFields<control::Ping> =
    std::tuple{Field{"id", &control::Ping::id}, Field{"phone_us", &control::Ping::phone_us}};
template <>
constexpr auto kFields<control::Pong> =
    std::tuple{Field{"id", &control::Pong::id}, Field{"phone_us", &control::Pong::phone_us}};
template <>
constexpr auto kFields<control::Pause> = std::tuple{Field{"paused", &control::Pause::paused}};
template <>
constexpr auto kFields<control::Configure> =
    std::tuple{Field{"width", &control::Configure::width}, Field{"height", &control::Configure::height},
               Field{"fps", &control::Configure::fps}};
template <>
constexpr auto kFields<control::Error> = std::tuple{Field{"message", &control::Error::message}};
template <>
constexpr auto kFields<control::Log> =
    std::tuple{Field{"level", &control::Log::level}, Field{"message", &control::Log::message}};
template <>
constexpr auto kFields<control::Stats> = std::tuple{Field{"receive_drops", &control::Stats::receive_drops}};

// ---------------------------------------------------------------------------------------------
// Writing

class LineWriter {
 public:
  // The type is always the first member, which lets every later member begin with a comma.
  explicit LineWriter(std::string_view type) {
    text_ += "{\"type\":";
    string(type);
  }

  void member(std::string_view key, std::string_view value) {
    begin_member(key);
    string(value);
  }
  template <std::unsigned_integral T>
  void member(std::string_view key, T value) {
    begin_member(key);
    // A uint8_t such as version promotes to int in std::to_string, so it prints as a number and
    // not as a character.
    text_ += std::to_string(value);
  }
  void member(std::string_view key, bool value) {
    begin_member(key);
    text_ += value ? "true" : "false";
  }
  void member(std::string_view key, Codec value) { member(key, codec_json_text(value)); }
  // A missing optional field is left out.
  template <typename T>
  void member(std::string_view key, const std::optional<T>& value) {
    // An empty Welcome::name therefore writes no name key, and the reader's optional_text accepts
    // that absence.
    if (value) member(key, *value);
  }

  // Rvalue-qualified, so the writer is used up when its text is moved out. For example,
  // Pause{true} gives {"type":"pause","paused":true} followed by a line feed.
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

// Folds over the field table with a comma expression and calls member once per field in table
// order; the overload picked by the field's type decides its JSON form.
template <typename M>
std::string build_line(const M& message, std::string_view type) {
  LineWriter w(type);
  std::apply([&](const auto&... field) { (w.member(field.key, message.*field.member), ...); }, kFields<M>);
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
  // Set only for Unsigned. Negative and Float keep their written text instead, which describe
  // quotes in errors.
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
    // A zero here can only have been written with a minus sign, so its text is "-0" rather than
    // "0".
    v.text = value == 0 ? "-0" : std::to_string(value);
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.number = value;
    return put(std::move(v));
  }
  // The written text is kept, for example 1e3 stays as 1e3, so errors quote the input's own form.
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
  // The key waits here until its value is placed; place then moves it into the parent's keys.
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
      // When any part is invalid, every byte of 0x80 and above becomes '?', including bytes of
      // well-formed multibyte characters.
      for (char& c : description) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      }
    }
    return refuse(std::move(description));
  }

  // Holds the reason the handler returned false; parse_control falls back to "invalid JSON" when
  // nothing was recorded.
  const std::optional<std::string>& refusal() const { return refusal_; }
  Value take_root() { return std::move(root_); }

 private:
  // Keeps only the first reason, so the reported fault is the earliest one. Returning false makes
  // the library stop parsing.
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
      // Each object member pairs its key with the value pushed next, which keeps keys and elements
      // the same length.
      parent.keys.push_back(std::move(pending_key_));
      pending_key_.clear();
    }
    parent.elements.push_back(std::move(value));
    return &parent.elements.back();
  }

  // Example: the 128th nested bracket is refused, because by then 127 containers are already open.
  bool open(Value::Kind kind) {
    if (open_.size() >= kMaxDepth) return refuse(fmt::format("nesting deeper than {} levels", kMaxDepth));
    Value fresh;
    fresh.kind = kind;
    // The new container is placed in its parent before it is pushed, so its own children land
    // inside it.
    open_.push_back(place(std::move(fresh)));
    return true;
  }

  // Only the pointer is dropped; the container's contents already sit in the tree.
  bool close() {
    open_.pop_back();
    return true;
  }

  // Holds the whole tree. open_ points into it, so it must not be moved or taken until parsing has
  // ended.
  Value root_;
  // The chain of containers still open, innermost last; its size is the current depth.
  std::vector<Value*> open_;
  std::string pending_key_;
  std::optional<std::string> refusal_;
};

// Names a value for error texts. Numbers show their written form, for example -3 gives integer
// `-3`, while strings and containers are named by kind only.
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
  // Reached only when kind holds a value outside the enumerators.
  return "a value";
}

// The field values of one message, taken from an object's members or an array's elements.
class Fields {
 public:
  // Object form: every field must be present once, except those read with `optional_text`.
  static Fields from_object(const Value& object) { return Fields(&object, nullptr); }
  // Array form: the field values in the order of the table.
  static Fields from_array(const Value& array) { return Fields(nullptr, &array); }

  // Accepts only values parsed as Unsigned that fit in T. For example, 300 for a uint8_t fails as
  // an invalid value, while -1 or 1.0 fail as an invalid type.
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
    // In the array form, a missing trailing element also counts as absent, and so does a null one.
    const Value* v = TRY(lookup(key));
    if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_value(*v, key)));
  }

  // Accepts two spellings: a plain string such as "hevc", or an object whose one member is named
  // for the codec and holds null or {}, for example {"hevc":null}.
  base::Result<Codec> codec(std::string_view key) {
    const Value& v = *TRY(required(key));
    if (v.kind == Value::Kind::String) return codec_from_name(v.text);
    if (v.kind == Value::Kind::Object) {
      // An empty object, or one naming two codecs, is refused before any name is checked.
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

  // Reads the field `key` into `out` by the rule of its type.
  template <std::unsigned_integral T>
  base::Result<void> read(std::string_view key, T& out) {
    // The width name follows the type's size, for example u16 for a port, and appears only in
    // error texts.
    out = TRY(unsigned_field<T>(key, fmt::format("u{}", 8 * sizeof(T))));
    return {};
  }
  base::Result<void> read(std::string_view key, bool& out) {
    out = TRY(flag(key));
    return {};
  }
  base::Result<void> read(std::string_view key, std::string& out) {
    out = TRY(text(key));
    return {};
  }
  base::Result<void> read(std::string_view key, std::optional<std::string>& out) {
    out = TRY(optional_text(key));
    return {};
  }
  base::Result<void> read(std::string_view key, Codec& out) {
    out = TRY(codec(key));
    return {};
  }

  // In the array form, every element must have been used.
  base::Result<void> finish() const {
    // Example: ["pause",true,1] uses two elements, so it fails with invalid length 3, expected 2
    // elements.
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
      // Past the end the field counts as missing, which required turns into an invalid length
      // error.
      if (next_element_ >= array_->elements.size()) return nullptr;
      // Each lookup consumes the next element, so fields must be asked for in table order, which
      // read_message does.
      return &array_->elements[next_element_++];
    }
    const Value* found = nullptr;
    // Every member is scanned, not just up to the first match, so a key given twice is found and
    // refused. Keys outside the table, "type" included, are never looked up and are ignored.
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
        // Example: ["ping",1] fails for `phone_us` with invalid length 2.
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

  // The match is exact, so "H264" or "HEVC" is refused.
  static base::Result<Codec> codec_from_name(std::string_view name) {
    if (name == "h264") return Codec::H264;
    if (name == "hevc") return Codec::Hevc;
    return base::fail(fmt::format("unknown codec `{}`, expected `h264` or `hevc`", name));
  }

  // Exactly one of object_ and array_ is set, chosen by the factory that built this view.
  const Value* object_;
  const Value* array_;
  // Index of the next array element to read; it stays unused in the object form.
  size_t next_element_ = 0;
};

// Reads the fields of M in table order into a default-built message. Because && short-circuits,
// read holds the first failure and later fields are not tried. An empty table folds to true, so
// RequestKeyframe and Flip always succeed.
template <typename M>
base::Result<Control> read_message(Fields& fields) {
  M message;
  base::Result<void> read;
  // Stops at the first field that is refused.
  const bool all_read = std::apply(
      [&](const auto&... field) {
        return (static_cast<bool>(read = fields.read(field.key, message.*field.member)) && ...);
      },
      kFields<M>);
  if (!all_read) return base::fail(std::move(read).error());
  return message;
}

template <size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<base::Result<Control> (*)(Fields&), sizeof...(I)>{
      &read_message<std::variant_alternative_t<I, Control>>...};
}

// The reader of each message, by its number.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<Control>>());

// A linear, case-sensitive search of the type table; the position found is also the variant index
// used for kReaders.
base::Result<size_t> type_index(const Value& type) {
  if (type.kind != Value::Kind::String) {
    return base::fail(fmt::format("invalid type: {}, expected a string for `type`", describe(type)));
  }
  for (size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == type.text) return i;
  }
  return base::fail(fmt::format("unknown variant `{}`", type.text));
}

// The type is settled first, so a duplicate or missing type is reported before any field error.
// Extra members are not checked in this form.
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
  return kReaders[index](fields);
}

// Unlike the object form, the array form checks afterwards that no element was left over.
base::Result<Control> message_from_array(const Value& array) {
  if (array.elements.empty()) return base::fail("invalid length 0, expected the message type first");
  size_t index = TRY(type_index(array.elements.front()));
  Fields fields = Fields::from_array(array);
  Control message = TRY(kReaders[index](fields));
  TRY(fields.finish());
  return message;
}

}  // namespace

// The table has one entry per alternative, so the variant's index picks its text.
std::string_view control_type_text(const Control& message) { return kTypeTexts[message.index()]; }

std::string control_line(const Control& message) {
  // Visiting the active alternative gives build_line the concrete type and therefore its field
  // table.
  return std::visit([&](const auto& m) { return build_line(m, control_type_text(message)); }, message);
}

base::Result<void> send_control(SecureStream& stream, const Control& message) {
  std::string line = control_line(message);
  std::string_view rest = line;
  while (!rest.empty()) {
    // The stream repeats writes that a signal interrupted; its errors pass unchanged.
    auto written = stream.write(rest);
    // Only the inner error of the stream's failure is passed on, unchanged.
    if (!written) return base::fail(std::move(written).error().error);
    // A write that takes nothing would make this loop spin forever, so it ends the send as a
    // failure.
    if (*written == 0) return base::fail("failed to write whole buffer");
    rest.remove_prefix(*written);
  }
  return {};
}

base::Result<Control> parse_control(std::string_view line) {
  ValueBuilder builder;
  bool parsed = false;
  try {
    // The trailing line feed is whitespace to JSON, so the line is parsed as received. A handler
    // that returns false makes this return false.
    parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &builder);
  } catch (const std::exception& e) {
    // The parser reports syntax errors through the handler; anything thrown is exhaustion.
    return base::fail(fmt::format("cannot parse control message: {}", e.what()));
  }
  if (!parsed) return base::fail(builder.refusal().value_or("invalid JSON"));
  // Taken only after parsing has ended, since the builder's open pointers pointed into the root.
  Value root = builder.take_root();
  if (root.kind == Value::Kind::Object) return message_from_object(root);
  if (root.kind == Value::Kind::Array) return message_from_array(root);
  // A bare string, number or null at top level is refused; for example, 5 gives invalid type:
  // integer `5`, expected a control message object.
  return base::fail(fmt::format("invalid type: {}, expected a control message object", describe(root)));
}

}  // namespace net
