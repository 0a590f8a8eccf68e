// The panel relay and Happ subscriptions over real HTTP, through a real sshd to the real device
// panel, in network and mount namespaces of each test's own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <quolt/base64.hpp>
#include <quolt/files.hpp>
#include <quolt/test_support/environment.hpp>
#include <quolt/test_support/process.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <thread>

#include "entry_host.hpp"
#include "http_client.hpp"

namespace quolt::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EntryHost;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

// Compared with the parsed "error" value and not with the whole body, because a relay's reply may
// carry a "reason" next to it.
const char* const connection_text =
    "Нет SSH-соединения. Проверьте пароль/ключ и подтверждение SSH-хоста через мастер.";
const char* const bad_request_text = "Проверьте поля, подключение и выбранную конфигурацию";

// Tests call start_service themselves because the host's options, the way to log in and the time
// limits differ between them. server_ is declared after host_ and so destroyed first: the service
// and its SSH connections end while the entry server is still there.
class Relay : public ::testing::Test {
  protected:
    // Starts the entry server, then the service, then stores the deployment "home". With key false
    // that deployment has no key, so a password has to come through /api/session before a relay
    // can log in. adjust changes the limits before they are handed to the service.
    void start_service(EntryHost::Options options = {}, bool key = true,
                       const std::function<void(Relaying&)>& adjust = {}) {
        host_ = std::make_unique<EntryHost>(options);
        Relaying relaying = host_->relaying();
        if (adjust) adjust(relaying);
        Provisioning provisioning;
        provisioning.worker = QUOLT_WORKER_STANDIN;
        server_ =
            start(data_.path(), data_.path(), "127.0.0.1", 0, false, {}, provisioning, relaying);
        port_ = server_->port();
        const Reply stored = post("/api/deployments", host_->deployment("home", key).dump());
        // An ASSERT in a helper leaves only the helper; the test that called it goes on, and its
        // later checks then fail as well.
        ASSERT_EQ(stored.status, 200) << stored.body;
    }

    Reply get(const std::string& path) { return testing::get(port_, path, bearer_); }
    Reply post(const std::string& path, const std::string& body) {
        return testing::post(port_, path, body, bearer_);
    }
    // Puts the panel's own path behind the relay's prefix: "/api/status" is asked for as
    // /api/agent/home/api/status.
    Reply agent(const std::string& panel_path) { return get("/api/agent/home" + panel_path); }
    Reply agent_post(const std::string& panel_path, const Json& body) {
        return post("/api/agent/home" + panel_path, body.dump());
    }
    static Json body_of(const Reply& reply) { return json::parse(reply.body); }
    void add_device(const std::string& name, const std::string& kind) {
        const Reply added = agent_post("/api/update", Json{{"name", name}, {"kind", kind}});
        ASSERT_EQ(added.status, 200) << added.body;
    }

    const std::string token_ = "owner-token-for-relay-tests-0123456789";
    const std::string bearer_ = "Bearer " + token_;
    test_support::TempDir data_;
    // The initializer reads token_ and data_, so both have to be declared above it.
    test_support::ScopedEnvironment env_{
        {{"QUOLT_TOKEN", token_}, {"QUOLT_STANDIN_SCRIPT", (data_.path() / "script").string()}}};
    std::unique_ptr<EntryHost> host_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

// What the web UI asks for, all over one SSH connection, with the panel's own content types.
TEST_F(Relay, PanelRepliesPassThroughOneConnection) {
    start_service();
    struct Case {
        std::string path;
        std::string type;
        std::string body_start;
    };
    // The body is compared only at its start. The PNG begins with a byte above 0x7F, which would
    // show a relay that treats replies as text.
    const std::vector<Case> cases{
        {"/api/devices", "application/json; charset=utf-8", "{"},
        {"/api/status", "application/json; charset=utf-8", "{"},
        {"/api/profile/pc/conf", "text/plain; charset=utf-8", "[Interface]"},
        {"/api/profile/pc/qr", "image/png", "\x89PNG"},
    };
    for (const auto& c : cases) {
        const Reply reply = agent(c.path);
        EXPECT_EQ(reply.status, 200) << c.path << ": " << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.path;
        EXPECT_THAT(reply.body, StartsWith(c.body_start)) << c.path;
        EXPECT_EQ(reply.header("Content-Security-Policy").empty(), false) << c.path;
    }
    // The panel starts out with the single device "pc", the base for the count of two below.
    const Json devices = body_of(agent("/api/devices")).at("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("name"), "pc");
    EXPECT_EQ(body_of(agent("/api/status")).at("ingresses").at("happ").at("can_create"), true);

    // A POST carries its body; a new device shows in the list.
    add_device("phone", "happ");
    const Json after = body_of(agent("/api/devices")).at("devices");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].at("name"), "phone");
    // Eight relayed requests so far, four in the loop, one for the status, one update and two more
    // lists, all on one connection.
    EXPECT_EQ(host_->ssh_connections(), 1) << host_->sshd_log();
}

TEST_F(Relay, PathsOutsideTheAllowedSetAreRefusedBeforeAnyConnection) {
    start_service();
    // Most of these are near misses of allowed paths: a device name that starts with a digit, an
    // unknown or missing last part, a trailing slash, an encoded slash, a name of 33 characters.
    for (const std::string& path :
         std::vector<std::string>{"/api/other", "/api/profile/1pc/conf", "/api/profile/pc/png",
                                  "/api/devices/", "/api/profile/pc", "/api/status%2F..",
                                  "/api/profile/" + std::string(33, 'a') + "/qr"}) {
        const Reply reply = agent(path);
        EXPECT_EQ(reply.status, 400) << path;
        EXPECT_EQ(body_of(reply).at("error"), bad_request_text) << path;
    }
    // This valid request opens the one connection counted below, so the refused paths before it
    // opened none.
    EXPECT_EQ(agent("/api/devices").status, 200);
    EXPECT_EQ(host_->ssh_connections(), 1);
    // No such deployment: nothing to connect to.
    EXPECT_EQ(get("/api/agent/nowhere/api/devices").status, 400);
}

// Only keys the owner accepted are trusted; the relay never asks and never records one.
TEST_F(Relay, UnacceptedHostKeysAreRefusedAndNothingIsRecorded) {
    start_service();
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"unknown", [&] { host_->forget_host_key(); }},
        {"changed", [&] { host_->record_other_host_key(); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Presence and content are checked separately, since a forgotten key may leave no file to
        // read.
        const bool existed = fs::exists(host_->known_hosts());
        const std::string before = existed ? files::read(host_->known_hosts()) : "";
        // No relay has succeeded in this test, so there is no open connection that could answer
        // without a new look at the host key.
        const Reply reply = agent("/api/devices");
        EXPECT_EQ(reply.status, 503) << c.name;
        // Comparing the whole body shows that the reply holds the text and the reason and nothing
        // else.
        EXPECT_EQ(body_of(reply), (Json{{"error", connection_text}, {"reason", "host_key"}}))
            << c.name;
        EXPECT_EQ(fs::exists(host_->known_hosts()), existed) << c.name;
        if (existed) {
            EXPECT_EQ(files::read(host_->known_hosts()), before) << c.name;
        }
    }
}

// Nothing stored on the server steers the relay elsewhere or gets into a header unchecked.
TEST_F(Relay, PanelFilesAreCheckedBeforeUse) {
    start_service();
    const fs::path folder = host_->panel_folder();
    // Kept so that each case starts from working files and has just its own fault in place.
    const std::string token = files::read(folder / "panel.token");
    const std::string settings = files::read(folder / "panel.json");
    struct Case {
        const char* name;
        fs::path file;
        std::string content;
        int status;
        Json reason;
    };
    // Content that cannot be used gives 400 without a reason. A well-formed token that the panel
    // itself turns down gives "rejected", and missing settings give 503 with "panel". The
    // oversized token is 65,537 characters, one more than 64 KiB.
    const std::vector<Case> cases{
        {"token with a line break inside", "panel.token", "abc\r\nX-Injected: 1" + token, 400, {}},
        {"token too short", "panel.token", "short\n", 400, {}},
        {"token of another panel", "panel.token", std::string(48, 'A') + "\n", 400, "rejected"},
        {"token larger than 64 KiB", "panel.token", std::string(65537, 'A'), 400, {}},
        {"bind is a host name", "panel.json", R"({"bind": "localhost"})", 400, {}},
        {"bind is not text", "panel.json", R"({"bind": 2130706433})", 400, {}},
        {"settings are not JSON", "panel.json", "bind=127.0.0.1", 400, {}},
        {"settings missing", "panel.json", "", 503, "panel"},
    };
    for (const auto& c : cases) {
        // The std::string makes this compare the text; two plain character pointers would be
        // compared by address.
        if (c.name == std::string("settings missing")) {
            fs::remove(folder / c.file);
        } else {
            std::ofstream(folder / c.file, std::ios::trunc) << c.content;
        }
        // Each case is read on a connection of its own.
        ASSERT_EQ(post("/api/logout", "{}").status, 200);
        const Reply reply = agent("/api/devices");
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        // A null reason means that the reply must not have the field at all, not that any value
        // will do.
        if (c.reason.is_null()) {
            EXPECT_FALSE(body_of(reply).contains("reason")) << c.name;
        } else {
            EXPECT_EQ(body_of(reply).at("reason"), c.reason) << c.name;
        }
        // Reached after a failed check too, because EXPECT does not leave the loop.
        std::ofstream(folder / "panel.token", std::ios::trunc) << token;
        std::ofstream(folder / "panel.json", std::ios::trunc) << settings;
    }
    // With the files restored the relay works again, so the refusals came from the changed files
    // and left nothing behind.
    ASSERT_EQ(post("/api/logout", "{}").status, 200);
    EXPECT_EQ(agent("/api/devices").status, 200);
}

TEST_F(Relay, PanelThatIsDownSilentOrTooTalkative) {
    // The silent panel lasts until this limit runs out, so a short one keeps the test quick.
    start_service({}, true, [](Relaying& relaying) { relaying.exchange = 3s; });
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
    struct Case {
        const char* name;
        std::optional<std::string> panel;  // nothing: the panel is stopped
        int status;
        Json reason;
        std::size_t body_size = 0;
    };
    // The limit holds for the body without its header: exactly MAX_BODY bytes pass, one more is
    // refused. The panel's own 409 does not pass through but becomes a 400 with the reason
    // "rejected".
    const std::vector<Case> cases{
        {"stopped", std::nullopt, 503, "panel"},
        {"silent", std::string(), 503, "unreachable"},
        {"at the limit", head + std::string(MAX_BODY, 'x'), 200, nullptr, MAX_BODY},
        {"over the limit", head + std::string(MAX_BODY + 1, 'x'), 400, nullptr},
        {"not HTTP", std::string("SSH-2.0-nonsense\r\n\r\n"), 400, nullptr},
        {"refusing", std::string("HTTP/1.0 409 Conflict\r\nContent-Length: 2\r\n\r\n{}"), 400,
         "rejected"},
    };
    host_->stop_panel();
    for (const auto& c : cases) {
        // The first case finds nothing on the panel's port; the later ones each put a listener
        // with their own reply there.
        if (c.panel) host_->replace_panel(*c.panel);
        const Reply reply = agent("/api/devices");
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(reply.body.size(), c.body_size) << c.name;
        } else if (!c.reason.is_null()) {
            // Cases with a null reason check the status alone.
            EXPECT_EQ(body_of(reply).at("reason"), c.reason) << c.name << ": " << reply.body;
        }
    }
}

// One failed login at most, whatever the web UI or a subscription asks afterwards, until the owner
// gives a password again.
TEST_F(Relay, WrongPasswordCostsOneFailedLogin) {
    // The deployment has no key, so until a password is given there is nothing to log in with.
    start_service({}, false);
    // Neither key nor password: nothing is tried against the password counter.
    EXPECT_EQ(body_of(agent("/api/devices")).at("reason"), "login");
    EXPECT_EQ(body_of(agent("/api/devices")).at("reason"), "login");
    // The second request got its answer from the outcome of the first, without a connection of its
    // own.
    EXPECT_EQ(host_->ssh_connections(), 1);

    ASSERT_EQ(post("/api/session", R"({"id": "home", "entry_password": "wrong"})").status, 200);
    EXPECT_EQ(body_of(agent("/api/devices")).at("reason"), "login");
    EXPECT_EQ(agent_post("/api/update", Json{{"name", "phone"}, {"kind", "happ"}}).status, 503);
    // A creation that tried a login for each name would add three failures to the counter.
    const Reply subscription =
        post("/api/subscriptions", R"({"id": "home", "names": ["phone", "phone", "phone"]})");
    EXPECT_EQ(subscription.status, 503);
    EXPECT_EQ(body_of(subscription).at("reason"), "login");
    // The device list, the update and the subscription all share one failed attempt.
    EXPECT_EQ(host_->failed_password_logins(), 1) << host_->sshd_log();
    // One connection from the time without any password and one for the wrong password.
    EXPECT_EQ(host_->ssh_connections(), 2);

    // A newly given password lifts the remembered failure, so the relay tries again at once.
    ASSERT_EQ(
        post("/api/session", Json{{"id", "home"}, {"entry_password", EntryHost::password}}.dump())
            .status,
        200);
    EXPECT_EQ(agent("/api/devices").status, 200);
    EXPECT_EQ(host_->failed_password_logins(), 1);

    // Forgotten passwords close the connection; without a key there is no way in.
    ASSERT_EQ(post("/api/logout", "{}").status, 200);
    EXPECT_EQ(body_of(agent("/api/devices")).at("reason"), "login");
}

TEST_F(Relay, AfterLogoutTheKeyAloneLogsIn) {
    start_service();
    // With a key in the deployment the password is stored but never tried, as the count of failed
    // logins at the end shows.
    ASSERT_EQ(post("/api/session", R"({"id": "home", "entry_password": "not needed"})").status,
              200);
    EXPECT_EQ(agent("/api/devices").status, 200);
    ASSERT_EQ(post("/api/logout", "{}").status, 200);
    EXPECT_EQ(agent("/api/devices").status, 200);
    // Logout closed the first connection, so the request after it needed a second one. It drops
    // the passwords but leaves the stored deployment with its key.
    EXPECT_EQ(host_->ssh_connections(), 2);
    EXPECT_EQ(host_->failed_password_logins(), 0);
}

TEST_F(Relay, ANewWayInClosesTheOldConnection) {
    start_service();
    ASSERT_EQ(agent("/api/devices").status, 200);
    // The password has to be known before the deployment loses its key, or the next relay would
    // have no way in.
    ASSERT_EQ(
        post("/api/session", Json{{"id", "home"}, {"entry_password", EntryHost::password}}.dump())
            .status,
        200);
    ASSERT_EQ(post("/api/deployments", host_->deployment("home", false).dump()).status, 200);
    EXPECT_EQ(agent("/api/devices").status, 200);
    // The first connection logged in with the key, the second with the password; the changed
    // deployment must not go on using the first.
    EXPECT_EQ(host_->ssh_connections(), 2);
    int open = -1;
    // The old connection may take a moment to disappear from the server's side, so this looks up
    // to 100 times, 50 ms apart. Starting from -1 makes sure of at least one look.
    for (int look = 0; look < 100 && open != 1; ++look) {
        open = host_->open_ssh_connections();
        if (open != 1) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(open, 1);
}

// The upstream firewall drops the sixth new SSH connection within 30 seconds: a relay that opened
// one per request would lose the web UI's fifth QR code.
TEST_F(Relay, TwentyRelaysThroughTheSshRateLimitShareOneConnection) {
    start_service({.rate_limit = true});
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 20; ++i) {
        // std::launch::async gives each request a thread of its own, so they reach the relay
        // together before any connection is open. i is copied because the loop changes it while
        // the threads run.
        replies.push_back(std::async(std::launch::async, [&, i] {
            return agent(i % 2 ? "/api/profile/pc/qr" : "/api/devices").status;
        }));
    }
    // Ten requests were for the QR code and ten for the list; a single one dropped by the firewall
    // would show here.
    for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
    EXPECT_EQ(host_->ssh_connections(), 1);
}

TEST_F(Relay, AnIdleConnectionCloses) {
    start_service({}, true, [](Relaying& relaying) { relaying.idle = 1s; });
    ASSERT_EQ(agent("/api/devices").status, 200);
    // Looked at right after the reply, well within the idle second, to show that the connection
    // does outlive its request.
    EXPECT_EQ(host_->open_ssh_connections(), 1);
    bool closed = false;
    for (int look = 0; look < 100 && !closed; ++look) {
        std::this_thread::sleep_for(50ms);
        closed = host_->open_ssh_connections() == 0;
    }
    EXPECT_TRUE(closed);
    // An idle close is no failure: the next request simply opens a second connection.
    EXPECT_EQ(agent("/api/devices").status, 200);
    EXPECT_EQ(host_->ssh_connections(), 2);
}

// A worker started from another thread must inherit no relay connection, and a crash of the
// service must not write the root passwords it holds to disk.
TEST_F(Relay, ConnectionsAreCloseOnExecAndTheProcessIsNotDumpable) {
    start_service();
    // Opens the relay's SSH connection, so that its socket is among those looked at below.
    ASSERT_EQ(agent("/api/devices").status, 200);
    // The service runs inside the test process, so this process's own descriptors and flags are
    // the ones to check.
    int sockets = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat status {};
        // A service thread may close a descriptor between the listing and this call; such a one is
        // skipped, as is anything that is not a socket.
        if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        ++sockets;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
    }
    // Guards against a loop that checked too little: the listening socket alone would make one,
    // and the SSH connection has to be there as well.
    EXPECT_GT(sockets, 1);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

TEST_F(Relay, SubscriptionsServeHappLinksToHappClients) {
    start_service();
    add_device("phone", "happ");
    add_device("tablet", "happ");
    // "phone" is named twice on purpose: the feed and the stored record below must keep both the
    // order and the repetition.
    const Reply created =
        post("/api/subscriptions", R"({"id": "home", "names": ["phone", "tablet", "phone"]})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string path = body_of(created).at("path");
    ASSERT_THAT(path, StartsWith("/sub/"));
    // Five characters for "/sub/" and 43 for the token, which is cut out below with substr(5).
    ASSERT_EQ(path.size(), 5u + 43u);
    // Adding two devices and reading the profiles for the subscription took no more than one
    // connection.
    EXPECT_EQ(host_->ssh_connections(), 1);

    // The Happ client's side: no owner token.
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // The -i option prints the header before the body, so the output has the shape that
    // parse_reply expects.
    const auto fetched = test_support::run_program({"curl", "-sS", "-i", url});
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    const Reply feed = testing::parse_reply(fetched.output);
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.header("Content-Type"), "text/plain; charset=utf-8");
    // The title is Cyrillic; in base64 it travels through the header as plain ASCII.
    EXPECT_EQ(feed.header("profile-title"), "base64:" + base64::encode("Дом"));
    EXPECT_EQ(feed.header("profile-update-interval"), "12");
    const std::string phone = agent("/api/profile/phone/conf").body;
    const std::string tablet = agent("/api/profile/tablet/conf").body;
    ASSERT_THAT(phone, StartsWith("vless://"));
    // Each link is the device's profile unchanged and ends with a line break, the last one too.
    EXPECT_EQ(feed.body, phone + "\n" + tablet + "\n" + phone + "\n");

    // Only the token's digest is stored.
    const std::string token = path.substr(5);
    const std::string stored = files::read(data_.path() / "subscriptions.json");
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_NE(stored.find(R"("names": ["phone", "tablet", "phone"])"), std::string::npos);

    // Revoking is done with the token itself, and the same address then gives 404 to the client.
    ASSERT_EQ(post("/api/subscriptions/revoke", Json{{"token", token}}.dump()).status, 200);
    const auto gone = test_support::run_program({"curl", "-sS", "-i", url});
    EXPECT_EQ(testing::parse_reply(gone.output).status, 404);
}

TEST_F(Relay, FailedSubscriptionsStoreNothing) {
    start_service();
    add_device("phone", "happ");
    struct Case {
        std::string body;
        int status;
    };
    // In several cases "phone" alone would be fine, so one bad name must spoil the whole
    // subscription and not merely be left out.
    const std::vector<Case> cases{
        {R"({"id": "home", "names": ["phone", "pc"]})", 400},     // pc's profile is no Happ link
        {R"({"id": "home", "names": ["phone", "ghost"]})", 400},  // no such device
        {R"({"id": "home", "names": []})", 400},
        {R"({"id": "home", "names": "phone"})", 400},
        {R"({"id": "home", "names": ["phone", "9lives"]})", 400},
        {R"({"id": "home", "names": ["phone", 7]})", 503},
        {R"({"id": "nowhere", "names": ["phone"]})", 400},
    };
    for (const auto& c : cases) {
        const Reply reply = post("/api/subscriptions", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
    }
    // The device exists and its name is valid, so it is the number of names that gets this list
    // refused.
    Json too_many = Json::array();
    for (int i = 0; i < 129; ++i) too_many.push_back("phone");
    EXPECT_EQ(post("/api/subscriptions", Json{{"id", "home"}, {"names", too_many}}.dump()).status,
              400);
    // All the requests above used the same data folder, so one look at the end covers every one of
    // them.
    EXPECT_FALSE(fs::exists(data_.path() / "subscriptions.json"));
}

// A subscription's relays take no lock: while one hangs on a silent panel, the locked routes
// answer and a provisioning job's listener applies its worker's events.
TEST_F(Relay, LockedRoutesAndJobsGoOnWhileASubscriptionWaitsForThePanel) {
    // Long enough for the creation to be still waiting while the requests and the job below run.
    start_service({}, true, [](Relaying& relaying) { relaying.exchange = 8s; });
    add_device("phone", "happ");
    // Swapped in only after the device was added, since that update needs the real panel. The
    // empty reply means that the listener never answers.
    host_->replace_panel("");
    auto creation = std::async(std::launch::async, [&] {
        return post("/api/subscriptions", R"({"id": "home", "names": ["phone"]})").status;
    });
    // The creation is waiting on the panel once the relay's channel is open.
    for (int look = 0; look < 100 && creation.wait_for(50ms) != std::future_status::ready; ++look) {
    }
    // Unless the creation ends early, which fails here, the loop above has used all its 100 waits
    // of 50 ms, or 5 seconds of the 8.
    ASSERT_NE(creation.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(get("/api/config").status, 200);
    EXPECT_EQ(post("/api/deployments", host_->deployment("second", true).dump()).status, 200);
    EXPECT_EQ(post("/api/session", R"({"id": "second", "entry_password": "x"})").status, 200);

    // The job belongs to the second deployment, while the waiting subscription belongs to "home".
    std::ofstream(data_.path() / "script") << "info started\nprompt Trust? \n";
    const Reply started = post("/api/provision", R"({"id": "second"})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string job = "/api/jobs/" + body_of(started).at("id").get<std::string>();
    Json view;
    // view starts out null, so the first condition keeps at() from being called on it before the
    // first reply is in.
    for (int look = 0; look < 100 && (view.is_null() || view.at("prompt").is_null()); ++look) {
        view = body_of(get(job));
        if (view.at("prompt").is_null()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_THAT(view.at("prompt").get<std::string>(), HasSubstr("Trust? "));
    EXPECT_EQ(view.at("logs").front(), "started");
    // Still waiting at this point, so the routes and the job's events above were handled during
    // the wait and not after it.
    EXPECT_NE(creation.wait_for(0ms), std::future_status::ready);
    // The creation ends by itself with 503 once the exchange limit has run out.
    EXPECT_EQ(creation.get(), 503);
    EXPECT_EQ(post(job + "/answer", R"({"trust": false})").status, 200);
}

}  // namespace
}  // namespace quolt::control
