#pragma once

// A small HTTP/1.0 server on 127.0.0.1 for tests: serves the pages it was
// given from a thread of its own and records each request's headers.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  HttpServer();  // listens on a free port
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void addPage(const std::string& path, const std::string& body,
               const std::string& contentType = "text/html; charset=utf-8");
  int port() const { return m_port; }
  std::string url(const std::string& path) const;
  std::vector<Request> requests() const;

 private:
  void run();
  void serve(int client);

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::map<std::string, std::pair<std::string, std::string>> m_pages;
  std::vector<Request> m_requests;
  std::thread m_thread;
};

}  // namespace testsupport
