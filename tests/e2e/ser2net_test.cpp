// The program against a serial server no one here wrote: Debian's ser2net on
// loopback in front of clock-sim on a pseudo-terminal, as a raw TCP port
// (TCPC_) and as RFC 2217 (RFC2217_), beside the pseudo-terminal itself.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {
std::string ser2net_path() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// ser2net in the foreground for the life of the object, its connections on
// free loopback ports in front of `device`.
class Ser2net {
public:
    Ser2net(const TempDir& dir, const std::string& device) {
        // Three ports, each free just now and none the same.
        raw_port_ = free_loopback_port();
        do telnet_port_ = free_loopback_port();
        while (telnet_port_ == raw_port_);
        do plain_telnet_port_ = free_loopback_port();
        while (plain_telnet_port_ == raw_port_ || plain_telnet_port_ == telnet_port_);
        const std::string config = dir.file("ser2net.yaml");
        // The line is set up at 115200 baud by the server; an RFC 2217
        // client may change it.
        write_file(config, "%YAML 1.1\n---\n"
                           "connection: &raw\n  accepter: tcp,127.0.0.1," + std::to_string(raw_port_) +
                               "\n  connector: serialdev," + device + ",115200n81,local\n"
                           "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                               std::to_string(telnet_port_) + "\n  connector: serialdev," + device +
                               ",115200n81,local\n"
                           "connection: &plain\n  accepter: telnet,tcp,127.0.0.1," +
                               std::to_string(plain_telnet_port_) + "\n  connector: serialdev," + device +
                               ",115200n81,local\n");
        log_ = ::open(dir.file("ser2net.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = spawn({ser2net_path(), "-n", "-d", "-c", config, "-P", dir.file("ser2net.pid")}, dir.path, {}, log_,
                     log_);
        ready_ = eventually([&] { return connects(raw_port_) && connects(telnet_port_); });
    }
    ~Ser2net() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (log_ >= 0) ::close(log_);
    }
    bool ready() const { return ready_; }
    std::string raw() const { return "TCPC_127.0.0.1:" + std::to_string(raw_port_); }
    std::string rfc2217() const { return "RFC2217_127.0.0.1:" + std::to_string(telnet_port_); }
    std::string plain_telnet() const { return "RFC2217_127.0.0.1:" + std::to_string(plain_telnet_port_); }

private:
    static bool connects(int port);
    int raw_port_ = 0, telnet_port_ = 0, plain_telnet_port_ = 0;
    int log_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

bool Ser2net::connects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

class Ser2netGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (ser2net_path().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/test installs it): skipped";
    }
    TempDir dir;
    ProcessResult ctl(const std::string& port, const std::string& speed, std::vector<std::string> args) {
        args.insert(args.begin(), {program("clockctl"), "--traffic-log", "off", "--port", port, "--speed", speed});
        return run_process(args, dir.path, 60000);
    }
    // The offset the simulator recorded at the newest set of its clock.
    std::string offset_after_set() const {
        std::string last = "none";
        static const std::regex re(R"( 60 11 60 .* offset_ms=(-?\d+))");
        for (const auto& line : lines_of(read_file(dir.file("frames.txt")))) {
            std::smatch m;
            if (std::regex_search(line, m, re)) last = m[1];
        }
        return last;
    }
};
}  // namespace

// Read and set on the second through both kinds of gateway port, as
// directly on the pseudo-terminal: the set lands within 2 ms of the
// simulator's clock (it records whole milliseconds).
TEST_F(Ser2netGateway, ReadAndSetThroughBothKindsOfPort) {
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "115200", "--clock-offset", "700", "--frames",
                    dir.file("frames.txt")});
    Ser2net gateway(dir, dir.file("line"));
    ASSERT_TRUE(gateway.ready()) << read_file(dir.file("ser2net.log"));
    for (const std::string& port : {dir.file("line"), gateway.raw(), gateway.rfc2217()}) {
        SCOPED_TRACE(port);
        ProcessResult r = ctl(port, "115200", {"read-time"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        r = ctl(port, "115200", {"set-time"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string after = offset_after_set();
        ASSERT_NE(after, "none");
        // Under a sanitizer the program is too slow to be held to milliseconds.
        EXPECT_LE(std::abs(std::stoi(after)), kSanitizedBuild ? 25 : 2) << "the simulator's clock after the set";
        // Off again for the next port.
        r = ctl(port, "115200", {"set-time", "--at", "2030-01-01 00:00:00"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
}

// The speed is set from the program through RFC 2217 and reaches the line;
// through a raw port the line stays as the server's own set-up says, and a
// controller at another speed hears noise.
TEST_F(Ser2netGateway, TheSpeedReachesTheLineOnlyThroughRfc2217) {
    SimProcess sim({"--pty", dir.file("line"), "--only-speed", "19200", "--frames", dir.file("frames.txt")});
    Ser2net gateway(dir, dir.file("line"));
    ASSERT_TRUE(gateway.ready()) << read_file(dir.file("ser2net.log"));
    const struct {
        std::string port, speed;
        int exit_code;
    } cases[] = {
        {gateway.rfc2217(), "19200", 0},
        {gateway.rfc2217(), "115200", 1},
        {gateway.raw(), "19200", 1},
        {gateway.rfc2217(), "19200", 0},  // and back again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port + " at " + c.speed);
        const ProcessResult r = ctl(c.port, c.speed, {"read-time"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    }
    EXPECT_NE(read_file(dir.file("frames.txt")).find("at 115200 baud, heard only at 19200"), std::string::npos);
}

// A Telnet server without com port control refuses the option: said as
// such, exit 3, before anything is sent to a controller.
TEST_F(Ser2netGateway, AServerWithoutComPortControlIsSaidAsSuch) {
    SimProcess sim({"--pty", dir.file("line"), "--frames", dir.file("frames.txt")});
    Ser2net gateway(dir, dir.file("line"));
    ASSERT_TRUE(gateway.ready()) << read_file(dir.file("ser2net.log"));
    const ProcessResult r = ctl(gateway.plain_telnet(), "115200", {"read-time"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("RFC 2217"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("frames.txt")).find(" 60 11 "), std::string::npos) << "no request reached the line";
}
