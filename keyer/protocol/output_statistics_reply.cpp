/*
 * Turns the measured figures of an output into one JSON reply. Rates and times become fixed
 * three-decimal texts by integer arithmetic, counts are clamped to what an int holds, and the
 * filled template is returned as a string of its own.
 */
#include "keyer/protocol/output_statistics_reply.h"

#include <climits>

#include "keyer/protocol/reply_text.h"
#include "keyer/protocol/response_prefix.h"

namespace protocol {

namespace {

// 3000000000 comes out as 2147483647, and a negative count as 0.
std::string Count(std::int64_t value) { return std::to_string(value < 0 ? 0 : value > INT_MAX ? INT_MAX : value); }

}  // namespace

std::string ThreeDecimals(std::int64_t numerator, std::int64_t denominator) {
  // A denominator of 0 stands for "no rate" and must not reach the division below.
  if (denominator <= 0 || numerator < 0) return "0.000";
  // Thousandths, rounded half up, in integers (numerator × 1000 stays in range
  // for any time scale or millisecond count a keyer sees).
  const std::int64_t thousandths = (numerator * 1000 + denominator / 2) / denominator;
  std::string fraction = std::to_string(thousandths % 1000);
  // 12005 over 1000 gives 12005 thousandths, whose remainder 5 has to be padded to "005" for
  // "12.005".
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(thousandths / 1000) + "." + fraction;
}

std::string GetOutputStatisticsReply(const OutputStatisticsFields& fields) {
  static constexpr const char kReply[] =
      "%sgetOutputStatistics\" , \"succeed\" : true , \"data\" : {\"videoMode\" : \"%s\", \"framesPerSecond\" : %s, "
      "\"secondsRunning\" : %s, \"framesDisplayed\" : %d, \"framesLate\" : %d, \"framesDropped\" : %d, "
      "\"picturesLate\" : %d, \"latencyFields\" : %d, \"pageClock\" : %s}}";
  return reply_text::FormatReply(
      kReply, {kResponsePrefix, reply_text::JsonStringContent(fields.videoMode),
               ThreeDecimals(fields.timeScale, fields.frameDuration), ThreeDecimals(fields.millisecondsRunning, 1000),
               Count(fields.framesDisplayed), Count(fields.framesLate), Count(fields.framesDropped),
               Count(fields.picturesLate), std::to_string(fields.latencyFields), fields.pageClock ? "true" : "false"});
}

}  // namespace protocol
