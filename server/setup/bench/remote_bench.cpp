// The median time of run("true") on an open session to a loopback sshd, and of OpenSSH's own
// `ssh true` through an already open master connection (ControlPath), against the same server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quolt/setup/remote.hpp"
#include "quolt/test_support/openssh.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = quolt::test_support;

// Drops all progress text and throws on any question. The server's key is put in known_hosts
// beforehand, so a question means the preparation failed, and the exception ends the run instead
// of leaving it waiting for input.
class SilentConsole : public quolt::setup::SetupConsole {
  public:
    void info(std::string_view) override {}
    void output(std::string_view) override {}
    void error_output(std::string_view) override {}
    std::string prompt(std::string_view) override {
        throw std::runtime_error("unexpected question");
    }
    std::string confirm_host_key(std::string_view, std::string_view, std::string_view) override {
        throw std::runtime_error("unexpected host-key question");
    }
    std::string password(std::string_view) override {
        throw std::runtime_error("unexpected password question");
    }
};

// Times every call by itself on a monotonic clock, then sorts and takes the middle element, so a
// few slow outliers hardly move the result. With an even count this is the upper of the two middle
// values: 200 runs give times[100], the 101st smallest. `runs` must be at least 1, because an
// empty vector has no element 0.
template <typename Body>
double median_ms(int runs, Body body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so "abc", "0" and "-5" all become one run, which
    // keeps median_ms from indexing an empty vector.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    support::Sshd sshd;
    support::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    // The folder has to exist first, since an ofstream creates the file but not its parent.
    fs::create_directories(home.path() / ".ssh");
    const fs::path known_hosts = home.path() / ".ssh" / "known_hosts";
    auto host_key = sshd.host_key();
    // A port other than 22 is listed as "[host]:port". The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before a client reads it.
    std::ofstream(known_hosts) << "[127.0.0.1]:" << sshd.port() << " " << host_key.type << " "
                               << host_key.base64 << "\n";

    SilentConsole console;
    quolt::setup::Remote remote(console, "Entry", "127.0.0.1", sshd.port(),
                                sshd.client_key().string());
    // Untimed runs keep one-time connection costs out of the median.
    for (int i = 0; i < 5; ++i) remote.run("true");
    double ours = median_ms(runs, [&] {
        if (remote.run("true").status != 0) throw std::runtime_error("run(\"true\") failed");
    });
    remote.close();

    const std::string port = std::to_string(sshd.port());
    const fs::path control = home.path() / "master.sock";
    // Shared by master and client, which must name the same ControlPath to meet. "-F /dev/null"
    // shuts out the machine's ssh configuration, and BatchMode makes ssh fail rather than ask.
    const std::vector<std::string> common = {"-F", "/dev/null",
                                             "-o", "BatchMode=yes",
                                             "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                             "-o", "ControlPath=" + control.string(),
                                             "-i", sshd.client_key().string(),
                                             "-p", port};
    // With ControlPersist=no the master stays in the foreground, so master_process keeps hold of
    // the real ssh process.
    std::vector<std::string> master = {"ssh", "-M", "-N", "-o", "ControlPersist=no"};
    master.insert(master.end(), common.begin(), common.end());
    master.push_back("root@127.0.0.1");
    support::Process master_process(master, home.path() / "master.log");
    // Without this wait the first clients would find no socket and make full connections of their
    // own.
    auto deadline = Clock::now() + 20s;
    while (!fs::exists(control)) {
        if (Clock::now() > deadline) throw std::runtime_error("the ssh master did not start");
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> client = {"ssh"};
    client.insert(client.end(), common.begin(), common.end());
    client.insert(client.end(), {"root@127.0.0.1", "true"});
    for (int i = 0; i < 5; ++i) support::run_program(client);
    // Each sample includes starting an ssh process, which the samples for Remote do not.
    double openssh = median_ms(runs, [&] {
        if (support::run_program(client).status != 0) throw std::runtime_error("ssh true failed");
    });

    std::printf("runs: %d\n", runs);
    std::printf("Remote::run(\"true\") median: %.2f ms\n", ours);
    std::printf("ssh through ControlPath median: %.2f ms\n", openssh);
    // Below 1 means that Remote is faster: 3 ms against 4 ms gives 0.75.
    std::printf("ratio: %.2f (goal: at most 1.5)\n", ours / openssh);
    return 0;
}
