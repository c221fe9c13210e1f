/* The gateway's additions to the DNS and DHCP server, as the server's C code calls them. */
#ifndef VARNHOLT_DNS_HOOKS_H
#define VARNHOLT_DNS_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the additions log: the server's own log. */
typedef void (*varnholt_dns_log_fn)(int priority, const char *text);

/* Start of the server, before its options are read: the walled-garden chains and the list. */
void varnholt_dns_start(varnholt_dns_log_fn log);
/* The server is about to log that it has started: the lease FIFO. */
void varnholt_dns_started(void);
/* An upstream answer is being read: the name of its question, as the client asked it. */
void varnholt_dns_question(const char *name);
/* An address of an A record of that answer goes into the cache (address in network order). */
void varnholt_dns_answer(uint32_t address);
/* A DHCPACK to a DHCPREQUEST or the answer to a DHCPINFORM (your-address in network order). */
void varnholt_dns_lease(const unsigned char *chaddr, int hlen, uint32_t yiaddr);

#ifdef __cplusplus
}
#endif

#endif
