/*
 * Sends HTTP requests to a panel through SSH connections that are kept and reused per deployment.
 * A request takes the deployment's live connection or opens one, reads the panel's token and bind
 * address while opening, then exchanges one request and reply on a forwarded stream. The map of
 * entries is shared by request threads and a background thread that drops idle connections, under
 * one mutex that is not held during logins or exchanges. Connections are shared pointers, so
 * dropping one from the map leaves running requests their own hold on it.
 */
#include "relay.hpp"

#include <quolt/configuration.hpp>
#include <quolt/json.hpp>
#include <quolt/ssh.hpp>
#include <vector>

#include "panel_input.hpp"

namespace quolt::control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int panel_port = 8787;
// Both panel files are small; a larger one is not the panel's.
constexpr std::size_t max_panel_file = 64 * 1024;
constexpr std::size_t read_piece = 64 * 1024;

// Without data this is a GET with no body and no Content-Length. Each request has its own stream,
// hence Connection: close.
std::string request_text(std::string_view path, const std::string& token,
                         const std::optional<Json>& data) {
    std::string text = data ? "POST " : "GET ";
    text += path;
    text += " HTTP/1.1\r\nHost: agent\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    std::string body;
    if (data) {
        body = json::compact(*data, json::NonAscii::escape);
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

}  // namespace

bool allowed_panel_path(std::string_view path) {
    if (path == "/api/status" || path == "/api/devices" || path == "/api/revoke" ||
        path == "/api/update")
        return true;
    constexpr std::string_view profile = "/api/profile/";
    if (!path.starts_with(profile)) return false;
    path.remove_prefix(profile.size());
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    // The form is all that follows the first slash, so "/api/profile/a/b/conf" yields the form
    // "b/conf" and is refused, as is a query string after "conf".
    const std::string_view form = path.substr(slash + 1);
    return configuration::is_device_name(path.substr(0, slash)) && (form == "conf" || form == "qr");
}

// One open connection with what was read from the panel's files when it opened. Requests in
// flight hold it; it closes when the last of them lets go after the relay dropped it.
struct Relay::Link {
    Link(const Identity& identity, const Relaying& settings)
        : session(ssh::Endpoint{"Entry", identity.host, identity.port, "root"},
                  settings.known_hosts.empty() ? ssh::default_known_hosts() : settings.known_hosts,
                  policy, timings(settings)) {}

    static ssh::Timings timings(const Relaying& settings) {
        ssh::Timings timings;
        timings.handshake = settings.login;
        timings.channel = settings.exchange;
        timings.keepalive = std::chrono::milliseconds(0);  // it closes when idle instead
        timings.transfer = settings.login;
        return timings;
    }

    // Declared before session because members are built in this order and session's initialiser is
    // given policy.
    ssh::RecordedKeysOnly policy;
    ssh::Session session;
    std::string token;
    std::string bind;
};

struct Relay::Entry {
    Identity identity;
    std::shared_ptr<Link> link;
    // Moved forward when the link is taken, when a request succeeds and while the idle closer sees
    // the link in use.
    Clock::time_point last_used;
    // Set when a login was refused with the credentials in use: one failed login is all the
    // owner's server (and its Fail2Ban) sees until the credentials change.
    bool refused = false;
    // Only one connection is opened at a time for one deployment.
    std::shared_ptr<std::mutex> opening = std::make_shared<std::mutex>();
};

// The thread starts in the body, once the mutex, map and condition variable it uses have been
// built.
Relay::Relay(Relaying settings) : settings_(std::move(settings)) {
    idle_closer_ = std::jthread([this](std::stop_token stop) { close_idle(stop); });
}

// Defined here, where Link and Entry are complete types. Destroying the jthread requests a stop,
// which wakes its wait, and joins it.
Relay::~Relay() = default;

PanelReply Relay::agent(const Json& deployment, const std::string& password, std::string_view path,
                        const std::optional<Json>& data) {
    const std::string identifier = deployment.at("id").get<std::string>();
    const Identity identity{deployment.at("entry").get<std::string>(),
                            deployment.at("entry_ssh_port").get<int>(),
                            deployment.at("key").get<std::string>()};
    std::shared_ptr<Link> link;
    try {
        link = acquire(identifier, identity, password);
        // One deadline covers writing the request and reading the whole reply; logging in and
        // opening the stream come under other limits.
        const auto deadline = Clock::now() + settings_.exchange;
        ssh::Stream stream = link->session.forward(link->bind, panel_port, settings_.channel);
        stream.write(request_text(path, link->token, data), deadline);
        PanelReplyReader reader;
        for (bool complete = false; !complete;) {
            const std::string piece = stream.read_some(read_piece, deadline);
            if (piece.empty()) {
                // An empty piece is the end of the stream; the reader is told, because no further
                // piece can complete the reply.
                reader.end_of_stream();
                break;
            }
            complete = reader.feed(piece);
        }
        PanelReply reply = reader.take();
        if (reply.status != 200) throw PanelRejected(reply.status);
        std::lock_guard lock(mutex_);
        entries_[identifier].last_used = Clock::now();
        return reply;
    } catch (const HostKeyNotAccepted&) {
        // The relay's own failures derive from SshError or OsError, so they are rethrown first;
        // the general handlers below would turn them into ServerUnreachable.
        throw;
    } catch (const LoginRefused&) {
        throw;
    } catch (const PanelUnavailable&) {
        throw;
    } catch (const ssh::ChannelRefused& refused) {
        // The link is not retired here: a refused channel leaves the connection to later requests.
        throw PanelUnavailable(refused.what());
    } catch (const SshError& failure) {
        // Whatever broke, the next request starts on a new connection.
        if (link) retire(identifier, link);
        throw ServerUnreachable(failure.what());
    } catch (const OsError& failure) {
        if (link) retire(identifier, link);
        throw ServerUnreachable(failure.what());
    }
}

// Two locks work together: mutex_ guards the map for short steps, and the entry's opening mutex is
// held through a login. Threads that waited for that login then find its live link or its refusal
// instead of logging in again. mutex_ is released before opening is locked; taking them the other
// way round could deadlock.
std::shared_ptr<Relay::Link> Relay::acquire(const std::string& identifier, const Identity& identity,
                                            const std::string& password) {
    std::shared_ptr<std::mutex> opening;
    std::shared_ptr<Link> replaced;  // closed outside the lock
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[identifier];
        if (entry.identity != identity) {
            // Another address, port or key is another server or another way in.
            replaced = std::move(entry.link);
            // The opening mutex is carried over, so threads already waiting on it and later ones
            // still exclude each other.
            entry = Entry{identity, nullptr, Clock::now(), false, entry.opening};
        }
        opening = entry.opening;
    }
    replaced.reset();
    std::lock_guard open_lock(*opening);
    std::shared_ptr<Link> stale;  // closed outside the lock
    {
        std::lock_guard lock(mutex_);
        // Looked up afresh, since another thread may have changed the entry while this one waited
        // for opening.
        Entry& entry = entries_[identifier];
        if (entry.refused) {
            throw LoginRefused("Entry: the login was refused; a new password is needed");
        }
        if (entry.link && entry.link->session.alive()) {
            entry.last_used = Clock::now();
            return entry.link;
        }
        stale = std::move(entry.link);
    }
    stale.reset();
    std::shared_ptr<Link> link;
    try {
        link = open(identity, password);
    } catch (const ssh::AuthenticationFailed& failure) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[identifier];
        // A refusal counts only against the identity that was tried; if the entry has since
        // changed, the new one keeps its own chance.
        if (entry.identity == identity) entry.refused = true;
        throw LoginRefused(failure.what());
    }
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[identifier];
    // If the identity changed during the login, the link is not stored: it serves this caller
    // alone and closes when released.
    if (entry.identity == identity) {
        entry.link = link;
        entry.last_used = Clock::now();
    }
    return link;
}

std::shared_ptr<Relay::Link> Relay::open(const Identity& identity, const std::string& password) {
    auto link = std::make_shared<Link>(identity, settings_);
    ssh::Login login;
    if (!identity.key.empty()) login.key_file = identity.key;
    // Keys the server does not take are failed logins to its Fail2Ban: only the deployment's own
    // key is offered, then the password.
    login.agent_and_default_keys = false;
    if (!password.empty()) login.password = &password;
    try {
        link->session.open(login);
    } catch (const ssh::HostKeyRejected& refused) {
        throw HostKeyNotAccepted(refused.what());
    }
    std::string token;
    std::string settings;
    const std::string folder = settings_.panel_folder + "/";
    try {
        token = link->session.read(folder + "panel.token", max_panel_file);
        settings = link->session.read(folder + "panel.json", max_panel_file);
    } catch (const TimeoutError&) {
        // Caught ahead of OsError so that a timeout is not reported as a panel that is missing.
        throw;
    } catch (const OsError& missing) {
        throw PanelUnavailable(missing.what());
    }
    link->token = panel_token(token);
    ssh::secure_zero(token);
    link->bind = panel_bind(settings);
    return link;
}

void Relay::retire(const std::string& identifier, const std::shared_ptr<Link>& link) {
    // Declared before the lock guard, so it is destroyed after the mutex is released and a closing
    // connection blocks nobody.
    std::shared_ptr<Link> dropped;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(identifier);
    // Only the link that failed is dropped; another thread may already have put a new one in its
    // place.
    if (found != entries_.end() && found->second.link == link)
        dropped = std::move(found->second.link);
}

void Relay::credentials_changed(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(identifier);
    if (found != entries_.end()) found->second.refused = false;
}

void Relay::close_all() {
    std::vector<std::shared_ptr<Link>> dropped;
    std::lock_guard lock(mutex_);
    for (auto& [identifier, entry] : entries_) {
        // Requests in flight keep their own reference and finish on the old connection; the next
        // request opens a new one.
        if (entry.link) dropped.push_back(std::move(entry.link));
        entry.refused = false;
    }
}

void Relay::close_idle(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        // The latest useful wake-up: a link stored after this moment cannot fall due sooner. With
        // an idle limit of 60 s and a link last used 45 s ago, next becomes 15 s from now.
        auto next = now + settings_.idle;
        std::vector<std::shared_ptr<Link>> dropped;
        for (auto& [identifier, entry] : entries_) {
            if (!entry.link) continue;
            // A connection with requests in flight is not idle.
            if (entry.link.use_count() > 1) entry.last_used = now;
            const auto closes = entry.last_used + settings_.idle;
            if (closes <= now) {
                dropped.push_back(std::move(entry.link));
            } else {
                next = std::min(next, closes);
            }
        }
        lock.unlock();
        // Closing happens with the mutex released, so requests need not wait for it.
        dropped.clear();
        lock.lock();
        // The predicate is always false, so the wait ends only at next or on a stop request.
        idle_wake_.wait_until(lock, stop, next, [] { return false; });
    }
}

}  // namespace quolt::control
