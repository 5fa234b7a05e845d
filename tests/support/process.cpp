/*
 * Runs programs as child processes and collects what they print. spawn() does the fork and exec
 * for both run_process(), which reads two pipes until they end or time runs out, and SimProcess,
 * which keeps clock-sim in the background and reads only its first line. Whoever calls spawn()
 * owns the returned pid and has to reap it with waitpid(), as run_process() and stop() do.
 */
#include "process.h"

#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            int out_fd, int err_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit, since exit would run the parent's exit handlers and flush
        // its copied stdio buffers. 126 tells a bad folder from 127, a program that could not be
        // started.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // The copy made by dup2 has no close-on-exec mark, so it outlives execv while the original
        // pipe ends close.
        dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // The programs speak the locale's language: a test hears the source
        // texts unless it asks for a language itself, whatever the locale of
        // whoever runs the suite.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
        // Nor do they find the com.ini of whoever runs the suite in their own
        // folder, unless a test gives them one.
        setenv("XDG_DATA_HOME", "/nonexistent/clock-setup-test-data", 1);
        // Applied after the resets above so that a test's own entries win. putenv keeps the
        // pointer itself, hence the strdup.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

std::string program(const std::string& name) {
    if (name == "clockctl") return build_dir() + "/cli/clockctl";
    if (name == "clock-sim") return build_dir() + "/sim/clock-sim";
    if (name == "clock-setup") return build_dir() + "/app/clock-setup";
    return build_dir() + "/" + name;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms,
                          const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawn(argv, cwd, env, out[1], err[1]);
    // As long as the parent holds a write end, the reads below would never see the end of the
    // stream.
    close(out[1]);
    close(err[1]);
    ProcessResult r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, int(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? r.out : r.err).append(buf, size_t(n));
            else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal, such as the SIGKILL at the deadline, gives -1; the output read until then
    // stays in r.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

SimProcess::SimProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), program("clock-sim"));
    pid_ = spawn(args, ".", {}, out[1], -1);
    close(out[1]);
    out_fd_ = out[0];
    // The first line says where the controller is. In --connect mode it
    // comes only once the other side listens: nothing to wait for here.
    if (std::find(args.begin(), args.end(), "--connect") != args.end()) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(out_fd_, &c, 1) != 1) break;
        if (c == '\n') break;
        first_line_ += c;
    }
}

int SimProcess::listen_port() const {
    auto colon = first_line_.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(first_line_.substr(colon + 1));
}

// Asks with SIGTERM, polls up to 300 times at 10 ms, about 3 s, and then kills. The -1 left in
// pid_ and out_fd_ makes a second call, such as the destructor's, do nothing.
void SimProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the loop has already reaped the child, this returns -1 and not 0, so no signal goes
        // to a pid that may have been reused.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

SimProcess::~SimProcess() { stop(); }
