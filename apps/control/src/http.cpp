// The HTTP layer of the control service: the listening socket, the accept loop, and one thread per
// request that parses it with Boost.Beast and writes HTTP/1.0 replies. The only file that includes
// Beast, which is slow to compile.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <quolt/errors.hpp>
#include <thread>

#include "handler.hpp"

namespace quolt::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t chunk_bytes = 65536;
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 2 * MAX_BODY;

const char* const security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Everything one server and its requests share; requests in progress keep it alive.
struct Shared {
    Shared(const std::filesystem::path& folder, bool local, std::filesystem::path resources)
        : service{State(folder), {}, local, std::move(resources)} {}
    asio::io_context io;
    Service service;
};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string http_date() {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                  utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

[[noreturn]] void fail_io(const char* what, const boost::system::error_code& error) {
    throw OsError(std::string(what) + ": " + error.message());
}

std::string error_page(int status) {
    const std::string line = std::to_string(status) + " " +
                             std::string(http::obsolete_reason(http::int_to_status(status)));
    return "<!DOCTYPE html>\n<html><head><title>" + line + "</title></head><body><h1>" + line +
           "</h1></body></html>\n";
}

class Connection final : public Handler {
  public:
    Connection(Service& service, tcp::socket& socket) : Handler(service), socket_(socket) {
        // The routes decide what a body may be; the header alone is bounded by Beast's own limit.
        parser_.body_limit(boost::none);
    }

    void serve() {
        boost::system::error_code error;
        http::read_header(socket_, buffer_, parser_, error);
        if (error == http::error::end_of_stream) return;  // nothing was sent
        if (error) {
            page(400);
            return;
        }
        header_ = parser_.get().base();
        target_ = std::string(header_.target());
        switch (header_.method()) {
            case http::verb::get:
                do_GET();
                break;
            case http::verb::post:
                do_POST();
                break;
            default:
                head_only_ = header_.method() == http::verb::head;
                page(501);
        }
    }

    void do_GET() { route(*this, false); }
    void do_POST() { route(*this, true); }

    std::string_view target() const override { return target_; }

    std::optional<std::string_view> header(std::string_view name) const override {
        const auto found = header_.find(beast::string_view(name.data(), name.size()));
        if (found == header_.end()) return std::nullopt;
        return std::string_view(found->value().data(), found->value().size());
    }

    void send_file(std::string_view name, int fd, std::uint64_t size) override {
        replied_ = true;
        http::response<http::empty_body> response{http::status::ok, 10};
        response.set(http::field::server, "QuoltVPN");
        response.set(http::field::date, http_date());
        response.set(http::field::content_type, "application/octet-stream");
        response.set(http::field::content_length, std::to_string(size));
        response.set(http::field::content_disposition,
                     "attachment; filename=\"" + std::string(name) + "\"");
        response.set("X-Content-Type-Options", "nosniff");
        http::response_serializer<http::empty_body> serializer{response};
        boost::system::error_code error;
        http::write_header(socket_, serializer, error);
        if (error) fail_io("write", error);

        std::string chunk(chunk_bytes, '\0');
        std::uint64_t left = size;
        while (left > 0) {
            const ssize_t got =
                ::read(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
            if (got < 0 && errno == EINTR) continue;
            // A file that shrank while it was sent ends the reply short: the client sees the cut.
            if (got <= 0)
                throw OsError(std::string("read: ") +
                              (got < 0 ? std::strerror(errno) : "end of file"));
            asio::write(socket_, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), error);
            if (error) fail_io("write", error);
            left -= static_cast<std::uint64_t>(got);
        }
    }

  protected:
    std::string read_exact(std::size_t count) override {
        http::request_parser<http::string_body> body_parser{std::move(parser_)};
        body_parser.body_limit(count);
        boost::system::error_code error;
        http::read(socket_, buffer_, body_parser, error);
        if (error) fail_io("read", error);
        return std::move(body_parser.get().body());
    }

    void write_reply(int status, std::string_view type, std::string_view body) override {
        http::response<http::span_body<const char>> response{http::int_to_status(status), 10};
        response.result(static_cast<unsigned>(status));
        response.set(http::field::server, "QuoltVPN");
        response.set(http::field::date, http_date());
        response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
        response.set(http::field::content_length, std::to_string(body.size()));
        response.set(http::field::cache_control, "no-store");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Content-Security-Policy", security_policy);
        if (!head_only_) response.body() = {body.data(), body.size()};
        http::response_serializer<http::span_body<const char>> serializer{response};
        boost::system::error_code error;
        http::write(socket_, serializer, error);
        if (error) fail_io("write", error);
    }

  private:
    // The server's own page for a request it does not route.
    void page(int status) { reply_bytes(status, error_page(status), "text/html; charset=utf-8"); }

    tcp::socket& socket_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::request_header<> header_;
    std::string target_;
    bool head_only_ = false;
};

// Closes after the reply: first our side of the stream, then, once the client has closed too or a
// short while has passed, the socket. Closing with unread request bytes (a body we never read)
// would reset the connection and could destroy the reply on its way.
void finish(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const int fd = socket.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + linger_time;
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < linger_bytes;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        drained += static_cast<std::size_t>(got);
    }
    socket.close(ignored);
}

void serve(std::shared_ptr<Shared> shared, tcp::socket socket) {
    // The request thread is a boundary: whatever happens, it ends by closing its connection.
    try {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Connection connection(shared->service, socket);
        connection.serve();
    } catch (...) {
    }
    finish(socket);
}

// One detached thread per request. Its stack is smaller than the default 8 MiB so that the C
// library keeps finished stacks for the next requests: mapping and unmapping a fresh stack for
// every connection costs more than the request itself. Bodies are refused before deep nesting
// could need more.
constexpr std::size_t request_stack_bytes = 1 << 20;

struct Request {
    std::shared_ptr<Shared> shared;
    tcp::socket socket;
};

void* run_request(void* argument) {
    std::unique_ptr<Request> request(static_cast<Request*>(argument));
    serve(std::move(request->shared), std::move(request->socket));
    return nullptr;
}

void spawn(const std::shared_ptr<Shared>& shared, tcp::socket socket) {
    auto request = std::make_unique<Request>(Request{shared, std::move(socket)});
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;  // the connection closes unanswered
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, request_stack_bytes);
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, run_request, request.get()) == 0) request.release();
    ::pthread_attr_destroy(&attributes);
}

}  // namespace

struct Server::Impl {
    std::shared_ptr<Shared> shared;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    int wake[2] = {-1, -1};  // a pipe whose write end stops the accept loop
    std::thread accepter;
    std::mutex lock;
    bool stopped = false;

    explicit Impl(std::shared_ptr<Shared> s) : shared(std::move(s)), acceptor(shared->io) {}
    ~Impl() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void accept_loop() {
        std::array<pollfd, 2> watch{{{acceptor.native_handle(), POLLIN, 0}, {wake[0], POLLIN, 0}}};
        while (true) {
            const int ready = ::poll(watch.data(), watch.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watch[1].revents != 0) return;
            if (watch[0].revents == 0) continue;
            tcp::socket socket(shared->io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            if (error) {
                // Out of descriptors: the pending connection stays readable, so give the
                // requests in progress a moment to end instead of spinning.
                if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
                    error == asio::error::no_memory)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Children of this process (provisioning workers) must not hold connections open.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            spawn(shared, std::move(socket));
        }
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    close();
}

std::uint16_t Server::port() const {
    return impl_->port;
}

const std::string& Server::token() const {
    return impl_->shared->service.token;
}

State& Server::state() {
    return impl_->shared->service.state;
}

bool Server::local() const {
    return impl_->shared->service.local;
}

void Server::stop() {
    std::lock_guard hold(impl_->lock);
    if (impl_->stopped) return;
    impl_->stopped = true;
    const char byte = 0;
    while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (impl_->accepter.joinable()) impl_->accepter.join();
}

void Server::close() {
    stop();
    std::lock_guard hold(impl_->lock);
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::unique_ptr<Server> start(const std::filesystem::path& folder, const std::string& bind,
                              std::uint16_t port, bool local,
                              const std::filesystem::path& resources) {
    auto shared = std::make_shared<Shared>(folder, local, resources);
    shared->service.token = owner_token(shared->service.state.folder);

    auto impl = std::make_unique<Server::Impl>(shared);
    boost::system::error_code error;
    const auto address = asio::ip::make_address(bind, error);
    if (error) throw OsError(bind + ": " + error.message());
    const tcp::endpoint endpoint(address, port);
    impl->acceptor.open(endpoint.protocol(), error);
    if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) impl->acceptor.non_blocking(true, error);
    if (error) throw OsError(bind + " port " + std::to_string(port) + ": " + error.message());
    ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    impl->port = impl->acceptor.local_endpoint().port();

    if (::pipe2(impl->wake, O_CLOEXEC) != 0)
        throw OsError(std::string("pipe: ") + std::strerror(errno));
    impl->accepter = std::thread([raw = impl.get()] { raw->accept_loop(); });
    return std::make_unique<Server>(std::move(impl));
}

}  // namespace quolt::control
