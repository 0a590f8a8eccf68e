#include "quolt/worker.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/platform.hpp"
#include "quolt/ascii.hpp"
#include "quolt/configuration.hpp"
#include "quolt/setup/engine.hpp"
#include "quolt/utf8.hpp"

namespace quolt::worker {

namespace {

using json::Json;

// One compiled pattern, matched from any thread with its own match data.
class Pattern {
  public:
    explicit Pattern(const char* expression) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr);
        if (code_ == nullptr) throw std::logic_error("a built-in pattern does not compile");
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool search(std::string_view text) const {
        std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
        if (!data) throw std::bad_alloc();
        const int result = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                       text.size(), 0, 0, data.get(), nullptr);
        if (result >= 0) return true;
        if (result == PCRE2_ERROR_NOMATCH) return false;
        // A line the matcher cannot finish is treated as a secret: masking too much is harmless.
        return true;
    }

  private:
    pcre2_code* code_ = nullptr;
};

// A long run of either Base64 alphabet: keys are standard Base64, while our own owner, panel and
// subscription tokens are URL-safe. The alphabets stay apart, so that a path ('/') with a
// hyphenated name in it does not join into one run.
const Pattern& secret_pattern() {
    static const Pattern pattern(
        "private.?key|preshared.?key|headerprotectionkey|password|парол|vless://|vpn://|"
        "vmess://|happ://|[A-Za-z0-9+/]{42,}={0,2}|[A-Za-z0-9_-]{42,}={0,2}");
    return pattern;
}

// The text with each %XX replaced by its byte; anything else, a lone '%' too, is kept. Links are
// often printed percent-encoded, which hides both their scheme and the '+' and '/' of a key.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && ascii::is_hex(text[i + 1]) &&
            ascii::is_hex(text[i + 2])) {
            out += static_cast<char>(ascii::hex_value(text[i + 1]) * 16 +
                                     ascii::hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string text_member(const Json& object, const char* key, std::string fallback) {
    auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (!found->is_string()) throw ValidationError(std::string("Invalid ") + key);
    return found->get<std::string>();
}

// Writes the protocol's event lines to the taken standard output.
class Events {
  public:
    explicit Events(std::FILE* out) : out_(out) {}

    void emit(std::string_view name,
              std::initializer_list<std::pair<const char*, std::string>> members) {
        Json event = Json::object();
        event["event"] = name;
        for (const auto& [key, value] : members) event[key] = value;
        const std::string line = json::compact(event) + "\n";
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0)
            throw OsError("the event stream is closed");
    }

  private:
    std::FILE* out_;
};

// One output stream of the engine, assembled into lines; each complete line becomes a `log`
// event, masked whole when it looks like it carries a secret.
//
// Only the new text of each piece is searched for its line end. An unfinished line that
// outgrows max_partial_line_bytes keeps just what its event can still need: the characters that
// a `log` event shows, whether a secret was seen in what was let go, and an overlap with the
// next piece in which a secret cut apart by the letting go is still whole, so that it ends as
// its first characters or the masked text, as a whole line would.
//
// Nothing here is exempt from masking: a line of the engine's host-key form in these streams may
// come from a server's own output, so it is masked like any other (its digest looks like a key).
// The engine's own announcement reaches the log through confirm_host_key instead.
class Logs {
  public:
    explicit Logs(Events& events) : events_(events) {}

    void write(std::string_view piece) {
        const std::string text = decoder_.feed(piece);
        std::string_view rest = text;
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
            pending_ += rest.substr(0, end);
            finish_line();
            rest.remove_prefix(end + 1);
        }
        pending_ += rest;
        if (pending_.size() > max_partial_line_bytes) let_go();
    }

  private:
    // Longer than the longest text that the secret pattern needs to match (a run of 42 Base64
    // characters, 126 bytes when each is percent-encoded), so that a secret is whole in one of the
    // searched parts.
    static constexpr std::size_t overlap_characters = 128;

    void let_go() {
        if (!long_line_) {
            shown_ = utf8::prefix(pending_, max_log_characters);
            long_line_ = true;
        }
        if (!secret_seen_) secret_seen_ = looks_secret(pending_);
        pending_.erase(0, pending_.size() - utf8::suffix(pending_, overlap_characters).size());
    }

    void finish_line() {
        if (long_line_) {
            if (!secret_seen_) secret_seen_ = looks_secret(pending_);
            events_.emit("log", {{"text", secret_seen_ ? std::string(masked_line) : shown_}});
        } else {
            emit_line(pending_);
        }
        pending_.clear();
        shown_.clear();
        long_line_ = false;
        secret_seen_ = false;
    }

    void emit_line(std::string_view line) {
        if (looks_secret(line)) line = masked_line;
        events_.emit("log", {{"text", std::string(utf8::prefix(line, max_log_characters))}});
    }

    Events& events_;
    utf8::StreamDecoder decoder_;
    std::string pending_;  // the unfinished line, or the end of it once it was let go
    bool long_line_ = false;
    std::string shown_;  // a long line's first max_log_characters characters
    bool secret_seen_ = false;
};

class ProtocolConsole : public setup::SetupConsole {
  public:
    ProtocolConsole(std::FILE* in, Events& events, std::map<std::string, std::string>& passwords)
        : in_(in), events_(events), passwords_(passwords) {}

    void info(std::string_view line) override { output_.write(std::string(line) + "\n"); }
    void output(std::string_view chunk) override { output_.write(chunk); }
    void error_output(std::string_view chunk) override { errors_.write(chunk); }

    std::string prompt(std::string_view question) override {
        if (question.find("Type INSTALL") != std::string_view::npos) return "INSTALL";
        events_.emit("prompt", {{"text", std::string(question)}});
        return answer();
    }

    // The host and the fingerprint travel as members of their own, and the text shows them as
    // the terminal does: all of it comes from the engine, none from the log streams.
    std::string confirm_host_key(std::string_view host, std::string_view fingerprint,
                                 std::string_view question) override {
        const std::string announcement = setup::host_key_line(host, fingerprint);
        events_.emit("log", {{"text", announcement}});
        events_.emit("prompt", {{"text", announcement + "\n" + std::string(question)},
                                {"host", std::string(host)},
                                {"fingerprint", std::string(fingerprint)}});
        return answer();
    }

    std::string password(std::string_view question) override {
        const char* key =
            question.find("Exit") != std::string_view::npos ? "exit_password" : "entry_password";
        auto found = passwords_.find(key);
        return found == passwords_.end() ? std::string() : found->second;
    }

  private:
    std::string answer() {
        std::optional<std::string> line = read_line(in_);
        if (!line) throw Cancelled();
        return parse_answer(*line);
    }

    std::FILE* in_;
    Events& events_;
    std::map<std::string, std::string>& passwords_;
    Logs output_{events_};
    Logs errors_{events_};
};

std::string kind_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& own) {
        return own.kind();
    } catch (const std::bad_alloc&) {
        return "OutOfMemory";
    } catch (...) {
        return "InternalError";
    }
}

}  // namespace

bool looks_secret(std::string_view line) {
    const Pattern& secret = secret_pattern();
    if (secret.search(line)) return true;
    return line.find('%') != std::string_view::npos && secret.search(percent_decoded(line));
}

std::optional<std::string> read_line(std::FILE* in) {
    std::string line;
    for (int c; (c = std::getc(in)) != EOF;) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (line.size() >= max_input_line) throw ValidationError("Input line too long");
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(in)) throw OsError("standard input cannot be read");
    if (line.empty()) return std::nullopt;
    if (line.back() == '\r') line.pop_back();
    return line;
}

Request parse_request(std::string_view line) {
    const Json value = json::parse(line);
    if (!value.is_object()) throw ValidationError("Invalid request");
    auto deployment = value.find("deployment");
    if (deployment == value.end()) throw MissingField("deployment");
    Request request;
    request.deployment = configuration::deployment(*deployment);
    request.mode = text_member(value, "mode", "install");
    if (request.mode != "install" && request.mode != "upgrade")
        throw ValidationError("Unknown action");
    if (auto credentials = value.find("credentials"); credentials != value.end()) {
        if (!credentials->is_object()) throw ValidationError("Invalid credentials");
        for (const char* key : {"entry_password", "exit_password"})
            if (credentials->contains(key))
                request.passwords[key] = text_member(*credentials, key, "");
    }
    return request;
}

std::string parse_answer(std::string_view line) {
    const Json value = json::parse(line);
    if (!value.is_object()) throw ValidationError("Invalid answer");
    if (!value.contains("answer")) throw MissingField("answer");
    return text_member(value, "answer", "");
}

std::vector<std::string> engine_arguments(const Json& deployment, std::string_view mode) {
    auto text = [&](const char* key) { return deployment.at(key).get<std::string>(); };
    auto number = [&](const char* key) { return std::to_string(deployment.at(key).get<long>()); };
    std::vector<std::string> arguments{
        "--entry",
        text("entry"),
        "--exit",
        text("exit"),
        "--entry-ssh-port",
        number("entry_ssh_port"),
        "--exit-ssh-port",
        number("exit_ssh_port"),
        "--entry-udp-port",
        number("entry_udp_port"),
        "--exit-udp-port",
        number("exit_udp_port"),
        "--protocol",
        text("protocol"),
        "--link",
        text("link"),
        "--enable-panel",
        "--clients",
        "",
    };
    if (const std::string key = text("key"); !key.empty())
        arguments.insert(arguments.end(), {"--key", key});
    if (deployment.at("wireguard").get<bool>())
        arguments.insert(arguments.end(), {"--enable-wireguard", "--wg-port", number("wg_port")});
    if (deployment.at("happ").get<bool>())
        arguments.insert(arguments.end(), {"--enable-happ", "--happ-port", number("happ_port"),
                                           "--happ-sni", text("happ_sni")});
    if (mode == "upgrade") {
        arguments.push_back("--upgrade-services");
    } else if (mode != "install") {
        throw ValidationError("Unknown action");
    }
    return arguments;
}

int run(std::FILE* in, std::FILE* out, const Engine& engine) {
    Events events(out);
    try {
        std::optional<std::string> line = read_line(in);
        if (!line) throw ValidationError("No request");
        Request request = parse_request(*line);
        const std::vector<std::string> arguments =
            engine_arguments(request.deployment, request.mode);
        ProtocolConsole console(in, events, request.passwords);
        engine(arguments, console);
        request.passwords.clear();
        events.emit("complete", {{"status", "success"}});
        return 0;
    } catch (...) {
        const std::string kind = kind_of(std::current_exception());
        try {
            events.emit(
                "complete",
                {{"status", "failed"},
                 {"text", kind + ": setup stopped; inspect the preceding progress messages"}});
        } catch (const OsError&) {
            // The reader has gone; the exit status is all that is left to tell.
        }
        return 1;
    }
}

std::FILE* take_standard_output() {
    return platform::take_standard_output();
}

void catch_interrupts() {
    platform::catch_interrupts();
}

bool interrupted() {
    return platform::interrupted();
}

int provision_worker(const std::filesystem::path& resources) {
    // First, so that even an early Ctrl-C ends the worker with its `complete` event.
    catch_interrupts();
    std::FILE* out = take_standard_output();
    setup::Environment environment;
    environment.resources = resources;
    environment.interrupted = interrupted;
    const int status = run(
        stdin, out, [&](const std::vector<std::string>& arguments, setup::SetupConsole& console) {
            setup::setup_main(arguments, console, environment);
        });
    std::fclose(out);
    return status;
}

}  // namespace quolt::worker
