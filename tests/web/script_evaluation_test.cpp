// Scripts run in a real page for their values: what comes back for each kind
// of value, for promises, for exceptions, for scripts that never answer, and
// for a view that goes while a script is still running.

#include <optional>
#include <string>
#include <vector>

#include "tests/web/web_engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using webtest::WebEngineTest;

constexpr int kLongTimeoutMs = 60000;

class ScriptEvaluationTest : public WebEngineTest {
 protected:
  WebView* page(const std::string& head = "") {
    WebView* view = openPage("/template", "<html><head><title>Lower third</title>" + head +
                                              "</head><body><div id='name'>Anna</div></body></html>");
    if (view && !loaded(view)) return nullptr;
    return view;
  }

  // Runs one script and waits for its one answer (the engine runs meanwhile).
  std::optional<ScriptResult> evaluate(WebView* view, const std::string& script, int timeoutMs = kLongTimeoutMs) {
    std::vector<ScriptResult> answers;
    view->evaluateJavascript(script, timeoutMs, [&answers](const ScriptResult& result) { answers.push_back(result); });
    if (!updateUntil([&] { return !answers.empty(); }, 90s)) return std::nullopt;
    updateFor(100ms);  // a second answer would come now
    EXPECT_EQ(answers.size(), 1u) << script;
    return answers.front();
  }
};

TEST_F(ScriptEvaluationTest, ValuesComeBackAsJson) {
  WebView* view = page();
  ASSERT_TRUE(view);
  struct Case {
    std::string script;
    std::string json;
  } cases[] = {
      {"1+2", "3"},
      {"document.title", "\"Lower third\""},
      {"document.getElementById('name').textContent + '\"\\\\'", R"("Anna\"\\")"},
      {"({shown: true, lines: [1, 'two', null]})", R"({"shown":true,"lines":[1,"two",null]})"},
      // Keys keep the page's own order.
      {"({z: 1, a: 2, m: 3, b: 4, y: 5, c: 6, x: 7, d: 8, w: {q: 9, e: 10}})",
       R"({"z":1,"a":2,"m":3,"b":4,"y":5,"c":6,"x":7,"d":8,"w":{"q":9,"e":10}})"},
      {"var kept = 41; kept + 1", "42"},   // global scope, as a program: its last value
      {"kept", "41"},                      // and the variable stays in the page
      {"undefined", "null"},
      {"", "null"},
      {"0.5", "0.5"},
      {"'\\u00e9t\\u00e9'", "\"\xc3\xa9t\xc3\xa9\""},
      // Promises are waited for, however they settle later.
      {"Promise.resolve(7)", "7"},
      {"new Promise(r => setTimeout(() => r({done: 'late'}), 300))", R"({"done":"late"})"},
      {"(async () => { await null; return [document.title]; })()", R"(["Lower third"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::optional<ScriptResult> result = evaluate(view, c.script);
    ASSERT_TRUE(result) << "no answer";
    EXPECT_TRUE(result->succeeded) << result->text;
    EXPECT_EQ(result->text, c.json);
  }
}

TEST_F(ScriptEvaluationTest, FailuresComeBackWithTheirMessages) {
  WebView* view = page();
  ASSERT_TRUE(view);
  struct Case {
    std::string script;
    std::string messagePart;
  } cases[] = {
      {"nope()", "Can't find variable: nope"},
      {"throw new Error('template not ready')", "template not ready"},
      {"Promise.reject(new TypeError('bad data'))", "bad data"},
      {"new Promise((_, no) => setTimeout(() => no(new Error('late refusal')), 200))", "late refusal"},
      {"1 +", "SyntaxError"},
      {"var cycle = {}; cycle.self = cycle; cycle", "cyclic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::optional<ScriptResult> result = evaluate(view, c.script);
    ASSERT_TRUE(result) << "no answer";
    EXPECT_FALSE(result->succeeded) << result->text;
    EXPECT_NE(result->text.find(c.messagePart), std::string::npos) << result->text;
  }
  // The page is unharmed: the next script answers.
  const std::optional<ScriptResult> after = evaluate(view, "document.title");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "\"Lower third\"");
}

TEST_F(ScriptEvaluationTest, AScriptThatNeverAnswersTimesOut) {
  WebView* view = page();
  ASSERT_TRUE(view);
  const std::optional<ScriptResult> result = evaluate(view, "new Promise(() => {})", 1000);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->succeeded);
  EXPECT_EQ(result->text, "The script did not finish within 1 s");
  // Others still answer, also while one waits.
  std::vector<ScriptResult> slow;
  view->evaluateJavascript("new Promise(() => {})", kLongTimeoutMs, [&](const ScriptResult& r) { slow.push_back(r); });
  const std::optional<ScriptResult> quick = evaluate(view, "2*21");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->text, "42");
  EXPECT_TRUE(slow.empty());
  // The view's end answers the one still waiting, once.
  destroyView(view);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_FALSE(slow[0].succeeded);
  EXPECT_EQ(slow[0].text, "The page was unloaded before the script finished");
  updateFor(300ms);
  EXPECT_EQ(slow.size(), 1u);
}

TEST_F(ScriptEvaluationTest, APageThatForbidsEvalStillRunsScripts) {
  WebView* view = page("<meta http-equiv='Content-Security-Policy' content=\"script-src 'self'\">");
  ASSERT_TRUE(view);
  const std::optional<ScriptResult> result = evaluate(view, "document.title.length + 1");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->succeeded) << result->text;
  EXPECT_EQ(result->text, "12");
}

}  // namespace
