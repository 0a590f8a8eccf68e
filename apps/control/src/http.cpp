// The HTTP layer of the control service: the listening socket, the accept loop, and one thread per
// request that parses it with Boost.Beast and writes HTTP/1.0 replies. The only file that includes
// Beast, which is slow to compile.
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <thread>

#include "connections.hpp"
#include "handler.hpp"
#include "host.hpp"
#include "platform/platform.hpp"

namespace quolt::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The pieces in which files are read and replies written; each piece has the reply deadline.
constexpr std::size_t chunk_bytes = 65536;
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 2 * MAX_BODY;

const char* const security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Everything one server and its requests share; requests in progress keep it alive.
struct Shared {
    Shared(const std::filesystem::path& folder, bool local, std::filesystem::path resources,
           const Limits& limits, Provisioning provisioning, Relaying relaying)
        : service{State(folder, std::move(relaying)),
                  {},
                  local,
                  std::move(resources),
                  std::move(provisioning),
                  {},
                  {},
                  false},
          connections(limits, platform::cut, [this] { wakeup.raise(); }) {}
    asio::io_context io;
    Service service;
    platform::Wakeup wakeup;
    Connections connections;
};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string http_date() {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm utc = platform::utc_now();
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
    Connection(Service& service, tcp::socket& socket, Connections& connections, Connections::Id id)
        : Handler(service), socket_(socket), connections_(connections), id_(id) {
        // The routes decide what a body may be; the header alone is bounded by Beast's own limit.
        parser_.body_limit(boost::none);
    }

    void serve() {
        boost::system::error_code error;
        http::read_header(socket_, buffer_, parser_, error);
        // Nothing was sent, or the client was too slow (or the oldest one at the bound).
        if (error == http::error::end_of_stream || connections_.was_cut(id_)) return;
        if (error) {
            page(400);
            return;
        }
        connections_.enter_phase(id_, Connections::Phase::busy);
        header_ = parser_.get().base();
        target_ = std::string(header_.target());
        head_only_ = header_.method() == http::verb::head;
        if (!addressed_here()) {
            page(421);
            return;
        }
        // From here on, however many others connect, this connection is not the one cut for room.
        if (auth()) connections_.mark_owner(id_);
        switch (header_.method()) {
            case http::verb::get:
                do_GET();
                break;
            case http::verb::post:
                do_POST();
                break;
            default:
                page(501);
        }
    }

    // Before any route or token check, so that turning away a page that rebound its own name to
    // loopback costs no more than a malformed request. Exactly one Host header: HTTP/1.1 requires
    // it, and with two, another reader might believe the other one.
    bool addressed_here() {
        const std::optional<std::uint16_t> port = service().loopback_port;
        if (!port) return true;
        if (header_.count(http::field::host) != 1) return false;
        const beast::string_view host = header_[http::field::host];
        return names_loopback_service({host.data(), host.size()}, *port);
    }

    void do_GET() { route(*this, false); }
    void do_POST() { route(*this, true); }

    std::string_view target() const override { return target_; }

    std::optional<std::string_view> header(std::string_view name) const override {
        const auto found = header_.find(beast::string_view(name.data(), name.size()));
        if (found == header_.end()) return std::nullopt;
        return std::string_view(found->value().data(), found->value().size());
    }

    void send_file(std::string_view name, platform::RegularFile& file) override {
        replied_ = true;
        http::response<http::empty_body> response{http::status::ok, 10};
        response.set(http::field::server, "QuoltVPN");
        response.set(http::field::date, http_date());
        response.set(http::field::content_type, "application/octet-stream");
        response.set(http::field::content_length, std::to_string(file.size()));
        response.set(http::field::content_disposition,
                     "attachment; filename=\"" + std::string(name) + "\"");
        response.set("X-Content-Type-Options", "nosniff");
        write_head(response);

        std::string chunk(chunk_bytes, '\0');
        std::uint64_t left = file.size();
        while (left > 0) {
            const std::size_t got =
                file.read(chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
            // A file that shrank while it was sent ends the reply short: the client sees the cut.
            if (got == 0) throw OsError("read: end of file");
            write_body({chunk.data(), got});
            left -= got;
        }
        connections_.enter_phase(id_, Connections::Phase::busy);
    }

  protected:
    std::string read_exact(std::size_t count) override {
        http::request_parser<http::string_body> body_parser{std::move(parser_)};
        body_parser.body_limit(count);
        boost::system::error_code error;
        connections_.enter_phase(id_, Connections::Phase::body);
        http::read(socket_, buffer_, body_parser, error);
        connections_.enter_phase(id_, Connections::Phase::busy);
        if (error) fail_io("read", error);
        return std::move(body_parser.get().body());
    }

    void write_reply(int status, std::string_view type, std::string_view body,
                     const ExtraHeaders& extra) override {
        http::response<http::empty_body> response{http::int_to_status(status), 10};
        response.result(static_cast<unsigned>(status));
        response.set(http::field::server, "QuoltVPN");
        response.set(http::field::date, http_date());
        response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
        response.set(http::field::content_length, std::to_string(body.size()));
        response.set(http::field::cache_control, "no-store");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Content-Security-Policy", security_policy);
        for (const auto& [name, value] : extra) response.insert(name, value);
        write_head(response);
        if (!head_only_) write_body(body);
        connections_.enter_phase(id_, Connections::Phase::busy);
    }

  private:
    // Every write of a reply runs under the reply deadline, so that a client that stops reading
    // cannot hold this thread and its connection slot in a blocked send for ever.
    void write_head(http::response<http::empty_body>& response) {
        connections_.enter_phase(id_, Connections::Phase::reply);
        http::response_serializer<http::empty_body> serializer{response};
        boost::system::error_code error;
        http::write_header(socket_, serializer, error);
        if (error) fail_io("write", error);
    }

    // In pieces of at most chunk_bytes, each with its own deadline.
    void write_body(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::string_view piece = bytes.substr(0, chunk_bytes);
            connections_.enter_phase(id_, Connections::Phase::reply);
            boost::system::error_code error;
            asio::write(socket_, asio::buffer(piece.data(), piece.size()), error);
            if (error) fail_io("write", error);
            bytes.remove_prefix(piece.size());
        }
    }

    // The server's own page for a request it does not route.
    void page(int status) { reply_bytes(status, error_page(status), "text/html; charset=utf-8"); }

    tcp::socket& socket_;
    Connections& connections_;
    const Connections::Id id_;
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
    platform::drain(socket.native_handle(), linger_time, linger_bytes);
}

// One detached thread per request. Its stack is smaller than the default 8 MiB so that the C
// library keeps finished stacks for the next requests: mapping and unmapping a fresh stack for
// every connection costs more than the request itself. Bodies are refused before deep nesting
// could need more.
constexpr std::size_t request_stack_bytes = 1 << 20;

struct Request {
    std::shared_ptr<Shared> shared;
    tcp::socket socket;
    Connections::Id id;
};

void serve(void* argument) {
    std::unique_ptr<Request> request(static_cast<Request*>(argument));
    tcp::socket& socket = request->socket;
    Connections& connections = request->shared->connections;
    // The request thread is a boundary: whatever happens, it ends by closing its connection.
    try {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Connection connection(request->shared->service, socket, connections, request->id);
        connection.serve();
    } catch (...) {
    }
    // Lingering is only waiting for the client: it leaves the slot to the next request.
    connections.enter_phase(request->id, Connections::Phase::linger);
    finish(socket);
    // Off the list before the descriptor closes: the accept loop cuts only listed connections.
    connections.leave(request->id);
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

struct Server::Impl {
    std::shared_ptr<Shared> shared;
    tcp::acceptor acceptor;
    tcp protocol = tcp::v4();
    std::uint16_t port = 0;
    std::thread accepter;
    std::mutex lock;
    std::atomic<bool> stopping = false;
    bool stopped = false;

    explicit Impl(std::shared_ptr<Shared> s) : shared(std::move(s)), acceptor(shared->io) {}

    // Out of descriptors: the pending connection stays readable, so make room and wait a moment
    // for the cut connection's thread to close its descriptor, instead of spinning.
    static constexpr auto back_off = std::chrono::milliseconds(10);

    void accept_loop() {
        Connections& connections = shared->connections;
        platform::Wakeup& wakeup = shared->wakeup;
        const platform::Handle listener = acceptor.native_handle();
        while (!stopping) {
            connections.cut_expired();
            const platform::Ready ready = platform::wait(listener, wakeup, until_next_deadline());
            if (ready.wakeup) wakeup.clear();
            if (!ready.listener) continue;
            // A connection is waiting. At the bound, the oldest connection that is not the
            // owner's makes room; when every counted connection is the owner's, the new one waits
            // in the listener's backlog until one of them ends. The deadlines are read again: the
            // wake-up just cleared may have told of one that the wait above did not know.
            if (connections.full()) {
                connections.make_room();
                rest(until_next_deadline());
                continue;
            }
            const platform::Accepted accepted = platform::accept_connection(listener);
            if (accepted.result == platform::AcceptResult::out_of_descriptors) {
                connections.make_room();
                rest(back_off);
                continue;
            }
            if (accepted.result == platform::AcceptResult::accepted)
                start_request(accepted.connection);
        }
        // Nothing enforces deadlines any more: connections that never sent a request, and those
        // that only wait for their client to close, go now; requests in progress run to their
        // end.
        connections.cut_waiting();
    }

    std::optional<std::chrono::milliseconds> until_next_deadline() const {
        const auto deadline = shared->connections.next_deadline();
        if (!deadline) return std::nullopt;
        return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Connections::Clock::now());
    }

    // Sleeps until the connections change (or `timeout` passes) without watching the listener.
    void rest(std::optional<std::chrono::milliseconds> timeout) {
        if (platform::wait(std::nullopt, shared->wakeup, timeout).wakeup) shared->wakeup.clear();
    }

    void start_request(platform::Handle handle) {
        tcp::socket socket(shared->io);
        boost::system::error_code error;
        socket.assign(protocol, handle, error);
        if (error) {
            platform::close(handle);
            return;
        }
        const Connections::Id id = shared->connections.enter(handle);
        auto request = std::make_unique<Request>(Request{shared, std::move(socket), id});
        if (platform::spawn_detached(serve, request.get(), request_stack_bytes)) {
            request.release();
            return;
        }
        // No thread: the connection closes unanswered.
        shared->connections.leave(id);
        request->socket.close(error);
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
    impl_->stopping = true;
    impl_->shared->wakeup.raise();
    if (impl_->accepter.joinable()) impl_->accepter.join();
    stop_jobs(impl_->shared->service);
    impl_->shared->service.state.close_relays();
}

void Server::close() {
    stop();
    std::lock_guard hold(impl_->lock);
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::unique_ptr<Server> start(const std::filesystem::path& folder,
                              const std::filesystem::path& resources, const std::string& bind,
                              std::uint16_t port, bool local, const Limits& limits,
                              Provisioning provisioning, Relaying relaying) {
    platform::keep_memory_private();
    if (provisioning.worker.empty()) provisioning.worker = files::executable_path();
    auto shared = std::make_shared<Shared>(folder, local, resources, limits,
                                           std::move(provisioning), std::move(relaying));
    shared->service.token = owner_token(shared->service.state.folder);

    auto impl = std::make_unique<Server::Impl>(shared);
    boost::system::error_code error;
    const auto address = asio::ip::make_address(bind, error);
    if (error) throw OsError(bind + ": " + error.message());
    const tcp::endpoint endpoint(address, port);
    const platform::Handle listener = platform::open_listener(address.is_v6());
    impl->acceptor.assign(endpoint.protocol(), listener, error);
    if (error) {
        platform::close(listener);
        throw OsError(bind + ": " + error.message());
    }
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) impl->acceptor.non_blocking(true, error);
    if (error) throw OsError(bind + " port " + std::to_string(port) + ": " + error.message());
    impl->protocol = endpoint.protocol();
    impl->port = impl->acceptor.local_endpoint().port();
    // Set before the accept loop starts, so every request thread sees it.
    if (address.is_loopback()) shared->service.loopback_port = impl->port;

    impl->accepter = std::thread([raw = impl.get()] { raw->accept_loop(); });
    return std::make_unique<Server>(std::move(impl));
}

}  // namespace quolt::control
