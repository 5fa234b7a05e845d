/*
 * Prepares TCP sockets, sends whole blocks over them against a deadline, and closes them. Failures
 * come back as an errno or as a message text, with errno left as the failing call set it. Late
 * input is drawn in through the pump that the caller passes, so one loop serves server and client.
 */
#include "tcp_socket.h"
#include "language.h"

#include "ticks.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

void drop_socket(int& fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    fd = -1;
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_int(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

const char* tcp_socket_options(int fd) {
    if (!set_nonblocking(fd)) return N_("[%s] Переключение в неблокирующий режим: ошибка %d");
    if (!set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) || !set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds) ||
        !set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds))
        return N_("[%s] Включение KeepAlive: ошибка %d");
    if (!set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1)) return N_("[%s] Включение TCP_NODELAY: ошибка %d");
    return nullptr;
}

int tcp_send_all(int fd, const std::uint8_t* bytes, int count) {
    // Set once on entry, so partial progress does not extend it: 8 bytes get 20 * 8 + 20 = 180 ms
    // in all, however many sends they take.
    const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + 20u * std::uint32_t(count) + 20u;
    int done = 0;
    while (done < count) {
        const ssize_t n = ::send(fd, bytes + done, size_t(count - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const int wait = deadline_remaining_ms(deadline);
        if (wait == 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, wait);
    }
    return 0;
}

void tcp_wait_on(pollfd* fds, nfds_t n, int ms) {
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    ::poll(fds, n, ms);
}

void tcp_gather_late(PortSlot& s, int (*pump)(PortSlot&)) {
    // The fill, not the pump's result, shows whether anything came. The cap of 16 rounds keeps a
    // peer that goes on sending from holding up the caller.
    for (int round = 0; round < 16 && s.rx.fill() < kRingSize / 2; ++round) {
        const int before = s.rx.fill();
        pump(s);
        if (s.rx.fill() == before) break;
    }
}
