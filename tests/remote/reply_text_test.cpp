/*
 * Pins down the exact text of replies: JSON string escaping, filling of printf-like templates, and
 * joining of list items. The first two tests run tables of input and expected output and go on
 * after a mismatch, with the trace naming the failing row.
 */
#include <string>

#include <gtest/gtest.h>

#include "keyer/protocol/reply_text.h"

namespace {

using reply_text::FormatReply;
using reply_text::JsonStringContent;
using reply_text::ListReply;

TEST(ReplyTextTest, StringContentEscapesWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The row with a zero byte gives its length, 8, because a string built from the bare literal
  // would end at that byte.
  const Case cases[] = {
      {"http://example.com/", "http://example.com/"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\path\\", "C:\\\\path\\\\"},
      {"line\nnext\ttab\rcr\bbs\fff", "line\\nnext\\ttab\\rcr\\bbs\\fff"},
      {std::string("nul\0one\x1f", 8), "nul\\u0000one\\u001f"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"/slash and \x7f stay", "/slash and \x7f stay"},
      // Not UTF-8 (a Latin-1 e acute): replaced, so the frame stays valid text.
      {"caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(JsonStringContent(c.text), c.escaped);
  }
}

TEST(ReplyTextTest, TemplatesTakeTheirValuesInOrder) {
  struct Case {
    const char* format;
    std::initializer_list<std::string_view> values;
    std::string expected;
  };
  // A placeholder without a value becomes empty, so one value in "%s and %s" gives "one and ". An
  // unknown "%x" stays as text, and %d takes a string like %s does.
  const Case cases[] = {
      {"%sgetKeyLevel\" , \"succeed\" : true, \"data\" : \"%d\"}", {"P", "12"},
       "PgetKeyLevel\" , \"succeed\" : true, \"data\" : \"12\"}"},
      {"%s", {}, ""},
      {"100%% %s", {"sure"}, "100% sure"},
      {"%s and %s", {"one"}, "one and "},
      {"%x stays", {"unused"}, "%x stays"},
      {"ends with %", {}, "ends with %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatReply(c.format, c.values), c.expected);
  }
}

TEST(ReplyTextTest, ListsAreJoinedAndClosed) {
  EXPECT_EQ(ListReply("head [", {}), "head []}");
  EXPECT_EQ(ListReply("head [", {"\"a\""}), "head [\"a\"]}");
  EXPECT_EQ(ListReply("head [", {"\"a\"", "\"b\"", "\"c\""}), "head [\"a\", \"b\", \"c\"]}");
}

}  // namespace
