#pragma once

// The pids of this process's children whose program name contains a text
// (the web engine's page processes: "WebKitWebProcess"), from every thread's
// /proc children list.

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<int> ChildProcessesNamed(const std::string& name) {
  std::vector<int> found;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    int pid;
    while (children >> pid) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string command;
      std::getline(cmdline, command, '\0');
      if (command.find(name) != std::string::npos) found.push_back(pid);
    }
  }
  closedir(tasks);
  return found;
}

}  // namespace testsupport
