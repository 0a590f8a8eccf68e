// The control service over real HTTP on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <quolt/control.hpp>
#include <quolt/crypto.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/json.hpp>
#include <quolt/test_support/environment.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <thread>

#include "../src/connections.hpp"
#include "http_client.hpp"

namespace quolt::control {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnvironment;
namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The error bodies here are compared byte for byte, so the space after the colon and the unescaped
// Cyrillic are part of what is checked. This text goes with status 400 throughout these tests.
const std::string bad_request =
    R"({"error": "Проверьте поля, подключение и выбранную конфигурацию"})";
// Sent with 503 when the operating system reports a failure. The tests provoke it by removing
// config.json, not by a broken SSH login.
const std::string no_connection =
    R"({"error": "Нет SSH-соединения. Проверьте пароль/ключ и подтверждение SSH-хоста через мастер."})";
// Sent with 503 for failures that are neither a refused value nor a system error, such as a JSON
// body of the wrong type.
const std::string failed = R"({"error": "Операция не выполнена"})";
const std::string not_found = R"({"error": "Не найдено"})";
const std::string need_token = R"({"error": "Введите токен владельца"})";

// Compared as a whole vector, so the order counts as much as the names. The subscription feed adds
// two headers after these, and release downloads have a list of their own that lacks the cache,
// referrer and content policies.
const std::vector<std::string> reply_headers{"Server",
                                             "Date",
                                             "Content-Type",
                                             "Content-Length",
                                             "Cache-Control",
                                             "Referrer-Policy",
                                             "X-Content-Type-Options",
                                             "Content-Security-Policy"};
// Matched as one string: a directive that is added, dropped or moved in the service must be
// changed here in the same way.
const std::string policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src "
    "'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Imported below without an id or a protocol. The service has to supply both, and the test expects
// one fixed id for it, so an edit to this text may call for a new expected id.
const std::string wg_profile =
    "[Interface]\nPrivateKey = dg3EpKmFiNdrQJjwxs1KwQBLGJIidRN7xAx2qbIX5ne=\nAddress = "
    "10.8.0.2/32\n"
    "[Peer]\nPublicKey = JwBB7tKwWOFY5OdEr2TjluvDDS0jliKeAQLOY6N0hwE=\nEndpoint = "
    "198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n";
// The Cyrillic fragment makes this link carry bytes outside ASCII through import, export, the feed
// and the QR symbol.
const std::string happ_link = "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@198.51.100.9:443#Мой";

std::string slurp(const fs::path& path) {
    return files::read(path);
}

// Decodes a PNG by running the zbarimg program on it and returns what the program prints. The
// image goes to the same qr.png each time, so calls that share a folder must not overlap. The exit
// status is dropped: an image that does not decode shows up as text that differs from the expected
// one.
std::string zbar(const std::string& png, const TempDir& folder) {
    const fs::path image = folder / "qr.png";
    files::write_atomic(image, png, 0600);
    // Binary: the symbol's bytes as they are, with no guess at their character set.
    std::string command = "zbarimg --raw -q -Sbinary '" + image.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // This covers a pipe or a shell that could not be started. If zbarimg is not installed, the
    // shell still starts, its message goes to /dev/null and the result is an empty string.
    if (pipe == nullptr) return "(zbarimg did not start)";
    std::string out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// Gives each test a fresh service on a free loopback port, with an empty data folder and its own
// resource folder. Requests go through get and post, which carry the owner token unless told
// otherwise, while tests reach the stored files directly through data_ and resources_.
class ControlService : public ::testing::Test {
  protected:
    void SetUp() override {
        // The web files are copied into the temporary resource folder instead of serving the
        // source tree, so that tests can add downloads and releases beside them without touching
        // the sources.
        const fs::path web = resources_ / "apps/control/web";
        fs::create_directories(web);
        for (const char* name : {"index.html", "app.js", "app.css"})
            fs::copy_file(fs::path(QUOLT_CONTROL_WEB) / name, web / name);
        // Port 0 lets the system choose a free port, which has to be read back from the server
        // afterwards. The last argument comes back as "local": true in the configuration summary.
        server_ = start(data_.path(), resources_.path(), "127.0.0.1", 0, true);
        port_ = server_->port();
    }

    testing::Reply get(const std::string& path, bool with_token = true) {
        return testing::get(port_, path, with_token ? bearer_ : std::string());
    }
    testing::Reply post(const std::string& path, const std::string& body, bool with_token = true) {
        return testing::post(port_, path, body, with_token ? bearer_ : std::string());
    }
    // Reads the file from disk on each call, so it shows what the service stored and not what it
    // answered.
    Json config_file() { return json::parse(slurp(data_ / "config.json")); }

    // 38 characters, above the minimum of 32 below which the service refuses to start. It must
    // stay declared before bearer_ and env_, whose initializers read it.
    const std::string token_ = "owner-token-for-tests-0123456789abcdef";
    const std::string bearer_ = "Bearer " + token_;
    // Set while the fixture is constructed, hence before SetUp starts the server, which takes its
    // token from this variable. The blanks and the line end around the token must be trimmed, or
    // none of the requests with bearer_ would pass.
    ScopedEnvironment env_{{{"QUOLT_TOKEN", "  " + token_ + "\n"}}};
    TempDir data_;
    TempDir resources_;
    // Declared after the two folders and the environment, so it is destroyed before them: the
    // service is gone by the time its files are deleted and the variable is restored.
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(ControlService, EveryKindOfReplyCarriesItsHeadersInOrder) {
    struct Case {
        std::string what;
        testing::Reply reply;
        int status;
        std::string type;
    };
    // The requests are sent while this list is built, from top to bottom, and the replies are only
    // examined afterwards. The last three go out as raw text because they need a method, a header
    // line or a Host that get and post do not produce.
    const std::vector<Case> cases{
        {"health", get("/healthz", false), 200, "application/json; charset=utf-8"},
        {"page", get("/", false), 200, "text/html; charset=utf-8"},
        {"script", get("/app.js", false), 200, "text/javascript; charset=utf-8"},
        {"style", get("/app.css", false), 200, "text/css; charset=utf-8"},
        {"png", post("/api/qr", R"({"text": "hello"})"), 200, "image/png"},
        {"401", get("/api/config", false), 401, "application/json; charset=utf-8"},
        {"404", get("/nothing"), 404, "application/json; charset=utf-8"},
        {"400", post("/api/import", "[1"), 400, "application/json; charset=utf-8"},
        {"501", testing::roundtrip(port_, testing::request_text(port_, "PUT", "/api/config", {})),
         501, "text/html; charset=utf-8"},
        {"malformed", testing::roundtrip(port_, "GET / HTTP/1.1\r\nBad Header\r\n\r\n"), 400,
         "text/html; charset=utf-8"},
        {"421", testing::roundtrip(port_, "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"), 421,
         "text/html; charset=utf-8"},
    };
    for (const auto& [what, reply, status, type] : cases) {
        SCOPED_TRACE(what);
        // The reply is HTTP/1.0 even where the request said HTTP/1.1, as in the malformed and the
        // 421 cases.
        EXPECT_THAT(reply.status_line, MatchesRegex("HTTP/1\\.0 [0-9]{3} .+"));
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.names(), reply_headers);
        EXPECT_EQ(reply.header("Server"), "QuoltVPN");
        EXPECT_THAT(reply.header("Date"),
                    MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                 "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
        EXPECT_EQ(reply.header("Content-Type"), type);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("Content-Security-Policy"), policy);
    }
    // These checks address the cases by position, so a case inserted above the "501" one shifts
    // the indices and has to be followed here.
    EXPECT_EQ(cases[0].reply.body, R"({"status": "ok"})");
    EXPECT_EQ(cases[1].reply.body, slurp(fs::path(QUOLT_CONTROL_WEB) / "index.html"));
    EXPECT_EQ(cases[2].reply.body, slurp(fs::path(QUOLT_CONTROL_WEB) / "app.js"));
    EXPECT_EQ(cases[3].reply.body, slurp(fs::path(QUOLT_CONTROL_WEB) / "app.css"));
    // The eight bytes with which each PNG file starts. None of them is zero, so the plain string
    // literal holds the whole signature.
    EXPECT_EQ(cases[4].reply.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(cases[5].reply.body, need_token);
    EXPECT_EQ(cases[6].reply.body, not_found);
    EXPECT_EQ(cases[7].reply.body, bad_request);
    EXPECT_THAT(cases[8].reply.body, HasSubstr("501"));

    // A HEAD gets the server's 501 without a body.
    const auto head = testing::roundtrip(port_, testing::request_text(port_, "HEAD", "/", {}));
    EXPECT_EQ(head.status, 501);
    EXPECT_EQ(head.body, "");
    // The length announced for a HEAD is that of a body which is not sent, so a non-zero value
    // next to an empty body is right here.
    EXPECT_NE(head.header("Content-Length"), "0");
}

TEST_F(ControlService, OwnerTokenGuardsEverythingButTheOpenRows) {
    // 43 characters is the length of 32 bytes in URL-safe base64 without padding (256 bits at 6
    // per character, rounded up), the shape of the feed tokens. Variants of 42 and 44 characters,
    // or with a "=" in them, do not count as feed paths and fall back under the owner token.
    const std::string sub43(43, 'A');
    struct Case {
        std::string method, path, authorization;
        int status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"GET", "/healthz", "", 200, R"({"status": "ok"})"},
        {"GET", "/healthz?x=1#y", "", 200, R"({"status": "ok"})"},
        {"GET", "http://127.0.0.1/healthz", "", 200, R"({"status": "ok"})"},
        {"GET", "HTTP://127.0.0.1:8790/healthz?x=/api", "", 200, R"({"status": "ok"})"},
        {"GET", "http://127.0.0.1/api/config", "", 401, need_token},
        {"GET", "http://127.0.0.1/api/config", token_, 200, ""},
        {"GET", "http://127.0.0.1", "", 200, ""},
        {"GET", "http://127.0.0.1?/api/config", "", 200, ""},
        {"GET", "/api/x://127.0.0.1/healthz", token_, 404, not_found},
        {"GET", "/api/config", "", 401, need_token},
        {"GET", "/api/config", "Bearer wrong-token-wrong-token-wrong-token", 401, need_token},
        {"GET", "/api/config", "bearer " + token_, 401, need_token},
        {"GET", "/api/config", "Bearer  " + token_, 401, need_token},
        {"GET", "/api/config", token_ + "x", 401, need_token},
        {"GET", "/api/config", "Bearer " + token_, 200, ""},
        {"GET", "/api/config", token_, 200, ""},
        {"GET", "/unlisted", "", 401, need_token},
        {"GET", "/unlisted", token_, 404, not_found},
        {"GET", "/index.html", "", 401, need_token},
        {"POST", "/healthz", "", 401, need_token},
        {"POST", "/api/config", token_, 404, not_found},  // after its body was read
        {"GET", "/api/import", token_, 404, not_found},
        {"GET", "/sub/" + sub43, "", 404, R"({"error": "Subscription not found"})"},
        {"GET", "/sub/" + sub43.substr(1), "", 401, need_token},
        {"GET", "/sub/" + sub43 + "A", "", 401, need_token},
        {"GET", "/sub/" + sub43.substr(1) + "=", "", 401, need_token},
        {"GET", "/downloads/other.zip", "", 401, need_token},
        {"GET", "/api/jobs/" + std::string(24, 'A'), token_, 404, not_found},
        {"GET", "/api/jobs/" + std::string(23, 'a'), token_, 404, not_found},
        {"GET", "/api/jobs/" + std::string(24, 'a') + "/other", token_, 404, not_found},
        {"GET", "/api/agent//api/status", token_, 404, not_found},
        {"GET", "/api/agent/id/", token_, 404, not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " [" + c.authorization + "]");
        std::vector<std::string> headers;
        if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
        std::string body;
        // A POST needs an acceptable JSON body here, since the service reads the body before it
        // looks for the route. Without one, the token holder's POST to /api/config would give 400
        // and hide the expected 404.
        if (c.method == "POST") {
            body = "{}";
            headers.push_back("Content-Type: application/json");
            headers.push_back("Content-Length: 2");
        }
        const auto reply = testing::roundtrip(
            port_, testing::request_text(port_, c.method, c.path, headers, body));
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

TEST_F(ControlService, RequestsMustNameTheLoopbackServiceAsTheirHost) {
    const std::string port = std::to_string(port_);
    // Any valid port other than the service's own will do. The highest port has no successor, so
    // 65535 goes to 1.
    const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
    struct Case {
        std::vector<std::string> hosts;  // the Host headers sent, in order
        int status;
    };
    // The name must be a loopback one and the port must be spelled exactly as the service's. Any
    // 127.x.x.x address, localhost in any case and ::1 in short or long form pass. A trailing dot,
    // a leading zero in the port, a missing port or an IPv4-mapped address does not. Two Host
    // headers are refused even if the first is right.
    const std::vector<Case> cases{
        {{"127.0.0.1:" + port}, 200},
        {{"127.9.8.7:" + port}, 200},
        {{"localhost:" + port}, 200},
        {{"LocalHost:" + port}, 200},
        {{"[::1]:" + port}, 200},
        {{"[0:0:0:0:0:0:0:1]:" + port}, 200},
        // A page whose name was rebound to 127.0.0.1 sends its own name.
        {{"evil.example:" + port}, 421},
        {{"127.0.0.1.evil.example:" + port}, 421},
        {{"localhost.:" + port}, 421},
        {{"127.0.0.1:" + other_port}, 421},
        {{"127.0.0.1:0" + port}, 421},
        {{"127.0.0.1"}, 421},
        {{"localhost"}, 421},
        {{"[::1]"}, 421},
        {{"::1:" + port}, 421},
        {{"[::ffff:127.0.0.1]:" + port}, 421},
        {{"10.0.0.1:" + port}, 421},
        {{""}, 421},
        {{}, 421},
        {{"127.0.0.1:" + port, "evil.example:" + port}, 421},
    };
    for (const auto& c : cases) {
        // Both versions are tried because HTTP/1.0 does not itself require a Host header, and the
        // service demands one all the same.
        for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
            std::string request = std::string("GET /api/config ") + version + "\r\n";
            for (const auto& host : c.hosts) request += "Host: " + host + "\r\n";
            SCOPED_TRACE(request);
            const auto reply =
                testing::roundtrip(port_, request + "Authorization: " + bearer_ + "\r\n\r\n");
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 421) {
                EXPECT_EQ(reply.status_line, "HTTP/1.0 421 Misdirected Request");
            }
        }
    }
    // Refused before the token is looked at, and on every path and method.
    for (const std::string method : {"GET /healthz", "POST /api/import", "PUT /api/config"}) {
        SCOPED_TRACE(method);
        // No token is sent and PUT is not a supported method, so an answer of 401 or 501 would
        // show that the Host was checked too late.
        EXPECT_EQ(testing::roundtrip(
                      port_, method + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n")
                      .status,
                  421);
    }
}

// Uses /api/elsewhere, which has no route, as a probe: 404 means that the body was accepted and
// the search for a route began, 400 means that the body was refused first. No handler takes part
// in the outcome.
TEST_F(ControlService, BodiesMustBeJsonOfAcceptedLength) {
    // A JSON text of exactly the largest length passes (it reaches row 17); one byte more fails.
    std::string largest = "\"" + std::string(MAX_BODY - 2, 'a') + "\"";
    ASSERT_EQ(largest.size(), MAX_BODY);
    EXPECT_EQ(post("/api/elsewhere", largest).body, not_found);
    // A blank after the value is still valid JSON, so nothing but the length can be the cause of
    // this refusal.
    EXPECT_EQ(post("/api/elsewhere", largest + " ").body, bad_request);

    // Nesting is bounded before anything walks the body; a deep one is refused and harms nobody.
    EXPECT_EQ(post("/api/elsewhere", std::string(64, '[') + std::string(64, ']')).body, not_found);
    // 64 nested arrays are accepted and 65 are refused, so the bound lies exactly between these
    // two requests.
    EXPECT_EQ(post("/api/elsewhere", std::string(65, '[') + std::string(65, ']')).body,
              bad_request);
    // Brackets inside a string are not nesting. The escaped quote must not end that string either,
    // or the brackets after it would be counted as structure.
    EXPECT_EQ(
        post("/api/elsewhere",
             R"({"a": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]]]"})")
            .body,
        not_found);
    // A million levels would exhaust the stack of code that descends recursively. The addresses
    // around it are valid, so the depth of the name is what gets refused.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_EQ(
        post("/api/deployments", R"({"entry": "8.8.8.8", "exit": "1.1.1.1", "name": )" + deep + "}")
            .body,
        bad_request);
    // The service runs inside the test process, and an answer here shows that its accept loop
    // still works after the deep body.
    EXPECT_EQ(get("/healthz", false).status, 200);

    struct Case {
        std::string what;
        std::vector<std::string> headers;
        std::string body;
        std::string reply;
    };
    const std::string auth = "Authorization: " + bearer_;
    // The refused cases each break one rule and the last breaks none. The content type must match
    // exactly, so even a charset parameter is refused. The announced lengths equal the bytes sent,
    // for example 4 for two quotes around two bytes that are not UTF-8.
    const std::vector<Case> cases{
        {"charset",
         {auth, "Content-Type: application/json; charset=utf-8", "Content-Length: 2"},
         "{}",
         bad_request},
        {"other type", {auth, "Content-Type: text/plain", "Content-Length: 2"}, "{}", bad_request},
        {"no type", {auth, "Content-Length: 2"}, "{}", bad_request},
        {"empty", {auth, "Content-Type: application/json", "Content-Length: 0"}, "", bad_request},
        {"no length", {auth, "Content-Type: application/json"}, "", bad_request},
        {"not JSON",
         {auth, "Content-Type: application/json", "Content-Length: 3"},
         "{x}",
         bad_request},
        {"not UTF-8",
         {auth, "Content-Type: application/json", "Content-Length: 4"},
         "\"\xff\xfe\"",
         bad_request},
        {"accepted",
         {auth, "Content-Type: application/json", "Content-Length: 2"},
         "{}",
         not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = testing::roundtrip(
            port_, testing::request_text(port_, "POST", "/api/elsewhere", c.headers, c.body));
        EXPECT_EQ(reply.body, c.reply);
        // The status follows from the expected text, as /api/elsewhere can only give one of the
        // two replies.
        EXPECT_EQ(reply.status, c.reply == not_found ? 404 : 400);
    }

    // An announced length over the limit is refused without reading it; the reply still arrives
    // whole while the client goes on sending.
    testing::Socket socket(port_);
    // The announced length is 4 MiB plus one byte. Only the head is sent at this point, so the
    // refusal can come before any of the body.
    socket.send(
        testing::request_text(port_, "POST", "/api/import",
                              {auth, "Content-Type: application/json", "Content-Length: 4194305"}));
    // Sending needs its own thread because the reply has to be read at the same time. Done one
    // after the other, a server that has stopped reading could leave the send blocked. The
    // exception is caught inside the thread, since one that escapes it would end the whole
    // process.
    std::thread sender([&] {
        try {
            socket.send(std::string(MAX_BODY + 1, ' '));
            ::shutdown(socket.fd(), SHUT_WR);
        } catch (const std::exception&) {
            // the server may stop reading once it has answered
        }
    });
    const auto reply = testing::parse_reply(socket.receive_all());
    // The thread uses the socket and must be finished before the socket goes out of scope at the
    // end of the test.
    sender.join();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, bad_request);
}

// Pins which failure gets which text: a refused value or a missing member gives 400, a value of an
// unexpected type gives 503 with the general text, and a system failure gives 503 with the text
// about the connection.
TEST_F(ControlService, FailuresBecomeTheThreeFixedTexts) {
    struct Case {
        std::string what, path, body;
        int status;
        std::string reply;
    };
    // The two QR limits differ. A text of 4097 characters is over the service's own limit of 4096
    // and gives 400. 4000 letters are under that limit but over the 2953 bytes that the largest QR
    // symbol can hold, so the encoder fails and the answer is 503. The array bodies also differ by
    // route: /api/deployments refuses "[]" as a bad value, while provision, session and qr answer
    // 503.
    const std::vector<Case> cases{
        {"validation", "/api/deployments", R"({"entry": "10.0.0.1", "exit": "1.1.1.1"})", 400,
         bad_request},
        {"missing member", "/api/deployments", R"({"entry": "8.8.8.8"})", 400, bad_request},
        {"missing text", "/api/qr", R"({"txt": "a"})", 400, bad_request},
        {"QR too large", "/api/qr", R"({"text": ")" + std::string(4097, '1') + "\"}", 400,
         bad_request},
        {"array body", "/api/qr", "[1, 2]", 503, failed},
        {"null body", "/api/qr", "null", 503, failed},
        {"does not fit a symbol", "/api/qr", R"({"text": ")" + std::string(4000, 'a') + "\"}", 503,
         failed},
        {"invalid import", "/api/import", R"({"version": 2})", 400, bad_request},
        {"deployment not an object", "/api/deployments", "[]", 400, bad_request},
        {"provision of no deployment", "/api/provision", R"({"id": "x"})", 400, bad_request},
        {"provision without a body object", "/api/provision", "[]", 503, failed},
        {"session without id", "/api/session", "{}", 400, bad_request},
        {"session of no deployment", "/api/session", R"({"id": "home"})", 400, bad_request},
        {"session without a body object", "/api/session", "[]", 503, failed},
        {"subscription without names", "/api/subscriptions", "{}", 400, bad_request},
        {"subscription of no deployment", "/api/subscriptions",
         R"({"id": "home", "names": ["phone"]})", 400, bad_request},
        {"revoke without token", "/api/subscriptions/revoke", "{}", 400, bad_request},
        {"revoke of a number", "/api/subscriptions/revoke", R"({"token": 7})", 503, failed},
        {"no such job", "/api/jobs/0123456789abcdef01234567", "{}", 400, bad_request},
        {"answer to no job", "/api/jobs/0123456789abcdef01234567/answer", "{}", 400, bad_request},
        {"agent of no deployment", "/api/agent/home/api/status", "{}", 400, bad_request},
        {"agent, path not allowed", "/api/agent/home/api/other", "{}", 400, bad_request},
        {"agent, bad body", "/api/agent/home/api/status", "{", 400, bad_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_EQ(post("/api/provision", "{}", false).status, 401);
    // The agent route takes GET as well as POST, so an unknown deployment gives 400 here and not
    // the 404 of an unknown path.
    EXPECT_EQ(get("/api/agent/home/api/status").body, bad_request);
    EXPECT_EQ(post("/api/logout", "{}").body, R"({"ok": true})");

    // Files that went away are an operating-system failure.
    fs::remove(data_ / "config.json");
    for (const char* path : {"/api/config", "/api/export"}) {
        SCOPED_TRACE(path);
        // The service must read the file anew for this request. A copy kept in memory would answer
        // 200.
        const auto reply = get(path);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, no_connection);
    }
    // Stored data without its members: a missing member.
    files::write_atomic(data_ / "config.json", R"({"version": 1})", 0600);
    // The file parses but lacks "profiles" and "deployments", which counts as a bad value and not
    // as a system failure.
    EXPECT_EQ(get("/api/config").body, bad_request);
}

TEST_F(ControlService, DeploymentsAreStoredAndMovedToTheEnd) {
    const auto first =
        post("/api/deployments",
             R"({"id": "home", "name": "Дом", "entry": "8.8.8.8", "exit": "1.1.1.1"})");
    ASSERT_EQ(first.status, 200) << first.body;
    // The whole reply is compared, so this also fixes the defaults: the ports, the link kind, the
    // protocol and the order in which the members are written.
    EXPECT_EQ(
        first.body,
        R"({"id": "home", "name": "Дом", "entry": "8.8.8.8", "exit": "1.1.1.1", "entry_ssh_port": 22, )"
        R"("exit_ssh_port": 22, "entry_udp_port": 51820, "exit_udp_port": 51821, "wg_port": 51822, )"
        R"("happ_port": 2443, "link": "awg", "protocol": "2.0", "wireguard": true, "happ": false, )"
        R"("key": "", "happ_sni": "www.microsoft.com"})");
    // An address may be given as a number: 134744072 is 0x08080808, which is stored as 8.8.8.8. No
    // id is sent either, so the service draws one of 12 hexadecimal digits.
    const auto drawn = post("/api/deployments", R"({"entry": 134744072, "exit": "1.0.0.1"})");
    ASSERT_EQ(drawn.status, 200) << drawn.body;
    const Json second = json::parse(drawn.body);
    EXPECT_THAT(second["id"].get<std::string>(), MatchesRegex("[0-9a-f]{12}"));
    EXPECT_EQ(second["entry"], "8.8.8.8");

    // Storing "home" again replaces it and moves it behind the other one.
    ASSERT_EQ(post("/api/deployments",
                   R"({"id": "home", "entry": "9.9.9.9", "exit": "1.1.1.1", "happ": true})")
                  .status,
              200);
    const Json stored = config_file();
    ASSERT_EQ(stored["deployments"].size(), 2u);
    EXPECT_EQ(stored["deployments"][0]["id"], second["id"]);
    EXPECT_EQ(stored["deployments"][1]["id"], "home");
    // The second request had no name, so the id stands in for it. The earlier "Дом" is gone, which
    // shows that a deployment is replaced whole and not merged with the stored one.
    EXPECT_EQ(stored["deployments"][1]["name"], "home");
    EXPECT_EQ(stored["deployments"][1]["entry"], "9.9.9.9");
    EXPECT_EQ(stored["deployments"][1]["happ"], true);

    // A refused deployment leaves the file as it was.
    const std::string before = slurp(data_ / "config.json");
    // Both addresses are valid on their own; what is refused is that entry and exit are the same
    // host.
    EXPECT_EQ(
        post("/api/deployments", R"({"id": "home", "entry": "9.9.9.9", "exit": "9.9.9.9"})").status,
        400);
    EXPECT_EQ(slurp(data_ / "config.json"), before);

    // The bundle's limit of 64 deployments holds.
    for (int i = 2; i < 64; ++i)
        ASSERT_EQ(post("/api/deployments", R"({"id": "d)" + std::to_string(i) +
                                               R"(", "entry": "8.8.8.8", "exit": "1.1.1.1"})")
                      .status,
                  200);
    // The two deployments from above and d2 to d63 make 2 + 62 = 64, so this one would be the
    // 65th.
    EXPECT_EQ(
        post("/api/deployments", R"({"id": "one-too-many", "entry": "8.8.8.8", "exit": "1.1.1.1"})")
            .body,
        bad_request);
    EXPECT_EQ(config_file()["deployments"].size(), 64u);
}

TEST_F(ControlService, SummaryHidesSecretsThatExportAndImportCarry) {
    // The first profile has no id or protocol, yet "active" already names the id it is going to
    // get. The import therefore has to complete the profiles before it checks that the active one
    // exists.
    const std::string bundle =
        R"({"version": 1, "active": ")" + std::string("quoltfece785b") +
        R"(", "profiles": [{"name": "Ноутбук", "config": )" + json::compact(Json(wg_profile)) +
        R"(}, {"protocol": "happ", "id": "phone", "name": "Телефон", "uri": )" +
        json::compact(Json(happ_link)) +
        R"(}], "deployments": [{"id": "home", "entry": "8.8.8.8", "exit": "1.1.1.1"}]})";
    const auto imported = post("/api/import", bundle);
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.body, R"({"ok": true})");

    // config.json: the canonical bundle, two-space indentation, Cyrillic as is, no final line end.
    const std::string text = slurp(data_ / "config.json");
    // Parsing the file and writing it again gives the same bytes, so it is already in canonical
    // form. The comparison relies on the JSON type keeping members in the order in which they were
    // read.
    EXPECT_EQ(text, json::indented(config_file()));
    EXPECT_THAT(text, HasSubstr("\"name\": \"Ноутбук\""));
    EXPECT_NE(text.back(), '\n');

    const auto summary = get("/api/config");
    // The profiles are reduced to id, name and protocol, so neither the WireGuard configuration
    // nor the link appears. The deployments are passed on in full.
    EXPECT_EQ(summary.body,
              R"({"deployments": )" + json::compact(config_file()["deployments"]) +
                  R"(, "profiles": [{"id": "quoltfece785b", "name": "Ноутбук", "protocol": "wg"}, )"
                  R"({"id": "phone", "name": "Телефон", "protocol": "happ"}], "local": true})");
    const auto exported = get("/api/export");
    // The export is the stored bundle in compact form, private key and links included, so that it
    // can be imported elsewhere without loss.
    EXPECT_EQ(exported.body, json::compact(config_file()));
    EXPECT_THAT(exported.body, HasSubstr("PrivateKey"));
    EXPECT_THAT(exported.body, HasSubstr("vless://"));

    // A refused import changes nothing; a valid one replaces everything.
    EXPECT_EQ(post("/api/import", R"({"version": 1, "active": "nobody"})").status, 400);
    // The refused bundle named an active profile that it did not contain. The file must still hold
    // the earlier bytes exactly.
    EXPECT_EQ(slurp(data_ / "config.json"), text);
    // Members that are left out take their empty defaults and are not kept from the old bundle, so
    // this short import clears the store.
    EXPECT_EQ(post("/api/import", R"({"version": 1})").status, 200);
    EXPECT_EQ(get("/api/export").body,
              R"({"version": 1, "active": null, "profiles": [], "deployments": []})");
}

TEST_F(ControlService, QrCodesDecodeToTheirText) {
    TempDir scratch;
    const std::string digits(4096, '7');  // the longest text taken; digits still fit one symbol
    // Covers a link with characters outside ASCII, the longest accepted text, and a JSON number,
    // which is encoded as its decimal digits. Only digits can be tested at the full length: a
    // symbol holds up to 7089 of them but far fewer letters.
    const std::vector<std::pair<Json, std::string>> cases{
        {Json(happ_link), happ_link},
        {Json(digits), digits},
        {Json(12345), "12345"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(expected.substr(0, 40));
        const auto reply = post("/api/qr", json::compact(Json{{"text", text}}));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "image/png");
        EXPECT_EQ(zbar(reply.body, scratch), expected);
    }
}

TEST_F(ControlService, ReleaseDownloads) {
    // Downloads are requested without the token, as these release names are open to anyone.
    const auto download = [&](const std::string& name) { return get("/downloads/" + name, false); };
    EXPECT_EQ(download("QuoltVPN-Source.zip").status, 404);
    EXPECT_EQ(download("QuoltVPN-Source.zip").body, R"({"error": "Release unavailable"})");

    // From releases/public when downloads/ has no such name; downloads/ first when it has.
    std::string archive(300000, '\0');
    // The pattern contains zero bytes and line ends, and it makes a lost or swapped piece visible.
    // With i * 7 alone, bytes 4096 apart would be equal, since 4096 * 7 is a multiple of 256. The
    // i / 251 term shifts them by 16 or 17.
    for (std::size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>(i * 7 + i / 251);
    fs::create_directories(resources_ / "releases/public");
    fs::create_directories(resources_ / "downloads");
    files::write_atomic(resources_ / "releases/public/QuoltVPN-Linux.tar.gz", archive, 0644);
    auto reply = download("QuoltVPN-Linux.tar.gz");
    EXPECT_EQ(reply.status, 200);
    // Downloads have a shorter header list than other replies, with Content-Disposition so that a
    // browser saves the file under its name.
    EXPECT_THAT(reply.names(), ElementsAre("Server", "Date", "Content-Type", "Content-Length",
                                           "Content-Disposition", "X-Content-Type-Options"));
    EXPECT_EQ(reply.header("Server"), "QuoltVPN");
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Content-Length"), "300000");
    EXPECT_EQ(reply.header("Content-Disposition"),
              "attachment; filename=\"QuoltVPN-Linux.tar.gz\"");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.body, archive);

    files::write_atomic(resources_ / "downloads/QuoltVPN-Linux.tar.gz", "newer", 0644);
    // The older archive is still in releases/public, so this body shows which of the two folders
    // is preferred.
    EXPECT_EQ(download("QuoltVPN-Linux.tar.gz").body, "newer");

    // A name that exists in downloads/ but is no regular file: not served, and not looked up
    // elsewhere either.
    fs::remove(resources_ / "downloads/QuoltVPN-Linux.tar.gz");
    // A directory takes the place of the file, while the good copy in releases/public stays where
    // it is. The 404 below therefore means that the search ended at the first match by name.
    fs::create_directory(resources_ / "downloads/QuoltVPN-Linux.tar.gz");
    EXPECT_EQ(download("QuoltVPN-Linux.tar.gz").status, 404);

    // A client that leaves in the middle of a large download harms nobody.
    files::write_atomic(resources_ / "downloads/QuoltVPN-Windows-x64.zip",
                        std::string(32 << 20, 'z'), 0644);
    {
        testing::Socket socket(port_);
        socket.send("GET /downloads/QuoltVPN-Windows-x64.zip HTTP/1.0\r\n" +
                    testing::host_line(port_) + "\r\n");
        // Waits until the reply has begun, so that the socket is closed at the end of this block
        // with most of the 32 MiB still unsent. The service then writes to a connection that is
        // gone, and that must end the one reply and not the process.
        ASSERT_TRUE(socket.readable(10s));
    }
    EXPECT_EQ(get("/healthz", false).status, 200);
}

TEST_F(ControlService, LockedRoutesWaitForTheLockAndTheOthersDoNot) {
    // The service runs in this process, so the test can take the very lock that its handlers use
    // and stand in for a long operation.
    std::unique_lock held(GUARD);
    // Runs in its own thread, since this request cannot finish before the lock is released. The
    // checks below are EXPECT and not ASSERT for a reason: an early return would destroy this
    // future first, and its destructor waits for the request while the lock is still held.
    auto locked = std::async(std::launch::async, [&] { return get("/api/config").status; });
    // Health, web files, the feed, the relay row and row 17 answer while the lock is held.
    EXPECT_EQ(get("/healthz", false).status, 200);
    EXPECT_EQ(get("/", false).status, 200);
    EXPECT_EQ(get("/sub/" + std::string(43, 'x'), false).status, 404);
    EXPECT_EQ(get("/api/agent/home/api/status").status, 400);
    EXPECT_EQ(get("/nothing").status, 404);
    // The same path that is blocked for the owner answers at once here, so the token is checked
    // before the lock is taken.
    EXPECT_EQ(get("/api/config", false).status, 401);
    // Checked after the other requests, which gives the locked one time to arrive. It must still
    // be unanswered after a further 200 ms.
    EXPECT_EQ(locked.wait_for(200ms), std::future_status::timeout);
    held.unlock();
    EXPECT_EQ(locked.get(), 200);
}

TEST_F(ControlService, SubscriptionFeedServesStoredLinks) {
    const std::string token = crypto::random_token(32);
    const std::string other = crypto::random_token(32);
    Json records = Json::object();
    // The record is filed under the SHA-256 of the token, so the file does not contain the token
    // that opens the feed.
    records[crypto::sha256_hex(token)] = Json{{"deployment", "home"},
                                              {"names", {"phone", "tablet"}},
                                              {"links", {happ_link, "ss://YWVz@198.51.100.9:8388"}},
                                              {"created", 1700000000}};
    // Its only link is not of a proxy scheme, so the feed has nothing to serve although the record
    // exists.
    records[crypto::sha256_hex(other)] = Json{{"deployment", "home"},
                                              {"names", {"pc"}},
                                              {"links", {"http://not.a.proxy/"}},
                                              {"created", 1}};
    // Written past the service, which has to pick it up on the next request. The form is compact
    // with escaped characters, the same as the service's own, and the later comparison of bytes
    // after a revoke depends on that.
    files::write_atomic(data_ / "subscriptions.json",
                        json::compact(records, json::NonAscii::escape), 0600);

    const auto feed = get("/sub/" + token, false);
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.header("Content-Type"), "text/plain; charset=utf-8");
    // Happ clients name the profile after the pair (here gone: the kit's name) and refresh it.
    std::vector<std::string> feed_headers = reply_headers;
    feed_headers.push_back("profile-title");
    feed_headers.push_back("profile-update-interval");
    EXPECT_EQ(feed.names(), feed_headers);
    EXPECT_EQ(feed.header("profile-title"), "QuoltVPN");
    ASSERT_EQ(post("/api/deployments", R"({"id": "home", "name": "Summer house by the lake, north",
                                          "entry": "8.8.8.8", "exit": "1.1.1.1"})")
                  .status,
              200);
    // The title is cut to the first 25 characters of the name, which here ends at the comma after
    // "lake". The name is looked up on each request, so the feed follows a changed deployment
    // without a new subscription.
    EXPECT_EQ(get("/sub/" + token, false).header("profile-title"), "Summer house by the lake,");
    // One link per line in stored order, with a line end after the last one too.
    EXPECT_EQ(feed.body, happ_link + "\nss://YWVz@198.51.100.9:8388\n");

    EXPECT_EQ(get("/sub/" + other, false).body,
              R"({"error": "Subscription temporarily unavailable"})");
    EXPECT_EQ(get("/sub/" + std::string(43, '_'), false).body,
              R"({"error": "Subscription not found"})");
    // Revoking a token without a record changes nothing but the file's writing.
    const std::string before = slurp(data_ / "subscriptions.json");
    // The extra character gives a different hash, so no record matches. Revoking is still answered
    // with success.
    EXPECT_EQ(post("/api/subscriptions/revoke", Json{{"token", other + "x"}}.dump()).body,
              R"({"ok": true})");
    EXPECT_EQ(slurp(data_ / "subscriptions.json"), before);
    EXPECT_EQ(post("/api/subscriptions/revoke", Json{{"token", other}}.dump()).status, 200);
    EXPECT_EQ(get("/sub/" + other, false).status, 404);

    files::write_atomic(data_ / "subscriptions.json", "{", 0600);
    const auto broken = get("/sub/" + token, false);
    // A file that cannot be parsed is reported as a passing failure. A 404 would tell the client
    // that the subscription no longer exists.
    EXPECT_EQ(broken.status, 503);
    EXPECT_EQ(broken.body, R"({"error": "Subscription temporarily unavailable"})");
}

TEST_F(ControlService, StopEndsTheAcceptLoopAndCloseTheSocket) {
    server_->stop();
    server_->stop();  // twice is harmless
    server_->close();
    // The constructor connects, and it throws because nothing listens on the port after close.
    EXPECT_THROW(testing::Socket{port_}, std::runtime_error);
}

// ---- slow, idle and flooding clients

// The bound on its own, with a recording cut: the handles are plain numbers that nothing opens.
struct Bound {
    // Wires the two callbacks to this object: the first records each handle in the order it is
    // cut, the second counts the notices. Both capture this, so a Bound must stay where it was
    // constructed.
    explicit Bound(std::size_t size)
        : connections(
              Limits{.connections = size},
              [this](platform::Handle handle) { cut.push_back(handle); }, [this] { ++changes; }) {}
    std::vector<platform::Handle> cut;
    int changes = 0;
    // Declared last so that cut and changes exist before the callbacks can run and are destroyed
    // after the object that calls them.
    Connections connections;
};

using Phase = Connections::Phase;

// Fills a bound of three with an owner, an older stranger in the phase under test and a younger
// stranger. The owner came first, so a choice by age alone would take it.
TEST(Connections, MakeRoomCutsTheOldestThatIsNotTheOwnersInAnyPhase) {
    for (const Phase phase : {Phase::head, Phase::body, Phase::reply, Phase::busy}) {
        SCOPED_TRACE(static_cast<int>(phase));
        Bound bound(3);
        Connections& connections = bound.connections;
        const auto owner = connections.enter(10);
        connections.enter_phase(owner, Phase::busy);
        connections.mark_owner(owner);
        const auto oldest = connections.enter(11);
        connections.enter_phase(oldest, phase);
        connections.enter(12);
        ASSERT_TRUE(connections.full());

        connections.make_room();
        EXPECT_THAT(bound.cut, ElementsAre(11));
        EXPECT_TRUE(connections.was_cut(oldest));
        // Its slot is on its way: nothing more goes until its thread lets go of it.
        connections.make_room();
        // The cut connection still counts towards the bound, so the second call finds the bound
        // full but cuts nothing more. Otherwise a slow thread could cost several connections for
        // one slot.
        EXPECT_THAT(bound.cut, ElementsAre(11));
        // Lingering is what frees the slot: the connection no longer counts, even though it has
        // not left yet.
        connections.enter_phase(oldest, Phase::linger);
        EXPECT_FALSE(connections.full());
    }
}

TEST(Connections, OwnersAreNeverCutForRoom) {
    Bound bound(2);
    Connections& connections = bound.connections;
    const auto first = connections.enter(20);
    connections.mark_owner(first);
    // The mark outlives the phases of its request.
    for (const Phase phase : {Phase::body, Phase::busy, Phase::reply})
        connections.enter_phase(first, phase);
    const auto second = connections.enter(21);
    connections.mark_owner(second);
    ASSERT_TRUE(connections.full());
    connections.make_room();
    // With owners alone in the bound nothing can be cut, so a newcomer has to wait until one of
    // them finishes.
    EXPECT_THAT(bound.cut, ::testing::IsEmpty());

    connections.enter_phase(second, Phase::linger);
    const auto newest = connections.enter(22);
    ASSERT_TRUE(connections.full());
    connections.make_room();
    // The newest connection goes although it is the youngest, because the other one that counts is
    // marked as the owner's.
    EXPECT_THAT(bound.cut, ElementsAre(22));
    EXPECT_FALSE(connections.was_cut(first));
    EXPECT_TRUE(connections.was_cut(newest));
}

TEST(Connections, LingeringOnesLeaveTheBoundButStayBounded) {
    Bound bound(2);
    Connections& connections = bound.connections;
    const auto first = connections.enter(30);
    const auto second = connections.enter(31);
    ASSERT_TRUE(connections.full());
    connections.enter_phase(first, Phase::linger);
    EXPECT_FALSE(connections.full());
    EXPECT_EQ(bound.changes, 1);  // the accept loop hears of the free slot

    // Cutting a lingering one would free no slot: the counted one goes, though younger.
    const auto third = connections.enter(32);
    ASSERT_TRUE(connections.full());
    connections.make_room();
    // Handles 31 and 32 fill the bound of two while 30 lingers outside it. The older of the two
    // that count is cut.
    EXPECT_THAT(bound.cut, ElementsAre(31));

    // No more lingering than the bound allows served: the oldest lingering one goes.
    connections.enter_phase(second, Phase::linger);
    // 30 and 31 linger now, which is exactly as many as the bound allows, so the list has not
    // grown.
    EXPECT_THAT(bound.cut, ElementsAre(31));
    connections.enter_phase(third, Phase::linger);
    // The third lingering connection exceeds the limit of two and pushes out 30, the oldest. 31
    // had been cut before and still counted among the lingering ones.
    EXPECT_THAT(bound.cut, ElementsAre(31, 30));
}

TEST(Connections, StopCutsThoseThatWaitOnTheirClientAlone) {
    Bound bound(8);
    Connections& connections = bound.connections;
    connections.enter(40);  // waiting for its head
    const auto body = connections.enter(41);
    connections.enter_phase(body, Phase::body);
    const auto busy = connections.enter(42);
    connections.enter_phase(busy, Phase::busy);
    const auto lingering = connections.enter(43);
    connections.enter_phase(lingering, Phase::linger);
    // Its thread closed it: the descriptor may already be someone else's.
    const auto closed = connections.enter(44);
    connections.enter_phase(closed, Phase::linger);
    connections.leave(closed);

    connections.cut_waiting();
    // Cut are the one that waits for its head and the one that lingers. The ones in the body and
    // busy phases are left to finish, and 44 has left, so its number must not be touched again.
    EXPECT_THAT(bound.cut, ElementsAre(40, 43));
}

// Whether the service closed the connection without sending anything, within `limit`.
bool closed_unanswered(testing::Socket& socket, std::chrono::milliseconds limit) {
    try {
        // receive_all returns once the service closes the connection, so an empty result means
        // that it sent nothing. If the limit passes first it throws instead.
        return socket.receive_all(limit).empty();
    } catch (const std::runtime_error&) {
        return false;  // still open at the end of the limit
    }
}

TEST(ControlLimits, IdleConnectionsMakeRoomForRealRequests) {
    TempDir data;
    ScopedEnvironment env({{"QUOLT_TOKEN", std::string(40, 't')}});
    Limits limits;
    limits.connections = 4;
    auto server = start(data.path(), data.path(), "127.0.0.1", 0, false, limits);
    std::vector<std::unique_ptr<testing::Socket>> idle;
    // Connected one after another, so idle[0] has waited longest and is the one expected to go.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<testing::Socket>(server->port()));
    // Half a request line: this connection has sent something but is still waiting for the rest of
    // its head. The other half follows below.
    idle[3]->send("GET /hea");

    // Full: the connection that waited longest for its head goes, the request is answered, and
    // the others are left alone.
    EXPECT_EQ(testing::get(server->port(), "/healthz").body, R"({"status": "ok"})");
    EXPECT_TRUE(closed_unanswered(*idle[0], 10s));
    // A connection closed by the service would also count as readable, so this excludes both a
    // reply and a close.
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->readable(0ms)) << i;
    // Completes "GET /hea" to "GET /healthz". The 200 shows that the connection was kept along
    // with the bytes it had already sent.
    idle[3]->send("lthz HTTP/1.0\r\n" + testing::host_line(server->port()) + "\r\n");
    EXPECT_EQ(testing::parse_reply(idle[3]->receive_all()).status, 200);

    // Every socket of this process, the accepted ones included, stays out of child processes.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // Links of sockets read "socket:[number]". An entry that vanished during the walk gives an
        // empty path through the error code and is skipped instead of throwing.
        if (!fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) continue;
        const std::string info = slurp(fs::path("/proc/self/fdinfo") / entry.path().filename());
        const auto flags = info.find("flags:");
        ASSERT_NE(flags, std::string::npos);
        constexpr unsigned long close_on_exec = 02000000;
        // The kernel prints the flags in octal, so the number is parsed with base 8, starting
        // after the six characters of "flags:". An entry such as 02000002 has the close-on-exec
        // bit set.
        EXPECT_NE(std::stoul(info.substr(flags + 6), nullptr, 8) & close_on_exec, 0u)
            << entry.path();
    }
}

TEST(ControlLimits, SlowClientsAreClosedWithoutAReply) {
    TempDir data;
    ScopedEnvironment env({{"QUOLT_TOKEN", std::string(40, 't')}});
    Limits limits;
    // Short deadlines keep the test quick. closed_unanswered waits up to 20 seconds, so a slow
    // machine does not fail it.
    limits.head = 300ms;
    limits.body = 300ms;
    auto server = start(data.path(), data.path(), "127.0.0.1", 0, false, limits);
    const std::string head = "POST /api/import HTTP/1.0\r\n" + testing::host_line(server->port()) +
                             "Authorization: " + std::string(40, 't') +
                             "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";
    // Stops the client in three places: before the first byte, three characters after the 27 of
    // the request line, and after 4 of the 10 announced body bytes. The last case carries the
    // token, so it gets as far as waiting for the body.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"nothing", ""},
        {"part of the head", head.substr(0, 30)},
        {"part of the body", head + "[1, "},
    };
    for (const auto& [what, sent] : cases) {
        SCOPED_TRACE(what);
        testing::Socket socket(server->port());
        if (!sent.empty()) socket.send(sent);
        EXPECT_TRUE(closed_unanswered(socket, 20s));
    }
    // The list of profiles is as empty as at the start, so the unfinished import left nothing
    // behind.
    EXPECT_EQ(json::parse(files::read(data / "config.json"))["profiles"], Json::array());
    EXPECT_EQ(testing::get(server->port(), "/healthz").status, 200);
}

TEST(ControlLimits, ClientsThatStopReadingTheReplyAreClosed) {
    TempDir data;
    TempDir resources;
    ScopedEnvironment env({{"QUOLT_TOKEN", std::string(40, 't')}});
    // Far more than the socket buffers of both sides hold.
    const std::size_t size = 16 << 20;
    fs::create_directories(resources / "downloads");
    fs::create_directories(resources / "apps/control/web");
    files::write_atomic(resources / "downloads/QuoltVPN-Linux.tar.gz", std::string(size, 'z'),
                        0644);
    files::write_atomic(resources / "apps/control/web/app.js", std::string(size, 'j'), 0644);
    Limits limits;
    // One slot: the next request is answered only once the stuck reply has given it up. The
    // stuck requests carry the owner token, so that only their deadline can end them, not the
    // need for room.
    limits.connections = 1;
    // The time that a reply may take. The client below accepts some bytes and then stops reading,
    // so this is what has to end the connection.
    limits.reply = 300ms;
    auto server = start(data.path(), resources.path(), "127.0.0.1", 0, false, limits);

    // One reply is read from disk piece by piece and the other is held in memory as a whole. Each
    // has its own way of sending, and the deadline must hold in both.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a file in pieces", "/downloads/QuoltVPN-Linux.tar.gz"},
        {"a reply from memory", "/app.js"},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        testing::Socket stuck(server->port(), 4096);
        stuck.send("GET " + path + " HTTP/1.0\r\n" + testing::host_line(server->port()) +
                   "Authorization: Bearer " + std::string(40, 't') + "\r\n\r\n");
        // Makes sure that the stuck request holds the one slot before the next request is sent.
        // Without this wait the second could be served first and prove nothing.
        ASSERT_TRUE(stuck.readable(10s));
        EXPECT_EQ(testing::get(server->port(), "/healthz").body, R"({"status": "ok"})");
        // Cut short: what was on its way arrives, then the end.
        EXPECT_LT(stuck.discard_all(20s), size);
    }
}

TEST(ControlLimits, TheOwnersConnectionIsNotCutToMakeRoom) {
    TempDir data;
    TempDir resources;
    const std::string token(40, 't');
    ScopedEnvironment env({{"QUOLT_TOKEN", token}});
    // More than the socket buffers hold: the reply is still on its way when the other comes.
    const std::size_t size = 16 << 20;
    fs::create_directories(resources / "apps/control/web");
    files::write_atomic(resources / "apps/control/web/app.js", std::string(size, 'j'), 0644);
    Limits limits;
    limits.connections = 1;
    auto server = start(data.path(), resources.path(), "127.0.0.1", 0, false, limits);

    testing::Socket owner(server->port(), 4096);
    owner.send("GET /app.js HTTP/1.0\r\n" + testing::host_line(server->port()) +
               "Authorization: Bearer " + token + "\r\n\r\n");
    // Once bytes arrive, the service has read the head and knows the token, so the connection
    // counts as the owner's before the competitor connects.
    ASSERT_TRUE(owner.readable(10s));
    // The other request waits for the one slot instead of taking it from the owner.
    testing::Socket other(server->port());
    other.send("GET /healthz HTTP/1.0\r\n" + testing::host_line(server->port()) + "\r\n");
    // The whole 16 MiB arrive, so the waiting request did not cut the reply short. The owner must
    // be read to its end first, as only then does the slot go to the other.
    EXPECT_EQ(testing::parse_reply(owner.receive_all()).body.size(), size);
    EXPECT_EQ(testing::parse_reply(other.receive_all()).status, 200);
}

// Another local user floods the port: connections at about 50 a second, each with a request
// without the token, never read and never closed. The owner's requests, each on a connection of
// its own, are still answered in full and at once.
TEST(ControlLimits, OwnerIsAnsweredWhileAnotherUserFloodsThePort) {
    TempDir data;
    const std::string token(40, 't');
    ScopedEnvironment env({{"QUOLT_TOKEN", token}});
    Limits limits;
    // Well below the connections that linger after their reply while the flood goes on.
    limits.connections = 8;
    auto server = start(data.path(), data.path(), "127.0.0.1", 0, false, limits);
    const std::uint16_t port = server->port();

    constexpr std::chrono::milliseconds flood_time = 3s;
    constexpr auto flood_gap = 20ms;
    const auto begin = std::chrono::steady_clock::now();
    // Open until the end of the test.
    std::vector<std::unique_ptr<testing::Socket>> flooding;
    // Each connection has a fixed time counted from the start, 3 s / 20 ms = 150 in all, so a slow
    // connect does not stretch the schedule. Until the join, this thread alone touches the list of
    // sockets.
    std::thread flood([&] {
        const std::string request = testing::request_text(port, "GET", "/api/config", {});
        for (auto at = begin; at < begin + flood_time; at += flood_gap) {
            std::this_thread::sleep_until(at);
            try {
                flooding.push_back(std::make_unique<testing::Socket>(port));
                flooding.back()->send(request);
            } catch (const std::runtime_error&) {
                // A connection the service turned away is the service's own choice.
            }
        }
    });

    // Each within a second of its start, or it counts as lost.
    constexpr int owner_requests = 5;
    const std::string owner_request =
        testing::request_text(port, "GET", "/api/config", {"Authorization: Bearer " + token});
    // Failures are collected and checked after the join. Leaving the test early would destroy a
    // running thread, which ends the process.
    std::vector<std::string> failures;
    for (int i = 0; i < owner_requests; ++i) {
        // Places the five requests in the middle of five equal slices of the flood: at 300, 900,
        // 1500, 2100 and 2700 ms.
        std::this_thread::sleep_until(begin + (2 * i + 1) * flood_time / (2 * owner_requests));
        // Taken before the connection is made, so the time spent on connecting comes out of the
        // same second as the reply.
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        try {
            testing::Socket socket(port);
            socket.send(owner_request);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto reply = testing::parse_reply(socket.receive_all(left));
            // A reply counts only if it is complete: the length must match and the body must begin
            // as the summary does. A reply that was cut short would have status 200 as well.
            if (reply.status != 200 ||
                reply.header("Content-Length") != std::to_string(reply.body.size()) ||
                !reply.body.starts_with(R"({"deployments": [])"))
                failures.push_back(std::to_string(i) + ": " + reply.status_line);
        } catch (const std::runtime_error& e) {
            failures.push_back(std::to_string(i) + ": " + e.what());
        }
    }
    flood.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    // Guards the test itself: at least 100 of the 150 planned connections were really made, or the
    // owner was not under load.
    EXPECT_GE(flooding.size(), 100u);
}

// ---- starting

struct Started {
    std::unique_ptr<Server> server;
    std::string failure;
};

// Turns a refused start into a text, so that callers can compare it. Either the server is set or
// the failure is. Other exceptions, such as a system error, pass through and fail the test.
Started try_start(const fs::path& folder) {
    try {
        return {start(folder, folder), {}};
    } catch (const ValidationError& e) {
        return {nullptr, e.what()};
    }
}

TEST(ControlStart, OwnerTokenSources) {
    TempDir data;
    {
        // From the environment, trimmed; no file is made.
        ScopedEnvironment env({{"QUOLT_TOKEN", "\t" + std::string(32, 'e') + " \n"}});
        auto started = try_start(data.path());
        ASSERT_TRUE(started.server) << started.failure;
        EXPECT_EQ(started.server->token(), std::string(32, 'e'));
        EXPECT_FALSE(started.server->local());
        EXPECT_EQ(testing::get(started.server->port(), "/api/config", std::string(32, 'e')).status,
                  200);
        EXPECT_FALSE(fs::exists(data / "control.token"));
    }
    // Removes the variable for the rest of the test. The inner scopes set their own value and
    // return to this state when they end.
    ScopedEnvironment unset({{"QUOLT_TOKEN", std::nullopt}});
    std::string made;
    {
        // Made once: 48 URL-safe characters and LF, private, and kept by the next start.
        auto started = try_start(data.path());
        ASSERT_TRUE(started.server) << started.failure;
        made = slurp(data / "control.token");
        EXPECT_THAT(made, MatchesRegex("[A-Za-z0-9_-]{48}\n"));
        // The line end belongs to the file and not to the token that the server compares.
        EXPECT_EQ(started.server->token() + "\n", made);
        struct stat st;
        ASSERT_EQ(::stat((data / "control.token").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        // A blank variable counts as not set, so the token comes from the file made above and is
        // not refused as too short.
        ScopedEnvironment empty({{"QUOLT_TOKEN", std::string(" ")}});
        auto started = try_start(data.path());
        ASSERT_TRUE(started.server);
        EXPECT_EQ(started.server->token() + "\n", made);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data.path()))
        names.push_back(entry.path().filename());
    // Directory order is not defined, so the names are sorted before the comparison. The list must
    // be exact, so a temporary file left over from writing would show.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("config.json", "control.token"));

    // Too short, from either source: refused; a short file is not replaced.
    {
        ScopedEnvironment short_env({{"QUOLT_TOKEN", std::string(31, 's')}});
        // A usable token file exists at this point. A variable that is set but too short is an
        // error and does not fall back to the file.
        EXPECT_EQ(try_start(data.path()).failure, "Owner token is too short");
    }
    files::write_atomic(data / "control.token", "  tooshort\n", 0600);
    EXPECT_EQ(try_start(data.path()).failure, "Owner token is too short");
    EXPECT_EQ(slurp(data / "control.token"), "  tooshort\n");
    // Characters, not bytes, count: 32 Cyrillic letters are enough, 31 are not.
    std::string cyrillic;
    // Each of these letters takes two bytes in UTF-8. The 31 letters are 62 bytes, which a count
    // of bytes would accept.
    for (int i = 0; i < 31; ++i) cyrillic += "ж";
    {
        ScopedEnvironment env({{"QUOLT_TOKEN", cyrillic}});
        EXPECT_EQ(try_start(data.path()).failure, "Owner token is too short");
    }
    {
        ScopedEnvironment env({{"QUOLT_TOKEN", cyrillic + "ж"}});
        // An empty failure means that the server started. The file still holds the short token, so
        // a good variable is used without regard to the file.
        EXPECT_EQ(try_start(data.path()).failure, "");
    }
}

// The data folder, the owner token and the configuration are trusted only as this user left them.
TEST(ControlStart, RefusesWhatOthersCouldHaveWritten) {
    ScopedEnvironment unset({{"QUOLT_TOKEN", std::nullopt}});
    // Long enough to be accepted, so in the cases below the refusal can only come from who owns
    // the file or who may write it.
    const std::string token = std::string(40, 't') + "\n";
    const bool root = ::geteuid() == 0;  // only root can give a file away
    struct Case {
        std::string what;
        // Spoils the data folder (the other folder is for a link's target); returns what is
        // refused.
        std::function<fs::path(const fs::path& data, const fs::path& other)> spoil;
        std::string problem;
        bool needs_root = false;
    };
    const std::vector<Case> cases{
        {"group-writable folder",
         [](const fs::path& data, const fs::path&) {
             fs::permissions(data, fs::perms::group_write, fs::perm_options::add);
             return data;
         },
         "group or others may write it"},
        {"linked token",
         [&](const fs::path& data, const fs::path& other) {
             // The target is private and holds a good token. What is refused is the link, whatever
             // it points to.
             files::write_atomic(other / "token", token, 0600);
             fs::create_symlink(other / "token", data / "control.token");
             return data / "control.token";
         },
         "is a symbolic link"},
        {"group-writable token",
         [&](const fs::path& data, const fs::path&) {
             files::write_atomic(data / "control.token", token, 0600);
             fs::permissions(data / "control.token", fs::perms::group_write, fs::perm_options::add);
             return data / "control.token";
         },
         "group or others may write it"},
        {"world-writable configuration",
         [](const fs::path& data, const fs::path&) {
             // The file has to exist before the start, since the service would otherwise create
             // its own with its own permissions.
             files::write_atomic(data / "config.json", "{}", 0600);
             fs::permissions(data / "config.json", fs::perms::others_write, fs::perm_options::add);
             return data / "config.json";
         },
         "group or others may write it"},
        {"token of another user",
         [&](const fs::path& data, const fs::path&) {
             files::write_atomic(data / "control.token", token, 0600);
             // EXPECT is needed here, as ASSERT works only in functions that return nothing and
             // this lambda returns a path.
             EXPECT_EQ(::chown((data / "control.token").c_str(), 1001, 1001), 0);
             return data / "control.token";
         },
         "owned by uid 1001, not by this user", true},
        {"folder of another user",
         [](const fs::path& data, const fs::path&) {
             EXPECT_EQ(::chown(data.c_str(), 1001, 1001), 0);
             return data;
         },
         "owned by uid 1001, not by this user", true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        SCOPED_TRACE(c.what);
        TempDir data;
        TempDir other;
        const fs::path refused = c.spoil(data.path(), other.path());
        try {
            start(data.path(), data.path());
            // Reached only if start returned, since a refusal leaves through the exception below.
            ADD_FAILURE() << "started";
        } catch (const OsError& e) {
            // The full message is compared, so it must name the refused path and give the reason.
            EXPECT_EQ(std::string(e.what()), refused.string() + ": " + c.problem);
        }
    }
    // Comes after the loop, so the cases that do not need root have already run and been checked
    // before the test is marked as skipped.
    if (!root) GTEST_SKIP() << "a file of another owner needs root to make";
}

TEST(ControlStart, BindingFailuresPropagate) {
    TempDir data;
    ScopedEnvironment env({{"QUOLT_TOKEN", std::string(40, 't')}});
    auto first = start(data.path(), data.path());
    // The first server is still alive and holds the port, so the second cannot bind to it.
    EXPECT_THROW(start(data.path(), data.path(), "127.0.0.1", first->port()), OsError);
    // The address is refused when the service tries to listen, with the same kind of error as a
    // port in use.
    EXPECT_THROW(start(data.path(), data.path(), "not-an-address"), OsError);
}

}  // namespace
}  // namespace quolt::control
