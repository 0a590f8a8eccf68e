// The route table of the control service, its rows' handlers and the one place where failures
// become replies.
#include <array>
#include <quolt/ascii.hpp>
#include <quolt/configuration.hpp>
#include <quolt/crypto.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/utf8.hpp>
#include <stdexcept>

#include "handler.hpp"
#include "qr.hpp"
#include "relay.hpp"

namespace quolt::control {

namespace fs = std::filesystem;

namespace {

const char* const bad_request_text = "Проверьте поля, подключение и выбранную конфигурацию";
const char* const connection_text =
    "Нет SSH-соединения. Проверьте пароль/ключ и подтверждение SSH-хоста через мастер.";
const char* const failed_text = "Операция не выполнена";

constexpr std::size_t max_qr_characters = 4096;

Json error(const char* text) {
    return Json{{"error", text}};
}

// Turns a failure of rows 5-17 into one of three fixed replies; its own message never leaves. A
// relay's failure also names what the owner can do about it (`reason`), and a panel's refusal its
// status, so that the web UI can advise.
void answer_failure(Handler& handler, std::exception_ptr failure) {
    if (handler.replied()) return;  // the reply itself failed: the connection is gone
    int status = 503;
    const char* text = failed_text;
    Json advice = Json::object();
    try {
        std::rethrow_exception(failure);
    } catch (const PanelRejected& rejected) {
        status = 400, text = bad_request_text;
        advice = {{"reason", "rejected"}, {"status", rejected.status()}};
    } catch (const HostKeyNotAccepted&) {
        text = connection_text, advice = {{"reason", "host_key"}};
    } catch (const LoginRefused&) {
        text = connection_text, advice = {{"reason", "login"}};
    } catch (const ServerUnreachable&) {
        text = connection_text, advice = {{"reason", "unreachable"}};
    } catch (const PanelUnavailable&) {
        text = connection_text, advice = {{"reason", "panel"}};
    } catch (const ValidationError&) {
        status = 400, text = bad_request_text;
    } catch (const MissingField&) {
        status = 400, text = bad_request_text;
    } catch (const NotFound&) {
        status = 400, text = bad_request_text;
    } catch (const nlohmann::json::parse_error&) {
        status = 400, text = bad_request_text;
    } catch (const nlohmann::json::out_of_range& e) {
        constexpr int key_not_found = 403;
        if (e.id == key_not_found) status = 400, text = bad_request_text;
    } catch (const SshError&) {
        text = connection_text;
    } catch (const OsError&) {
        text = connection_text;
    } catch (const std::system_error&) {
        text = connection_text;
    } catch (...) {
    }
    Json reply = error(text);
    reply.update(advice);
    handler.reply(status, reply);
}

// ---- rows that need no token

void health(Handler& handler) {
    handler.reply(200, Json{{"status", "ok"}});
}

void download(Handler& handler, std::string_view name) {
    const fs::path& resources = handler.service().resources;
    fs::path candidate = resources / "downloads" / name;
    std::error_code status_error;
    if (fs::symlink_status(candidate, status_error).type() == fs::file_type::not_found)
        candidate = resources / "releases" / "public" / name;
    auto file = platform::RegularFile::open(candidate);
    if (!file) {
        handler.reply(404, error("Release unavailable"));
        return;
    }
    handler.send_file(name, *file);
}

void web_file(Handler& handler, const char* file, std::string_view type) {
    std::optional<std::string> text;
    try {
        text = files::read(handler.service().resources / "apps" / "control" / "web" / file);
    } catch (const OsError&) {
        handler.reply(404, error("Не найдено"));
        return;
    }
    handler.reply_bytes(200, *text, type);
}

// ---- rows 5-9: the configuration

void config_summary(Handler& handler) {
    Json data = handler.state().read();
    Json& stored = data.at("profiles");
    if (!stored.is_array()) throw ValidationError("Profiles are not a list");
    // No private key and no proxy URI leaves through this route.
    Json profiles = Json::array();
    for (const auto& entry : stored) {
        Json shown = entry;
        shown.erase("config");
        shown.erase("uri");
        profiles.push_back(std::move(shown));
    }
    Json summary = Json::object();
    summary["deployments"] = data.at("deployments");
    summary["profiles"] = std::move(profiles);
    summary["local"] = handler.service().local;
    handler.reply(200, summary);
}

void export_config(Handler& handler) {
    handler.reply(200, handler.state().read());
}

void import_config(Handler& handler) {
    handler.state().save(handler.body());
    handler.reply(200, Json{{"ok", true}});
}

void qr(Handler& handler) {
    const Json& value = handler.body().at("text");
    const std::string text = value.is_string() ? value.get<std::string>() : json::compact(value);
    if (utf8::length(text) > max_qr_characters) throw ValidationError("QR too large");
    handler.reply_bytes(200, qr_png(text), "image/png");
}

void store_deployment(Handler& handler) {
    State& state = handler.state();
    Json data = state.read();
    const Json stored = configuration::deployment(handler.body());
    // An update moves the deployment to the end of the list.
    Json deployments = Json::array();
    for (const auto& entry : data.at("deployments")) {
        if (!(entry.is_object() && entry.contains("id") && entry["id"] == stored["id"]))
            deployments.push_back(entry);
    }
    deployments.push_back(stored);
    data["deployments"] = std::move(deployments);
    state.save(data);
    handler.reply(200, stored);
}

void not_found(Handler& handler) {
    handler.reply(404, error("Не найдено"));
}

// ---- the table

enum : unsigned { GET = 1, POST = 2, BOTH = GET | POST };

struct Captures {
    std::string_view first;
    std::string_view second;
    bool post = false;  // the request's method, for rows that answer both
};

using Matcher = bool (*)(std::string_view path, Captures& captures);
using Action = void (*)(Handler& handler, const Captures& captures);

struct Row {
    unsigned methods;
    bool token;
    bool guard;
    Matcher match;
    Action act;
};

bool all_of(std::string_view text, bool (*allowed)(char)) {
    for (char c : text)
        if (!allowed(c)) return false;
    return true;
}

bool token_character(char c) {
    return ascii::is_alnum(c) || c == '_' || c == '-';
}

bool lower_hex(char c) {
    return ascii::is_digit(c) || (c >= 'a' && c <= 'f');
}

bool after(std::string_view path, std::string_view prefix, std::string_view& rest) {
    if (!path.starts_with(prefix)) return false;
    rest = path.substr(prefix.size());
    return true;
}

constexpr std::size_t subscription_token_length = 43;
constexpr std::size_t job_id_length = 24;

// Rows 1-4 need no token; the owner token is checked before row 5, and every authenticated POST
// has its body read before any path is compared. Rows 5-15 run under GUARD, but for row 13, which
// takes it only to store what it fetched.
const std::array<Row, 17> table{{
    // 1
    {GET, false, false, [](std::string_view p, Captures&) { return p == "/healthz"; },
     [](Handler& h, const Captures&) { health(h); }},
    // 2
    {GET, false, false,
     [](std::string_view p, Captures& c) {
         if (p != "/downloads/QuoltVPN-Windows-x64.zip" &&
             p != "/downloads/QuoltVPN-Linux.tar.gz" && p != "/downloads/QuoltVPN-Source.zip")
             return false;
         c.first = p.substr(p.rfind('/') + 1);
         return true;
     },
     [](Handler& h, const Captures& c) { download(h, c.first); }},
    // 3
    {GET, false, false,
     [](std::string_view p, Captures& c) {
         if (p != "/" && p != "/app.js" && p != "/app.css") return false;
         c.first = p;
         return true;
     },
     [](Handler& h, const Captures& c) {
         if (c.first == "/")
             web_file(h, "index.html", "text/html; charset=utf-8");
         else if (c.first == "/app.js")
             web_file(h, "app.js", "text/javascript; charset=utf-8");
         else
             web_file(h, "app.css", "text/css; charset=utf-8");
     }},
    // 4
    {GET, false, false,
     [](std::string_view p, Captures& c) {
         return after(p, "/sub/", c.first) && c.first.size() == subscription_token_length &&
                all_of(c.first, token_character);
     },
     [](Handler& h, const Captures& c) { subscription_feed(h, c.first); }},
    // 5
    {GET, true, true, [](std::string_view p, Captures&) { return p == "/api/config"; },
     [](Handler& h, const Captures&) { config_summary(h); }},
    // 6
    {GET, true, true, [](std::string_view p, Captures&) { return p == "/api/export"; },
     [](Handler& h, const Captures&) { export_config(h); }},
    // 7
    {POST, true, true, [](std::string_view p, Captures&) { return p == "/api/import"; },
     [](Handler& h, const Captures&) { import_config(h); }},
    // 8
    {POST, true, true, [](std::string_view p, Captures&) { return p == "/api/qr"; },
     [](Handler& h, const Captures&) { qr(h); }},
    // 9
    {POST, true, true, [](std::string_view p, Captures&) { return p == "/api/deployments"; },
     [](Handler& h, const Captures&) { store_deployment(h); }},
    // 10: provisioning job start; body: object with id, optional mode and credentials
    {POST, true, true, [](std::string_view p, Captures&) { return p == "/api/provision"; },
     [](Handler& h, const Captures&) { start_job(h); }},
    // 11: remember the entry password; body: object with id, optional entry_password
    {POST, true, true, [](std::string_view p, Captures&) { return p == "/api/session"; },
     [](Handler& h, const Captures&) { open_session(h); }},
    // 12: forget every remembered password; body: any JSON
    {POST, true, true, [](std::string_view p, Captures&) { return p == "/api/logout"; },
     [](Handler& h, const Captures&) { log_out(h); }},
    // 13: create a subscription; body: object with names and id. It relays to the panel first and
    // takes GUARD itself, only to store the subscription.
    {POST, true, false, [](std::string_view p, Captures&) { return p == "/api/subscriptions"; },
     [](Handler& h, const Captures&) { create_subscription(h); }},
    // 14: revoke a subscription; body: object with token
    {POST, true, true,
     [](std::string_view p, Captures&) { return p == "/api/subscriptions/revoke"; },
     [](Handler& h, const Captures&) { revoke_subscription(h); }},
    // 15: job view, and the answer to its prompt; first = job id, second = "answer" or empty
    {BOTH, true, true,
     [](std::string_view p, Captures& c) {
         std::string_view rest;
         if (!after(p, "/api/jobs/", rest) || rest.size() < job_id_length) return false;
         c.first = rest.substr(0, job_id_length);
         c.second = rest.substr(job_id_length);
         if (!all_of(c.first, lower_hex)) return false;
         if (c.second.empty()) return true;
         if (c.second != "/answer") return false;
         c.second = "answer";
         return true;
     },
     [](Handler& h, const Captures& c) { job_view(h, c.first, c.post && !c.second.empty()); }},
    // 16: the panel relay, without the lock; first = configuration identifier, second = the
    // panel path without its leading '/'
    {BOTH, true, false,
     [](std::string_view p, Captures& c) {
         std::string_view rest;
         if (!after(p, "/api/agent/", rest)) return false;
         const auto slash = rest.find('/');
         if (slash == std::string_view::npos || slash == 0) return false;
         c.first = rest.substr(0, slash);
         c.second = rest.substr(slash + 1);
         return all_of(c.first, token_character) && !c.second.empty();
     },
     [](Handler& h, const Captures& c) { relay(h, c.first, c.second, c.post); }},
    // 17
    {BOTH, true, false, [](std::string_view, Captures&) { return true; },
     [](Handler& h, const Captures&) { not_found(h); }},
}};

// The path component of the request target. A target in absolute form ("http://host/path", as
// proxies send it) is routed on its path like the usual origin form; its host is not ours to judge.
std::string_view path_of(std::string_view target) {
    if (const auto scheme = target.find("://");
        scheme != std::string_view::npos && !target.starts_with('/')) {
        const std::string_view rest = target.substr(scheme + 3);
        const auto path = rest.find_first_of("/?#");
        if (path == std::string_view::npos || rest[path] != '/') return "/";
        target = rest.substr(path);
    }
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

bool Handler::auth() const {
    std::string_view presented = header("Authorization").value_or("");
    constexpr std::string_view bearer = "Bearer ";
    if (presented.starts_with(bearer)) presented.remove_prefix(bearer.size());
    return crypto::equal_constant_time(presented, service_.token);
}

const Json& Handler::read_body() {
    if (header("Content-Type").value_or("") != "application/json")
        throw ValidationError("Expected JSON");
    const std::string_view announced = header("Content-Length").value_or("0");
    constexpr std::size_t max_digits = 7;  // MAX_BODY has seven digits
    std::size_t length = 0;
    bool valid = !announced.empty() && announced.size() <= max_digits;
    for (char c : announced) {
        if (!ascii::is_digit(c))
            valid = false;
        else
            length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!valid || length < 1 || length > MAX_BODY) throw ValidationError("Invalid request length");
    // Core's parser refuses deep nesting before anything walks the body.
    body_ = json::parse(read_exact(length));
    return body_;
}

void Handler::reply(int status, const Json& data, std::string_view type) {
    reply_bytes(status, json::compact(data), type);
}

void Handler::reply_bytes(int status, std::string_view bytes, std::string_view type,
                          const ExtraHeaders& extra) {
    replied_ = true;
    write_reply(status, type, bytes, extra);
}

void route(Handler& handler, bool post) {
    const std::string_view path = path_of(handler.target());
    const unsigned method = post ? POST : GET;
    Captures captures;
    captures.post = post;

    std::size_t row = 0;
    for (; row < table.size() && !table[row].token; ++row) {
        if ((table[row].methods & method) && table[row].match(path, captures)) {
            table[row].act(handler, captures);
            return;
        }
    }

    if (!handler.auth()) {
        handler.reply(401, error("Введите токен владельца"));
        return;
    }
    if (post) {
        // Read without the lock: a client that sends its body slowly holds only its own thread.
        try {
            handler.read_body();
        } catch (...) {
            answer_failure(handler, std::current_exception());
            return;
        }
    }

    for (; row < table.size(); ++row) {
        const Row& current = table[row];
        if (!(current.methods & method) || !current.match(path, captures)) continue;
        // Comparing paths touches no shared state: only a row that answers takes the lock, so a
        // request for the relay or an unknown path never waits behind a long locked one.
        std::unique_lock guard(GUARD, std::defer_lock);
        if (current.guard) guard.lock();
        try {
            current.act(handler, captures);
        } catch (...) {
            answer_failure(handler, std::current_exception());
        }
        return;
    }
}

}  // namespace quolt::control
