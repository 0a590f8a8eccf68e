#pragma once
// A recording stand-in for one server, for the stages' tests: it keeps every call in order,
// answers commands from scripted replies, keeps files in memory and fails where a test says.
//
// Replies: the newest reply whose pattern matches a command answers it. A pattern matches when the
// command contains it (`reply`) or equals it (`reply_exact`). A reply may be limited to a number of
// uses, after which it no longer matches, so a test can script "absent status, then 0". A command
// that no reply matches answers status 0 and no output, except the plain file tests
// "test -e|-f|-s <path>", which the file table answers.
//
// Files: `put` stores the bytes exactly as the stage sent them (the script rule of line ends is the
// real session's business), `read` returns them and throws OsError for a missing file, `exists`
// is true for a stored file that is not empty.
//
// Failures: `fail_at(n, error)` throws at the n-th call (counting from 1, every kind of call
// counted), `fail_on(predicate, error)` at each call the predicate accepts. The failing call is
// recorded (with `failed` set) and, as a real session would, closes the connection.
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quolt/setup/server.hpp"

namespace quolt::setup::testing {

struct Call {
    enum class Kind { run, check, exists, put, read, wait_online, host_key, close };
    Kind kind = Kind::run;
    std::string target{};                // the command, or the path
    std::string data{};                  // put: the bytes sent
    unsigned mode = 0;                   // put: the permission bits
    RunOptions options{};                // run: as given; check: only `display`
    std::chrono::milliseconds limit{0};  // wait_online
    bool failed = false;
};

// One line per call: "run <command>", "check <command>", "put <path> <octal mode>",
// "read <path>", "exists <path>", "wait_online", "host_key", "close". Order tests compare these.
std::string describe(const Call& call);
std::ostream& operator<<(std::ostream& out, const Call& call);

struct FakeFile {
    std::string bytes;
    unsigned mode = 0600;
};

class FakeServer : public Server {
  public:
    using Answer = std::function<RunResult(FakeServer& server, std::string_view command)>;

    FakeServer(std::string name, std::string host, int port = 22);

    const std::string& name() const override { return name_; }
    const std::string& host() const override { return host_; }
    int port() const override { return port_; }
    void close() override;

    RunResult run(std::string_view command, const RunOptions& options = {}) override;
    std::string check(std::string_view command, bool display = false) override;
    bool exists(std::string_view path) override;
    void put(std::string_view path, std::string_view raw, unsigned mode = 0600) override;
    std::string read(std::string_view path) override;
    void wait_online(std::chrono::milliseconds limit = std::chrono::seconds(480)) override;
    HostKey host_key() override;

    // Scripted replies; `uses` of 0 means unlimited. Each returns the server for chaining.
    FakeServer& reply(std::string pattern, RunResult result, int uses = 0);
    FakeServer& reply_exact(std::string command, RunResult result, int uses = 0);
    FakeServer& reply_with(std::string pattern, Answer answer, int uses = 0);

    FakeServer& fail_at(std::size_t call_number, std::exception_ptr error);
    FakeServer& fail_on(std::function<bool(const Call&)> predicate, std::exception_ptr error);
    // Shorthand: fail each run or check whose command contains `pattern`.
    FakeServer& fail_on_command(std::string pattern, std::exception_ptr error);

    // Every call so far, in order.
    const std::vector<Call>& calls() const { return calls_; }
    // describe() of every call, in order.
    std::vector<std::string> transcript() const;
    // The commands of run and check, in order.
    std::vector<std::string> commands() const;
    // The puts to `path`, in order.
    std::vector<Call> puts_to(std::string_view path) const;

    bool connected() const { return connected_; }
    // When set, every call is also appended here as "<name>: <describe()>", so that a test with
    // two servers sees the order across both.
    std::vector<std::string>* journal = nullptr;
    std::map<std::string, FakeFile, std::less<>> files;
    HostKey key{"ssh-ed25519",
                "AAAAC3NzaC1lZDI1NTE5AAAAIGZha2UgaG9zdCBrZXkgZm9yIHRoZSB0ZXN0cyBvbmx5"};

  private:
    struct Reply {
        std::string pattern;
        bool exact;
        Answer answer;
        int uses;
    };
    struct Failure {
        std::size_t at;  // the call number, or 0 to ask `applies`
        std::function<bool(const Call&)> applies;
        std::exception_ptr error;
    };

    // Records the call, then throws an injected failure that applies to it.
    void enter(Call call);
    RunResult answer(std::string_view command);
    std::optional<RunResult> file_test(std::string_view command) const;

    std::string name_;
    std::string host_;
    int port_;
    bool connected_ = false;
    std::vector<Call> calls_;
    std::vector<Reply> replies_;
    std::vector<Failure> failures_;
};

}  // namespace quolt::setup::testing
