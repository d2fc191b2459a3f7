#include "net/src/secure/control_line_reader.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "net/src/secure/utf8.h"

namespace net {

namespace {

enum class PassEnd { LineFeed, Limit, StreamClosed };

}  // namespace

ControlLineReader::ControlLineReader(std::shared_ptr<SecureStream> stream)
    : stream_(std::move(stream)), buffer_(kBufferSize) {}

base::Result<void> read_control_line(ControlLineReader& reader, std::string& line) {
  return read_control_line(reader, line, std::nullopt);
}

base::Result<void> read_control_line(ControlLineReader& reader, std::string& line,
                                     std::optional<base::TimePoint> deadline) {
  using namespace std::chrono_literals;
  const base::Clock& clock = reader.stream().clock();
  const base::TimePoint start = clock.now();
  constexpr size_t kPassLimit = MAX_CONTROL_LINE + 1;
  size_t checked = line.size();

  // Appends up to and including the first line feed, at most `limit` bytes, refilling the
  // buffer from the stream whenever it runs empty.
  auto pass = [&reader, &line, &clock, deadline](size_t limit) -> IoResult<PassEnd> {
    size_t appended = 0;
    while (appended < limit) {
      if (reader.begin_ == reader.end_) {
        if (deadline && clock.now() >= *deadline) {
          return tl::unexpected(IoError{IoErrorKind::Other, base::Error("timed out")});
        }
        // The stream repeats reads that a signal interrupted.
        auto got = reader.stream_->read(reader.buffer_);
        if (!got) return tl::unexpected(std::move(got).error());
        if (*got == 0) return PassEnd::StreamClosed;
        reader.begin_ = 0;
        reader.end_ = *got;
      }
      const uint8_t* first = reader.buffer_.data() + reader.begin_;
      size_t available = std::min(reader.end_ - reader.begin_, limit - appended);
      const uint8_t* feed = std::find(first, first + available, uint8_t{'\n'});
      size_t take = feed == first + available ? available : static_cast<size_t>(feed - first) + 1;
      line.append(reinterpret_cast<const char*>(first), take);
      reader.begin_ += take;
      appended += take;
      if (feed != first + available) return PassEnd::LineFeed;
    }
    return PassEnd::Limit;
  };

  for (;;) {
    const size_t before = line.size();
    auto ended = pass(kPassLimit - std::min(before, kPassLimit));
    if (!ended) {
      // Bytes of a timed-out pass stay in the line: a character may be split across it.
      if (ended.error().kind == IoErrorKind::TimedOut && clock.now() - start < 8s) continue;
      return base::fail(std::move(ended).error().error.context("control channel read"));
    }
    if (!valid_utf8(std::string_view(line).substr(checked))) {
      line.resize(checked);
      return base::fail(base::Error("stream did not contain valid UTF-8").context("control channel read"));
    }
    checked = line.size();
    if (line.size() == before) return base::fail("control channel closed");
    if (line.size() > MAX_CONTROL_LINE) return base::fail("control line too long");
    if (line.back() == '\n') return {};
    // The stream ended inside a line; the next pass reports the close.
  }
}

}  // namespace net
