/* Stands in for libcrypto under its plain name: it only depends on the real library, whose
 * symbols a lookup in this object's handle finds. */
int varnholt_tls_shim_crypto;
