/*
 * Runs sound server requests one at a time on a thread of its own. list() and setDefault() wrap
 * their work and completion in a closure, enqueue() queues it under m_lock, and run() calls it
 * with the connection from endpoints(), or null without one.
 */
#include "keyer/output/audio_endpoints_worker.h"

// m_thread is declared last, so the lock, queue and flag exist before run() uses them.
AudioEndpointsWorker::AudioEndpointsWorker(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_thread([this] { run(); }) {}

AudioEndpointsWorker::~AudioEndpointsWorker() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    m_queue.clear();
  }
  m_wake.notify_all();
  m_thread.join();
}

bool AudioEndpointsWorker::enqueue(std::function<void(AudioEndpoints*)> request) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop || m_queue.size() >= kMaxQueued) return false;
    m_queue.push_back(std::move(request));
  }
  m_wake.notify_one();
  return true;
}

bool AudioEndpointsWorker::list(std::function<void(AudioEndpointList)> done) {
  return enqueue([done = std::move(done)](AudioEndpoints* endpoints) {
    AudioEndpointList result;
    if (endpoints) {
      AudioEndpoint endpoint;
      if (endpoints->defaultEndpoint(&endpoint)) result.defaultEndpoint = endpoint;
      result.endpoints = endpoints->activeEndpoints();
      // Asked last, because either request above may have dropped the connection.
      result.reached = endpoints->connected();
    }
    if (done) done(std::move(result));
  });
}

bool AudioEndpointsWorker::setDefault(std::string id, std::function<void(bool)> done) {
  return enqueue([id = std::move(id), done = std::move(done)](AudioEndpoints* endpoints) {
    const bool taken = endpoints && endpoints->setDefaultEndpoint(id, 0);
    if (done) done(taken);
  });
}

AudioEndpoints* AudioEndpointsWorker::endpoints() {
  // A server that was missing may have come since.
  if (!m_endpoints) m_endpoints = AudioEndpoints::connect(m_timeout);
  return m_endpoints.get();
}

void AudioEndpointsWorker::run() {
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    auto request = std::move(m_queue.front());
    m_queue.pop_front();
    // Running unlocked lets callers queue meanwhile; the running request has left the queue, so
    // eight more can wait behind it.
    guard.unlock();
    request(endpoints());
    guard.lock();
  }
}
