#pragma once

// The remote commands' target for queries answered off the user-interface
// thread: it reads one published KeyerStateSnapshot value and replies through
// the service. Made for one request on the service thread and dropped after
// it; RemoteCommands::AnswerQuery is the only caller, and it calls nothing
// but the reads, the authentication check and QueueReply. The actions do
// nothing: a command that changes the keyer never reaches this target.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keyer/app/keyer_state_snapshot.h"
#include "keyer/app/remote_command_target.h"

class SnapshotCommandTarget : public RemoteCommandTarget {
 public:
  using ReplySink = std::function<void(const std::string& text, std::uint64_t connection)>;
  using AuthenticationCheck = std::function<bool(std::uint64_t connection)>;

  SnapshotCommandTarget(std::shared_ptr<const KeyerStateSnapshot::Value> value, ReplySink reply,
                        AuthenticationCheck authenticated)
      : m_value(std::move(value)), m_reply(std::move(reply)), m_authenticated(std::move(authenticated)) {}

  void QueueReply(const std::string& text, std::uint64_t connection) override { m_reply(text, connection); }
  bool IsAuthenticated(std::uint64_t connection) const override { return m_authenticated(connection); }
  KeyerState State() const override { return m_value->state; }
  std::vector<protocol::BookmarkEntry> Bookmarks() const override { return m_value->bookmarks; }

  // Never called for a query; each leaves the keyer as it is.
  void SetAuthenticated(std::uint64_t) override {}
  bool CheckClientCredentials(const std::string&, const std::string&) override { return false; }
  void LoadUrlFromRemote(const std::string&, std::uint64_t) override {}
  bool SelectCardByPrefix(const std::string&) override { return false; }
  bool SelectVideoModeByPrefix(const std::string&) override { return false; }
  bool SetKeyMode(const std::string&) override { return false; }
  void SetKeyLevel(int) override {}
  int SaveBookmark(const std::string&) override { return 0; }
  bool DeleteBookmark(int) override { return false; }
  bool SelectAudioDevice(const std::string&, std::function<void(bool)>) override { return false; }
  bool SelectZoomByPrefix(const std::string&) override { return false; }
  void TogglePreview() override {}
  void ExecuteJavascript(const std::string&) override {}
  void RequestPreviewSnapshot(std::uint64_t) override {}

 private:
  std::shared_ptr<const KeyerStateSnapshot::Value> m_value;  // never null
  ReplySink m_reply;
  AuthenticationCheck m_authenticated;
};
