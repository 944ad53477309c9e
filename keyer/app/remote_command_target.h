#pragma once

// What the remote commands may do to the keyer: read its state, and run the
// controller's actions, each the same one a control of the window runs. The
// controller (CHalvornDlg) implements it on the user-interface thread; tests
// and the fuzzing harness implement it with a fake, so the commands run
// without a window, a card or a display.
//
// Every call comes on the thread that calls RemoteCommands::Handle. No call
// may block on a person: an action that fails says so in its result and
// reports it without a modal box.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keyer/app/keyer_state.h"
#include "keyer/protocol/output_statistics_reply.h"
#include "keyer/protocol/protocol_replies.h"
#include "keyer/web/script_result.h"

class RemoteCommandTarget {
 public:
  virtual ~RemoteCommandTarget() = default;

  // ---- The connection and its replies ----
  // Queues a reply for one client's connection (serial from the request).
  virtual void QueueReply(const std::string& text, std::uint64_t connection) = 0;
  virtual bool IsAuthenticated(std::uint64_t connection) const = 0;
  virtual void SetAuthenticated(std::uint64_t connection) = 0;
  // The digests against the stored user name and password; false on any failure.
  virtual bool CheckClientCredentials(const std::string& passwordDigest, const std::string& userDigest) = 0;

  // ---- Reads ----
  virtual KeyerState State() const = 0;
  // The bookmark list in its displayed order.
  virtual std::vector<protocol::BookmarkEntry> Bookmarks() const = 0;
  // The output's mode, rate and counts since it started; without output
  // running, every count 0 and the mode of the selected entry.
  virtual protocol::OutputStatisticsFields OutputStatistics() const {
    const KeyerState state = State();
    protocol::OutputStatisticsFields fields;
    if (state.hasCard) fields.videoMode = state.videoModes.selectedText();
    return fields;
  }

  // ---- Actions ----
  // Makes the URL the keyer's (the URL field shows it) and goes to it; the load sends its
  // "loading" and "loaded" notifications to that connection only.
  virtual void LoadUrlFromRemote(const std::string& url, std::uint64_t connection) = 0;
  // Each selects the first entry that begins with the text (ignoring case)
  // and runs the list's selection action; true when an entry matched. A text
  // that matches no entry changes nothing.
  virtual bool SelectCardByPrefix(const std::string& name) = 0;
  virtual bool SelectVideoModeByPrefix(const std::string& name) = 0;
  // The keying mode of that name, if the card supports it; true when selected.
  virtual bool SetKeyMode(const std::string& name) = 0;
  // The key level, kept within 0..255, applied to the card at once.
  virtual void SetKeyLevel(int level) = 0;
  // The new bookmark's id; 0 when the table refused it (reported by the controller).
  virtual std::int64_t SaveBookmark(const std::string& url) = 0;
  // The same with the client's title in place of the page's; 0 when the
  // table refused it (reported by the controller) or the target keeps none.
  virtual std::int64_t SaveBookmarkTitled(const std::string& /*url*/, const std::string& /*title*/) { return 0; }
  // True when the bookmark was there and is deleted; false leaves everything as it was.
  virtual bool DeleteBookmark(std::int64_t id) = 0;
  // The playback endpoint of exactly that name becomes the default; false when
  // there is none (answered is then never called). Otherwise the sound server
  // is asked off this thread, and answered runs later on this thread, once,
  // true when the server took the new default.
  virtual bool SelectAudioDevice(const std::string& name, std::function<void(bool taken)> answered) = 0;
  // The first zoom entry that begins with the text; false (and no change) when none does.
  virtual bool SelectZoomByPrefix(const std::string& zoom) = 0;
  virtual void TogglePreview() = 0;
  virtual void ExecuteJavascript(const std::string& script) = 0;
  // Runs the script in the page's main frame for its value; done gets the
  // value as JSON, or why there is none, exactly once (also without a page,
  // and after timeoutMs at the latest). A target that runs no scripts says so.
  virtual void EvaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) {
    done(ScriptResult{false, "No page is loaded"});
  }
  // Status events for this connection on (from the next turn, the first with
  // the state as it is) or off. A target without events ignores it.
  virtual void SubscribeStatus(std::uint64_t connection, bool subscribe) {}
  // The preview answers with the next frame it shows, to that connection
  // only (a client connected later never gets it).
  virtual void RequestPreviewSnapshot(std::uint64_t connection) = 0;
};
