/*
 * Builds a throwaway entry machine for tests: an sshd with a known root password, a panel fixture
 * on port 8787 and a known_hosts file that matches or deliberately does not. The constructor
 * enters the namespaces first, because the mounts, addresses, firewall rules and child processes
 * that follow must land inside them. Tests can then stop the panel or put a fixed reply in its
 * place, and they judge the relay's behaviour by counting lines in the sshd log and in the output
 * of ss.
 */
#include "entry_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <fstream>
#include <quolt/errors.hpp>
#include <quolt/json.hpp>
#include <quolt/test_support/process.hpp>
#include <sstream>
#include <stdexcept>

namespace quolt::control::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void run(const std::vector<std::string>& argv) {
    const auto done = test_support::run_program(argv);
    if (done.status != 0) {
        std::string line;
        for (const auto& word : argv) line += word + " ";
        throw std::runtime_error(line + "failed: " + done.output);
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts lines, not occurrences: a line that holds the text twice adds one. An empty second text
// puts no further condition on the line.
std::size_t count_lines_with(const std::string& text, const std::string& first,
                             const std::string& second = {}) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(first) != std::string::npos &&
            (second.empty() || line.find(second) != std::string::npos))
            ++count;
    }
    return count;
}

// This process alone sees the test's mounts and, with `own_network`, its network (loopback with
// the server's public address, no route out).
void enter_namespaces(bool own_network) {
    if (::geteuid() != 0) throw std::runtime_error("the entry host needs root");
    // Threads and child processes started later inherit these namespaces, so this has to come
    // before sshd and the panel are launched.
    if (::unshare(CLONE_NEWNS | (own_network ? CLONE_NEWNET : 0)) != 0)
        throw std::runtime_error("cannot make namespaces for the entry host");
    // A new mount namespace can still share propagation with the old one. Without this step the
    // shadow file mounted later could appear on the host as well.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("cannot make the test's mounts private");
    if (!own_network) return;
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "addr", "add", std::string(EntryHost::address) + "/32", "dev", "lo", "scope",
         "global"});
}

// root's password, for sshd only: a shadow file mounted over the machine's in this namespace.
void set_root_password(const fs::path& folder) {
    const auto hashed = test_support::run_program(
        {"openssl", "passwd", "-6", "-salt", "quoltentry", EntryHost::password});
    if (hashed.status != 0) throw std::runtime_error("openssl passwd failed: " + hashed.output);
    // openssl ends its output with a newline, which would break the shadow entry in two.
    std::string hash = hashed.output;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::ostringstream shadow;
    // The fields after the hash are the day of the last change, the minimum and maximum age and
    // the warning period, all in days. A maximum of 99999 keeps the password from expiring.
    shadow << "root:" << hash << ":19000:0:99999:7:::\n";
    std::istringstream original(read_text("/etc/shadow"));
    // The other accounts are kept as they are; only root's own entry is dropped, so that it does
    // not appear twice.
    for (std::string line; std::getline(original, line);)
        if (!line.starts_with("root:")) shadow << line << "\n";
    const fs::path file = folder / "shadow";
    std::ofstream(file, std::ios::trunc) << shadow.str();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // A bind mount covers the path without changing the machine's file, and it goes away with the
    // namespace.
    if (::mount(file.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot mount the test's shadow file");
}

}  // namespace

// Serves one fixed reply on the panel's port, to every connection, once it has the request head.
class EntryHost::Impostor {
  public:
    explicit Impostor(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the bind succeed while old connections of the stopped panel still linger on the
        // port.
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(8787);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on the panel's port");
        // Started last, when the listener is ready, since serve uses it at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~Impostor() {
        stopping_ = true;
        // Joined before anything is closed, because serve still uses the listener and adds to
        // clients_. An idle thread notices the flag within 100 ms; one waiting for a request head
        // can take 5 seconds or more.
        thread_.join();
        for (int client : clients_) ::close(client);
        ::close(listener_);
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            clients_.push_back(client);  // a silent panel keeps its connections open
            if (reply_.empty()) continue;
            std::string head;
            char buffer[4096];
            // The whole head is searched each time, since the blank line may be split between two
            // reads. Silence for 5 seconds, an error or a closed connection ends the wait, and the
            // reply is sent all the same.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 5000) != 1) break;
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            // send may take only part: if 4 of 10 bytes go out, the next round starts at byte 4
            // with 6 left. MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE
            // that would end the test process.
            for (std::size_t sent = 0; sent < reply_.size();) {
                const ssize_t n =
                    ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
        }
    }

    std::string reply_;
    int listener_ = -1;
    // Filled by the serving thread and closed by the destructor after the join, so it needs no
    // lock.
    std::vector<int> clients_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

EntryHost::EntryHost(Options options)
    : known_hosts_(folder_.path() / "home" / ".ssh" / "known_hosts") {
    enter_namespaces(options.own_network);
    set_root_password(folder_.path());
    sshd_ = std::make_unique<test_support::Sshd>(
        std::vector<std::string>{std::string("ListenAddress ") + address},
        std::vector<std::string>{"PermitRootLogin yes", "PasswordAuthentication yes",
                                 "LogLevel VERBOSE", "AllowTcpForwarding yes"});
    if (options.rate_limit) {
        const std::string port = std::to_string(ssh_port());
        // The first rule has no target, so it records the source of each new connection and lets
        // the packet go on to the second. That one drops it once the source has 6 records within
        // 30 seconds: five quick connections pass, the sixth does not. Dropped attempts are
        // recorded too and prolong the block.
        run({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", port, "-m", "conntrack",
             "--ctstate", "NEW", "-m", "recent", "--name", "ssh", "--set"});
        run({"iptables",  "-A",        "INPUT",      "-p", "tcp",    "--dport", port,  "-m",
             "conntrack", "--ctstate", "NEW",        "-m", "recent", "--name",  "ssh", "--update",
             "--seconds", "30",        "--hitcount", "6",  "-j",     "DROP"});
    }
    fs::create_directories(known_hosts_.parent_path());
    const auto key = sshd_->host_key();
    std::ofstream(known_hosts_) << "[" << address << "]:" << ssh_port() << " " << key.type << " "
                                << key.base64 << "\n";

    process::Environment environment = process::current_environment();
    // Keeps Python from leaving compiled files beside the fixture's sources.
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    panel_.emplace(process::Command{{"/usr/bin/python3", QUOLT_AGENT_TESTS "/fixture.py", "8787"},
                                    std::move(environment),
                                    process::Stream::pipe,
                                    process::Stream::pipe,
                                    process::Stream::none});
    // The fixture's first line is a JSON object with the panel's root folder and token; waiting
    // for it also shows that the fixture is up.
    const auto line = panel_->read_line(process::deadline_in(30s), 64 * 1024);
    if (!line) throw std::runtime_error("the panel fixture did not start");
    const Json started = json::parse(*line);
    panel_root_ = started.at("root").get<std::string>();
    panel_token_ = started.at("token").get<std::string>();
    panel_running_ = true;
}

EntryHost::~EntryHost() {
    // The destructor runs only for a fully constructed host, so panel_ is set here.
    impostor_.reset();
    // The fixture stops the panel and removes its files when its input closes.
    panel_->close_input();
    try {
        panel_->wait(process::deadline_in(20s));
    } catch (const TimeoutError&) {
        panel_->kill();
    }
}

fs::path EntryHost::panel_folder() const {
    return panel_root_ / "etc" / "rer-azezodo";
}

Json EntryHost::deployment(const std::string& id, bool key) const {
    return Json{{"id", id},
                {"name", "Дом"},
                {"entry", address},
                {"exit", "192.0.0.10"},
                {"entry_ssh_port", ssh_port()},
                {"happ", true},
                {"key", key ? client_key().string() : ""}};
}

Relaying EntryHost::relaying() const {
    Relaying relaying;
    relaying.login = 10s;
    relaying.channel = 10s;
    relaying.exchange = 30s;
    relaying.panel_folder = panel_folder().string();
    relaying.known_hosts = known_hosts_;
    return relaying;
}

void EntryHost::forget_host_key() const {
    fs::remove(known_hosts_);
}

void EntryHost::record_other_host_key() const {
    const fs::path other = folder_.path() / "other_host_key";
    // The key is made once and reused by later calls. Truncating the file below removes the true
    // key, so the recorded one cannot match what sshd presents.
    if (!fs::exists(other)) test_support::make_ssh_key(other);
    const auto key = test_support::read_public_key(other.string() + ".pub");
    std::ofstream(known_hosts_, std::ios::trunc)
        << "[" << address << "]:" << ssh_port() << " " << key.type << " " << key.base64 << "\n";
}

void EntryHost::stop_panel() {
    // A second call does nothing. Only the panel stops: the fixture process lives on until the
    // destructor closes its input, as it still has files to remove.
    if (panel_running_) {
        panel_->write("stop\n", process::deadline_in(10s));
        const auto answer = panel_->read_line(process::deadline_in(20s), 256);
        // No answer at all compares unequal too, so it also counts as a failure.
        if (answer != "stopped") throw std::runtime_error("the panel did not stop");
        panel_running_ = false;
    }
}

void EntryHost::replace_panel(std::string reply) {
    stop_panel();
    // The old impostor has to go first: make_unique would otherwise build the new one, and bind
    // the port, while the old one still listens on it.
    impostor_.reset();
    impostor_ = std::make_unique<Impostor>(std::move(reply));
}

int EntryHost::failed_password_logins() const {
    return static_cast<int>(count_lines_with(sshd_->log(), "Failed password for root"));
}

int EntryHost::open_ssh_connections() const {
    // Client and server are on the same machine, so ss could list a connection once for each end.
    // Filtering on the source port keeps the server's end, and -H leaves out the header line.
    const auto listed = test_support::run_program(
        {"ss", "-Htn", "state", "established", "sport", "=", ":" + std::to_string(ssh_port())});
    if (listed.status != 0) throw std::runtime_error("ss failed: " + listed.output);
    return static_cast<int>(count_lines_with(listed.output, ":" + std::to_string(ssh_port())));
}

int EntryHost::ssh_connections() const {
    // sshd writes this line at LogLevel VERBOSE, before any login, so connections that never
    // authenticate count as well. The total covers closed connections too, unlike
    // open_ssh_connections.
    return static_cast<int>(count_lines_with(sshd_->log(), "Connection from ",
                                             std::string(" on ") + address + " port "));
}

}  // namespace quolt::control::testing
