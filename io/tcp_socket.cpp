// Socket helpers for the TCP natives.

#include "io/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "runtime/oriel.h"

namespace {

// Builds IPv4 TCP sockets for clients and servers and reports their addresses as script values.
// Connecting resolves the host to a single address, opens a socket, connects it and then sets
// TCP_NODELAY; listening needs no lookup and binds a local address instead. Both close the
// descriptor when a later step fails, so the caller gets either a ready descriptor, which it then
// owns, or -1.
bool resolve_ipv4(const char* host, int port, sockaddr_in* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    std::memcpy(address, found->ai_addr, sizeof *address);
    freeaddrinfo(found);
    address->sin_port = htons(uint16_t(port));
    return true;
}

}  // namespace

void set_no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// FIONBIO rather than fcntl: <fcntl.h> defines LOCK_READ and LOCK_WRITE as macros.
bool set_non_blocking(int fd, bool non_blocking) {
    int on = non_blocking ? 1 : 0;
    return ioctl(fd, FIONBIO, &on) == 0;
}

int tcp_connect(const char* host, int port) {
    sockaddr_in address;
    if (!resolve_ipv4(host, port, &address)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    set_no_delay(fd);
    return fd;
}

int tcp_listen(int port, bool local_only) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The cast keeps the low 16 bits, so 65616 means port 80. With port 0 the system picks a free
    // port, which socket_address_value can report with peer false.
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(local_only ? INADDR_LOOPBACK : INADDR_ANY);
    // SO_REUSEADDR has to be set before bind to have an effect; it lets a restarted server bind
    // while old connections on the port are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_handle_type(TcpHandleKind kind) {
    static int first_type = 0;
    alloc_handle_types(&first_type, 3);
    // The kind is an offset: if the first reserved type were 10, ASYNC_STREAM_HANDLE would give
    // 12.
    return first_type + kind;
}

Value socket_address_value(Heap* heap, Value* error, int fd, bool peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // A negative fd marks a closed socket and gives none without a system call.
    int result = fd < 0 ? -1
                 : peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (result != 0 || address.sin_family != AF_INET) return NONE_VALUE;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return NONE_VALUE;
    Value pair = create_array(heap, 2);
    Value name = pair.value ? create_string(heap, text, -1) : NONE_VALUE;
    if (!name.value || set_array_elem(heap, pair, 0, name) != OK ||
        set_array_elem(heap, pair, 1, int_value(ntohs(address.sin_port))) != OK) {
        return native_fail(heap, error, "out of memory");
    }
    return pair;
}
