#include "agent/pairing/binding.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pairing {

namespace {

base::Result<Bytes> export_binding(peer::link::TlsStream& stream, bool server) {
  SSL* ssl = stream.native_handle();
  auto failed = [](const char* why) {
    return base::fail(base::Error(peer::tls::library_error(why)).context("exporting TLS keying material"));
  };
  ERR_clear_error();
  if (!ssl || SSL_is_init_finished(ssl) != 1) return failed("the TLS handshake has not completed");
  // The wrong end of a connection would still export the same bytes; asking for it is a
  // mistake of the caller's all the same.
  if ((SSL_is_server(ssl) == 1) != server) {
    return failed(server ? "not the accepting end of the connection" : "not the dialling end of the connection");
  }
  Bytes out(kBindingLen);
  const int ok = SSL_export_keying_material(ssl, out.data(), out.size(), BINDING_LABEL.data(), BINDING_LABEL.size(),
                                            nullptr, 0, 0);
  if (ok != 1) return failed("the TLS library refused to export keying material");
  return out;
}

}  // namespace

base::Result<Bytes> binding_from_client(peer::link::TlsStream& stream) { return export_binding(stream, false); }
base::Result<Bytes> binding_from_server(peer::link::TlsStream& stream) { return export_binding(stream, true); }

}  // namespace pairing
