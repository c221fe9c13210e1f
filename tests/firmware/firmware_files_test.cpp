/*
 * Checks the configuration files under FIRMWARE_DIR with the same functions that parse, repair or
 * look things up in them, so that a file and its reader cannot drift apart unnoticed. Files
 * without such a reader here, the keep list and the boot script, are compared as text. The tests
 * share only the shipped() helper and can run in any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/strutil.h"
#include "recording_runner.h"
#include "supervisor/supervisor.h"
#include "uplink/usb_modems.h"

namespace {

// A file that cannot be read yields a text with its name instead of an empty string, so a failing
// comparison shows which one is absent.
std::string shipped(const std::string& name) {
  return read_file(std::string(FIRMWARE_DIR) + "/" + name).value_or("(missing " + name + ")");
}

TEST(shipped_files, the_dns_server_configuration_needs_no_repair) {
  // The repair may rewrite its file, so it is given a copy and a scratch path beside it, never the
  // shipped file.
  const std::string copy = "/tmp/firmware_files_test.dnsmasq." + std::to_string(getpid());
  ASSERT_TRUE(write_file_atomic(copy, shipped("etc/dnsmasq.conf")));
  vwatch_context ctx;
  ctx.dnsmasq_conf = copy;
  ctx.dnsmasq_rewrite = copy + ".tmp";
  recording_runner runner;
  EXPECT_EQ(fix_dnsmasq_conf(ctx), dnsmasq_repair::complete);
  EXPECT_TRUE(runner.commands().empty());
  std::filesystem::remove(copy);
}

TEST(shipped_files, the_url_template_names_the_update_servers_images) {
  const std::string url_template = shipped("etc/sysupgrade_file.txt");
  // A line feed at the end of the template would end up inside the finished URL.
  EXPECT_EQ(url_template.find('\n'), std::string::npos);
  EXPECT_EQ(fill_url_template(url_template, "1.0.23", "tplink_eap225-v3", "md5"),
            std::string(kUpdateServerBaseUrl) +
                "/download/zelkora/1.0.23/ath79/generic/"
                "zelkora-ath79-generic-tplink_eap225-v3-squashfs-sysupgrade.md5");
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(std::string(kUpdateServerBaseUrl).rfind("https://", 0), 0u);
}

TEST(shipped_files, the_keep_list_and_the_boot_commands) {
  const std::string keep = shipped("etc/sysupgrade.conf");
  // The line feeds on both sides demand a whole line, so a commented-out or longer path does not
  // count. The first line of the file cannot match, as nothing precedes it.
  for (const char* kept : {"/etc/varnholtconfig.ini", "/www/varnholt/.spasswd",
                           "/etc/varnholt_console_password", "/etc/whitelist.txt",
                           "/etc/userwhitelist.txt", "/etc/devwhitelist.txt"})
    EXPECT_NE(keep.find(std::string("\n") + kept + "\n"), std::string::npos) << kept;
  const std::string rc_local = shipped("etc/rc.local");
  // Matched as one block, so the order counts too: all five ports are set before wan goes down and
  // up, and everything stands before the exit that ends the script.
  EXPECT_NE(rc_local.find("ethtool --set-eee lan1 eee off\nethtool --set-eee lan2 eee off\n"
                          "ethtool --set-eee lan3 eee off\nethtool --set-eee lan4 eee off\n"
                          "ethtool --set-eee wan eee off\nifconfig wan down\nifconfig wan up\n"
                          "\nexit 0\n"),
            std::string::npos);
}

TEST(shipped_files, the_configuration_carries_the_portal_api_key_setting) {
  const auto config = parse_config_text(shipped("etc/varnholtconfig.ini"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->portal_api_key, kDefaultPortalApiKey);
}

TEST(shipped_files, every_line_of_the_modem_table_is_read) {
  const std::string text = shipped("etc/modem_db");
  const auto table = load_modem_db(std::string(FIRMWARE_DIR) + "/etc/modem_db");
  ASSERT_FALSE(table.empty());
  // One record per line feed: a line the loader skips, or a last line without its line feed, makes
  // the two counts differ.
  EXPECT_EQ(table.size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  // Model lines first, then the vendor-wide ones.
  bool vendor_wide_seen = false;
  for (const modem_record& r : table) {
    EXPECT_EQ(r.vendor.size(), 4u) << r.manufacturer;
    // A single space as the product marks a vendor-wide line; once one has been seen, a later
    // model line fails the test.
    if (r.product == " ") {
      vendor_wide_seen = true;
    } else {
      EXPECT_FALSE(vendor_wide_seen) << r.manufacturer << " " << r.model;
    }
  }
  struct {
    const char *vendor, *product, *manufacturer, *model, *protocol;
  } cases[] = {
      {"12d1", "1406", "Huawei", "E1750", "serial"},
      {"12d1", "1506", "Huawei", "D33HW, D41HW", "serial & qmi"},  // two models under one id
      {"1199", "0017", "Sierra Wireless", "EM5625", "sierra"},
      {"2717", "ff48", "Xiaomi", "Unknown", "Unknown"},  // only the vendor-wide line
  };
  // Covers exact hits as well as the fallback: 2717:ff48 has no line of its own, so the
  // manufacturer comes from the vendor-wide line and the model and protocol read Unknown.
  for (const auto& c : cases) {
    const modem_names names = modem_db_lookup(table, c.vendor, c.product);
    EXPECT_EQ(names.manufacturer, c.manufacturer) << c.vendor << ":" << c.product;
    EXPECT_EQ(names.model, c.model) << c.vendor << ":" << c.product;
    EXPECT_EQ(names.protocol, c.protocol) << c.vendor << ":" << c.product;
  }
}

}  // namespace
