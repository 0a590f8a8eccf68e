#include "quolt/test_support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quolt::test_support {

namespace {

// A TCP socket bound to a free port of 127.0.0.1; returns the socket and sets `port`.
int bound_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // close may overwrite errno, so the error of bind or getsockname is kept first.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot find a free port: " + std::string(std::strerror(error)));
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int free_loopback_port() {
    int port = 0;
    ::close(bound_socket(port));
    return port;
}

RefusingPort::RefusingPort() : socket_(bound_socket(port_)) {}

RefusingPort::~RefusingPort() {
    ::close(socket_);
}

}  // namespace quolt::test_support
