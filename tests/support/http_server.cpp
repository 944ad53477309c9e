/*
 * Listens on a loopback port and answers requests from one background thread, one connection at a
 * time, closing each after its answer. Tests add pages and read the recorded requests from their
 * own threads, so both collections are used under m_lock. The destructor ends the thread before it
 * closes the listening socket.
 */
#include "tests/support/http_server.h"

#include <cctype>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

HttpServer::HttpServer() {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below finds out which.
  address.sin_port = 0;
  bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(m_listen, 16);
  socklen_t length = sizeof address;
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // Started last, because run() uses the listening socket at once.
  m_thread = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
  // run() looks at the flag between connections and waits at most 50 ms for one, so the join
  // returns soon unless a request is being served.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  close(m_listen);
}

void HttpServer::addPage(const std::string& path, const std::string& body, const std::string& contentType) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pages[path] = {contentType, body};
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

void HttpServer::run() {
  while (!m_stop) {
    pollfd fd{m_listen, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) continue;
    int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) serve(client);
  }
}

void HttpServer::serve(int client) {
  std::string data;
  char buffer[4096];
  // Reads up to the blank line that ends the headers, and gives up after 2 seconds of silence or
  // at 64 KiB. A request body is not waited for.
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
    pollfd fd{client, POLLIN, 0};
    if (poll(&fd, 1, 2000) <= 0) break;
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // The engine opens connections ahead of its requests; one that ends (or
  // stays silent) without a request line is no request.
  if (data.empty()) {
    close(client);
    return;
  }
  Request request;
  std::istringstream lines(data);
  std::string line;
  if (std::getline(lines, line)) {
    std::istringstream first(line);
    first >> request.method >> request.path;
  }
  while (std::getline(lines, line) && line != "\r" && !line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    request.headers[name] = value;
  }
  // Pages are found without the query: "/page.html?x=1" serves "/page.html", while the recorded
  // request keeps the full path.
  std::string path = request.path.substr(0, request.path.find('?'));
  std::string response;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Recorded before the answer goes out, so a client that has its answer will find its request
    // in requests(), unknown pages included.
    m_requests.push_back(request);
    auto page = m_pages.find(path);
    if (page != m_pages.end()) {
      response = "HTTP/1.0 200 OK\r\nContent-Type: " + page->second.first +
                 "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(page->second.second.size()) +
                 "\r\nConnection: close\r\n\r\n" + page->second.second;
    } else {
      response = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
  }
  size_t sent = 0;
  while (sent < response.size()) {
    // Without MSG_NOSIGNAL a client that hung up early would end the test program with SIGPIPE.
    // send may take only part of the data, hence the loop.
    ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(client);
}

}  // namespace testsupport
