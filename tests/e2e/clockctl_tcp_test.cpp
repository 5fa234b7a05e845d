// clockctl over TCP client and server ports against clock-sim.
#include "cp866.h"
#include "process.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>


TEST(ClockctlTcp, ClientPortAgainstAListeningController) {
    TempDir dir;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the number chosen
    // is read back through listen_port().
    SimProcess sim({"--listen", "127.0.0.1:0", "--frames", dir.file("frames.txt")});
    ASSERT_GT(sim.listen_port(), 0) << sim.first_line();
    const std::string port = "TCPC_127.0.0.1:" + std::to_string(sim.listen_port());
    ProcessResult r = run_process({program("clockctl"), "--port", port, "--connect-wait", "3000", "sound", "on"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"Звук вкл..", "Успешно.."}));
    EXPECT_NE(read_file(dir.file("frames.txt")).find(" 60 11 11 9A"), std::string::npos);
    // The log is compared whole, so an extra frame or a retry would fail here: one request out,
    // one byte 00 back. It is written in CP866 while this source is not, hence the conversion.
    EXPECT_EQ(log_without_stamps(read_file(dir.file("port.out"))),
              to_cp866("\r\nВход в программу\r\n\n\n STAMP Запись (порт 1)-> 60 11 11 9A \n"
                       "\n STAMP Чтение  порта 1<- 00 \n"));

    // The same simulator serves this second run, so it has to accept a new client after the first
    // one has left.
    r = run_process({program("clockctl"), "--port", port, "--connect-wait", "3000", "eeprom"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out).size(), 33u);
}

TEST(ClockctlTcp, ServerPortWithTheControllerConnecting) {
    TempDir dir;
    // Both sides need the number before either starts, so it is picked here rather than by the
    // kernel at bind time.
    const int port = free_loopback_port();
    SimProcess sim({"--connect", "127.0.0.1:" + std::to_string(port), "--frames", dir.file("frames.txt")});
    ProcessResult r = run_process(
        {program("clockctl"), "--port", "TCPS_" + std::to_string(port), "--connect-wait", "5000", "read-time"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Fatal on a mismatch, because the next line indexes the second element.
    ASSERT_EQ(lines_of(r.out).size(), 2u);
    // rfind with position 0 is a prefix test; what follows the word is left unchecked.
    EXPECT_EQ(lines_of(r.out)[1].rfind("Успешно ", 0), 0u);
    EXPECT_NE(read_file(dir.file("frames.txt")).find(" 60 11 61 7A"), std::string::npos);
    // A port that serves any client says so, without --verbose.
    EXPECT_NE(r.err.find("слушает все интерфейсы и обслуживает любого клиента"), std::string::npos) << r.err;

    // One bound to an address says nothing of it.
    sim.stop();
    // The first simulator is stopped before this one starts, as both dial the same port and either
    // could become the client.
    SimProcess bound({"--connect", "127.0.0.1:" + std::to_string(port)});
    r = run_process({program("clockctl"), "--port", "TCPS_127.0.0.1:" + std::to_string(port), "--connect-wait", "5000",
                     "read-time"},
                    dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// A link that cannot be made is the port's failure (exit 3), said as such,
// and nothing is sent: with or without --connect-wait, to a refused port.
TEST(ClockctlTcp, RefusedLinkIsThePortsFailureAndSendsNothing) {
    TempDir dir;
    const int port = free_loopback_port();
    // Two rounds: the empty list adds no option, the second adds a 300 ms wait.
    for (const std::vector<std::string>& wait : {std::vector<std::string>{}, {"--connect-wait", "300"}}) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> args{program("clockctl"), "--port", "TCPC_127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), wait.begin(), wait.end());
        args.insert(args.end(), {"sound", "on"});
        ProcessResult r = run_process(args, dir.path);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("соединение не установлено: в соединении отказано"), std::string::npos) << r.err;
        // The bound covers the whole child run, so a refusal must not turn into a long wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(read_file(dir.file("port.out")).find("60 11 11 9A"), std::string::npos);
    }
}

// A TCP server that no client joins within --connect-wait: said, exit 3.
TEST(ClockctlTcp, ServerWithoutAClientWithinTheWait) {
    TempDir dir;
    ProcessResult r = run_process({program("clockctl"), "--port", "TCPS_127.0.0.1:" + std::to_string(free_loopback_port()),
                                   "--connect-wait", "200", "read-time"},
                                  dir.path);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("за 200 мс к порту никто не подключился"), std::string::npos) << r.err;
}

TEST(ClockctlTcp, PeerThatVanishesOrResetsNeverHangsIt) {
    TempDir dir;
    // The socket listens before the thread starts, so a connection made before accept() is queued,
    // not refused.
    const int listener = loopback_listener(4);
    std::thread peer([&] {
        for (int i = 0; i < 2; ++i) {
            int c = accept(listener, nullptr, nullptr);
            char buf[16];
            // Waits for the request, so the link ends in mid-exchange. Closing with unread data
            // could itself cause a reset and blur the two cases.
            recv(c, buf, sizeof buf, 0);
            // Linger switched on with a zero timeout makes close() send a reset instead of the
            // normal shutdown.
            linger l{1, 0};
            if (i == 1) setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(c);  // first an orderly close, then a reset
        }
    });
    const std::string port = "TCPC_127.0.0.1:" + std::to_string(port_of(listener));
    for (int i = 0; i < 2; ++i) {
        ProcessResult r = run_process({program("clockctl"), "--port", port, "--connect-wait", "2000", "read-time"},
                                      dir.path, 10000);
        // Not 3: the link was made, and only the reply is missing. Both endings must look the same
        // to the user.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(lines_of(r.out),
                  (std::vector<std::string>{"Время чтение", "Ошибка..", "Таймаут при приеме (нет ответа)"}));
    }
    // Joined before the listener is closed, since the thread still uses that descriptor in
    // accept().
    peer.join();
    close(listener);
}

// A client that sends requests and never reads its replies is dropped once its
// replies pile up; another client is still answered.
TEST(ClockctlTcp, ClientThatNeverReadsDoesNotSilenceTheOthers) {
    TempDir dir;
    SimProcess sim({"--listen", "127.0.0.1:0"});
    ASSERT_GT(sim.listen_port(), 0);
    int flood = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    // Set before connect() so that the small window holds from the handshake on and replies back
    // up into the simulator sooner.
    setsockopt(flood, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(sim.listen_port()));
    ASSERT_EQ(connect(flood, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Clock reads, 4 bytes in and 8 out, until the simulator stops taking
    // them (it is stuck, or it dropped us). Bounded: 5 s at the most.
    const std::uint8_t read_clock[4] = {0x60, 0x11, 0x61, 0x7A};
    std::vector<std::uint8_t> burst;
    // 1000 requests make 4000 bytes a send, which call for 8000 bytes of replies that nobody
    // reads.
    for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), read_clock, read_clock + 4);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int stalled_ms = 0;
    while (std::chrono::steady_clock::now() < end && stalled_ms < 500) {
        // MSG_DONTWAIT turns a full buffer into EAGAIN instead of a block; MSG_NOSIGNAL turns a
        // dropped link into an error instead of a SIGPIPE that would kill the test.
        if (send(flood, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            stalled_ms = 0;
        } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Any accepted send resets the count, so the loop ends only after 50 waits of 10 ms in
            // a row without progress.
            stalled_ms += 10;
        } else {
            break;  // dropped
        }
    }
    const std::string port = "TCPC_127.0.0.1:" + std::to_string(sim.listen_port());
    const ProcessResult r =
        run_process({program("clockctl"), "--port", port, "--connect-wait", "3000", "sound", "on"}, dir.path, 10000);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Kept open until clockctl has finished, so the second client is served while this one is
    // still unread.
    close(flood);
}

TEST(ClockctlTcp, ClientByHostName) {
    TempDir dir;
    SimProcess sim({"--listen", "127.0.0.1:0"});
    ASSERT_GT(sim.listen_port(), 0) << sim.first_line();
    const std::string port = "TCPC_localhost:" + std::to_string(sim.listen_port());
    const ProcessResult r =
        run_process({program("clockctl"), "--port", port, "--connect-wait", "3000", "sound", "on"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"Звук вкл..", "Успешно.."}));
}

// A port name that does not parse: exit 3, the port and the reason named,
// and nothing listens.
TEST(ClockctlTcp, BadTcpNamesAreRefusedBeforeAnySocket) {
    TempDir dir;
    // Used in the last name below, the one with a usable port number and a bad address, and so the
    // port to probe afterwards.
    const int free = free_loopback_port();
    for (const std::string& name : std::vector<std::string>{"TCPS_70000", "TCPS_-1", "TCPS_abc", "TCPS_ 5x", "TCPC_127.0.0.1",
                                   "TCPS_" + std::to_string(free) + "@not-an-address"}) {
        const ProcessResult r = run_process({program("clockctl"), "--port", name, "--speed", "4800", "read-time"},
                                            dir.path);
        EXPECT_EQ(r.exit_code, 3) << name;
        EXPECT_NE(r.err.find("clockctl: " + name + ": Ошибка в параметрах"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Неверное имя порта"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(free));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing listens";
    close(fd);
}

// A server port another program listens on: said as such, with who holds
// it, as a busy serial port is; the system's error named, not numbered.
TEST(ClockctlTcp, AServerPortHeldElsewhereNamesItsHolder) {
    TempDir dir;
    // The test process itself is the holder, which is why its own pid is expected in the message.
    const int holder = loopback_listener();
    const ProcessResult r = run_process(
        {program("clockctl"), "--port", "TCPS_127.0.0.1:" + std::to_string(port_of(holder)), "read-time"}, dir.path);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("адрес уже занят другой программой (его держит процесс "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pid " + std::to_string(getpid())), std::string::npos) << r.err;
    close(holder);
}
