#pragma once
// A plain HTTP client over a loopback socket that keeps the reply's header lines exactly as they
// came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quolt::control::testing {

struct Reply {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    // A header sent twice is listed twice, so a test can check both order and repetition.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, value] : headers) out.push_back(name);
        return out;
    }
    // The first exact match wins, case included, so looking up Content-Type also checks the
    // server's spelling. A missing header and one with an empty value both give an empty string.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return {};
    }
};

// A connected loopback socket; closed by the destructor. A `receive_buffer` in bytes makes the
// socket a client that can hold little of what the server sends.
class Socket {
  public:
    explicit Socket(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Before connecting: the window offered to the server is settled in the handshake.
        if (fd_ >= 0 && receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send(std::string_view data) {
        while (!data.empty()) {
            // The kernel may take only part of the data, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a connection closed by the server into an error here; without it
            // SIGPIPE would end the whole test process.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("send failed");
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Everything until the server closes, waiting at most `limit` in all.
    std::string receive_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string out;
        // Fixed once for the whole reply, so a server that trickles out single bytes cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("no end of reply in time");
            pollfd wait{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check above throws once
            // no time is left.
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0) throw std::runtime_error("recv failed");
            // Zero bytes means an orderly close, the one way to a result; a reset throws instead.
            if (got == 0) return out;
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Reads and drops everything until the server closes or resets the connection, waiting at
    // most `limit` in all; the number of bytes read.
    std::size_t discard_all(std::chrono::milliseconds limit) {
        std::size_t count = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("still open");
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Unlike in receive_all, a reset is as good an end as a close.
            if (got <= 0) return count;
            count += static_cast<std::size_t>(got);
        }
    }

    // Whether the server has said anything (or closed) within `wait`.
    bool readable(std::chrono::milliseconds wait) {
        pollfd check{fd_, POLLIN, 0};
        // poll reports a hang-up or an error unasked, hence a closed connection counts too.
        // Nothing is consumed, so a later receive still gets the data.
        return ::poll(&check, 1, static_cast<int>(wait.count())) > 0;
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

inline Reply parse_reply(const std::string& raw) {
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        throw std::runtime_error("no end of header in: " + raw.substr(0, 200));
    std::size_t pos = raw.find("\r\n");
    reply.status_line = raw.substr(0, pos);
    // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three digits
    // start at 9.
    reply.status = std::stoi(reply.status_line.substr(9, 3));
    // pos stands on the CRLF before the next header line. The last header's CRLF is the first half
    // of the blank line, at end, which stops the loop; a reply without headers never enters it.
    while (pos < end) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        const auto colon = line.find(": ");
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

inline Reply roundtrip(std::uint16_t port, const std::string& request) {
    Socket socket(port);
    socket.send(request);
    return parse_reply(socket.receive_all());
}

// The Host header line that a browser sends for http://127.0.0.1:<port>/.
inline std::string host_line(std::uint16_t port) {
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// Header lines come without their line ends, which are added here. The body is appended as it is,
// so a caller that sends one must supply its Content-Length.
inline std::string request_text(std::uint16_t port, const std::string& method,
                                const std::string& path, const std::vector<std::string>& headers,
                                const std::string& body = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\n" + host_line(port);
    for (const auto& header : headers) text += header + "\r\n";
    return text + "\r\n" + body;
}

inline Reply get(std::uint16_t port, const std::string& path,
                 const std::string& authorization = {}) {
    std::vector<std::string> headers;
    // An empty value leaves the header out altogether, which is how a request without credentials
    // is made.
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return roundtrip(port, request_text(port, "GET", path, headers));
}

inline Reply post(std::uint16_t port, const std::string& path, const std::string& body,
                  const std::string& authorization, const std::string& type = "application/json") {
    std::vector<std::string> headers{"Content-Type: " + type,
                                     "Content-Length: " + std::to_string(body.size())};
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return roundtrip(port, request_text(port, "POST", path, headers, body));
}

}  // namespace quolt::control::testing
