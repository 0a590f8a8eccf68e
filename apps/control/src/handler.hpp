#pragma once
// One request as the routes see it. The HTTP layer (http.cpp, the only file that knows Boost.Beast)
// derives from Handler and supplies the wire; the routes (routes.cpp) only use what is here.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <quolt/control.hpp>

#include "platform/platform.hpp"

namespace quolt::control {

// A job's listener thread, and the sign that it has done its work.
struct Listener {
    std::thread thread;
    std::future<void> finished;
};

// What every request of one server shares.
struct Service {
    State state;
    std::string token;
    bool local = false;
    std::filesystem::path resources;
    Provisioning provisioning;
    // The bound port when the service listens on loopback: a request must then name it in its
    // Host header, with a loopback address or "localhost".
    std::optional<std::uint16_t> loopback_port;
    // The listeners not joined yet, and whether the jobs were stopped, after which none starts.
    // Only under GUARD.
    std::vector<Listener> listeners;
    bool jobs_stopped = false;
};

inline constexpr std::string_view json_type = "application/json; charset=utf-8";

// Headers that a reply carries after the usual ones, in this order.
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

class Handler {
  public:
    explicit Handler(Service& service) : service_(service) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    Service& service() { return service_; }
    State& state() { return service_.state; }

    virtual std::string_view target() const = 0;
    // The first value of a request header, or nothing when the request has none.
    virtual std::optional<std::string_view> header(std::string_view name) const = 0;

    // Whether the Authorization header (without one leading "Bearer ") is the owner token.
    bool auth() const;
    // Reads and parses the JSON request body; ValidationError when it is not what we take.
    const Json& read_body();
    // The body read by read_body (null before).
    const Json& body() const { return body_; }

    // JSON text (non-ASCII as is, ", " and ": ") with the given content type.
    void reply(int status, const Json& data, std::string_view type = json_type);
    void reply_bytes(int status, std::string_view bytes, std::string_view type,
                     const ExtraHeaders& extra = {});
    // Status 200 with the download headers, then the file in 64 KiB chunks.
    virtual void send_file(std::string_view name, platform::RegularFile& file) = 0;

    // Whether a reply has started: after that a failure can only end the connection.
    bool replied() const { return replied_; }

    // The service keeps no access log and no error log.
    void log_message() const {}

  protected:
    // Exactly `count` body bytes; OsError when the client goes away first.
    virtual std::string read_exact(std::size_t count) = 0;
    // Status line, Server, Date, then Content-Type, Content-Length, the four fixed headers and
    // the extra ones.
    virtual void write_reply(int status, std::string_view type, std::string_view body,
                             const ExtraHeaders& extra) = 0;

    bool replied_ = false;

  private:
    Service& service_;
    Json body_;
};

// Whether anything (a dangling link too) is at `path`; OsError when that cannot be told.
bool present(const std::filesystem::path& path);

// The owner token for the control folder `folder` (QUOLT_TOKEN, else control.token, made once).
std::string owner_token(const std::filesystem::path& folder);

// A password member of a request body as text, cut to its first 4096 characters. The web UI
// sends strings; other values are taken as their JSON text, and null or absence as nothing.
std::string password_member(const Json& object, const char* key);

// Row 10: starts a provisioning job and replies with its id.
void start_job(Handler& handler);
// Row 15: the job view; with `answer`, after answering the pending question.
void job_view(Handler& handler, std::string_view id, bool answer);
// Interrupts the running job's worker, kills it when it has not ended within
// Provisioning::stop_limit, and waits until every listener has ended; no job starts afterwards.
// Takes GUARD for itself, and must not be called while holding it.
void stop_jobs(Service& service);

// Row 4: the subscription feed, without the owner token.
void subscription_feed(Handler& handler, std::string_view token);
// Row 11: remembers the entry server's root password of one deployment.
void open_session(Handler& handler);
// Row 12: forgets every remembered password and closes the relay's connections.
void log_out(Handler& handler);
// Row 13: creates a subscription and replies with its path.
void create_subscription(Handler& handler);
// Row 14: revokes a subscription.
void revoke_subscription(Handler& handler);
// Row 16: relays one request to the device panel.
void relay(Handler& handler, std::string_view identifier, std::string_view panel_path, bool post);

// Matches the request against the route table and answers it.
void route(Handler& handler, bool post);

}  // namespace quolt::control
