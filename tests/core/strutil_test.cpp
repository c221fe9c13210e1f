// String, address, random, clock and file helpers.
#include "core/strutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "log_capture.h"

namespace {

TEST(Ipv4, CheckAndParserAgree) {
  // The text is a std::string so that one row can hold a NUL. An empty value means that the text
  // must be refused.
  struct ipv4_case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  // The first number is the highest byte: 10, 200, 0, 1 are 0a, c8, 00, 01. Zeros in front are
  // allowed up to a total length of 255: with 240 of them the text has 6 + 240 + 1 = 247
  // characters and passes, with 250 it has 257 and fails.
  const ipv4_case cases[] = {
      {"10.200.0.1", 0x0ac80001},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"010.0.0.1", 0x0a000001},  // leading zeros read as decimal
      {"1.2.3.0000000004", 0x01020304},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3.4", std::nullopt},
      {"1.2..3", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.99999999999999999999", std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
      {"1.2.3." + std::string(250, '0') + "4", std::nullopt},  // longer than 255 characters
      {"1.2.3." + std::string(240, '0') + "4", 0x01020304},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ipv4(c.text), c.value) << c.text;
    // The check and the parser must agree on every row, so that a caller may test with one and
    // convert with the other.
    EXPECT_EQ(is_valid_ipv4(c.text), c.value.has_value()) << c.text;
  }
  EXPECT_EQ(ipv4_to_text(0x0ac80001), "10.200.0.1");
  EXPECT_EQ(ipv4_to_text(0xffffffff), "255.255.255.255");
}

TEST(Mac, Forms) {
  // There are either no separators at all or exactly one between each pair of digits. Colons and
  // dashes may be mixed, but a separator at either end, a doubled one or a group of another size
  // is refused.
  const std::pair<const char*, bool> cases[] = {
      {"00:11:22:33:44:55", true},
      {"AA-bb-CC-dd-EE-ff", true},
      {"001122334455", true},
      {"00:11-22:33-44:55", true},
      {"", false},
      {"001:122:33:44:55:66", false},
      {"00:11:22:33:44", false},
      {"00:11:22:33:44:55:", false},
      {":00:11:22:33:44:55", false},
      {"0011:22:33:44:55", false},
      {"00:11:22:33:44:5g", false},
      {"00::11:22:33:44:55", false},
      {"00112233445566", false},
      {"00 11 22 33 44 55", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_mac(text), valid) << text;
  // Only the first 17 characters are used, so the tail is dropped. The next text has 16 and gives
  // no value.
  EXPECT_EQ(mac_dashes_to_colons("AA-BB-CC-DD-EE-FF-extra"), std::string("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(mac_dashes_to_colons("AA-BB-CC-DD-EE-F"), std::nullopt);
  // The bar in front is skipped and the copy ends at the next one, so the address field does not
  // appear in the result.
  EXPECT_EQ(copy_without_bars("|AA-BB-CC-DD-EE-FF|10.0.0.1|"), "AA-BB-CC-DD-EE-FF");
}

TEST(Number, DecimalOnly) {
  // The check is stricter than strtod(), which would take leading blanks, "inf", "nan" and
  // hexadecimal. At least one digit is needed beside the point, and an exponent needs digits of
  // its own.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},     {"42", true},   {"-3.5", true},   {"+1", true},   {".5", true},
      {"5.", true},    {"1e3", true},  {"1.5E-2", true}, {"", false},    {" 1", false},
      {"\t1", false},  {"1 ", false},  {"12a", false},   {"1e", false},  {"e3", false},
      {".", false},    {"-", false},   {"inf", false},   {"nan", false}, {"0x10", false},
      {"1..2", false}, {"1e+", false},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(is_number_str(text), number) << text;
  // An empty text has no character that is not a digit, so it passes. A caller that needs a number
  // must check for empty text separately.
  EXPECT_TRUE(is_all_digits(""));
  EXPECT_TRUE(is_all_digits("0123"));
  EXPECT_FALSE(is_all_digits("12-3"));
}

TEST(Url, Parts) {
  struct url_case {
    const char* url;
    // The size counts a terminating NUL: with 32, a host of 31 characters passes and one of 32 is
    // refused, not cut.
    std::size_t host_size;
    bool ok;
    const char* host;
    int port;
    std::size_t path_offset;
  };
  // Without a port the scheme decides, 80 or 443. A colon after the first slash belongs to the
  // path, so "/p:99" leaves port 80. In the first row the path starts at 8 + 17 + 5 = 30, after
  // scheme, host and ":8443".
  const url_case cases[] = {
      {"https://login.example.net:8443/portal/x", 32, true, "login.example.net", 8443, 30},
      {"http://login.example.net/login", 32, true, "login.example.net", 80, 24},
      {"https://h", 32, true, "h", 443, 9},
      {"http://h/p:99", 32, true, "h", 80, 8},
      {"http://h:81", 32, true, "h", 81, 11},
      {"ftp://h/", 32, false, "", 0, 0},
      {"HTTP://h/", 32, false, "", 0, 0},
      {"http://h:x/", 32, false, "", 0, 0},
      {"http://h:/", 32, false, "", 0, 0},
      {"http://h:99999/", 32, false, "", 0, 0},
      {"http://0123456789012345678901234567890/", 32, true, "0123456789012345678901234567890", 80,
       38},
      {"http://01234567890123456789012345678901/", 32, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.url, c.host_size);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    // A refused URL has no parts to compare.
    if (!r) continue;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path_offset, c.path_offset) << c.url;
  }
}

TEST(Text, EditsAndSplits) {
  // The search goes from left to right and does not look again at what it replaced: the first two
  // letters of "aaa" become "b" and one "a" is left. An empty search text changes nothing, where a
  // simple loop would never end.
  EXPECT_EQ(str_replace("aaa", "aa", "b"), "ba");
  EXPECT_EQ(str_replace("abc", "", "x"), "abc");
  EXPECT_EQ(str_replace("a.b.c", ".", "::"), "a::b::c");
  // The second argument is a set of separators, not one string. Several in a row, or at either
  // end, give no empty tokens.
  EXPECT_EQ(split_tokens(",,a,,b c,", ", "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_tokens(",,,", ",").empty());

  std::string s = " a\tb\r\nc ";
  strip_whitespace(s);
  EXPECT_EQ(s, "abc");
  str_upper(s);
  EXPECT_EQ(s, "ABC");
  str_lower(s);
  EXPECT_EQ(s, "abc");
  std::string dashes = "a-b-c";
  // The text is changed in place, and the result is the number of characters replaced.
  EXPECT_EQ(replace_char(dashes, '-', ':'), 2);
  EXPECT_EQ(dashes, "a:b:c");
}

TEST(Text, SplitPath2) {
  struct path_case {
    std::string text;
    int count;
    std::string first, second;
  };
  // A part holds at most 60 characters. If the first part is longer, it is cut, no slash follows
  // at that point and the count stays 1 with the second part empty. A second part that is too long
  // is merely cut, so the count is 2.
  const std::string p60(60, 'p'), p61(61, 'p');
  const path_case cases[] = {
      {"512/2048", 2, "512", "2048"}, {"512", 1, "512", ""},    {"512/", 1, "512", ""},
      {"/2048", 0, "", ""},           {"", 0, "", ""},          {"1/2/3", 2, "1", "2"},
      {p60 + "/x", 2, p60, "x"},      {p61 + "/x", 1, p60, ""}, {"x/" + p61, 2, "x", p60},
  };
  for (const auto& c : cases) {
    // New strings for each row, so a part that was not found is seen to be empty rather than left
    // over from the row before.
    std::string first, second;
    EXPECT_EQ(split_path2(c.text, first, second), c.count) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
  }
}

TEST(Text, StationRecordFields) {
  const std::string lease = "|AA-BB-CC-DD-EE-FF|10.200.0.77|1700000000000|";
  EXPECT_EQ(record_field_mac(lease), "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(record_field_ip(lease), "10.200.0.77");
  // The address is the field after the second bar, so a record that ends at or before that bar
  // gives an empty text.
  EXPECT_EQ(record_field_ip("|AA-BB-CC-DD-EE-FF|"), "");
  EXPECT_EQ(record_field_ip("|AA-BB-CC-DD-EE-FF"), "");
  EXPECT_EQ(record_field_ip("|m|1234567890123456789|"), "123456789012345");
  // The first field needs no closing bar; it then runs to the end of the record.
  EXPECT_EQ(record_field_mac("|AA-BB"), "AA-BB");
  EXPECT_EQ(record_field_mac(""), "");
}

TEST(Random, DigitsGuidTripletAndClock) {
  EXPECT_EQ(random_digits(0), std::nullopt);
  auto a = random_digits(16), b = random_digits(16);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9]{16}")));
  // Two draws of 16 digits are equal so rarely that a match here points to a generator that
  // repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_match(
      make_guid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_NE(make_guid(), make_guid());
  // The line feed at the end is part of the value.
  EXPECT_TRUE(
      std::regex_match(random_hex_triplet(), std::regex("[0-9A-F]{2}-[0-9A-F]{2}-[0-9A-F]{2}\n")));

  std::int64_t now = clock_now();
  // clock_now() also stores the time it returns in g_now_s.
  EXPECT_EQ(g_now_s.load(), now);
  // A time in the future gives 0, not a negative age; this can happen when the clock is set back.
  EXPECT_EQ(seconds_since(now + 100), 0);
  EXPECT_EQ(seconds_since(now - 5), 5);
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Files, AtomicWriteReadAndPlainWrite) {
  // The directory is new and holds nothing else, which lets the rmdir() at the end find any file
  // the writers forgot.
  std::string dir = std::string(::testing::TempDir()) + "files_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/f.txt";
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(read_file(path), std::nullopt);
  // The length 7 carries the NUL in the middle, so writing and reading must both go by size and
  // not stop at the first zero byte.
  ASSERT_TRUE(write_file_atomic(path, std::string("one\0two", 7), 0600));
  EXPECT_EQ(read_file(path), std::string("one\0two", 7));
  EXPECT_EQ(read_file_to_str(path), std::string("one\0two", 7));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is the one asked for, with no other permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  write_text_file(path, "short");
  EXPECT_EQ(read_file(path), "short");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file already existed with mode 0600, so the plain write must set 0666 itself; the mode
  // given to open() applies only to a new file and is reduced by the umask.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  {
    log_capture capture;
    // The directory does not exist, so the write fails and is logged once. The plain write below
    // gets the same kind of path and must simply return.
    EXPECT_FALSE(write_file_atomic(dir + "/no/such/dir/f", "x"));
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  write_text_file(dir + "/no/such/dir/f", "x");  // skipped without a word
  unlink(path.c_str());
  EXPECT_EQ(rmdir(dir.c_str()), 0) << "temporary file left behind";
}

TEST(FilesDeathTest, UnreadablePageEndsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell two failures apart: 1 when the file cannot be opened, 3 when it opens but
  // cannot be read, as with a directory.
  EXPECT_EXIT(read_file_to_str("/nonexistent/varnholt/login.html"), ::testing::ExitedWithCode(1),
              "");
  EXPECT_EXIT(read_file_to_str("/"), ::testing::ExitedWithCode(3), "");  // a directory: read fails
}

TEST(InterfaceMac, PresentAndMissing) {
  // The loopback device has an address of zeros only, printed here with dashes.
  EXPECT_EQ(get_interface_mac("lo", 1), "00-00-00-00-00-00");
  auto start = std::chrono::steady_clock::now();
  std::string fallback = get_interface_mac("vhx-missing0", 2);
  // With 2 as the second argument a missing interface must take most of a second before the
  // fallback comes; the bound lies a little under a full second to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The fallback has 17 digits, as long as an address with its separators.
  EXPECT_TRUE(std::regex_match(fallback, std::regex("[0-9]{17}")));
  // Linux interface names have at most 15 characters, so this one cannot exist and must lead to
  // the fallback as well.
  EXPECT_TRUE(
      std::regex_match(get_interface_mac("a-name-longer-than-15", 1), std::regex("[0-9]{17}")));
}

}  // namespace
