// An "iptables-save" listing of per-client rules laid out as admission lays them, for tests whose
// runner answers for the firewall.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "clients/address_blocks.h"
#include "core/strutil.h"

// One client of a listing made by client_rules_listing: its address, its counting rules' marks
// ("0x4268", "0xa"; empty for a device, which has accepts only) and how many copies of each rule
// the firewall holds.
struct listed_client {
  std::string address;
  std::string mark;
  std::string cls;
  int copies = 1;
};

// An "iptables-save" listing of the per-client rules of `clients` as admission lays them out:
// each rule in the chain of its address block, each block chain declared and reached by its jump.
inline std::string client_rules_listing(const std::vector<listed_client>& clients) {
  using namespace clients_detail;
  std::map<std::string, std::vector<std::string>> chains, rules;  // by table
  auto add = [&](const block_tree& tree, const listed_client& c, const std::string& target) {
    const std::string table(tree.table);
    const auto path = block_path(tree, *parse_ipv4(c.address));
    for (const auto& chain : path) {
      auto& declared = chains[table];
      if (std::find(declared.begin(), declared.end(), chain.name) != declared.end()) continue;
      declared.push_back(chain.name);
      rules[table].push_back("-A " + chain.parent + " " + chain.jump);
    }
    for (int i = 0; i < c.copies; ++i)
      rules[table].push_back("-A " + path.back().name + (tree.by_source ? " -s " : " -d ") +
                             c.address + "/32 -j " + target);
  };
  for (const auto& c : clients) {
    if (!c.mark.empty()) {
      add(kUploadMarkTree, c, "MARK --set-xmark " + c.mark + "/0xffffffff");
      add(kDownloadMarkTree, c, "MARK --set-xmark " + c.cls + "/0xffffffff");
    }
    for (const block_tree* t : {&kNatFromTree, &kNatToTree, &kForwardFromTree, &kForwardToTree})
      add(*t, c, "ACCEPT");
  }
  std::string out;
  for (const char* table : {"mangle", "nat", "filter"}) {
    out += std::string("*") + table + "\n";
    for (const auto& c : chains[table]) out += ":" + c + " - [0:0]\n";
    for (const auto& r : rules[table]) out += r + "\n";
    out += "COMMIT\n";
  }
  return out;
}
