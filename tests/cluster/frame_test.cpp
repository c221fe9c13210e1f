// The controller-link frame: bytes of each form, the receivers' checks and scan, and the limits.
#include "cluster/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(frame, ThreeDigitNumbers) {
  EXPECT_EQ(field_num3(0), "000");
  EXPECT_EQ(field_num3(9), "009");
  EXPECT_EQ(field_num3(48), "048");
  EXPECT_EQ(field_num3(999), "999");
  EXPECT_EQ(field_read3("\t012", 0), 12);
  EXPECT_EQ(field_read3("\t1x3", 0), 1);
  EXPECT_EQ(field_read3("\tabc", 0), 0);
  EXPECT_EQ(field_read3("\t05", 0), 5);  // the frame ends: no read past it
}

TEST(frame, MessageKindsAndTheirBytes) {
  struct {
    const char* name;
    std::string built;
    std::string bytes;
  } kinds[] = {
      {"user logged in (050)",
       frame_builder(kClassEvent, 50)
           .field(53, "alice")
           .field(54, "10.200.0.10")
           .field(55, "AA:BB:CC:DD:EE:FF")
           .field(58, 0ull)
           .field(60, 3600)
           .field(62, "")
           .finish(),
       "\x01"
       "2\x05"
       "050\x02"
       "\t053005alice\t054011"
       "10.200.0.10\t055017AA:BB:CC:DD:EE:FF\t058001"
       "0"
       "\t060004"
       "3600\t062000\x03\x04"s},
      {"status request (004, tag list)",
       frame_builder(kClassRequest, 4).tag(11).tag(12).tag(13).finish(),
       "\x01"
       "1\x05"
       "004\x02\t011\t012\t013\t\x03\x04"s},
      {"status data (004) with points",
       frame_builder(kClassData, 4)
           .field_double(11, "%lf", 150.5)
           .field(12, "00-11-22-33-44-55")
           .field(15, 1)
           .finish(),
       "\x01"
       "3\x05"
       "004\x02\t011010"
       "150.500000\t012017"
       "00-11-22-33-44-55\t015001"
       "1"
       "\x03\x04"s},
      {"intervals (005)",
       frame_builder(kClassData, 5, kIntervalsFrameMaxBytes)
           .number(6)
           .number(30)
           .number(600)
           .finish(),
       "\x01"
       "3\x05"
       "005\x02\t006\t030\t600\x03\x04"s},
      {"statistics (071)",
       frame_builder(kClassEvent, 71, kStatsFrameMaxBytes)
           .field(12, "00-11-22-33-44-55")
           .field_double(78, "%.2f", 0.125)
           .field(86, 1)
           .finish(),
       "\x01"
       "2\x05"
       "071\x02\t012017"
       "00-11-22-33-44-55\t078004"
       "0.12\t086001"
       "1\x03\x04"s},
      {"remote kick (084)",
       frame_builder(kClassData, 84).field(12, "00-11-22-33-44-55").field(85, "aa:bb").finish(),
       "\x01"
       "3\x05"
       "084\x02\t012017"
       "00-11-22-33-44-55\t085005aa:bb\x03\x04"s},
  };
  for (const auto& kind : kinds) {
    EXPECT_EQ(kind.built, kind.bytes) << kind.name;
    EXPECT_TRUE(frame_is_valid(kind.built)) << kind.name;
  }
}

TEST(frame, StatusRequestWith34Tags) {
  frame_builder request(kClassRequest, 4);
  for (int tag = 11; tag < 45; ++tag) request.tag(tag);
  std::string frame = request.finish();
  EXPECT_EQ(frame.size(), 7u + 34 * 4 + 3);
  EXPECT_EQ(frame.substr(frame.size() - 3), "\t\x03\x04"s);
}

TEST(frame, ChecksOfAReceivedFrame) {
  std::string good = frame_builder(kClassEvent, 52).field(53, "bob").finish();
  EXPECT_TRUE(frame_is_valid(good));
  std::string wrong_class = good;
  wrong_class[1] = '9';
  EXPECT_TRUE(frame_is_valid(wrong_class));
  EXPECT_EQ(frame_type(good), 52);

  std::vector<std::string> bad = {
      "",
      "\x01"
      "2\x05"
      "05\x03\x04"s,                    // six bytes
      good.substr(0, good.size() - 1),  // cut short
      good.substr(0, good.size() - 2),
  };
  for (std::size_t at : {0, 2, 6}) {  // SOH, ENQ, STX replaced
    bad.push_back(good);
    bad.back()[at] = 'x';
  }
  for (const std::string& frame : bad) EXPECT_FALSE(frame_is_valid(frame)) << frame.size();
}

TEST(frame, FieldScan) {
  const int wanted[] = {53, 54, 60, 48};
  struct {
    const char* name;
    std::string frame;
    int type;
    std::map<int, std::string> expected;
  } cases[] = {
      {"fields of the own type",
       frame_builder(kClassEvent, 50).field(53, "al").field(60, 9).finish(),
       50,
       {{53, "al"}, {60, "9"}}},
      {"other type: nothing", frame_builder(kClassEvent, 52).field(53, "al").finish(), 50, {}},
      {"empty value, scan goes on",
       frame_builder(kClassEvent, 50).field(53, "").field(54, "10.0.0.1").finish(),
       50,
       {{53, ""}, {54, "10.0.0.1"}}},
      {"unread tags with digits are skipped",
       frame_builder(kClassEvent, 50).field(99, "053003abc").field(60, 5).finish(),
       50,
       {{60, "5"}}},
      {"the later of two wins",
       frame_builder(kClassEvent, 50).field(53, "first").field(53, "second").finish(),
       50,
       {{53, "second"}}},
      {"length past ETX is cut at ETX",
       "\x01"
       "2\x05"
       "050\x02\t053999abc\x03\x04"s,
       50,
       {{53, "abc"}}},
      {"length digits cut short",
       "\x01"
       "2\x05"
       "050\x02\t0530\x03\x04"s,
       50,
       {{53, ""}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_read_fields(c.frame, c.type, wanted), c.expected) << c.name;
}

TEST(frame, ValuesAreCutToTheReceiveBuffers) {
  const int wanted[] = {53, 48};
  std::string long_value(200, 'v');
  std::string whitelist(900, 'w');
  std::string frame =
      frame_builder(kClassData, 2).field(53, long_value).field(48, whitelist).finish();
  auto fields = frame_read_fields(frame, 2, wanted);
  EXPECT_EQ(fields[53].size(), kFieldValueBufferBytes - 1);
  EXPECT_EQ(fields[48].size(), 900u);
}

TEST(frame, BuilderStaysWithinItsLimits) {
  // A value over 999 bytes is cut so its length fits three digits.
  std::string frame = frame_builder(kClassData, 2).field(48, std::string(1023, 'w')).finish();
  EXPECT_EQ(frame.substr(7, 7), "\t048999");
  EXPECT_EQ(frame.size(), 7u + 7 + 999 + 2);

  // However many fields, the frame and its NUL fit 1200 bytes and it still closes.
  frame_builder many(kClassData, 4);
  for (int i = 0; i < 40; ++i) many.field(13, std::string(100, 'm'));
  frame = many.finish();
  EXPECT_LE(frame.size() + 1, kFrameMaxBytes);
  EXPECT_TRUE(frame_is_valid(frame));

  frame_builder stats(kClassEvent, 71, kStatsFrameMaxBytes);
  for (int i = 0; i < 20; ++i) stats.field(72, 123456789ull);
  frame = stats.finish();
  EXPECT_LE(frame.size() + 1, kStatsFrameMaxBytes);
  EXPECT_TRUE(frame_is_valid(frame));

  // A tag list entry after fields that filled the frame still leaves the closing TAB its room.
  frame_builder mixed(kClassRequest, 4);
  mixed.field(13, std::string(999, 'm')).field(13, std::string(183, 'm')).tag(11).tag(12);
  frame = mixed.finish();
  EXPECT_LE(frame.size() + 1, kFrameMaxBytes);
  EXPECT_TRUE(frame_is_valid(frame));

  frame_builder tags(kClassRequest, 4);
  for (int i = 0; i < 400; ++i) tags.tag(11);
  frame = tags.finish();
  EXPECT_LE(frame.size() + 1, kFrameMaxBytes);
  EXPECT_EQ(frame.substr(frame.size() - 3), "\t\x03\x04"s);
}

TEST(frame, ReceivedTextEndsAtItsNul) {
  const std::uint8_t data[] = {1, '2', 5, '0', '5', '0', 2, 3, 4, 0, 'x'};
  EXPECT_EQ(frame_text(data, sizeof data).size(), 9u);
  EXPECT_EQ(frame_text(data, 5).size(), 5u);
}

TEST(frame, StringHelpers) {
  EXPECT_EQ(vctrl_str_split("1,,6", ','), (std::vector<std::string>{"1", "6"}));
  EXPECT_TRUE(vctrl_str_split("", ',').empty());
  EXPECT_EQ(vctrl_str_split("11,", ','), std::vector<std::string>{"11"});
  EXPECT_EQ(vctrl_str_split(",a,b,", ','), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(vctrl_find_from("xabxab", "ab", 2), 4);
  EXPECT_EQ(vctrl_find_from("xabxab", "ab", 5), -1);
  EXPECT_EQ(vctrl_find_from("xabxab", "ab", 0), 1);
  EXPECT_EQ(vctrl_find_from("xabxab", "", 0), -1);
  EXPECT_EQ(vctrl_find_from("ab", "abc", 0), -1);
  EXPECT_EQ(vctrl_find_from("ab", "b", 2), -1);
  EXPECT_EQ(vctrl_find_from("ab", "b", -1), -1);

  char dst[4];
  EXPECT_EQ(vctrl_strlcpy(dst, "abcdef", sizeof dst), 6u);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(vctrl_strlcpy(dst, "ab", sizeof dst), 2u);
  EXPECT_STREQ(dst, "ab");
}

}  // namespace
