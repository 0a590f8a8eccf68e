#pragma once
// OpenSSH's own programs as test peers: a real sshd on 127.0.0.1, an ssh-agent, and keys made by
// ssh-keygen. Nothing here touches the machine's own sshd or the user's ~/.ssh.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quolt/test_support/loopback.hpp"
#include "quolt/test_support/process.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::test_support {

// Makes a key pair, without passphrase unless one is given: `path` (private) and `path`.pub.
void make_ssh_key(const std::filesystem::path& path, const std::string& type = "ed25519",
                  const std::string& passphrase = "");

// A public key file's type name and Base64 blob.
struct PublicKey {
    std::string type;
    std::string base64;
};
PublicKey read_public_key(const std::filesystem::path& pub_file);

// OpenSSH's sshd on 127.0.0.1 and a free port, with its own host key, configuration and
// authorized keys in a temporary folder. root logs in with client_key(); passwords are refused.
class Sshd {
  public:
    // `extra_config` lines are added to the configuration; `overrides` come before the defaults,
    // which they replace (sshd takes the first value of a setting).
    explicit Sshd(const std::vector<std::string>& extra_config = {},
                  const std::vector<std::string>& overrides = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // A private key that sshd accepts for root.
    std::filesystem::path client_key() const { return folder() / "client_key"; }
    PublicKey host_key() const { return read_public_key(folder() / "host_key.pub"); }
    // Lets another public key in as root.
    void authorize(const std::filesystem::path& pub_file);
    // OpenSSH's client command line, up to its destination, that logs in to this daemon with the
    // `identity` key only, taking any host key; append "root@127.0.0.1" and the rest.
    std::vector<std::string> client_command(const std::filesystem::path& identity) const;
    // The server's own log (its standard error), for failure reports.
    std::string log() const;

    // Stops the daemon and every process it started, connections and their commands included
    // (SIGSTOP): their sockets stay open and nothing answers, as with a server whose network
    // drops every packet without a reset. thaw() lets them go on; the destructor thaws first.
    void freeze();
    void thaw();

  private:
    TempDir folder_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
    bool frozen_ = false;
};

// An ssh-agent of the test's own, on a socket in a temporary folder.
class SshAgent {
  public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    std::filesystem::path socket() const { return folder_.path() / "agent.sock"; }
    void add(const std::filesystem::path& private_key);

  private:
    TempDir folder_;
    std::unique_ptr<Process> process_;
};

}  // namespace quolt::test_support
