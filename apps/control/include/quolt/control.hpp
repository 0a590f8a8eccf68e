#pragma once
// The control service: its state folder (`State`), and the HTTP service on the loopback interface
// through which the owner manages deployments from a browser.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <quolt/json.hpp>
#include <quolt/process.hpp>

namespace quolt::control {

using Json = nlohmann::ordered_json;

// The largest request body accepted, and the largest panel response relayed.
inline constexpr std::size_t MAX_BODY = 4194304;

// The one process-wide re-entrant lock: every authenticated API route except the panel relay holds
// it from routing until its reply is written, and a job's listener holds it while applying one
// event.
extern std::recursive_mutex GUARD;

// Replaces the file at `path` with `text` so that a reader sees the old or the new content, never a
// mix; creates the parent folder (0700) when it is missing. The file gets mode 0600. Temporary
// files of earlier writers that were killed part-way are removed once the new content is in place.
void atomic(const std::filesystem::path& path, std::string_view text);

// A worker's question that waits for the owner's answer.
struct Prompt {
    // The server and its new key, as the setup engine saw them, when the question is whether to
    // trust that key.
    struct HostKey {
        std::string host;         // its known-hosts name
        std::string fingerprint;  // "SHA256:..."
    };
    std::string text;
    std::optional<HostKey> host_key;
    process::Clock::time_point since;  // when it was asked
};

// A provisioning job as the service holds it; touched only under GUARD.
struct Job {
    std::string id;
    std::string deployment;
    std::string status = "running";
    std::deque<std::string> logs;
    std::optional<Prompt> prompt;  // the pending question; gone once answered or ended
    // The worker while the job's listener runs; its listener alone reads, kills and reaps it
    // (stopping the service only signals it).
    std::shared_ptr<process::Child> worker;
};

// The root password remembered for one deployment's entry server, for the panel relay; never
// written anywhere. The exit server's password is never kept: nothing after a job needs it.
struct Credentials {
    std::string entry_password;
};

// How the panel relay reaches the device panel of an entry server. The defaults are the
// service's; tests shorten the limits and move the panel's files.
struct Relaying {
    std::chrono::milliseconds login = std::chrono::seconds(12);     // TCP, banner, each auth answer
    std::chrono::milliseconds channel = std::chrono::seconds(20);   // opening the panel's channel
    std::chrono::milliseconds exchange = std::chrono::seconds(90);  // request sent to reply read
    std::chrono::milliseconds idle = std::chrono::seconds(60);      // an unused connection closes
    // Where the entry server keeps panel.token and panel.json.
    std::string panel_folder = "/etc/rer-azezodo";
    // The host keys the owner accepted; empty: <home>/.ssh/known_hosts, where the setup engine
    // records them.
    std::filesystem::path known_hosts;
};

// One reply of the device panel, as the relay passes it on.
struct PanelReply {
    int status = 0;
    std::string type;
    std::string body;
};

class Relay;

// The control folder and the service's in-memory state.
class State {
  public:
    // Opens or initialises the control folder: creates it (0700) and, when `config.json` is
    // missing, saves the empty bundle. An existing `config.json` is not validated. A folder or an
    // existing `config.json` that files::check_trusted_folder or files::read_trusted refuses
    // fails with their OsError, which names the path.
    explicit State(std::filesystem::path folder, Relaying relaying = {});
    ~State();

    const std::filesystem::path folder;
    const std::filesystem::path config;  // config.json
    const std::filesystem::path subs;    // subscriptions.json

    // The parsed content of config.json as found on disk, without validation.
    Json read() const;
    // Validates a whole bundle and writes its canonical form to config.json; an invalid value
    // fails with the validator's message and leaves the file untouched. Returns what was written.
    Json save(const Json& value);
    // The stored deployment with this configuration identifier; NotFound when there is none.
    Json get(const Json& identifier) const;
    // The parsed content of subscriptions.json, or an empty object when it does not exist.
    Json subscriptions() const;

    // Jobs by id; never removed while the process lives. Only under GUARD; a job's listener keeps
    // its own job alive.
    std::map<std::string, std::shared_ptr<Job>> jobs;

    // Remembered passwords by configuration identifier. An entry is always replaced whole, and the
    // panel relay reads it without GUARD, so these take a lock of their own: a reader sees the old
    // or the new entry, never a mix.
    // A replaced or forgotten password is wiped from memory.
    void remember(const std::string& identifier, Credentials credentials);
    std::optional<Credentials> remembered(const std::string& identifier) const;
    void forget_all();

    // Relays one request to the device panel of the deployment's entry server, over the one SSH
    // connection the service keeps for that deployment. `path` must be one of the panel paths the
    // relay allows; with `data` the request is a POST of it.
    PanelReply agent(const Json& identifier, std::string_view path,
                     const std::optional<Json>& data = std::nullopt);
    // Fetches the Happ link of each named device through the relay and stores them under a new
    // subscription token, which it returns. Takes GUARD only to change subscriptions.json.
    std::string create_subscription(const Json& names, const Json& identifier);
    // Closes every relay connection (logout, and when the service stops).
    void close_relays();

  private:
    mutable std::mutex credentials_lock_;
    std::map<std::string, Credentials> credentials_;
    std::unique_ptr<Relay> relay_;
};

// A running service, as `start` returns it. Requests in progress keep what they use alive, so the
// handle may go while they finish.
class Server {
  public:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    ~Server();  // stops and closes
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;  // the bound port, also when 0 was asked for
    const std::string& token() const;
    State& state();
    bool local() const;

    // Ends the accept loop and waits until it has ended, then stops a running provisioning job
    // (Provisioning::stop_limit) and waits until its worker is reaped. Requests in progress run to
    // their end, but start no job.
    void stop();
    // Releases the listening socket (stopping first if needed).
    void close();

  private:
    std::unique_ptr<Impl> impl_;
};

// How many connections are served at once, how long a client may take to send its request and
// how slowly it may take the reply. At the bound the oldest connection whose request did not carry
// the owner token is closed to make room, whatever it is doing; a connection past its deadline is
// closed (without a reply, or with the reply cut short). A connection whose reply is out and that
// waits a moment for its client to close no longer counts; as many of those are kept at most.
struct Limits {
    std::size_t connections = 64;
    std::chrono::milliseconds head =
        std::chrono::seconds(20);  // from accept to the end of the head
    std::chrono::milliseconds body = std::chrono::seconds(60);  // for the whole announced body
    // For each piece of at most 64 KiB of a reply, not for the whole of it: a release download
    // of tens of megabytes may rightly take minutes on a slow link, while a client that stopped
    // reading makes no progress at all and is caught just the same.
    std::chrono::milliseconds reply = std::chrono::seconds(20);
};

// How provisioning jobs run their workers.
struct Provisioning {
    // The worker program, started with `--provision-worker`; empty: the running executable.
    std::filesystem::path worker;
    // A host-key question unanswered for this long ends its job.
    std::chrono::milliseconds prompt_limit = std::chrono::minutes(30);
    // When the service stops, a running worker gets a Ctrl-C, so that the setup engine ends at a
    // safe point; one that has not ended this long after it is killed.
    std::chrono::milliseconds stop_limit = std::chrono::seconds(30);
};

// Starts the service on the control folder `folder`: the owner token comes from QUOLT_TOKEN, or
// from `control.token` (created once, read as files::read_trusted allows); a token shorter than
// 32 characters fails with "Owner token is too short"; binding failures propagate. Bound to a
// loopback address, it answers 421 to a request whose Host header is not a loopback address or
// "localhost" with the bound port. One background thread accepts, one per request serves.
// `resources` is the program's resource folder (web UI files and release archives), which the
// program that hosts the service knows.
std::unique_ptr<Server> start(const std::filesystem::path& folder,
                              const std::filesystem::path& resources,
                              const std::string& bind = "127.0.0.1", std::uint16_t port = 0,
                              bool local = false, const Limits& limits = {},
                              Provisioning provisioning = {}, Relaying relaying = {});

}  // namespace quolt::control
