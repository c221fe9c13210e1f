/* The gateway's additions, called from the server's own code: each hook hands its values to
   the gateway's library (dns_hooks.h), which logs through the server's log. */
#include "dns_hooks.h"
#include "dnsmasq.h"

static void log_line(int priority, const char *text) { my_syslog(priority, "%s", text); }

void varnholt_hook_start(void) { varnholt_dns_start(log_line); }

void varnholt_hook_started(void) { varnholt_dns_started(); }

void varnholt_hook_question(const char *name) { varnholt_dns_question(name); }

void varnholt_hook_answer(struct in_addr addr) { varnholt_dns_answer(addr.s_addr); }

void varnholt_hook_dhcp(const struct dhcp_packet *mess) {
  varnholt_dns_lease(mess->chaddr, mess->hlen, mess->yiaddr.s_addr);
}
