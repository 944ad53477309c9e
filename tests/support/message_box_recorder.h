/*
 * Scripts and records message boxes through a platform hook that lives as long as the object. The
 * hook and the accessors share one mutex, so a box may be raised on another thread while the test
 * reads. Queue answers before the box comes up, as the hook never waits for one.
 */
#pragma once

// Records every message box instead of showing it, and answers as scripted
// (OK, or the next scripted answer for Yes/No boxes; Yes when none is left).

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_box.h"

namespace testsupport {

class MessageBoxRecorder {
 public:
  struct Box {
    bool hasOwner;
    std::string text;
    std::string caption;
    platform::MessageBoxButtons buttons;
    bool blocking;
  };

  MessageBoxRecorder() {
    platform::setMessageBoxHook([this](const platform::MessageBoxRequest& request) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_boxes.push_back({request.owner != nullptr, request.text, request.caption, request.buttons, request.blocking});
      // An OK box takes nothing from the queue, so a scripted answer stays for the next Yes/No
      // box.
      if (request.buttons == platform::MessageBoxButtons::Ok) return platform::IDOK;
      if (m_answers.empty()) return platform::IDYES;
      int answer = m_answers.front();
      m_answers.pop_front();
      return answer;
    });
  }
  ~MessageBoxRecorder() { platform::setMessageBoxHook({}); }

  void answerNext(int answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back(answer);
  }
  std::vector<Box> boxes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_boxes;
  }
  std::vector<std::string> captions() const {
    std::vector<std::string> result;
    // boxes() locks and returns a copy; holding m_lock here too would deadlock.
    for (const Box& box : boxes()) result.push_back(box.caption);
    return result;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Answers not yet used stay queued.
    m_boxes.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Box> m_boxes;
  std::deque<int> m_answers;
};

}  // namespace testsupport
