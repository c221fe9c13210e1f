// USB ports, modem devices and the modem table. Everything is built per call: concurrent
// queries share nothing.
#include "uplink/usb_modems.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/runner.h"
#include "core/strutil.h"

namespace {

constexpr std::array<const char*, 11> kModemDrivers = {
    "cdc_acm", "option",     "cdc_ether", "cdc_ncm",        "rndis_host", "cdc_mbim",
    "qmi_wwan", "huawei_cdc_ncm", "sierra_net", "hso", "qcserial"};
constexpr const char* kPortListCommand =
    "ls -l /sys/dev/char | grep \"ttyUSB*\\|cdc-wdm*\\|ttyACM*\\|ttyHS*\"";
constexpr const char* kUsbDeviceListCommand =
    "cat /sys/kernel/debug/usb/devices | grep -E \"^([PI]:.*|)$\"";
constexpr const char* kLinkMarker = "-> ../../";
constexpr std::size_t kTableLineMaxChars = 127;
constexpr std::size_t kTableNameMaxChars = 31;
constexpr std::size_t kTableIdMaxChars = 7;
constexpr std::size_t kIdLineMaxChars = 19;
constexpr std::size_t kDriverListMaxChars = 127;
constexpr int kDeviceDirSlashes = 8;

// Characters of `path` up to and including its n-th "/"; the whole path when it has fewer.
std::string up_to_slash(const std::string& path, int n) {
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' && --n == 0) return path.substr(0, i + 1);
  return path;
}

// The first line of `dir` + `name` under `sys_root` (which stands for "/sys"), cut to 19 characters.
std::optional<std::string> read_id(const std::string& sys_root, const std::string& dir,
                                   const char* name) {
  const std::string path = sys_root + dir.substr(std::strlen(kSysRoot)) + name;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    std::perror(path.c_str());
    return std::nullopt;
  }
  if (line.size() > kIdLineMaxChars) line.resize(kIdLineMaxChars);
  return line;
}

std::string device_id(const std::string& sys_root, const std::string& path, const char* name) {
  if (auto id = read_id(sys_root, up_to_slash(path, kDeviceDirSlashes), name)) return *id;
  return read_id(sys_root, up_to_slash(path, kDeviceDirSlashes - 1), name).value_or("");
}

// Quotes and backslashes of an edited table would break the answer.
std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  return std::string(text.substr(0, max_chars));
}

// "Vendor=12d1 ProdID=1506" from the position of "Vendor=": both ids as four hex digits.
bool read_ids(const std::string& line, std::string& vendor, std::string& product) {
  unsigned v = 0;
  unsigned p = 0;
  if (std::sscanf(line.c_str() + line.find("Vendor="), "Vendor=%4x ProdID=%4x", &v, &p) != 2)
    return false;
  vendor = strfmt("%04x", v);
  product = strfmt("%04x", p);
  return true;
}

}  // namespace

bool is_modem_driver(std::string_view name) {
  for (const char* driver : kModemDrivers)
    if (name == driver) return true;
  return false;
}

std::vector<usb_port> scan_usb_tty_devices(const std::string& sys_root) {
  std::vector<usb_port> ports;
  const auto lines = command_lines(kPortListCommand);
  if (!lines) return ports;
  for (const std::string& line : *lines) {
    const std::size_t marker = line.find(kLinkMarker);
    if (marker == std::string::npos) continue;
    const std::string path = std::string(kSysRoot) + "/" + line.substr(marker + std::strlen(kLinkMarker));
    const std::size_t last = path.rfind('/');
    if (last + 1 >= path.size()) continue;
    ports.push_back({"/dev/" + path.substr(last + 1), device_id(sys_root, path, "idVendor"),
                     device_id(sys_root, path, "idProduct")});
  }
  return ports;
}

std::string get_usb_devices_json(const std::string& sys_root) {
  std::string json = "{\"devices\":[";
  const auto ports = scan_usb_tty_devices(sys_root);
  std::string vendor;
  std::string product;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const usb_port& p = ports[i];
    if (i > 0 && (p.vendor == vendor || p.product == product)) {
      json += ",\"" + json_text(p.node) + "\"";
      continue;
    }
    vendor = p.vendor;
    product = p.product;
    json += (i == 0 ? "" : "]},") + strfmt("{\"manufct_id\":\"%s\",\"product_id\":\"%s\",\"ports\":[\"%s\"",
                                          json_text(vendor).c_str(), json_text(product).c_str(),
                                          json_text(p.node).c_str());
  }
  return json + (ports.empty() ? "]}" : "]}]}");
}

std::vector<usb_modem_device> scan_usb_debug_devices() {
  std::vector<usb_modem_device> devices;
  const auto lines = command_lines(kUsbDeviceListCommand);
  if (!lines) return devices;
  usb_modem_device current;
  bool have_device = false;
  for (std::string line : *lines) {
    if (line.size() > kTableLineMaxChars) line.resize(kTableLineMaxChars);
    if (line.find("Vendor=") != std::string::npos && line.find("P:  ") != std::string::npos) {
      if (have_device && !current.drivers.empty()) devices.push_back(current);
      current = {};
      have_device = read_ids(line, current.vendor, current.product);
    } else if (line.find("Driver=") != std::string::npos && line.find("I:* ") != std::string::npos) {
      char driver[128] = {};
      if (std::sscanf(line.c_str() + line.find("Driver="), "Driver=%127s", driver) != 1) continue;
      if (!is_modem_driver(driver)) continue;
      const std::string added = (current.drivers.empty() ? "" : ",") + std::string(driver);
      if (current.drivers.size() + added.size() <= kDriverListMaxChars) current.drivers += added;
    }
  }
  if (have_device && !current.drivers.empty()) devices.push_back(current);
  return devices;
}

std::vector<modem_record> load_modem_db(const std::string& path) {
  std::vector<modem_record> table;
  std::ifstream in(path);
  if (!in) {
    std::perror(path.c_str());
    return table;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kTableLineMaxChars) continue;  // longer than a table line can be
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (fields.size() < 5) {
      const std::size_t comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (fields.size() != 5) continue;
    bool empty_field = false;
    for (auto f : fields) empty_field = empty_field || f.empty();
    if (empty_field) continue;
    table.push_back({cut(fields[0], kTableNameMaxChars), cut(fields[1], kTableNameMaxChars),
                     cut(fields[2], kTableIdMaxChars), cut(fields[3], kTableIdMaxChars),
                     cut(fields[4], kTableNameMaxChars)});
  }
  return table;
}

modem_names modem_db_lookup(const std::vector<modem_record>& table, std::string_view vendor,
                            std::string_view product) {
  modem_names names;
  bool model_found = false;
  for (const modem_record& r : table) {
    if (r.vendor != vendor) continue;
    if (names.manufacturer == kUnknownModemName) names.manufacturer = r.manufacturer;
    if (r.product != product) continue;
    if (!model_found) {
      model_found = true;
      names.model = r.model;
      if (r.protocol != " ") names.protocol = r.protocol;
    } else {
      names.model += ", " + r.model;
    }
  }
  return names;
}

std::string get_modems_json(const std::string& table_path) {
  std::string json = "{\"modems\":[";
  const auto devices = scan_usb_debug_devices();
  const auto table = load_modem_db(table_path);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const usb_modem_device& d = devices[i];
    const modem_names names = modem_db_lookup(table, d.vendor, d.product);
    json += strfmt("%s{\"manufact\":\"%s\",\"model\":\"%s\",\"manufact_id\":\"%s\",\"model_id\":\"%s\","
                   "\"protocol\":\"%s\",\"drivers\":\"%s\"}",
                   i == 0 ? "" : ",", json_text(names.manufacturer).c_str(),
                   json_text(names.model).c_str(), d.vendor.c_str(), d.product.c_str(),
                   json_text(names.protocol).c_str(), json_text(d.drivers).c_str());
  }
  return json + "]}";
}
