/* Where the server calls the gateway's additions (varnholt_hooks.c). */
#ifndef VARNHOLT_HOOKS_H
#define VARNHOLT_HOOKS_H

void varnholt_hook_start(void);
void varnholt_hook_started(void);
void varnholt_hook_question(const char *name);
void varnholt_hook_answer(struct in_addr addr);
void varnholt_hook_dhcp(const struct dhcp_packet *mess);

#endif
