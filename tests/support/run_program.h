// Runs the built quillpost as a child process for end-to-end tests: exactly the given
// environment, `input` written to its standard input (then closed) while its standard output
// and standard error are collected, until it exits (RunProgram); or kept running with its input
// open, asked one request at a time (LiveServer).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qp::testing {

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

// A hang guard, not a timing assertion: a run that lasts longer is killed and fails the test.
inline Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& input = "", int hangGuardMs = 120000) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> argv = {QP_BIN_DIR "/quillpost"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& s : envCopy) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  Outcome o;
  size_t written = 0;
  if (input.empty()) close(in[1]);
  // Input is written as the program takes it, so a long input cannot dead-lock against
  // output the program writes meanwhile.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input.empty() ? -1 : in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangGuardMs);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(fds, 3, left) <= 0) {
      ADD_FAILURE() << "program did not finish";
      kill(pid, SIGKILL);
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in[1]);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

// One quillpost server whose input stays open, asked one call at a time (offset tokens and the
// kept connection live as long as the server process). Its standard error goes to /dev/null.
class LiveServer {
 public:
  // `answerGuardMs`: how long Ask waits for an answer line, a hang guard.
  explicit LiveServer(const std::vector<std::string>& env, int answerGuardMs = 120000) : guardMs_(answerGuardMs) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
      std::vector<std::string> envCopy = env;
      std::vector<char*> e;
      for (auto& v : envCopy) e.push_back(v.data());
      e.push_back(nullptr);
      std::string bin = QP_BIN_DIR "/quillpost";
      char* argv[] = {bin.data(), nullptr};
      execve(argv[0], argv, e.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN);
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  ~LiveServer() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Ends the server at once, calls still running or not.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // Sends request lines without waiting for answers.
  bool Send(const std::string& lines) {
    for (size_t done = 0; done < lines.size();) {
      const ssize_t n = write(in_, lines.data() + done, lines.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends one request line and returns the next answer line ("" when none came).
  std::string Ask(const std::string& request) {
    if (!Send(request + "\n")) return "";
    std::string answer;
    char c;
    while (answer.empty() || answer.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, guardMs_) <= 0 || read(out_, &c, 1) != 1) return "";
      answer.push_back(c);
    }
    answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int guardMs_;
};

}  // namespace qp::testing
