// The command runner: the only place in the daemon that forks.
//
// Everything the child needs (argument vector, pipes, signal mask) is made before fork; between
// fork and exec the child only calls async-signal-safe functions: no log, no lock, no allocation.
// An exec failure travels back to the parent as an errno through a close-on-exec pipe.
#include "core/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/daemon_end.h"
#include "core/log.h"
#include "core/strutil.h"
#include "core/unique_fd.h"

extern char** environ;

namespace {

constexpr const char* kShellPath = "/bin/sh";

// A close-on-exec pipe whose ends are never 0, 1 or 2, so that moving one of them onto a
// standard descriptor in the child cannot clobber another.
bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return read_end && write_end;
}

// Waits for `pid`, retrying on EINTR. Returns the wait status or nullopt.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Writes to a pipe whose reader may already be gone without letting SIGPIPE end the daemon:
// the signal is blocked for this thread and a pending one is taken away before unblocking.
bool write_to_child(int fd, std::string_view data) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = write_all(fd, data);
  int saved_errno = errno;
  if (!ok && saved_errno == EPIPE) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved_errno;
  return ok;
}

// How the child's standard descriptors are set up.
struct child_setup {
  int stdin_fd = -1;   // moved onto 0 when not -1
  int stdout_fd = -1;  // moved onto 1 when not -1
  int stderr_fd = -1;  // moved onto 2 when not -1
  bool close_stderr = false;
  bool own_group = false;  // the child leads a process group of its own
};

// Forks and executes `path` with `argv` (null-terminated). Returns the child's pid, or -1
// (logged) when it could not be started; in that case no child is left behind.
pid_t start_program(const char* path, char* const argv[], const child_setup& setup) {
  unique_fd error_read, error_write;
  if (!make_pipe(error_read, error_write)) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "pipe() failed, command not run");
    return -1;
  }
  sigset_t empty_set;
  sigemptyset(&empty_set);

  pid_t pid = fork();
  if (pid < 0) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "fork() failed, command not run");
    return -1;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    sigprocmask(SIG_SETMASK, &empty_set, nullptr);
    bool ok = !setup.own_group || setpgid(0, 0) == 0;
    if (setup.stdin_fd >= 0 && dup2(setup.stdin_fd, 0) < 0) ok = false;
    if (ok && setup.stdout_fd >= 0 && dup2(setup.stdout_fd, 1) < 0) ok = false;
    if (ok && setup.stderr_fd >= 0 && dup2(setup.stderr_fd, 2) < 0) ok = false;
    if (ok && setup.close_stderr) close(2);
    if (ok) execve(path, argv, environ);
    int child_errno = errno;
    ssize_t ignored = write(error_write.get(), &child_errno, sizeof child_errno);
    (void)ignored;
    _exit(127);
  }

  error_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(error_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    reap(pid);
    log_msg(kLogError, kWhereVarnholt, __LINE__, child_errno, "cannot execute %s", path);
    return -1;
  }
  return pid;
}

pid_t start_shell(const std::string& command, const child_setup& setup) {
  if (command.find('\0') != std::string::npos) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "command holds a NUL byte, not run");
    return -1;
  }
  char* const argv[] = {const_cast<char*>(kShellPath), const_cast<char*>("-c"),
                        const_cast<char*>(command.c_str()), nullptr};
  return start_program(kShellPath, argv, setup);
}

// The file `name` names: itself when it holds a '/', else the first executable of that name in
// PATH. Looked up before fork, since the child may not allocate.
std::optional<std::string> program_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The exit status of a finished child as the runner reports it.
int exit_status_of(pid_t pid) {
  std::optional<int> status = reap(pid);
  if (!status) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "waitpid() failed");
    return kCommandNotStarted;
  }
  if (WIFSIGNALED(*status)) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "Child may have been killed.");
    return 1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
}

class posix_runner final : public command_runner {
 public:
  int run(const std::string& command, bool close_stderr) override {
    child_setup setup;
    setup.close_stderr = close_stderr;
    pid_t pid = start_shell(command, setup);
    return pid < 0 ? kCommandNotStarted : exit_status_of(pid);
  }

  std::optional<std::string> read_output(const std::string& command) override {
    unique_fd out_read, out_write;
    if (!make_pipe(out_read, out_write)) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "pipe() failed, command not run");
      return std::nullopt;
    }
    child_setup setup;
    setup.stdout_fd = out_write.get();
    pid_t pid = start_shell(command, setup);
    out_write.reset();
    if (pid < 0) return std::nullopt;
    std::string output;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(out_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    out_read.reset();
    if (!reap(pid)) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "waitpid() failed");
      return std::nullopt;
    }
    return output;
  }

  std::optional<std::string> read_output_within(const std::string& command, int seconds,
                                                bool& in_time) override {
    in_time = true;
    unique_fd out_read, out_write;
    if (!make_pipe(out_read, out_write)) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "pipe() failed, command not run");
      return std::nullopt;
    }
    child_setup setup;
    setup.stdout_fd = out_write.get();
    setup.own_group = true;  // so that the kill at the deadline reaches what the shell started
    pid_t pid = start_shell(command, setup);
    out_write.reset();
    if (pid < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string output;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_read.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        in_time = false;
        break;
      }
      const ssize_t n = ready < 0 ? -1 : read(out_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    // Also at the end of the output: a process the shell left behind in the group goes with it.
    kill(-pid, SIGKILL);
    out_read.reset();
    if (!reap(pid)) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "waitpid() failed");
      return std::nullopt;
    }
    return output;
  }

  int run_with_input(const std::string& command, std::string_view input) override {
    unique_fd in_read, in_write;
    if (!make_pipe(in_read, in_write)) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "pipe() failed, command not run");
      return kCommandNotStarted;
    }
    child_setup setup;
    setup.stdin_fd = in_read.get();
    pid_t pid = start_shell(command, setup);
    in_read.reset();
    if (pid < 0) return kCommandNotStarted;
    // A child that stops reading early is not an error of ours; its status tells.
    write_to_child(in_write.get(), input);
    in_write.reset();
    return exit_status_of(pid);
  }
};

posix_runner g_posix_runner;
std::atomic<command_runner*> g_runner{&g_posix_runner};

// Starts the program argv[0] without a shell: its standard input from `stdin_fd` (-1: the
// daemon's), its output to /dev/null, its standard error to `stderr_fd` (-1: /dev/null).
// Returns the pid or -1 (logged).
pid_t start_argv(const std::vector<std::string>& argv, int stdin_fd, int stderr_fd) {
  if (argv.empty()) return -1;
  for (const std::string& word : argv)
    if (word.find('\0') != std::string::npos) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "argument holds a NUL byte, not run");
      return -1;
    }
  const std::optional<std::string> path = program_path(argv.front());
  if (!path) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "cannot find %s", argv.front().c_str());
    return -1;
  }
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  unique_fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "cannot open /dev/null, command not run");
    return -1;
  }
  child_setup setup;
  setup.stdin_fd = stdin_fd;
  setup.stdout_fd = null_fd.get();
  setup.stderr_fd = stderr_fd >= 0 ? stderr_fd : null_fd.get();
  return start_program(path->c_str(), words.data(), setup);
}

// What a finished child wrote into the memory file `fd`, cut to kErrorTextMaxBytes.
std::string memory_file_text(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0; text.size() < kErrorTextMaxBytes;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  if (text.size() > kErrorTextMaxBytes) text.resize(kErrorTextMaxBytes);
  return text;
}

}  // namespace

std::optional<std::string> command_runner::read_output_within(const std::string& command,
                                                              int seconds, bool& in_time) {
  return g_posix_runner.read_output_within(command, seconds, in_time);
}

int command_runner::run_argv(const std::vector<std::string>& argv) {
  pid_t pid = start_argv(argv, -1, -1);
  return pid < 0 ? kCommandNotStarted : exit_status_of(pid);
}

int command_runner::run_argv_with_input(const std::vector<std::string>& argv,
                                        std::string_view input, std::string* errors) {
  if (errors) errors->clear();
  unique_fd in_read, in_write;
  if (!make_pipe(in_read, in_write)) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "pipe() failed, command not run");
    return kCommandNotStarted;
  }
  // A memory file, not a pipe: a child that fills it while its input is still being written
  // cannot stall on it.
  unique_fd error_file;
  if (errors) {
    error_file.reset(memfd_create("stderr", MFD_CLOEXEC));
    if (!error_file) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "memfd_create() failed, command not run");
      return kCommandNotStarted;
    }
  }
  pid_t pid = start_argv(argv, in_read.get(), errors ? error_file.get() : 2);
  in_read.reset();
  if (pid < 0) return kCommandNotStarted;
  // A child that stops reading early is not an error of ours; its status tells.
  write_to_child(in_write.get(), input);
  in_write.reset();
  const int status = exit_status_of(pid);
  if (errors) *errors = memory_file_text(error_file.get());
  return status;
}

command_runner& current_runner() { return *g_runner.load(); }

void set_command_runner(command_runner* runner) {
  g_runner.store(runner ? runner : &g_posix_runner);
}

std::string shell_quote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string iptables_comment_text(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  return std::string(text.substr(0, kIptablesCommentMaxChars));
}

std::string iptables_comment_arg(std::string_view text) {
  return shell_quote(iptables_comment_text(text));
}

std::string strfmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  } else if (n < 0) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "Failed to vasprintf: %s.  Bailing out",
            std::strerror(errno));
    end_daemon_now(1);
  }
  va_end(args);
  return text;
}

int execute_command(const std::string& command, bool close_stderr) {
  return current_runner().run(command, close_stderr);
}

int execute_argv(const std::vector<std::string>& argv) { return current_runner().run_argv(argv); }

int execute_argv_with_input(const std::vector<std::string>& argv, std::string_view input,
                            std::string* errors) {
  return current_runner().run_argv_with_input(argv, input, errors);
}

std::string argv_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& word : argv) {
    if (!text.empty()) text += ' ';
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._/=,:@+-") == std::string::npos;
    text += plain ? word : shell_quote(word);
  }
  return text;
}

int run_shell_command(const std::string& command) { return current_runner().run(command, false); }

int iptables_command(std::string_view args) {
  return execute_command("iptables " + std::string(args));
}

int tc_command(std::string_view args) { return execute_command("tc " + std::string(args)); }

std::optional<std::string> command_first_line(const std::string& command, std::size_t max_chars) {
  std::optional<std::string> output = current_runner().read_output(command);
  if (!output) return std::nullopt;
  std::size_t end = output->find('\n');
  if (end == std::string::npos) end = output->size();
  output->resize(std::min(end, max_chars));
  return output;
}

std::optional<std::vector<std::string>> command_lines(const std::string& command) {
  std::optional<std::string> output = current_runner().read_output(command);
  if (!output) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output->size()) {
    std::size_t end = output->find('\n', start);
    if (end == std::string::npos) end = output->size();
    lines.emplace_back(*output, start, end - start);
    start = end + 1;
  }
  return lines;
}
