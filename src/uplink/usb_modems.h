// USB ports and modems for the mobile uplink: the serial and control ports under /sys/dev/char
// grouped by USB device, and the USB devices bound to a modem driver, named from the modem table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kModemTablePath = "/etc/modem_db";
inline constexpr const char* kSysRoot = "/sys";
inline constexpr const char* kUnknownModemName = "Unknown";

struct usb_port {
  std::string node;     // "/dev/ttyUSB0"
  std::string vendor;   // idVendor, empty when unreadable
  std::string product;  // idProduct, empty when unreadable
};

struct usb_modem_device {
  std::string vendor;   // four lower-case hex digits
  std::string product;
  std::string drivers;  // modem drivers of its active interfaces, joined by ","
};

// One line of the modem table: manufacturer, model (" " for a vendor-wide line), vendor id,
// product id (" " for a vendor-wide line), protocol (" " when not recorded).
struct modem_record {
  std::string manufacturer;
  std::string model;
  std::string vendor;
  std::string product;
  std::string protocol;
};

struct modem_names {
  std::string manufacturer = kUnknownModemName;
  std::string model = kUnknownModemName;
  std::string protocol = kUnknownModemName;
};

// True for the kernel drivers that count as modem drivers ("option", "qmi_wwan", ...).
bool is_modem_driver(std::string_view name);

// The ttyUSB, ttyACM, ttyHS and cdc-wdm ports with their device's ids. `sys_root` stands for
// "/sys" when the ids are read (tests give a fixture).
std::vector<usb_port> scan_usb_tty_devices(const std::string& sys_root = kSysRoot);
// The USB devices of the kernel's device list with at least one active modem-driver interface.
std::vector<usb_modem_device> scan_usb_debug_devices();

// The valid lines of a modem table, in file order; empty (after a message on standard error)
// when the file cannot be read. Lines that do not give five non-empty fields are skipped.
std::vector<modem_record> load_modem_db(const std::string& path);
// Names a device: the manufacturer from the vendor's first line, the model and protocol from
// the first line with both ids, further models under the same ids joined by ", ".
modem_names modem_db_lookup(const std::vector<modem_record>& table, std::string_view vendor,
                            std::string_view product);

// {"devices":[...]}: one object per run of consecutive ports of one device.
std::string get_usb_devices_json(const std::string& sys_root = kSysRoot);
// {"modems":[...]}: every device with a modem driver, named from the table read afresh.
std::string get_modems_json(const std::string& table_path = kModemTablePath);
