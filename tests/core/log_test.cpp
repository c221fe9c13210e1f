#include "core/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

TEST(Log, LineFormsWithAndWithoutErrorNumber) {
  log_capture capture;
  log_msg(kLogWarning, kWhereRadius, 120, 111, "socket() failed!");
  log_msg(kLogError, kWhereVarnholt, 42, 0, "value %d of %s", 7, "x");
  log_msg(kLogInfo, kTagInfo, 0, 0, "Step 2");
  ASSERT_EQ(capture.lines().size(), 3u);
  EXPECT_EQ(capture.lines()[0].first, kLogWarning);
  EXPECT_EQ(capture.lines()[0].second,
            std::string("radius: 120: 111 (") + std::strerror(111) + ") socket() failed!");
  EXPECT_EQ(capture.lines()[1],
            std::make_pair(kLogError, std::string("varnholt: 42: value 7 of x")));
  EXPECT_EQ(capture.lines()[2], std::make_pair(kLogInfo, std::string("VarnholtInf: 0: Step 2")));
}

TEST(Log, LongMessageIsCutAfter255Characters) {
  log_capture capture;
  std::string message(300, 'm');
  message[254] = 'L';  // the last character kept
  log_msg(kLogInfo, kTagController, 0, 0, "%s", message.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].second, "Vcontroller.Info: 0: " + message.substr(0, 255));
}

TEST(Log, LineTextOfAnUnknownErrorNumberStillNamesIt) {
  std::string text = log_line_text("utils", 9, 99999, "m");
  EXPECT_EQ(text.rfind("utils: 9: 99999 (", 0), 0u);
  EXPECT_TRUE(text.ends_with(") m"));
}

}  // namespace
