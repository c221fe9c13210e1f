/* Stands in for libssl under its plain name: the web server library asks for the peer
 * certificate by the name OpenSSL 3 no longer exports. It frees the result, as the new call
 * expects. */
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate
X509 *SSL_get_peer_certificate(const SSL *ssl);

X509 *SSL_get_peer_certificate(const SSL *ssl) { return SSL_get1_peer_certificate(ssl); }
