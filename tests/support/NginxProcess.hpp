#pragma once
// An nginx process run on a configuration file of the caller's, in the
// foreground (`daemon off` is passed on the command line), with `prefix`
// as its folder; stopped (SIGQUIT, then waited for) on destruction. For
// tests and benchmarks that put a real nginx beside the server. Not
// thread-safe; one owner.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace halvern::testsupport {

class NginxProcess {
 public:
  NginxProcess() = default;
  // Runs nginx (from PATH, else /usr/sbin/nginx); Started() tells whether it could.
  NginxProcess(const std::filesystem::path& prefix, const std::filesystem::path& conf) {
    std::string prefix_arg = prefix.string(), conf_arg = conf.string();
    std::string p = "-p", c = "-c", g = "-g", global = "daemon off;";
    for (const char* bin : {"nginx", "/usr/sbin/nginx"}) {
      std::string program = bin;
      std::vector<char*> argv{program.data(),  p.data(), prefix_arg.data(), c.data(),
                              conf_arg.data(), g.data(), global.data(),     nullptr};
      if (posix_spawnp(&pid_, bin, nullptr, nullptr, argv.data(), environ) == 0) return;
      pid_ = -1;
    }
  }
  ~NginxProcess() { Stop(); }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }  // the master; its workers are its children
  // False when it has ended already (a configuration it refused).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The installed nginx, or empty when there is none.
  static std::string Installed() {
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
      const auto path = std::filesystem::path(dir) / "nginx";
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) return path.string();
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace halvern::testsupport
