#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zorv::testing {

namespace fs = std::filesystem;

// A directory of its own for one test, removed afterwards.
struct Scratch {
  fs::path root;

  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorv-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    chmod(root.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

inline void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What a tree holds: each entry's kind, permission bits and content (or link target).
struct Entry {
  char kind;  // 'f' file, 'd' directory, 'l' link, '?' other
  unsigned mode;
  std::string content;
  // Made by the test, an entry is the runner's: root's under CI, the builder's under a
  // package build.
  unsigned owner = static_cast<unsigned>(geteuid());
  unsigned group = static_cast<unsigned>(getegid());
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    struct stat status {};
    lstat(path.c_str(), &status);
    Entry entry{'?', static_cast<unsigned>(status.st_mode & 07777), {}};
    if (S_ISREG(status.st_mode)) entry = {'f', entry.mode, ReadFile(path)};
    if (S_ISDIR(status.st_mode)) entry.kind = 'd';
    if (S_ISLNK(status.st_mode)) entry = {'l', 0, fs::read_symlink(path).string()};
    entry.owner = status.st_uid;
    entry.group = status.st_gid;
    tree[fs::relative(path, root).string()] = entry;
  }
  return tree;
}

inline std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << entry.kind << " " << std::oct << entry.mode << std::dec << " " << entry.owner << ":" << entry.group
             << " " << entry.content.size() << " bytes";
}

// Where the program's standard output goes; kFile is the file named by `outputFile`.
enum class Output { kPipe, kDevFull, kClosed, kBrokenPipe, kFile };

struct RunResult {
  int status = -1;  // the exit status, or 1000 + the signal that ended it
  std::string out;
  std::string err;
};

inline std::string Drain(int descriptor) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = read(descriptor, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(got));
  close(descriptor);
  return bytes;
}

inline constexpr unsigned kRunLimitSeconds = 120;

// A program started and not yet waited for.
struct Started {
  pid_t pid = -1;
  int out = -1;  // the reading ends of its standard output and error, or -1
  int err = -1;
  Output output = Output::kPipe;
  fs::path outputFile;
};

// How a program is started. Nothing of the test's own environment reaches it: a test
// that compares the console must not inherit the caller's locale (CI has C.UTF-8).
struct RunOptions {
  std::vector<std::string> arguments = {};
  std::vector<std::string> environment = {};  // besides the locale
  std::optional<std::string> locale = "C";    // LC_ALL; none: no locale variable at all
  Output output = Output::kPipe;
  fs::path outputFile = {};              // for Output::kFile
  std::vector<std::string> prefix = {};  // what runs the program: strace, setpriv
};

// Starts `program` in `directory`, with nothing on standard input.
inline Started StartProgram(const std::string& program, const fs::path& directory, RunOptions options = {}) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
  const Output output = options.output;
  // Nobody may hold the reading end, or the writer would not see the pipe broken.
  if (output == Output::kBrokenPipe) close(outPipe[0]);
  std::vector<std::string> environment = options.environment;
  if (options.locale) environment.push_back("LC_ALL=" + *options.locale);
  const pid_t child = fork();
  if (child == 0) {
    // A generous limit, so that a run that hangs fails its test instead of stalling
    // the suite; it outlives the exec.
    alarm(kRunLimitSeconds);
    if (chdir(directory.c_str()) != 0) _exit(200);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (output == Output::kPipe) dup2(outPipe[1], STDOUT_FILENO);
    if (output == Output::kDevFull) dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
    if (output == Output::kBrokenPipe) dup2(outPipe[1], STDOUT_FILENO);
    if (output == Output::kFile)
      dup2(open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    if (output == Output::kClosed) close(STDOUT_FILENO);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    std::vector<std::string> words = options.prefix;
    words.push_back(program);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& word : words) argv.push_back(word.data());
    for (std::string& variable : environment) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(201);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  return {child, output == Output::kBrokenPipe ? -1 : outPipe[0], errPipe[0], output, options.outputFile};
}

inline RunResult WaitProgram(const Started& started) {
  RunResult result;
  if (started.out >= 0) result.out = Drain(started.out);
  result.err = Drain(started.err);
  int status = 0;
  waitpid(started.pid, &status, 0);
  if (started.output == Output::kFile) result.out = ReadFile(started.outputFile);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}

// For a test that gives up waiting on `started`: ends it and says what it had said
// (strace's own complaint, say), so that the failure explains itself.
inline std::string GiveUp(const Started& started) {
  kill(started.pid, SIGKILL);
  const RunResult result = WaitProgram(started);
  return "the program ended with " + std::to_string(result.status) + "; its standard error: " + result.err +
         "; its standard output: " + result.out;
}

inline RunResult RunProgram(const std::string& program, const fs::path& directory, RunOptions options = {}) {
  return WaitProgram(StartProgram(program, directory, std::move(options)));
}

// Runs `command` with /bin/sh -e in `at`: a test's set-up that must succeed.
inline void Shell(const std::string& command, const fs::path& at) {
  ASSERT_EQ(RunProgram("/bin/sh", at, {.arguments = {"-ec", command}}).status, 0) << command;
}

}  // namespace zorv::testing
