#include "keyer/web/script_evaluations.h"

#include <algorithm>
#include <utility>

#include <webkit2/webkit2.h>

#include "platform/debug_output.h"

namespace {

// The script runs through an indirect eval inside the engine's asynchronous
// function call: in the global scope, with its completion value as its value,
// and a returned promise (or thenable) settled before the answer comes. The
// script is an argument, never pasted into source text. The value is written
// as JSON in the page itself: an object that crosses to this process as a
// value comes back with its keys in no fixed order, while JSON.stringify keeps
// the page's own order.
constexpr char kEvaluateBody[] = "return JSON.stringify(await (0, eval)(script));";

constexpr char kPageGone[] = "The page was unloaded before the script finished";
constexpr char kNotUtf8[] = "The script is not valid UTF-8";

std::string TimeOutMessage(int timeoutMs) {
  const int tenths = (timeoutMs + 50) / 100;
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10) seconds += "." + std::to_string(tenths % 10);
  return "The script did not finish within " + seconds + " s";
}

// The value as JSON; undefined and values JSON has no form for (a function, a
// symbol) read as null. A value JSON.stringify refuses (a cycle, a BigInt) is
// a failure with the engine's exception text.
ScriptResult ValueResult(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return {true, "null"};
  JSCContext* context = jsc_value_get_context(value);
  char* json = jsc_value_to_json(value, 0);
  if (json) {
    ScriptResult result{true, json};
    g_free(json);
    return result;
  }
  if (JSCException* exception = jsc_context_get_exception(context)) {
    char* text = jsc_exception_to_string(exception);
    ScriptResult result{false, text ? text : "The value cannot be written as JSON"};
    g_free(text);
    jsc_context_clear_exception(context);
    return result;
  }
  return {true, "null"};
}

// The JSON text the page wrote; undefined where JSON has no form for the value.
ScriptResult WrittenResult(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {true, "null"};
  char* json = jsc_value_to_string(value);
  ScriptResult result{true, json ? json : "null"};
  g_free(json);
  return result;
}

}  // namespace

struct ScriptEvaluations::Evaluation {
  ScriptEvaluations* owner = nullptr;
  ScriptCompletion done;
  GCancellable* cancellable = nullptr;
  guint timeout = 0;       // the time-out's source, 0 once removed
  int timeoutMs = 0;
  bool answered = false;
  bool withoutEval = false;  // the page forbids eval: run as a plain script (no promise settled)
  std::string script;

  ~Evaluation() {
    if (cancellable) g_object_unref(cancellable);
  }
};

namespace {

using Evaluation = ScriptEvaluations::Evaluation;

// The engine's answer. user_data: a heap copy of the evaluation's pointer,
// which keeps it alive until the engine is done with it.
void OnAnswer(GObject* source, GAsyncResult* asyncResult, gpointer user_data);

void Run(WebKitWebView* view, const std::shared_ptr<Evaluation>& evaluation) {
  auto* keep = new std::shared_ptr<Evaluation>(evaluation);
  if (evaluation->withoutEval) {
    webkit_web_view_evaluate_javascript(view, evaluation->script.data(),
                                        static_cast<gssize>(evaluation->script.size()), nullptr, nullptr,
                                        evaluation->cancellable, OnAnswer, keep);
    return;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "script", g_variant_new_string(evaluation->script.c_str()));
  webkit_web_view_call_async_javascript_function(view, kEvaluateBody, -1, g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, evaluation->cancellable, OnAnswer, keep);
}

void OnAnswer(GObject* source, GAsyncResult* asyncResult, gpointer user_data) {
  std::unique_ptr<std::shared_ptr<Evaluation>> keep(static_cast<std::shared_ptr<Evaluation>*>(user_data));
  const std::shared_ptr<Evaluation> evaluation = *keep;
  WebKitWebView* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = evaluation->withoutEval
                        ? webkit_web_view_evaluate_javascript_finish(view, asyncResult, &error)
                        : webkit_web_view_call_async_javascript_function_finish(view, asyncResult, &error);
  if (evaluation->answered || !evaluation->owner) {
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  if (error) {
    std::string message = error->message ? error->message : "The script failed";
    g_error_free(error);
    // A page whose content security policy forbids eval still runs scripts:
    // once more as a plain script, whose promise is then not waited for.
    if (!evaluation->withoutEval && message.find("unsafe-eval") != std::string::npos) {
      platform::debugOutput("evaluateJavascript: the page forbids eval; run as a plain script\n");
      evaluation->withoutEval = true;
      Run(view, evaluation);
      return;
    }
    evaluation->owner->finish(evaluation, {false, message});
    return;
  }
  ScriptResult result = evaluation->withoutEval ? ValueResult(value) : WrittenResult(value);
  if (value) g_object_unref(value);
  evaluation->owner->finish(evaluation, std::move(result));
}

}  // namespace

void ScriptEvaluations::start(WebKitWebView* view, const std::string& script, int timeoutMs, ScriptCompletion done) {
  auto evaluation = std::make_shared<Evaluation>();
  evaluation->owner = this;
  evaluation->done = std::move(done);
  if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) {
    finish(evaluation, {false, kNotUtf8});
    return;
  }
  evaluation->script = script;
  evaluation->cancellable = g_cancellable_new();
  evaluation->timeoutMs = std::max(timeoutMs, 0);
  m_waiting.push_back(evaluation);
  // The time-out holds a plain pointer: it is removed before the evaluation
  // leaves the list, and the list keeps it alive until then.
  evaluation->timeout = g_timeout_add(
      static_cast<guint>(evaluation->timeoutMs),
      [](gpointer data) -> gboolean {
        auto* raw = static_cast<Evaluation*>(data);
        raw->timeout = 0;
        ScriptEvaluations* owner = raw->owner;
        for (const std::shared_ptr<Evaluation>& waiting : owner->m_waiting)
          if (waiting.get() == raw) {
            const std::shared_ptr<Evaluation> evaluation = waiting;
            owner->finish(evaluation, {false, TimeOutMessage(evaluation->timeoutMs)});
            break;
          }
        return G_SOURCE_REMOVE;
      },
      evaluation.get());
  Run(view, evaluation);
}

void ScriptEvaluations::finish(const std::shared_ptr<Evaluation>& evaluation, ScriptResult result) {
  if (evaluation->answered) return;
  evaluation->answered = true;
  evaluation->owner = nullptr;
  if (evaluation->timeout) {
    g_source_remove(evaluation->timeout);
    evaluation->timeout = 0;
  }
  // A script that has not answered need not go on for nobody.
  if (evaluation->cancellable) g_cancellable_cancel(evaluation->cancellable);
  m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), evaluation), m_waiting.end());
  // Last: the completion may end the view, and this list with it.
  ScriptCompletion done = std::move(evaluation->done);
  if (done) done(result);
}

ScriptEvaluations::~ScriptEvaluations() {
  while (!m_waiting.empty()) {
    const std::shared_ptr<Evaluation> evaluation = m_waiting.front();
    finish(evaluation, {false, kPageGone});
  }
}
