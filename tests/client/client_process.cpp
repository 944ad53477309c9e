/*
 * Starts the command-line client as a child process and collects its output, error text and exit
 * status through pipes. RunClient covers a whole run in one call; RunningClient keeps the child
 * between calls, so a test can wait for output, act, and then interrupt it. Both poll the two
 * streams together, so a child that fills one pipe is not blocked while the other is being read.
 * End of file on both streams is taken as the end of the run, and the child is reaped after it.
 */
#include "tests/client/client_process.h"

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// The program with its standard streams on the descriptors given (-1: the
// test's own); the pipes' ends are closed in the child.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err, std::initializer_list<int> pipeEnds) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (in >= 0) dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Copies left open here would keep a pipe from reaching its end: the child would hold a write
  // end of its own input.
  for (int fd : pipeEnds) close(fd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(HALVORN_REMOTE_BINARY));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(HALVORN_REMOTE_BINARY, argv.data());
  // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the test
  // process.
  _exit(127);
}

}  // namespace

ClientRun RunClient(const std::vector<std::string>& args, const std::string& input, const std::string& interruptWhen,
                    std::chrono::seconds limit) {
  ClientRun run;
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return run;
  const pid_t child = Spawn(args, in[0], out[1], err[1], {out[0], out[1], err[0], err[1], in[0], in[1]});
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  bool interrupted = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(child, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        // Searches all output so far, so a text split over two reads is found. The signal is sent
        // once.
        if (!interrupted && !interruptWhen.empty() && run.out.find(interruptWhen) != std::string::npos) {
          interrupted = true;
          kill(child, SIGINT);
        }
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can be followed alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(child, &status, 0);
  // A child that was killed or ended by a signal has no exit code, and run.status keeps its
  // initial value.
  if (!run.timedOut && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

RunningClient::RunningClient(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  const pid_t child = Spawn(args, -1, out[1], err[1], {out[0], out[1], err[0], err[1]});
  close(out[1]);
  close(err[1]);
  m_pid = child;
  m_out = out[0];
  m_err = err[0];
}

// Ends a client that was not interrupted; waitpid keeps it from staying behind as a zombie.
RunningClient::~RunningClient() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  for (int fd : {m_out, m_err})
    if (fd >= 0) close(fd);
}

// Waits at most span for the first activity, then makes at most one read per stream. Callers loop
// around it.
void RunningClient::readFor(std::chrono::milliseconds span) {
  pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  std::string* sinks[2] = {&m_run.out, &m_run.err};
  if (poll(fds, 2, static_cast<int>(span.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      (i == 0 ? m_out : m_err) = -1;
    }
  }
}

bool RunningClient::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Covers everything since the start, so text that has already arrived succeeds at once.
  while (m_run.out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With both streams closed nothing more can come, so it gives up before the timeout.
    if (left.count() <= 0 || (m_out < 0 && m_err < 0)) return false;
    readFor(std::min(left, std::chrono::milliseconds(200)));
  }
  return true;
}

ClientRun RunningClient::interrupt(std::chrono::seconds limit) {
  if (m_pid <= 0) return m_run;
  kill(m_pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((m_out >= 0 || m_err >= 0) && std::chrono::steady_clock::now() < deadline)
    readFor(std::chrono::milliseconds(200));
  if (m_out >= 0 || m_err >= 0) {
    m_run.timedOut = true;
    kill(m_pid, SIGKILL);
  }
  int status = 0;
  waitpid(m_pid, &status, 0);
  // Marks the child as reaped: the destructor sends no signal, and a second call returns the
  // stored result.
  m_pid = -1;
  if (!m_run.timedOut && WIFEXITED(status)) m_run.status = WEXITSTATUS(status);
  return m_run;
}

std::vector<std::string> PortArgs(int port) { return {"--port", std::to_string(port)}; }

}  // namespace testsupport
