// Running the suite's programs from tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessResult {
    int exit_code = -1;  // -1: killed or did not finish in time
    std::string out, err;
};

// Runs a program to its end (bounded by timeout_ms) in `cwd`, with extra
// environment entries "NAME=value".
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd = ".",
                          int timeout_ms = 20000, const std::vector<std::string>& env = {});

// clock-sim in the background for the life of the object.
class SimProcess {
public:
    // args after the program name; with --pty, waits until the link exists.
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    std::string first_line() const { return first_line_; }
    int listen_port() const;  // the port of a --listen simulator
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string first_line_;
};

// Starts a program in the background in `cwd` with extra environment
// entries, its standard output on out_fd (and error on err_fd unless -1).
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            int out_fd, int err_fd);

std::string program(const std::string& name);  // path of a built program
std::vector<std::string> lines_of(const std::string& text);
