/*
 * Runs one command against the keyer over a single connection and turns the result into an exit
 * status. Run connects, authenticates and hands over to RunCommand, which sends requests and waits
 * for the messages with the matching ids; Await does this waiting except in Watch, which reads the
 * stream itself. Raw replies for --json are written where a message is received, readable text
 * through Print or, in Watch, directly. Failures are reported where they are found, so a null
 * message that reaches a command has already been explained on err.
 */
#include "client/remote_session.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <ostream>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "client/client_credentials.h"
#include "client/remote_connection.h"
#include "client/reply_text_view.h"
#include "client/snapshot_file.h"

namespace remote_client {

namespace {

using Message = std::unique_ptr<KeyerMessage>;

// The first bytes of every reply of the keyer.
const std::string kResponsePrefix = "{\"type\" : \"response\", \"id\" : \"";

// A request as the protocol writes it; the writer escapes the texts.
class RequestText {
 public:
  // Leaves the JSON object open so that Data or Writer can still add to it; Done closes it and
  // must be the last call, made once.
  explicit RequestText(const char* id) : m_writer(m_buffer) {
    m_writer.StartObject();
    m_writer.Key("type");
    m_writer.String("request");
    m_writer.Key("id");
    m_writer.String(id);
  }
  std::string Done() {
    m_writer.EndObject();
    return std::string(m_buffer.GetString(), m_buffer.GetSize());
  }
  RequestText& Data(const std::string& text) {
    m_writer.Key("data");
    m_writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return *this;
  }
  RequestText& Data(int number) {
    m_writer.Key("data");
    m_writer.Int(number);
    return *this;
  }
  // A string literal passed to Data would land here, since a pointer converts to bool in
  // preference to std::string. Text must therefore come as a std::string.
  RequestText& Data(bool flag) {
    m_writer.Key("data");
    m_writer.Bool(flag);
    return *this;
  }
  rapidjson::Writer<rapidjson::StringBuffer>& Writer() { return m_writer; }

 private:
  // Must stay declared before m_writer: members are built in this order, and the writer is given
  // the buffer.
  rapidjson::StringBuffer m_buffer;
  rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

std::string Request(const char* id) { return RequestText(id).Done(); }
// Adds the one value under data: Request("setKeyLevel", 128) gives
// {"type":"request","id":"setKeyLevel","data":128}.
template <typename T>
std::string Request(const char* id, const T& data) { return RequestText(id).Data(data).Done(); }

std::string TitledBookmarkRequest(const std::string& url, const std::string& title) {
  RequestText request("addBookmark");
  auto& w = request.Writer();
  w.Key("data");
  w.StartObject();
  w.Key("url");
  w.String(url.c_str(), static_cast<rapidjson::SizeType>(url.size()));
  w.Key("title");
  w.String(title.c_str(), static_cast<rapidjson::SizeType>(title.size()));
  w.EndObject();
  return request.Done();
}

std::string SnapshotRequest() {
  RequestText request("getPreviewImage");
  auto& w = request.Writer();
  w.Key("data");
  w.StartObject();
  w.Key("encoding");
  w.String("base64");
  w.Key("imageFormat");
  w.String("png");
  w.EndObject();
  return request.Done();
}

// Serves a single command: it keeps references to the options, target and streams, which must
// outlive it, and m_refused is never reset.
class Session {
 public:
  Session(const RemoteOptions& options, const SessionTarget& target, std::ostream& out, std::ostream& err)
      : m_options(options), m_target(target), m_out(out), m_err(err),
        m_timeout(std::chrono::seconds(options.timeoutSeconds)) {}

  int Run() {
    if (!m_connection.Connect(m_target.host, m_target.port, m_timeout))
      return Fail(kExitFailure, "cannot connect to " + Address() + ": " + m_connection.Error());
    // Send only queues the text; it leaves while Await runs the connection.
    m_connection.Send(AuthenticationRequestText());
    // A keyer whose settings have no remote user yet shows an error box and
    // answers only once someone has closed it.
    Message auth = Await("authClient", "the authentication",
                         "a keyer without a remote user (ulmiro has never run for it) holds its answer behind an error box");
    if (!auth) return kExitFailure;
    // A reply without succeed is a refusal here, since only an explicit true lets the run go on.
    // Refused below works the other way round and objects only to an explicit false.
    if (auth->succeed != true)
      return Fail(kExitFailure, "authentication refused by " + Address() + ": wrong user or password");
    return RunCommand();
  }

 private:
  std::string Address() const { return "ws://" + m_target.host + ":" + std::to_string(m_target.port) + "/"; }
  std::string AuthenticationRequestText() const { return AuthenticationRequest(m_target.user, m_target.password); }

  int Fail(int status, const std::string& why) {
    m_err << "halvorn-remote: " << why << std::endl;
    return status;
  }

  // The next message whose id is the one given; others are passed over. Null,
  // with the failure already reported, when none came.
  Message Await(const std::string& id, const std::string& what,
                const std::string& silenceHint = std::string()) {
    // Fixed once, so messages that are passed over do not extend the wait. Each call of Await gets
    // a full time-out of its own.
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<std::string> text;
      if (left.count() > 0) text = m_connection.Next(left);
      if (!text) {
        // Next gives the same empty result for three reasons, so interruption and closing are
        // asked for first and what remains is the time-out.
        if (RemoteConnection::Interrupted()) Fail(kExitFailure, "interrupted while waiting for " + what);
        else if (m_connection.Closed())
          Fail(kExitFailure, "the keyer closed the connection before answering " + what +
                                 (m_connection.Error().empty() ? std::string(" (is another remote client connected?)")
                                                               : ": " + m_connection.Error()));
        else
          Fail(kExitFailure, "no answer to " + what + " within " + std::to_string(m_options.timeoutSeconds) + " s" +
                                 (silenceHint.empty() ? std::string() : ": " + silenceHint));
        return nullptr;
      }
      // On the heap so that the document and the data pointer keep their place when the message is
      // handed to the caller.
      auto message = std::make_unique<KeyerMessage>();
      ParseKeyerMessage(*text, *message, m_numbersAsWritten);
      // The closing quote is part of the test, so an id that merely begins with the awaited one
      // does not match. The test depends on the exact spacing of the prefix; a broken text spaced
      // otherwise is passed over like a message with another id.
      if (!message->valid && text->rfind(kResponsePrefix + id + "\"", 0) == 0) {
        // Ours by its first bytes, but not JSON: say so rather than wait on.
        if (m_options.json) m_out << *text << std::endl;
        Fail(kExitFailure, "the keyer's answer to " + what + " is not valid JSON: " + text->substr(0, 200));
        return nullptr;
      }
      if (!message->valid || message->id != id) continue;
      // The authentication reply is kept out of the --json output.
      if (m_options.json && id != "authClient") m_out << *text << std::endl;
      return message;
    }
  }

  // A reply that says "succeed" : false ends the run with status 1.
  bool Refused(const KeyerMessage& reply, const std::string& why) {
    // An absent succeed is no refusal, because notifications such as those for loadUrl carry none.
    // The keyer's own error text is preferred to why.
    if (reply.succeed != false) return false;
    Fail(kExitRefused, reply.error.empty() ? why : m_options.commandName + ": " + reply.error);
    return true;
  }

  // Sends the request and awaits the reply of that id; handles refusals.
  Message Ask(const std::string& request, const std::string& replyId, const std::string& refusal = std::string(),
              const std::string& silenceHint = std::string()) {
    // Null means either that no usable answer came or that the keyer refused; m_refused keeps the
    // difference for Done. replyId is given separately because it need not equal the id in the
    // request, as in Preview.
    m_connection.Send(request);
    Message reply = Await(replyId, replyId, silenceHint);
    if (reply && Refused(*reply, refusal.empty() ? "the keyer refused " + replyId : refusal)) {
      m_refused = true;
      return nullptr;
    }
    return reply;
  }

  // For use right after Ask gave null: 1 after a refusal, 2 after a missing or broken answer.
  int Done() { return m_refused ? kExitRefused : kExitFailure; }

  void Print(const std::string& text) {
    // With --json the raw reply has already been written by Await.
    if (!m_options.json) m_out << text << std::flush;
  }

  int RunCommand();
  int Load();
  int KeyLevel(int level, const std::string& said);
  int Select(const char* setId, const char* getId, const std::string& what);
  int Preview();
  int Snapshot();
  int DeleteBookmark();
  int Watch();

  const RemoteOptions& m_options;
  const SessionTarget& m_target;
  std::ostream& m_out;
  std::ostream& m_err;
  std::chrono::milliseconds m_timeout;
  RemoteConnection m_connection;
  bool m_refused = false;
  bool m_numbersAsWritten = false;  // for replies that are only shown
};

int Session::RunCommand() {
  const std::string& text = m_options.text;
  // Each enumerator has a case that returns, and there is no default, so a compiler can warn about
  // a command added without one.
  switch (m_options.command) {
    case CommandKind::Status: {
      Message reply = Ask(Request("trevalonStatus"), "trevalonStatus");
      if (!reply) return Done();
      if (reply->data) Print(StatusLines(*reply->data));
      return kExitSuccess;
    }
    case CommandKind::Load:
      return Load();
    case CommandKind::Level:
      return KeyLevel(m_options.number, "key level " + std::to_string(m_options.number));
    case CommandKind::Online:
      return KeyLevel(255, "ONLINE: key level 255");
    case CommandKind::Offline:
      return KeyLevel(0, "OFFLINE: key level 0");
    case CommandKind::Keying: {
      Message reply = Ask(Request("setKeyMode", text), "setKeyMode", "the card does not offer " + text);
      if (!reply) return Done();
      Print("keying " + text + "\n");
      return kExitSuccess;
    }
    case CommandKind::Mode:
      return Select("setVideoMode", "getCurrentVideoMode", "video mode");
    case CommandKind::Card:
      return Select("setCaptureDevice", "getCurrentCaptureDevice", "card");
    case CommandKind::Preview:
      return Preview();
    case CommandKind::Zoom: {
      Message reply = Ask(Request("setLocalPreviewZoom", text), "setLocalPreviewZoom", "",
                          "the zoom list has no entry " + text);
      if (!reply) return Done();
      Print("preview zoom " + text + " %\n");
      return kExitSuccess;
    }
    case CommandKind::Snapshot:
      return Snapshot();
    case CommandKind::Bookmarks: {
      Message reply = Ask(Request("getBookmarkList"), "getBookmarkList");
      if (!reply) return Done();
      if (reply->data) Print(BookmarkLines(*reply->data));
      return kExitSuccess;
    }
    case CommandKind::BookmarkAdd: {
      // The Part's saveBookmark takes the page's title; a title of the
      // client's own needs the keyer's addBookmark.
      const char* id = m_options.title ? "addBookmark" : "saveBookmark";
      // This choice must agree with id above: Await passes over the answer to any other id, and
      // the command would run into its time-out.
      Message reply = Ask(m_options.title ? TitledBookmarkRequest(text, *m_options.title) : Request("saveBookmark", text),
                          id, "the keyer refused the bookmark (its debug output says why)",
                          "the keyer could not store the bookmark (its debug output says why)");
      if (!reply) return Done();
      std::string bookmarkId;
      if (reply->data && reply->data->IsObject() && reply->data->HasMember("id"))
        bookmarkId = ScriptValueText((*reply->data)["id"]);
      Print("bookmark " + bookmarkId + "\t" + text + (m_options.title ? "\t" + *m_options.title : std::string()) + "\n");
      return kExitSuccess;
    }
    case CommandKind::BookmarkDelete:
      return DeleteBookmark();
    case CommandKind::Js: {
      Message reply = Ask(Request("executeJavascript", text), "executeJavascript");
      if (!reply) return Done();
      Print("script run in the page\n");
      return kExitSuccess;
    }
    case CommandKind::Eval: {
      // Ask does not fit here: a result counts only with an explicit succeed true, and a failed
      // script gets its own wording.
      m_connection.Send(Request("evaluateJavascript", text));
      Message reply = Await("evaluateJavascript", "evaluateJavascript",
                            "a keyer without this command does not answer it");
      if (!reply) return kExitFailure;
      if (reply->succeed != true)
        return Fail(kExitRefused, "the script failed: " + (reply->error.empty() ? std::string("no reason given") : reply->error));
      if (reply->data) Print(ScriptValueText(*reply->data) + "\n");
      return kExitSuccess;
    }
    case CommandKind::Stats: {
      // Has to be set before Ask, because Await hands it to the parser when the reply arrives.
      m_numbersAsWritten = true;
      Message reply = Ask(Request("getOutputStatistics"), "getOutputStatistics", "",
                          "a keyer without this command does not answer it");
      if (!reply) return Done();
      if (reply->data) Print(StatisticsLines(*reply->data));
      return kExitSuccess;
    }
    case CommandKind::Watch:
      return Watch();
  }
  return kExitFailure;
}

int Session::Load() {
  m_connection.Send(Request("loadUrl", m_options.text));
  // The keyer answers a load with two notifications instead of a reply.
  Message loading = Await("loadUrl", "loadUrl");
  if (!loading) return kExitFailure;
  if (Refused(*loading, "the keyer refused the load")) return kExitRefused;
  Print("loading " + m_options.text + "\n");
  // Waits for the second message under the same id. It has a fresh time-out, so with the default
  // of 15 s a load may take up to about 30 s in all.
  Message loaded = Await("loadUrl", "the page's loading", "the page has not finished loading");
  if (!loaded) return kExitFailure;
  Print("loaded " + m_options.text + "\n");
  return kExitSuccess;
}

int Session::KeyLevel(int level, const std::string& said) {
  Message reply = Ask(Request("setKeyLevel", level), "setKeyLevel");
  if (!reply) return Done();
  Print(said + "\n");
  return kExitSuccess;
}

// setVideoMode or setCaptureDevice by name prefix, then the name now selected.
int Session::Select(const char* setId, const char* getId, const std::string& what) {
  Message reply = Ask(Request(setId, m_options.text), setId, "no " + what + " name begins with \"" + m_options.text + "\"");
  if (!reply) return Done();
  // The user may have given only the beginning of a name, so the full one is asked for after the
  // change.
  Message current = Ask(Request(getId), getId);
  if (!current) return Done();
  Print(what + " " + (current->data ? ScriptValueText(*current->data) : std::string()) + "\n");
  return kExitSuccess;
}

int Session::Preview() {
  // The protocol toggles; the state is asked first, so "on" twice stays on.
  Message status = Ask(Request("getLocalPreviewStatus"), "getLocalPreviewStatus");
  if (!status) return Done();
  // Missing or non-boolean data counts as hidden.
  const bool shown = status->data && status->data->IsBool() && status->data->GetBool();
  if (shown != m_options.on) {
    // The awaited id is toggleLocalPreviewZoom although the request says toggleLocalPreviewStatus;
    // a reply under any other id would be passed over until the time-out.
    Message toggled = Ask(Request("toggleLocalPreviewStatus"), "toggleLocalPreviewZoom");
    if (!toggled) return Done();
  }
  Print(m_options.on ? "preview shown\n" : "preview hidden\n");
  return kExitSuccess;
}

int Session::Snapshot() {
  // The keyer answers only with a frame its preview shows; without the preview
  // the request would wait for ever.
  Message status = Ask(Request("getLocalPreviewStatus"), "getLocalPreviewStatus");
  if (!status) return Done();
  if (!(status->data && status->data->IsBool() && status->data->GetBool()))
    return Fail(kExitRefused,
                "the local preview is hidden: the keyer sends a picture only while its preview is shown "
                "(halvorn-remote preview on)");
  Message reply = Ask(SnapshotRequest(), "getPreviewImage", "",
                      "the keyer sends a picture only while its output runs (load a page first)");
  if (!reply) return Done();
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0, height = 0;
  // The order matters: data must be known to be a string before GetString, and the bytes must be
  // decoded before PngSize reads them.
  if (!reply->data || !reply->data->IsString() || !DecodeSnapshotData(reply->data->GetString(), png) ||
      !PngSize(png, width, height))
    return Fail(kExitFailure, "the keyer's picture is not a PNG image; nothing written");
  // Reached only with a decoded picture whose size could be read, so a bad answer leaves an
  // existing file alone. An empty why means success.
  const std::string why = WriteFileWhole(m_options.text, png);
  if (!why.empty()) return Fail(kExitFailure, why);
  Print(m_options.text + ": " + std::to_string(width) + " x " + std::to_string(height) + " PNG\n");
  return kExitSuccess;
}

int Session::DeleteBookmark() {
  // The keyer is silent about an id it does not have; the list says first.
  Message list = Ask(Request("getBookmarkList"), "getBookmarkList");
  if (!list) return Done();
  bool found = false;
  // Both sides are compared as text, so an id of 7 matches whether the keyer sends it as a number
  // or a string. A reply without an array finds nothing and ends as an unknown id.
  if (list->data && list->data->IsArray())
    for (const rapidjson::Value& item : list->data->GetArray())
      if (item.IsObject() && item.HasMember("id") && ScriptValueText(item["id"]) == m_options.text) found = true;
  if (!found) return Fail(kExitRefused, "there is no bookmark with id " + m_options.text);
  Message reply = Ask(Request("deleteBookmark", m_options.text), "deleteBookmark", "",
                      "the keyer could not delete the bookmark (its debug output says why)");
  if (!reply) return Done();
  Print("bookmark " + m_options.text + " deleted\n");
  return kExitSuccess;
}

int Session::Watch() {
  // Await does not fit here, since it would pass over status changes that come before the reply to
  // the subscription. The loop ends with 0 on interruption, 2 on a closed connection and 1 on a
  // refused subscription.
  m_connection.Send(Request("subscribeStatus", true));
  for (;;) {
    // Silence is normal here, so --timeout does not apply; after an idle hour the loop simply
    // waits again.
    std::optional<std::string> text = m_connection.Next(std::chrono::hours(1));
    // Tested before text, so a message that arrives together with Ctrl-C is dropped.
    if (RemoteConnection::Interrupted()) return kExitSuccess;
    if (!text) {
      if (m_connection.Closed()) return Fail(kExitFailure, "the keyer closed the connection");
      continue;
    }
    KeyerMessage message;
    ParseKeyerMessage(*text, message);
    if (!message.valid) continue;
    if (message.id == "subscribeStatus") {
      if (m_options.json) m_out << *text << std::endl;
      if (message.succeed == false)
        return Fail(kExitRefused, "subscribeStatus: " + (message.error.empty() ? std::string("refused") : message.error));
      continue;
    }
    if (message.id != "statusChanged") continue;
    if (m_options.json) {
      m_out << *text << std::endl;
      continue;
    }
    char stamp[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // endl flushes each line, so a reader behind a pipe sees a change at once.
    m_out << stamp << ' ' << (message.data ? StatusChangeLine(*message.data) : std::string()) << std::endl;
  }
}

}  // namespace

int RunRemoteSession(const RemoteOptions& options, const SessionTarget& target, std::ostream& out, std::ostream& err) {
  Session session(options, target, out, err);
  return session.Run();
}

}  // namespace remote_client
