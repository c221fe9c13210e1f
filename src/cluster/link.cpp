#include "cluster/link.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "core/log.h"

namespace {

bool hex_value(char c, std::uint8_t& v) {
  if (c >= '0' && c <= '9')
    v = static_cast<std::uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f')
    v = static_cast<std::uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    v = static_cast<std::uint8_t>(c - 'A' + 10);
  else
    return false;
  return true;
}

bool parse_hex(std::string_view text, std::uint8_t* out, std::size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint8_t hi, lo;
    if (!hex_value(text[2 * i], hi) || !hex_value(text[2 * i + 1], lo)) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

void trim(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
}

void server_connect_cb_noop(void*, int, int) {}

void transport_log(int priority, const char* text) {
  log_msg(priority, kTagController, 0, 0, "%s", text);
}

}  // namespace

std::optional<link_keys> read_link_keys(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    log_msg(kLogError, kTagController, 0, errno, "controller link off: cannot read its keys %s",
            path.c_str());
    return std::nullopt;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    log_msg(kLogError, kTagController, 0, 0,
            "controller link off: its keys %s are open to others (mode %03o)", path.c_str(),
            static_cast<unsigned>(st.st_mode & 0777));
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    log_msg(kLogError, kTagController, 0, errno, "controller link off: cannot read its keys %s",
            path.c_str());
    return std::nullopt;
  }
  link_keys keys;
  bool have_id = false, have_key = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view s(line);
    trim(s);
    if (s.empty() || s.front() == '#') continue;
    std::size_t eq = s.find('=');
    std::string_view name = s.substr(0, eq == std::string_view::npos ? s.size() : eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : s.substr(eq + 1);
    trim(name);
    trim(value);
    std::uint8_t raw[8];
    if (name == "protocol_id" && value.starts_with("0x") && parse_hex(value.substr(2), raw, 8)) {
      keys.protocol_id = 0;
      for (std::uint8_t b : raw) keys.protocol_id = keys.protocol_id << 8 | b;
      have_id = true;
    } else if (name == "private_key" && parse_hex(value, keys.private_key, kNetcodeKeyBytes)) {
      have_key = true;
    } else {
      // The line may hold a secret: only its number is logged.
      log_msg(kLogError, kTagController, 0, 0, "controller link off: its keys %s line %d not understood",
              path.c_str(), number);
      sodium_memzero(line.data(), line.size());
      sodium_memzero(&keys, sizeof keys);
      return std::nullopt;
    }
    sodium_memzero(line.data(), line.size());
  }
  if (!have_id || !have_key) {
    log_msg(kLogError, kTagController, 0, 0, "controller link off: its keys %s lack %s", path.c_str(),
            have_id ? "private_key" : "protocol_id");
    sodium_memzero(&keys, sizeof keys);
    return std::nullopt;
  }
  return keys;
}

void install_transport_log_hook() { netcode_set_log_hook(&transport_log); }

netcode_client_t* vcontroller_client_create(const char* server_address, double* clock,
                                            const link_keys& keys) {
  *clock = 0.0;
  netcode_client_config_t config;
  netcode_default_client_config(&config);
  netcode_client_t* client = netcode_client_create(kClientBindAddress, &config, 0.0);
  if (!client) {
    log_msg(kLogError, kTagController, 0, 0, "error: failed to create client");
    return nullptr;
  }
  const char* addresses[1] = {server_address};
  std::uint64_t client_id = 0;
  netcode_random_bytes(reinterpret_cast<std::uint8_t*>(&client_id), sizeof client_id);
  std::uint8_t user_data[kNetcodeUserDataBytes];
  netcode_random_bytes(user_data, sizeof user_data);
  std::uint8_t token[kNetcodeConnectTokenBytes];
  if (netcode_generate_connect_token(1, addresses, addresses, kTokenExpiryS, kTokenTimeoutS,
                                     client_id, keys.protocol_id, keys.private_key, user_data,
                                     token) != kNetcodeOk) {
    log_msg(kLogError, kTagController, 0, 0, "error: failed to generate connect token");
    netcode_client_destroy(client);
    return nullptr;
  }
  netcode_client_connect(client, token);
  sodium_memzero(token, sizeof token);
  return client;
}

int vcontroller_byte_order_self_test(const link_keys& keys, const char* test_address) {
  double clock = 0.0;
  netcode_client_t* client = vcontroller_client_create(test_address, &clock, keys);
  if (!client) return -1;
  char printed[kNetcodeMaxAddressStringLength];
  netcode_address_to_string(netcode_client_server_address(client), printed);
  log_msg(kLogInfo, kTagController, 0, 0, "IN TEST ADDRESS: %s", test_address);
  log_msg(kLogInfo, kTagController, 0, 0, "OUT TEST ADDRESS: %s", printed);
  int reverse = std::strcmp(printed, test_address) == 0 ? netcode_get_reverse_address()
                                                        : 1 - netcode_get_reverse_address();
  netcode_set_reverse_address(reverse);
  if (reverse) log_msg(kLogInfo, kTagController, 0, 0, "REVERSE ADDRESS: true");
  netcode_client_destroy(client);
  return reverse;
}

netcode_server_t* vcontroller_server_create(const char* address, const link_keys& keys) {
  netcode_server_config_t config;
  netcode_default_server_config(&config);
  config.protocol_id = keys.protocol_id;
  std::memcpy(config.private_key, keys.private_key, kNetcodeKeyBytes);
  config.connect_disconnect_callback = &server_connect_cb_noop;
  netcode_server_t* server = netcode_server_create(address, &config, 0.0);
  sodium_memzero(config.private_key, sizeof config.private_key);
  if (server) netcode_server_start(server, kLinkSlots);
  return server;
}
