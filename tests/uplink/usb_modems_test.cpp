// USB ports from a /sys fixture, modem devices from a kernel device list, the modem table.
#include "uplink/usb_modems.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "recording_runner.h"

namespace fs = std::filesystem;

namespace {

class usb_modems : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("usb_modems_test." + std::to_string(getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // A USB device directory under the fixture's /sys with its two id files.
  void device(const std::string& dir, const char* vendor, const char* product) {
    const fs::path d = root_ / "sys" / dir;
    fs::create_directories(d);
    if (vendor) std::ofstream(d / "idVendor") << vendor << "\n";
    if (product) std::ofstream(d / "idProduct") << product << "\n";
  }
  std::string table(const std::string& text) {
    const fs::path p = root_ / "modem_db";
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path root_;
  recording_runner runner_;
};

std::string port_line(const std::string& target) {
  return "lrwxrwxrwx 1 root root 0 Jan  1 00:00 188:0 -> ../../devices/platform/ahb/1b000000.usb/" +
         target + "\n";
}

TEST_F(usb_modems, ports_are_grouped_by_runs_of_one_device) {
  device("devices/platform/ahb/1b000000.usb/usb1/1-1", "12d1", "1506");
  device("devices/platform/ahb/1b000000.usb/usb1/1-2", "1199", "68c0");
  device("devices/platform/ahb/1b000000.usb/usb1/1-3", nullptr, nullptr);
  runner_.answer("ls -l /sys/dev/char",
                 port_line("usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0") +
                     port_line("usb1/1-1/1-1:1.2/ttyUSB1/tty/ttyUSB1") +
                     port_line("usb1/1-2/1-2:1.8/usbmisc/cdc-wdm0") +
                     port_line("usb1/1-1/1-1:1.3/ttyUSB2/tty/ttyUSB2") + "total 0\n");
  EXPECT_EQ(get_usb_devices_json((root_ / "sys").string()),
            "{\"devices\":[{\"manufct_id\":\"12d1\",\"product_id\":\"1506\",\"ports\":["
            "\"/dev/ttyUSB0\",\"/dev/ttyUSB1\"]},{\"manufct_id\":\"1199\",\"product_id\":\"68c0\","
            "\"ports\":[\"/dev/cdc-wdm0\"]},{\"manufct_id\":\"12d1\",\"product_id\":\"1506\","
            "\"ports\":[\"/dev/ttyUSB2\"]}]}");
  EXPECT_EQ(runner_.commands().at(0),
            "ls -l /sys/dev/char | grep \"ttyUSB*\\|cdc-wdm*\\|ttyACM*\\|ttyHS*\"");
}

TEST_F(usb_modems, unreadable_ids_and_no_ports_still_give_valid_answers) {
  runner_.answer("ls -l", port_line("usb1/1-3/1-3:1.0/ttyACM0/tty/ttyACM0"));
  EXPECT_EQ(get_usb_devices_json((root_ / "sys").string()),
            "{\"devices\":[{\"manufct_id\":\"\",\"product_id\":\"\",\"ports\":[\"/dev/ttyACM0\"]}]}");
  recording_runner none;
  none.answer("ls -l", std::nullopt);
  EXPECT_EQ(get_usb_devices_json(), "{\"devices\":[]}");
}

constexpr const char* kDeviceList =
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
    "P:  Vendor=12d1 ProdID=1506 Rev= 1.02\n"
    "I:* If#= 0 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=02 Prot=01 Driver=option\n"
    "I:* If#= 1 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=02 Prot=01 Driver=option\n"
    "I:  If#= 2 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=02 Prot=01 Driver=qmi_wwan\n"
    "I:* If#= 3 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=02 Prot=01 Driver=qmi_wwan\n"
    "\n"
    "P:  Vendor=0781 ProdID=5567 Rev= 1.00\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
    "\n"
    "P:  Vendor=1199 ProdID=0017 Rev= 0.01\n"
    "I:* If#= 0 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=sierra\n"
    "I:* If#= 7 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=cdc_ether\n"
    "\n"
    "P:  Vendor=2717 ProdID=ff80 Rev= 4.09\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=e0(wlcon) Sub=01 Prot=03 Driver=rndis_host\n"
    "\n"
    "P:  Vendor=abcd ProdID=0017 Rev= 1.00\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=02(commc) Sub=02 Prot=01 Driver=cdc_acm\n";

constexpr const char* kTable =
    "Huawei,D33HW,12d1,1506,serial & qmi\n"
    "Huawei,D41HW,12d1,1506,serial & qmi\n"
    "Huawei,E3372,12d1,1506,ncm\n"
    "Sierra Wireless,EM5625,1199,0017,sierra\n"
    "Sierra Wireless,MC7710,1199,68a2, \n"
    "broken line without fields\n"
    "a,b,c,d\n"
    ",empty,12d1,1506,x\n"
    "empty protocol,x,1234,5678,\n";

TEST_F(usb_modems, modems_are_the_devices_with_a_modem_driver_named_from_the_table) {
  runner_.answer("cat /sys/kernel/debug/usb/devices", kDeviceList);
  const std::string path = table(std::string(kTable) + std::string(200, 'x') + "\n" +
                                 "Xiaomi, ,2717, ,rndis\n");
  EXPECT_EQ(get_modems_json(path),
            "{\"modems\":[{\"manufact\":\"Huawei\",\"model\":\"D33HW, D41HW, E3372\","
            "\"manufact_id\":\"12d1\",\"model_id\":\"1506\",\"protocol\":\"serial & qmi\","
            "\"drivers\":\"option,option,qmi_wwan\"},"
            "{\"manufact\":\"Sierra Wireless\",\"model\":\"EM5625\",\"manufact_id\":\"1199\","
            "\"model_id\":\"0017\",\"protocol\":\"sierra\",\"drivers\":\"cdc_ether\"},"
            "{\"manufact\":\"Xiaomi\",\"model\":\"Unknown\",\"manufact_id\":\"2717\","
            "\"model_id\":\"ff80\",\"protocol\":\"Unknown\",\"drivers\":\"rndis_host\"},"
            "{\"manufact\":\"Unknown\",\"model\":\"Unknown\",\"manufact_id\":\"abcd\","
            "\"model_id\":\"0017\",\"protocol\":\"Unknown\",\"drivers\":\"cdc_acm\"}]}");
  EXPECT_EQ(runner_.commands().at(0),
            "cat /sys/kernel/debug/usb/devices | grep -E \"^([PI]:.*|)$\"");
}

TEST_F(usb_modems, the_table_is_read_afresh_and_its_bad_lines_are_skipped) {
  const std::string path = table(kTable);
  const auto records = load_modem_db(path);
  ASSERT_EQ(records.size(), 5u);
  const modem_names unrecorded = modem_db_lookup(records, "1199", "68a2");
  EXPECT_EQ(unrecorded.model, "MC7710");
  EXPECT_EQ(unrecorded.protocol, "Unknown");
  table("Other,One,12d1,1506,mbim\n");
  EXPECT_EQ(modem_db_lookup(load_modem_db(path), "12d1", "1506").model, "One");
  EXPECT_TRUE(load_modem_db((root_ / "missing").string()).empty());
  table("Cut" + std::string(40, 'm') + ",M,12d1abcdef,1506,p\n");
  const auto cut = load_modem_db(path);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].manufacturer.size(), 31u);
  EXPECT_EQ(cut[0].vendor, "12d1abc");
}

TEST_F(usb_modems, concurrent_queries_keep_their_answers_apart) {
  const std::string path = table(kTable);
  std::vector<std::thread> threads;
  std::atomic<int> differing{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (modem_db_lookup(load_modem_db(path), "12d1", "1506").model != "D33HW, D41HW, E3372")
          ++differing;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(modem_drivers, only_the_listed_names_count) {
  for (const char* d : {"cdc_acm", "option", "cdc_ether", "cdc_ncm", "rndis_host", "cdc_mbim",
                        "qmi_wwan", "huawei_cdc_ncm", "sierra_net", "hso", "qcserial"})
    EXPECT_TRUE(is_modem_driver(d)) << d;
  for (const char* d : {"sierra", "usb-storage", "Option", "option ", ""})
    EXPECT_FALSE(is_modem_driver(d)) << d;
}

}  // namespace
