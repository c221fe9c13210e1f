#include "clients/firewall.h"

#include <cctype>

#include "clients/address_blocks.h"
#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/counter_listing.h"
#include "clients/rules_internal.h"
#include "clients/session_report.h"
#include "clients/walled_garden.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "core/uci.h"

using namespace clients_detail;

std::mutex firewall_mutex;

namespace {

std::mutex g_guard_mutex;  // serialises the two guards; taken before firewall_mutex

const char* const kCt = "-m conntrack --ctstate NEW,ESTABLISHED,RELATED,INVALID";
const char* const kModules[] = {"cls_fw",  "cls_u32",     "sch_htb",
                                "sch_sfq", "sch_ingress", "act_police"};

// What both the build and the stop read, checked once.
struct fw_inputs {
  std::optional<std::string> wan;  // nullopt: no usable WAN interface name
  std::string bridge;
  std::vector<std::string> wifi;  // usable Wi-Fi interface names
  std::optional<std::string> server1, server2;
  std::vector<std::string> dns;
  bool https = false;
  int https_redir = 0;
  int dns_filtering = 0;
};

fw_inputs read_inputs(bool log_problems) {
  fw_inputs in;
  const hs_config* cfg = g_config.load();
  auto note = [&](const char* what, const std::string& value) {
    if (log_problems)
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "hotspot firewall: %s '%s' is not valid, its rules are skipped", what,
              for_log(value).c_str());
  };
  if (is_ifname(g_wan_ifname))
    in.wan = g_wan_ifname;
  else
    note("WAN interface", g_wan_ifname);
  in.bridge = g_lan_bridge;
  if (!is_ifname(in.bridge)) {
    note("LAN bridge", in.bridge);
    in.bridge.clear();
  }
  for (const auto& w : g_wifi_ifaces) {
    if (in.wifi.size() == kMaxGuestNetworks) break;
    if (is_ifname(w + "-1"))
      in.wifi.push_back(w);
    else
      note("Wi-Fi interface", w);
  }
  in.server1 = canonical_ipv4(cfg->rad_server);
  if (!in.server1) note("rad_server", cfg->rad_server);
  in.server2 = canonical_ipv4(cfg->rad_server2);
  std::string option = uci_get_lan_dns_option();
  auto tokens = split_tokens(option, ",");
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (auto a = canonical_ipv4(tokens[i]))
      in.dns.push_back(*a);
    else if (!(i == 0 && is_all_digits(tokens[i])))  // the leading option number is expected
      note("DNS server", std::string(tokens[i]));
  }
  in.https = g_total_mem_mb > kHttpsMinMemMb;
  in.https_redir = cfg->enabled_https_redir;
  in.dns_filtering = cfg->dns_web_filtering;
  return in;
}

std::vector<std::string> radius_servers(const fw_inputs& in) {
  std::vector<std::string> out;
  if (in.server1) out.push_back(*in.server1);
  if (in.server2) out.push_back(*in.server2);
  return out;
}

// The five platform forwarding rules, as "<op> FORWARD ..." texts.
std::vector<std::string> platform_rules(const char* op, const fw_inputs& in) {
  std::vector<std::string> out = {
      strfmt(
          "%s FORWARD -m comment --comment \"!fw3: user chain for forwarding\" -j forwarding_rule",
          op),
      strfmt("%s FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment \"!fw3\" "
             "-j ACCEPT",
             op)};
  if (!in.bridge.empty())
    out.push_back(strfmt("%s FORWARD -i %s -m comment --comment \"!fw3\" -j zone_lan_forward", op,
                         in.bridge.c_str()));
  if (in.wan)
    out.push_back(strfmt("%s FORWARD -i %s -m comment --comment \"!fw3\" -j zone_wan_forward", op,
                         in.wan->c_str()));
  out.push_back(strfmt("%s FORWARD -m comment --comment \"!fw3\" -j reject", op));
  return out;
}

std::vector<std::string> shaping_roots(const fw_inputs& in) {
  std::vector<std::string> devs;
  if (!in.bridge.empty()) devs.push_back(in.bridge);
  for (const auto& w : in.wifi) devs.push_back(w + "-1");
  return devs;
}

// Hosts of the walled garden that the build adds and the stop removes.
// The build also publishes the login host; the stop only reads it again.
std::vector<std::string> builtin_garden_hosts(const fw_inputs& in, bool publish_login_host) {
  std::vector<std::string> hosts;
  auto url = parse_url(g_login_url, kLoginHostMaxChars + 1);
  if (url) {
    if (publish_login_host && g_login_host != url->host) g_login_host = url->host;
    hosts.push_back(url->host);
  } else if (publish_login_host) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "login URL '%s' has no host, not added to the walled garden",
            for_log(g_login_url).c_str());
  }
  auto host_address = url ? canonical_ipv4(url->host) : std::nullopt;
  if (in.server1 && host_address == in.server1) return hosts;
  if (in.server1) hosts.push_back(*in.server1);
  if (in.server2) hosts.push_back(*in.server2);
  return hosts;
}

void build_captive_chains(rule_batch& b, const fw_inputs& in) {
  b.iptables("-t nat -N PRE_HSINIT");
  b.iptables("-t nat -A PREROUTING -j PRE_HSINIT");
  if (in.wan) {
    const char* w = in.wan->c_str();
    b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 22 -i %s -j ACCEPT", kCt, w));
    b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 17 --dport 4445 -i %s -j ACCEPT", kCt, w));
    b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 17 --dport 4446 -i %s -j ACCEPT", kCt, w));
  }
  b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 -d 10.200.0.1 --dport 22 -j ACCEPT", kCt));
  b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 -d 10.200.0.1 --dport 8080 -j ACCEPT", kCt));
  b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 17 --dport 67 -j ACCEPT", kCt));
  for (int port : {1812, 1813, 3799})
    for (const auto& s : radius_servers(in))
      b.iptables(
          strfmt("-t nat -A PRE_HSINIT %s -p 17 -d %s --dport %d -j ACCEPT", kCt, s.c_str(), port));
  // A server's Disconnect- and CoA-Requests come to port 3799 of the gateway itself, which the
  // accepts above (datagrams to a server) do not match: without these the UDP redirect below
  // would turn every one of them away.
  for (const auto* s : {&in.server1, &in.server2})
    if (*s)
      b.iptables(
          strfmt("-t nat -A PRE_HSINIT %s -p 17 -s %s --dport 3799 -j ACCEPT", kCt, (*s)->c_str()));
  for (const auto& d : in.dns)
    b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 17 -d %s --dport 53 -j ACCEPT", kCt, d.c_str()));

  b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 1:79 -j REDIRECT --to-ports 84", kCt));
  b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 80 -j REDIRECT --to-port 8081", kCt));
  if (in.https) {
    if (in.https_redir == 1) {
      b.iptables(
          strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 443 -j REDIRECT --to-ports 8082", kCt));
    } else {
      b.iptables(strfmt(
          "-t nat -A PRE_HSINIT %s -p 6 --dport 443 -d 10.200.0.1 -j REDIRECT --to-ports 8082",
          kCt));
      b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 443 -j REDIRECT --to-ports 84", kCt));
    }
  }
  b.iptables(strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 81:442 -j REDIRECT --to-ports 84", kCt));
  b.iptables(
      strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 444:8080 -j REDIRECT --to-ports 84", kCt));
  b.iptables(
      strfmt("-t nat -A PRE_HSINIT %s -p 6 --dport 8083:65535 -j REDIRECT --to-ports 84", kCt));
  b.iptables(
      strfmt("-t nat -A PRE_HSINIT %s -p 17 --dport 1:65535 -j REDIRECT --to-ports 84", kCt));

  b.iptables("-t nat -N PRE_LOGOFF");
  b.iptables("-t nat -I PREROUTING -j PRE_LOGOFF");
  b.iptables(strfmt(
      "-t nat -I PRE_LOGOFF  %s -p 6 --dport 80 --dst 1.0.0.0 -j REDIRECT --to-port 8081", kCt));
  if (in.https)
    b.iptables(strfmt(
        "-t nat -I PRE_LOGOFF   %s -p 6 --dport 443 --dst 1.0.0.0 -j REDIRECT --to-port 8082",
        kCt));

  b.iptables("-P FORWARD DROP");
  b.iptables("-N FORW_HSINIT");
  b.iptables("-I FORWARD -j FORW_HSINIT");
  b.iptables("-I FORW_HSINIT -m conntrack --ctstate NEW -j ACCEPT");
  if (in.dns_filtering != 1)
    for (const auto& d : in.dns)
      b.iptables(
          strfmt("-I FORW_HSINIT -p 17  --sport 1024:65535  -d %s --dport 53 -m conntrack "
                 "--ctstate NEW,ESTABLISHED -j ACCEPT",
                 d.c_str()));
  for (const auto& s : radius_servers(in))
    b.iptables(
        strfmt("-I FORW_HSINIT -p 17  --sport 1024:65535 -d %s --dport 3799 -m conntrack --ctstate "
               "NEW,ESTABLISHED -j ACCEPT",
               s.c_str()));
  b.iptables(
      "-I FORW_HSINIT -p 17  --sport 53  --dport 1024:65535 -m conntrack --ctstate ESTABLISHED -j "
      "ACCEPT");
  b.iptables(
      "-I FORW_HSINIT -p 17  --sport 3799  --dport 1024:65535 -m conntrack --ctstate ESTABLISHED "
      "-j ACCEPT");
  if (in.wan) {
    const char* w = in.wan->c_str();
    b.iptables(
        strfmt("-I FORW_HSINIT -p 17  --sport 1024:65535   --dport 4445 -m conntrack --ctstate "
               "NEW,ESTABLISHED -i %s -j ACCEPT",
               w));
    b.iptables(
        strfmt("-I FORW_HSINIT -p 17  --sport 1024:65535   --dport 4446 -m conntrack --ctstate "
               "NEW,ESTABLISHED -i %s -j ACCEPT",
               w));
    b.iptables(
        strfmt("-I FORW_HSINIT -p 6  --sport 1024:65535   --dport 22 -m conntrack --ctstate "
               "NEW,ESTABLISHED -i %s -j ACCEPT",
               w));
  }
}

// What the clients may do to the gateway itself: a cap on the connections one client holds to
// the web ports (the web server has one worker per connection), and no datagrams from the LAN to
// the Disconnect and CoA port, which only the RADIUS servers use.
void build_input_guard(rule_batch& b, const fw_inputs& in) {
  b.iptables("-N INP_HSINIT");
  b.iptables("-I INPUT -j INP_HSINIT");
  b.iptables(
      strfmt("-A INP_HSINIT -p 6 --syn -m multiport --dports %d,%d,%d -m connlimit "
             "--connlimit-above %d --connlimit-mask 32 -j DROP",
             kWebPort, kPortalHttpPort, kPortalHttpsPort, kPortalConnectionsPerClient));
  for (const auto& dev : shaping_roots(in))
    b.iptables(strfmt("-A INP_HSINIT -i %s -p 17 --dport 3799 -j DROP", dev.c_str()));
}

// Where the PRE_HSDEV jump goes in PREROUTING: right below the last of the gateway's own chains
// inserted at the top (PRE_LOGOFF, PRE_ADMIN, PRE_WHITELIST), so above PRE_HSINIT. A fresh start
// has all three above it (position 4); a reload may find PRE_ADMIN gone.
int admission_jump_position() {
  constexpr int kFreshStartPosition = 4;
  auto listing = read_iptables_listing();
  if (!listing) return kFreshStartPosition;
  auto nat = listing->rules.find("nat");
  if (nat == listing->rules.end()) return kFreshStartPosition;
  int position = 1, index = 0;
  for (const std::string& rule : nat->second) {
    if (!rule.starts_with("-A PREROUTING ")) continue;
    ++index;
    if (rule == "-A PREROUTING -j PRE_LOGOFF" || rule == "-A PREROUTING -j PRE_ADMIN" ||
        rule == "-A PREROUTING -j PRE_WHITELIST")
      position = index + 1;
  }
  return position;
}

void build_admission_chains(rule_batch& b, const fw_inputs& in) {
  b.iptables("-t nat -N PRE_HSDEV");
  b.iptables(strfmt("-t nat -I PREROUTING %d -j PRE_HSDEV", admission_jump_position()));
  b.iptables("-t nat -N POST_HSDEV");
  b.iptables("-t nat -I POSTROUTING -j POST_HSDEV");
  b.iptables("-N FORW_HSDEV");
  b.iptables("-I FORWARD -j FORW_HSDEV");
  bool open = !in.wifi.empty() && guest_wifi_is_open();
  int n = 5;
  for (const auto& w : in.wifi) {
    const char* i = w.c_str();
    if (open) {
      b.iptables(strfmt(
          "-t nat -I PRE_HSDEV -s 192.168.5%d.0/24 -i %s-1 -d 192.168.5%d.1 -j ACCEPT", n, i, n));
      b.iptables(strfmt(
          "-t nat -I POST_HSDEV -d 192.168.5%d.0/24 -o %s-1 -s 192.168.5%d.1 -j ACCEPT", n, i, n));
      b.iptables(
          strfmt("-I FORW_HSDEV -s 192.168.5%d.0/24 -i %s-1 -d 192.168.5%d.1 -j ACCEPT", n, i, n));
      b.iptables(
          strfmt("-I FORW_HSDEV -d 192.168.5%d.0/24 -o %s-1 -s 192.168.5%d.1 -j ACCEPT", n, i, n));
    } else {
      b.iptables(strfmt("-t nat -I PRE_HSDEV -s 192.168.5%d.0/24 -i %s-1 -j ACCEPT", n, i));
      b.iptables(strfmt("-t nat -I POST_HSDEV -d 192.168.5%d.0/24 -o %s-1 -j ACCEPT", n, i));
      b.iptables(strfmt("-I FORW_HSDEV -s 192.168.5%d.0/24 -i %s-1 -j ACCEPT", n, i));
      b.iptables(strfmt("-I FORW_HSDEV -d 192.168.5%d.0/24 -o %s-1 -j ACCEPT", n, i));
    }
    ++n;
  }
}

}  // namespace

void DoNAT() {
  std::lock_guard lock(firewall_mutex);
  forget_block_chains();  // what they hold is read from the firewall built here
  fw_inputs in = read_inputs(true);
  {
    rule_batch b;
    build_captive_chains(b, in);
    build_input_guard(b, in);
    b.commit();
  }
  // The platform's rules may be absent (firewall not started, an earlier run): one by one.
  for (const auto& r : platform_rules("-D", in)) iptables_command(r);
  {
    rule_batch b;
    build_admission_chains(b, in);
    b.commit();
  }
  for (const char* m : kModules) run_shell_command(strfmt("insmod %s > /dev/null 2>&1", m));
  {
    rule_batch b;
    for (const auto& dev : shaping_roots(in)) {
      b.tc("qdisc add dev " + dev + " handle ffff: ingress");
      b.tc("qdisc add dev " + dev + " root handle 1: htb default 30");
    }
    b.commit();
  }
  walled_garden_apply(kWalledGardenAdd, builtin_garden_hosts(in, true));
  device_whitelist_apply(kWalledGardenAdd);
  walled_garden_file_apply(kWalledGardenAdd);
}

void hs_stop() {
  std::vector<client_record*> ended;
  {
    std::lock_guard lock(firewall_mutex);
    std::vector<session_rules> sessions;
    // One read for every Stop: each carries the octets counted up to the end of its rules.
    const auto counters = read_counters_now();
    {
      std::lock_guard table(client_table_mutex);
      for (client_record* r = client_table_head(); r; r = r->next) {
        if (!address_session_running(*r)) continue;
        if (counters) take_counters(*r, *counters);
        report_stop(*r, kStopAdminReset);  // sent whatever the outcome: the session ends here
        ended.push_back(r);
        if (auto a = canonical_ipv4(r->address))
          sessions.push_back({*a, r->download_text, r->upload_text, r->class_tag, r->mark_tag});
      }
    }
    // Counting and accept rules of every session in one batch; their shaping goes with the
    // qdiscs below.
    if (!sessions.empty()) {
      rule_batch b;
      if (auto listing = read_iptables_listing())
        deny_iptables_into(b, *listing, sessions);
      else
        for (const auto& s : sessions)
          client_deny(s.address, s.download_text, s.upload_text, s.class_tag, s.mark_tag, 0);
      b.commit();
    }
  }
  for (client_record* r : ended) {
    announce_logout(*r);
    client_session_end(r);
    active_count_set(active_count_get() - 1);
  }

  std::lock_guard lock(firewall_mutex);
  fw_inputs in = read_inputs(false);
  if (auto listing = read_iptables_listing()) {
    rule_batch b;
    block_chains_teardown_into(b, *listing);
  }
  // Teardown commands may find nothing to remove: one by one.
  for (const char* c :
       {"-t nat -D PREROUTING -j PRE_HSDEV", "-t nat --flush PRE_HSDEV", "-t nat -X PRE_HSDEV",
        "-t nat -D POSTROUTING -j POST_HSDEV", "-t nat --flush POST_HSDEV", "-t nat -X POST_HSDEV",
        "-D FORWARD -j FORW_HSDEV", "--flush FORW_HSDEV", "-X FORW_HSDEV",
        "-t nat -D PREROUTING -j PRE_HSINIT", "-t nat --flush PRE_HSINIT", "-t nat -X PRE_HSINIT",
        "-t nat -D PREROUTING -j PRE_LOGOFF", "-t nat --flush PRE_LOGOFF", "-t nat -X PRE_LOGOFF",
        "-P FORWARD ACCEPT", "-D FORWARD -j FORW_HSINIT", "--flush FORW_HSINIT", "-X FORW_HSINIT",
        "-D INPUT -j INP_HSINIT", "--flush INP_HSINIT", "-X INP_HSINIT"})
    iptables_command(c);
  for (const auto& r : platform_rules("-A", in)) iptables_command(r);
  for (const auto& dev : shaping_roots(in)) {
    tc_command("qdisc del dev " + dev + " handle ffff: ingress");
    tc_command("qdisc del dev " + dev + " root handle 1: htb default 30");
  }
  walled_garden_apply(kWalledGardenRemove, builtin_garden_hosts(in, false));
  device_whitelist_apply(kWalledGardenRemove);
  walled_garden_file_apply(kWalledGardenRemove);
}

void hs_start_if_stopped() {
  std::lock_guard guard(g_guard_mutex);
  if (g_hotspot_running.load() != 0) return;
  DoNAT();
  g_hotspot_running = 1;
}

void hs_stop_if_running() {
  std::lock_guard guard(g_guard_mutex);
  if (g_hotspot_running.load() != 1) return;
  hs_stop();
  g_hotspot_running = 0;
}
