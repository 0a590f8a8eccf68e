/*
 * Runs the real OpenSSH programs for tests: ssh-keygen for keys, sshd on a loopback port and
 * ssh-agent on a socket path. Starting a server means writing its keys and configuration into its
 * folder, launching it and polling until it accepts a connection. The same folder later serves the
 * log and the list of authorized keys. Freezing and thawing walk /proc to reach the server
 * together with its per-connection processes, and a frozen server has to be thawed before it is
 * stopped.
 */
#include "quolt/test_support/openssh.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quolt::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, not an error. process_tree relies on this
// for a process that ends between the listing and the read.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void append_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Shows only that something listens on the port: the connection is closed again before any SSH
// exchange takes place.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The process and all its descendants, parents before children. sshd puts each connection in a
// session of its own, so its process group does not reach them.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (command) state ppid ...": the command may hold blanks and parentheses.
        const std::string stat = read_text(entry.path() / "stat");
        // The last ')' ends the command: in "12 (a) b) S 7" the rest is " S 7", which gives state
        // S and parent 7. A vanished process has empty text, finds no ')' and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, level by level, hence an index and not an iterator. Root
    // 10 with children 11 and 12, and 13 under 11, gives 10, then 11 and 12, then 13.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        for (pid_t child : children[tree[next]]) tree.push_back(child);
    }
    return tree;
}

}  // namespace

// The passphrase is always passed, even when empty, so that ssh-keygen does not ask for one; an
// empty one leaves the key unencrypted. The public half lands beside the private one with ".pub"
// added.
void make_ssh_key(const fs::path& path, const std::string& type, const std::string& passphrase) {
    ProgramResult made = run_program({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C",
                                      "quolt-test", "-f", path.string()});
    if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.output);
}

// Takes the first two blank-separated fields, the type and the base64 text; a comment after them
// is ignored. A missing file reads as empty and ends in the same error as a malformed one.
PublicKey read_public_key(const fs::path& pub_file) {
    std::istringstream fields(read_text(pub_file));
    PublicKey key;
    fields >> key.type >> key.base64;
    if (key.base64.empty()) throw std::runtime_error("no public key in " + pub_file.string());
    return key;
}

Sshd::Sshd(const std::vector<std::string>& extra_config,
           const std::vector<std::string>& overrides) {
    const fs::path& dir = folder();
    make_ssh_key(dir / "host_key");
    make_ssh_key(dir / "client_key");
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    // sshd insists on its privilege separation folder, which a machine without a running sshd
    // may lack.
    ::mkdir("/run/sshd", 0755);

    // Another process may take the port between the check and sshd's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        std::ostringstream config;
        // For an option that takes a single value, sshd keeps the first one it reads. So overrides
        // come before the fixed lines and win over them, while extra_config comes last and can add
        // options but not replace these.
        for (const auto& line : overrides) config << line << "\n";
        config << "Port " << port_ << "\n"
               << "ListenAddress 127.0.0.1\n"
               << "HostKey " << (dir / "host_key").string() << "\n"
               << "PidFile " << (dir / "sshd.pid").string() << "\n"
               << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
               << "StrictModes no\n"
               << "PermitRootLogin prohibit-password\n"
               << "PasswordAuthentication no\n"
               << "KbdInteractiveAuthentication no\n"
               << "UsePAM no\n"
               << "UseDNS no\n"
               << "PrintMotd no\n"
               << "PrintLastLog no\n"
               << "MaxStartups 100\n"
               << "MaxSessions 100\n"
               << "LogLevel ERROR\n"
               // bash started by sshd reads root's ~/.bashrc unless it runs nested; the machine's
               // own start-up files are no part of what is tested, and may take seconds.
               << "SetEnv SHLVL=1\n"
               << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
        for (const auto& line : extra_config) config << line << "\n";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // sshd reads it.
        std::ofstream(dir / "sshd_config", std::ios::trunc) << config.str();
        // -D keeps sshd in the foreground, so that the process held here is the server itself, and
        // -e sends its messages to stderr and thus to sshd.log. sshd wants to be started by its
        // absolute path because it executes itself again.
        process_ =
            std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                               (dir / "sshd_config").string()},
                                      dir / "sshd.log");
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (accepts_connections(port_)) return;
            // A zero limit only looks: an sshd that has already ended, with whatever status, leads
            // straight to the next port instead of using up the ten seconds.
            if (process_->wait_for(0ms)) break;
            std::this_thread::sleep_for(10ms);
        }
        process_.reset();
    }
    // The log is opened for appending, so it holds the messages of every attempt.
    throw std::runtime_error("sshd did not start: " + log());
}

// A stopped process does not act on SIGTERM until it continues, and the per-connection processes
// lie outside the group that Process signals. Without the thaw they would stay stopped.
Sshd::~Sshd() {
    if (frozen_) thaw();
    process_.reset();
}

void Sshd::freeze() {
    // Set before the first signal, so that the destructor thaws even if a walk through /proc
    // throws halfway.
    frozen_ = true;
    // A process that was forking while its parent stopped shows up on the next look; a stopped
    // tree makes no new ones, so a few looks are enough.
    std::set<pid_t> stopped;
    for (int look = 0; look < 5; ++look) {
        bool found_new = false;
        for (pid_t pid : process_tree(process_->pid())) {
            // Only pids not seen before are signalled. With processes 10 and 11, the first look
            // stops both, and the second finds nothing new and ends the work.
            if (!stopped.insert(pid).second) continue;
            found_new = true;
            ::kill(pid, SIGSTOP);
        }
        if (!found_new) return;
        std::this_thread::sleep_for(20ms);
    }
}

// Walks the tree afresh instead of keeping the list from freeze; SIGCONT does nothing to a process
// that is already running.
void Sshd::thaw() {
    for (pid_t pid : process_tree(process_->pid())) ::kill(pid, SIGCONT);
    frozen_ = false;
}

// sshd reads the file at each login, so the key counts at once without a restart, next to the
// client key already there.
void Sshd::authorize(const fs::path& pub_file) {
    append_text(folder() / "authorized_keys", read_text(pub_file));
}

// The command stops short of the destination, which the caller appends. It ignores the user's
// configuration, accepts and forgets each server's fresh host key, offers no agent keys beyond the
// given identity, and fails instead of prompting.
std::vector<std::string> Sshd::client_command(const fs::path& identity) const {
    return {"ssh",
            "-F",
            "/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "LogLevel=ERROR",
            "-i",
            identity.string(),
            "-p",
            std::to_string(port())};
}

std::string Sshd::log() const {
    return read_text(folder() / "sshd.log");
}

SshAgent::SshAgent() {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", socket().string()},
        folder_.path() / "agent.log");
    auto deadline = Clock::now() + 10s;
    while (!fs::exists(socket())) {
        // The socket path appearing is the sign that the agent is ready. An agent that has ended
        // will never make it, so that ends the wait early.
        if (Clock::now() >= deadline || process_->wait_for(0ms)) {
            throw std::runtime_error("ssh-agent did not start: " +
                                     read_text(folder_.path() / "agent.log"));
        }
        std::this_thread::sleep_for(10ms);
    }
}

SshAgent::~SshAgent() {
    // Done in the body, and so before any member such as folder_ is destroyed, whatever the order
    // of their declarations.
    process_.reset();
}

void SshAgent::add(const fs::path& private_key) {
    // The agent's address goes only into the environment of ssh-add; the test process keeps its
    // own SSH_AUTH_SOCK.
    ProgramResult added = run_program({"ssh-add", "-q", private_key.string()}, 30s,
                                      {{"SSH_AUTH_SOCK", socket().string()}});
    if (added.status != 0) throw std::runtime_error("ssh-add failed: " + added.output);
}

}  // namespace quolt::test_support
