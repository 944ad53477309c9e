// The getOutputStatistics reply: its template byte for byte, the rate and the
// seconds with three decimals in integers, the counts kept within the protocol's %d.

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "keyer/protocol/output_statistics_reply.h"

namespace {

// The part the replies share, ending just inside the opening quote of the id. An expected text
// therefore goes on with the command name and its closing quote.
constexpr char kPrefix[] = "{\"type\" : \"response\", \"id\" : \"";

// The expected texts show rounding to the nearest thousandth, not cutting: 2/3000 is 0.00067 and
// gives 0.001, while 1/3000 is 0.00033 and gives 0.000. A zero denominator or a negative numerator
// gives 0.000, so the reply still holds a valid number.
TEST(OutputStatisticsReply, RatesAndSecondsHaveThreeDecimals) {
  struct Case {
    std::int64_t numerator, denominator;
    const char* expected;
  } cases[] = {
      {30000, 1001, "29.970"}, {60000, 1001, "59.940"}, {24000, 1001, "23.976"}, {25000, 1000, "25.000"},
      {50, 1, "50.000"},       {0, 1000, "0.000"},      {12345, 1000, "12.345"}, {5, 1000, "0.005"},
      {1, 3000, "0.000"},      {2, 3000, "0.001"},      {1000, 0, "0.000"},      {-5, 1000, "0.000"},
      {86400123, 1000, "86400.123"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, protocol::ThreeDecimals(c.numerator, c.denominator)) << c.numerator << "/" << c.denominator;
}

TEST(OutputStatisticsReply, TemplateIsExact) {
  protocol::OutputStatisticsFields fields;
  fields.videoMode = "1080i59.94 \"A\"";
  // The rate is timeScale over frameDuration, 30000/1001 = 29.970, and 61234 milliseconds become
  // 61.234 seconds.
  fields.frameDuration = 1001;
  fields.timeScale = 30000;
  fields.millisecondsRunning = 61234;
  fields.framesDisplayed = 1835;
  fields.framesLate = 1;
  fields.framesDropped = 2;
  fields.picturesLate = 3;
  fields.latencyFields = 6;
  fields.pageClock = true;
  EXPECT_EQ(std::string(kPrefix) +
                "getOutputStatistics\" , \"succeed\" : true , \"data\" : {\"videoMode\" : \"1080i59.94 \\\"A\\\"\", "
                "\"framesPerSecond\" : 29.970, \"secondsRunning\" : 61.234, \"framesDisplayed\" : 1835, "
                "\"framesLate\" : 1, \"framesDropped\" : 2, \"picturesLate\" : 3, \"latencyFields\" : 6, "
                "\"pageClock\" : true}}",
            protocol::GetOutputStatisticsReply(fields));

  // Nothing running, no card: every value at its zero.
  EXPECT_EQ(std::string(kPrefix) +
                "getOutputStatistics\" , \"succeed\" : true , \"data\" : {\"videoMode\" : \"\", "
                "\"framesPerSecond\" : 0.000, \"secondsRunning\" : 0.000, \"framesDisplayed\" : 0, "
                "\"framesLate\" : 0, \"framesDropped\" : 0, \"picturesLate\" : 0, \"latencyFields\" : 0, "
                "\"pageClock\" : false}}",
            protocol::GetOutputStatisticsReply({}));

  // 2^40 is 1099511627776, far above INT_MAX, so the reply must show INT_MAX itself and not the
  // low bits of the count, which would be 0. The negative count is raised to 0. The trailing comma
  // in each search makes sure that the number ends there.
  fields.framesDisplayed = std::int64_t{1} << 40;
  fields.framesLate = -4;
  const std::string big = protocol::GetOutputStatisticsReply(fields);
  EXPECT_NE(std::string::npos, big.find("\"framesDisplayed\" : " + std::to_string(INT_MAX) + ","));
  EXPECT_NE(std::string::npos, big.find("\"framesLate\" : 0,"));
}

}  // namespace
