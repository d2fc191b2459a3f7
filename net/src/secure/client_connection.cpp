/*
 * Builds a TLS connection on the socket and sets it to act as the client.
 */
#include "net/src/secure/client_connection.h"

namespace net {

base::Result<SslPtr> new_client_connection(SSL_CTX& config, base::SocketHandle socket) {
  SslPtr ssl = TRY(new_socket_connection(config, socket));
  SSL_set_connect_state(ssl.get());
  return ssl;
}

}  // namespace net
