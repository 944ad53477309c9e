#pragma once

// Building blocks of the remote protocol's replies. Replies are the protocol's
// templates filled in as text; a value that stands between quotation marks in
// a template goes in as JSON string content.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace reply_text {

// The text as JSON string content: quotation mark, backslash and control
// characters escaped, everything else passed through as UTF-8. Invalid UTF-8
// becomes U+FFFD, so that the reply stays a valid text frame.
std::string JsonStringContent(std::string_view text);

// Fills a template: each %s or %d takes the next value as given (a quoted value
// must come escaped), %% stands for one per cent sign. Missing values are empty.
std::string FormatReply(std::string_view format, std::initializer_list<std::string_view> values);

// A list reply: the head, the items separated by ", ", then "]}".
std::string ListReply(std::string_view head, const std::vector<std::string>& items);

}  // namespace reply_text
