// One request as a client sends it, against the real control service on loopback: whatever the
// bytes (request head, headers, body up to the largest one taken), the service answers with one
// HTTP/1.0 reply or closes without one, and stays up for the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <quolt/control.hpp>
#include <string>
#include <string_view>

namespace {

// The owner token the seeds carry, so that the authenticated routes are reached too.
constexpr const char* owner_token = "fuzz-owner-token-0123456789abcdefghij";

std::uint16_t service_port() {
    static const std::unique_ptr<quolt::control::Server> server = [] {
        std::string folder =
            (std::filesystem::temp_directory_path() / "quolt-fuzz-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        ::setenv("QUOLT_TOKEN", owner_token, 1);
        return quolt::control::start(folder, folder, "127.0.0.1", 0, true);
    }();
    return server->port();
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

// Everything the service sends until it closes. Reading goes on while the input is sent, so that
// a long reply and a long input cannot wait on each other.
std::string exchange(int fd, std::string_view request) {
    std::string reply;
    char buffer[65536];
    bool writing = true;
    while (true) {
        if (writing && request.empty()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd wait{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&wait, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own timer
        if (ready <= 0) std::abort();               // the service neither read nor closed
        if (wait.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return reply;
            if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
        }
        if (writing && (wait.revents & POLLOUT)) {
            const ssize_t sent =
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                request.remove_prefix(static_cast<std::size_t>(sent));
            else if (errno != EAGAIN && errno != EINTR)
                writing = false;  // closed on us
        }
    }
}

// The service on loopback turns away a request whose Host does not name its port, which is known
// only once it runs; the seeds write "127.0.0.1:PORT" for it, so that their requests get routed.
std::string naming_port(std::string_view input, std::uint16_t port) {
    constexpr std::string_view placeholder = "127.0.0.1:PORT";
    const std::string actual = "127.0.0.1:" + std::to_string(port);
    std::string out;
    for (std::size_t at; (at = input.find(placeholder)) != std::string_view::npos;) {
        out += input.substr(0, at);
        out += actual;
        input.remove_prefix(at + placeholder.size());
    }
    out += input;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::uint16_t port = service_port();
    const int fd = connect_to(port);
    const std::string request =
        naming_port(std::string_view(reinterpret_cast<const char*>(data), size), port);
    const std::string reply = exchange(fd, std::string_view(request));
    ::close(fd);
    if (!reply.empty() &&
        (!reply.starts_with("HTTP/1.0 ") || reply.find("\r\n\r\n") == std::string::npos))
        std::abort();
    return 0;
}
