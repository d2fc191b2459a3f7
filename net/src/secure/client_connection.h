// The phone's end of the TLS control connection, for the test phone and the tests: the same
// socket layer as the desktop's (net/src/secure/secure_stream.h) in the client's role.
#pragma once

#include "base/error.h"
#include "net/src/secure/secure_stream.h"

namespace net {

// A TLS client connection made from `config` over the socket, blocking or not. It does
// not own the socket; writes to a desktop that has gone fail instead of raising SIGPIPE.
[[nodiscard]] base::Result<SslPtr> new_client_connection(SSL_CTX& config, base::SocketHandle socket);

}  // namespace net
