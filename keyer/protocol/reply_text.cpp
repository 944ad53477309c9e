/*
 * Prepares values and puts them into reply templates, in that order. JsonStringContent makes a
 * text valid UTF-8 first and escapes it second; FormatReply and ListReply then insert what they
 * are given without looking into it. Nothing is kept between calls.
 */
#include "keyer/protocol/reply_text.h"

#include <cstdio>

#include "platform/text.h"

namespace reply_text {

namespace {

// Invalid UTF-8 becomes U+FFFD; zero bytes stay (they are escaped below).
std::string ValidUtf8(std::string_view text) {
  std::string valid;
  for (;;) {
    // The pieces between zero bytes are converted one by one and the zeros put back, so "a", zero,
    // "b" takes two conversions.
    const size_t zero = text.find('\0');
    valid += platform::fromAnsi(text.substr(0, zero));
    if (zero == std::string_view::npos) return valid;
    valid += '\0';
    text.remove_prefix(zero + 1);
  }
}

}  // namespace

std::string JsonStringContent(std::string_view text) {
  const std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size() + 8);
  for (char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would count as -61, below
        // 0x20, and be escaped instead of passed through.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string FormatReply(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      const char kind = format[i + 1];
      if (kind == 's' || kind == 'd') {
        // The value is copied and not scanned again, so a %s inside it stays plain text; surplus
        // values are ignored.
        if (next != values.end()) out += *next++;
        ++i;
        continue;
      }
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string ListReply(std::string_view head, const std::vector<std::string>& items) {
  std::string out(head);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += "]}";
  return out;
}

}  // namespace reply_text
