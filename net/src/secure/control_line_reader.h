// Cutting the control stream into lines.
//
// The network thread creates the reader and reads the first line through it, then hands it
// (with whatever it has buffered) to the control reader thread, which reads every later line.
// One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/src/secure/secure_stream.h"

namespace net {

// The longest control line in bytes, its line feed included.
inline constexpr size_t MAX_CONTROL_LINE = 4096;

class ControlLineReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit ControlLineReader(std::shared_ptr<SecureStream> stream);

  SecureStream& stream() { return *stream_; }
  // Bytes received but not yet handed out in a line.
  size_t buffered() const { return end_ - begin_; }

 private:
  friend base::Result<void> read_control_line(ControlLineReader& reader, std::string& line,
                                              std::optional<base::TimePoint> deadline);

  std::shared_ptr<SecureStream> stream_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Fills `line` (given empty) with the next line, its line feed included. Fails with
// "control channel closed", "control line too long", or "control channel read" and the
// cause; a phone that sends nothing is given up after about 9 seconds.
[[nodiscard]] base::Result<void> read_control_line(ControlLineReader& reader, std::string& line);

// As above, and also gives up once `deadline` (on the stream's clock) has passed, failing
// with "control channel read" and the cause "timed out": a peer that trickles bytes cannot
// hold the reader past the deadline plus one read of the stream.
[[nodiscard]] base::Result<void> read_control_line(ControlLineReader& reader, std::string& line,
                                                   std::optional<base::TimePoint> deadline);

}  // namespace net
