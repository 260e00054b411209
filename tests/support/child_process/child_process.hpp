#pragma once

// A child that a program starts as programs do (posix_spawn of an ordinary
// command), and the descriptors of a process as /proc shows them, so that a
// test can tell which of the program's descriptors went into the child.

#include <dirent.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace child_process {

// What a process's descriptors refer to, by number: "/dev/pts/3",
// "socket:[1234]", "pipe:[99]". Empty when the process is gone.
inline std::map<int, std::string> descriptorTargets(pid_t pid) {
  std::map<int, std::string> targets;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return targets;
  }
  const int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || (pid == getpid() && number == own)) {
      continue;
    }
    char target[PATH_MAX] = {};
    const std::string link = directory + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
      targets[static_cast<int>(number)] = target;
    }
  }
  closedir(listing);
  return targets;
}

inline std::map<int, std::string> ownDescriptorTargets() { return descriptorTargets(getpid()); }

// The descriptors of `now` that `before` did not have (by number and target).
inline std::map<int, std::string> openedSince(const std::map<int, std::string>& before,
                                              const std::map<int, std::string>& now) {
  std::map<int, std::string> opened;
  for (const auto& [number, target] : now) {
    const auto found = before.find(number);
    if (found == before.end() || found->second != target) {
      opened[number] = target;
    }
  }
  return opened;
}

// Those of `ours` (this process's descriptors, by number) whose open file the
// child `pid` holds too, as "number -> target". Compared by open file with
// kcmp, not by name: a test double's own end of the same device is another
// open file and does not count.
inline std::set<std::string> sharedWith(pid_t pid, const std::map<int, std::string>& ours) {
  std::set<std::string> shared;
  const std::map<int, std::string> theirs = descriptorTargets(pid);
  for (const auto& [number, target] : ours) {
    for (const auto& [childNumber, childTarget] : theirs) {
      if (syscall(SYS_kcmp, getpid(), pid, KCMP_FILE, number, childNumber) == 0) {
        shared.insert(std::to_string(number) + " -> " + target);
      }
    }
  }
  return shared;
}

// `sleep` for a while, started with posix_spawnp and the program's
// descriptors as they are; killed and reaped when the object goes. Once
// constructed, the child has run exec, so its descriptors are final.
class SleepingChild {
 public:
  explicit SleepingChild(int seconds = 30) {
    const std::string duration = std::to_string(seconds);
    char command[] = "sleep";
    std::vector<char*> arguments = {command, const_cast<char*>(duration.c_str()), nullptr};
    error_ = posix_spawnp(&pid_, command, nullptr, nullptr, arguments.data(), environ);
    if (error_ != 0) {
      pid_ = -1;
      return;
    }
    waitForExec();
  }
  ~SleepingChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  bool started() const { return pid_ > 0; }
  int spawnError() const { return error_; }
  pid_t pid() const { return pid_; }
  // Still running (not ended, not a zombie).
  bool running() const {
    if (pid_ <= 0) {
      return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(status, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

 private:
  // posix_spawnp returns once the child has run exec, but an emulator
  // (qemu-user) makes its vfork a fork and returns at once: until its exec
  // the child still holds every descriptor, close-on-exec or not.
  void waitForExec() const {
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    for (int look = 0; look < kExecLooks; ++look) {
      char target[PATH_MAX] = {};
      const ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
      if (length > 0) {
        const std::string path(target, static_cast<std::size_t>(length));
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/sleep") == 0) {
          return;
        }
      }
      usleep(kExecLookIntervalUs);
    }
  }

  // At most 30 s for an exec on a loaded, emulated machine.
  static constexpr int kExecLooks = 30000;
  static constexpr useconds_t kExecLookIntervalUs = 1000;

  pid_t pid_ = -1;
  int error_ = 0;
};

}  // namespace child_process
