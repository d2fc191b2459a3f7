#include "net/src/secure/control.h"

namespace net {

std::string_view codec_json_text(Codec codec) { return codec == Codec::Hevc ? "hevc" : "h264"; }

std::string_view codec_display_name(Codec codec) { return codec == Codec::Hevc ? "Hevc" : "H264"; }

std::string_view control_type_text(const Control&) { return {}; }

std::string control_line(const Control&) { return {}; }

base::Result<void> send_control(SecureStream&, const Control&) { return base::fail("not yet written"); }

base::Result<Control> parse_control(std::string_view) { return base::fail("not yet written"); }

}  // namespace net
