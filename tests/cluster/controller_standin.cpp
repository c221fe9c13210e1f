// A cloud controller for the cluster tests: a transport server with the gateways' protocol id and
// key on the controller port. It writes one line per event to its log:
//   connect from=A:P            a gateway connected
//   gone from=A:P               its slot was freed
//   msg from=A:P type=TTT class=C  TAG=VALUE ...   a message, fields TAB-separated, LF as "\n"
// and, when given intervals, sends each gateway that connects an intervals message (mode 006).
// A line "A TEXT" appended to the commands file sends TEXT (C escapes \xNN allowed) to the
// gateways whose address is A ("*" for all).
//
//   controller_standin ADDRESS:PORT KEYS_FILE LOG_FILE [INFO REPORT] [COMMANDS_FILE]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cluster/frame.h"
#include "cluster/link.h"
#include "cluster/messages.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

std::string address_text(const netcode_address_t* address) {
  char text[kNetcodeMaxAddressStringLength];
  return netcode_address_to_string(address, text);
}

std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20)
      out += "\\x" + std::string{"0123456789abcdef"[(c >> 4) & 0xf], "0123456789abcdef"[c & 0xf]};
    else
      out += c;
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The tagged fields of a frame (not the tag-list or intervals forms), as the log shows them.
std::string fields_text(std::string_view frame) {
  std::string out;
  std::size_t at = 7;
  while (at + 7 <= frame.size() && frame[at] == kFrameTab) {
    const int tag = field_read3(frame, at);
    const std::size_t length = static_cast<std::size_t>(field_read3(frame, at + 3));
    std::string_view value = frame.substr(at + 7, std::min(length, frame.size() - at - 7));
    out += "\t" + field_num3(tag) + "=" + escaped(value);
    at += 7 + length;
  }
  return out;
}

void send(netcode_server_t* server, int slot, const std::string& text) {
  netcode_server_send_packet(server, slot, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                             static_cast<int>(text.size()) + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS:PORT KEYS_FILE LOG_FILE [INFO REPORT] [COMMANDS]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  const bool intervals = argc >= 6;
  const int info = intervals ? std::atoi(argv[4]) : 0;
  const int report = intervals ? std::atoi(argv[5]) : 0;
  const char* commands_path = argc >= 7 ? argv[6] : nullptr;

  if (netcode_init() != kNetcodeOk) return 1;
  netcode_log_level(kNetcodeLogNone);
  auto keys = read_link_keys(argv[2]);
  if (!keys) return 1;
  netcode_server_t* server = vcontroller_server_create(argv[1], *keys);
  if (!server) {
    std::fprintf(stderr, "controller_standin: cannot serve %s\n", argv[1]);
    return 1;
  }
  std::FILE* log = std::fopen(argv[3], "a");
  if (!log) return 1;
  std::setvbuf(log, nullptr, _IOLBF, 0);

  std::vector<std::uint64_t> known(kLinkSlots, 0);  // client id seen in each slot
  std::vector<std::string> known_from(kLinkSlots);
  std::size_t commands_read = 0;
  double clock = 0.0;
  while (!g_stop) {
    clock += 0.05;
    netcode_server_update(server, clock);
    for (int slot = 0; slot < kLinkSlots; ++slot) {
      const bool connected = netcode_server_client_connected(server, slot);
      const std::uint64_t id = connected ? netcode_server_client_id(server, slot) : 0;
      const std::string from = address_text(netcode_server_client_address(server, slot));
      if (id != known[static_cast<std::size_t>(slot)]) {
        const auto s = static_cast<std::size_t>(slot);
        if (known[s] != 0) std::fprintf(log, "gone from=%s\n", known_from[s].c_str());
        known[s] = id;
        known_from[s] = from;
        if (connected) {
          std::fprintf(log, "connect from=%s\n", from.c_str());
          if (intervals) send(server, slot, build_intervals_msg(true, info, report));
        }
      }
      if (!connected) continue;
      int bytes = 0;
      std::uint64_t sequence = 0;
      while (std::uint8_t* p = netcode_server_receive_packet(server, slot, &bytes, &sequence)) {
        std::string_view frame = frame_text(p, static_cast<std::size_t>(bytes));
        if (frame.size() >= 7)
          std::fprintf(log, "msg from=%s type=%s class=%c%s\n", from.c_str(),
                       std::string(frame.substr(3, 3)).c_str(), frame[1],
                       fields_text(frame).c_str());
        netcode_server_free_packet(server, p);
      }
    }
    if (commands_path) {
      std::ifstream commands(commands_path);
      std::string line;
      for (std::size_t n = 0; std::getline(commands, line); ++n) {
        if (n < commands_read) continue;
        commands_read = n + 1;
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string target = line.substr(0, blank);
        const std::string text = unescaped(line.substr(blank + 1));
        for (int slot = 0; slot < kLinkSlots; ++slot) {
          if (!netcode_server_client_connected(server, slot)) continue;
          std::string from = address_text(netcode_server_client_address(server, slot));
          if (target == "*" || from.substr(0, from.rfind(':')) == target) send(server, slot, text);
        }
        std::fprintf(log, "sent to=%s\n", target.c_str());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  netcode_server_destroy(server);
  return 0;
}
