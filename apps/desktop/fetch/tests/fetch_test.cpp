/*
 * Drives `quolt::fetch::get` against the servers named by the fixture's `host()` and checks either
 * the response or the exception it ends with. A test starts from a request with the fixture's
 * token and CA, changes the part it is about, and then compares the response or lets `failure`
 * turn the expected exception into its message. Refusals must be of the right kind, so a time-out
 * does not pass for a rejected certificate, and failure messages that could quote the request are
 * searched for the bearer token.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <quolt/errors.hpp>
#include <quolt/fetch.hpp>
#include <quolt/test_support/environment.hpp>
#include <string>
#include <vector>

#include "panel_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quolt::fetch::Request;
using quolt::test_support::ScopedEnvironment;
using quolt::test_support::RefusingPort;
using ::testing::HasSubstr;
using ::testing::Not;

class FetchTest : public quolt::testing::PanelHostTest {
  protected:
    // A request as the panel download makes it, trusting the test CA, with limits that let a
    // broken test end soon.
    static Request request(const std::string& url, const std::string& token) {
        // From here on the name means this object and hides the function, so the overload cannot
        // be called inside this body.
        Request request;
        request.url = url;
        request.headers = {"Authorization: Bearer " + token};
        request.connect = 10s;
        request.idle = 10s;
        request.ca_file = host().ca;
        return request;
    }
    static Request request(const std::string& url) { return request(url, host().token); }
    static std::string profile_path() { return "/api/profile/" + host().device + "/conf"; }

    // The message of the failure of `request`; a failure of another kind fails the test.
    template <typename Kind>
    static std::string failure(const Request& request) {
        // A call that returns, or throws something else, records a failure and falls through to
        // "(none)", so the caller still gets a string to compare. `Kind` is caught first because
        // the handler for `std::exception` would otherwise take it.
        try {
            const auto response = quolt::fetch::get(request);
            ADD_FAILURE() << request.url << ": answered " << response.status;
        } catch (const Kind& e) {
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << request.url << ": failed otherwise: " << e.what();
        }
        return "(none)";
    }
};

TEST_F(FetchTest, GetsThePanelsAnswerOverTlsWithTheTestCa) {
    const auto response = quolt::fetch::get(request(host().panel + profile_path()));
    EXPECT_EQ(response.status, 200);
    // The panel answers only with the bearer header, so the header went out too.
    EXPECT_EQ(response.body, host().profile);
}

TEST_F(FetchTest, RefusesACertificateThatIsNotForTheHostOrNotFromATrustedCa) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<fs::path> ca_file;
    };
    // Each case breaks one thing: the first keeps the right CA and changes only the address, while
    // the other two keep the address and change only the trust.
    const std::vector<Case> cases = {
        {"an address the certificate does not name", host().panel_ip, host().ca},
        {"a CA the client does not trust", host().panel, host().other_ca},
        {"the system's roots alone", host().panel, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = request(c.url + profile_path());
        // This also overwrites the test CA with `nullopt` in the last case; keeping the fixture's
        // value there would make the handshake succeed.
        r.ca_file = c.ca_file;
        // Not a time-out: the handshake itself was refused.
        try {
            const auto response = quolt::fetch::get(r);
            ADD_FAILURE() << "answered " << response.status;
        } catch (const quolt::TimeoutError& e) {
            ADD_FAILURE() << "timed out: " << e.what();
        } catch (const quolt::OsError& e) {
            EXPECT_THAT(e.what(), Not(HasSubstr(host().token)));
        }
    }
}

TEST_F(FetchTest, AnAnswerOutside2xxFailsWithItsStatusAndReason) {
    struct Case {
        const char* name;
        Request request;
        std::string message;
    };
    // The 404 case sends the valid token, so it gets past the check that the 401 case fails. The
    // last case is a 302 with nowhere to go: it is reported as a plain status, not with the
    // "Redirect rejected" of the redirects that name a target.
    const std::vector<Case> cases = {
        {"wrong token", request(host().panel + "/api/status", "not-the-token"),
         "HTTP Error 401: Unauthorized"},
        {"unknown device", request(host().panel + "/api/profile/nobody/conf"),
         "HTTP Error 404: Not Found"},
        {"a redirect status without a target", request(host().redirect + "/no-location/x"),
         "HTTP Error 302: Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole message is compared, so extra text such as the URL would fail the case.
        EXPECT_EQ(failure<quolt::OsError>(c.request), c.message);
    }
}

TEST_F(FetchTest, RedirectsAreRefusedNotFollowed) {
    // Each target is the real panel with the same path: a client that followed would get an
    // answer instead of the refusal.
    for (const std::string status : {"301", "302", "303", "307", "308"}) {
        SCOPED_TRACE(status);
        // For 301 the path is "/301/api/profile/<device>/conf": the first part selects the status
        // and the rest is the profile path.
        EXPECT_EQ(failure<quolt::OsError>(request(host().redirect + "/" + status + profile_path())),
                  "Redirect rejected");
    }
}

TEST_F(FetchTest, AServerThatNeverAnswersRunsIntoTheIdleLimit) {
    Request r = request(host().silent + profile_path());
    // Only the idle limit is shortened. The connect limit stays at 10 s, so the two remain
    // distinct and the test still ends quickly.
    r.idle = 1s;
    const std::string message = failure<quolt::TimeoutError>(r);
    // If no time-out came, `failure` has already failed the test, so "(none)" passing this check
    // hides nothing.
    EXPECT_THAT(message, Not(HasSubstr(host().token)));
}

TEST_F(FetchTest, TheBodyIsReadUpToItsLimitAndNoFurther) {
    // No `max_body` is set here, so this also shows that the default limit lets at least 40000
    // bytes through.
    const std::string whole = quolt::fetch::get(request(host().oversize + "/conf")).body;
    ASSERT_EQ(whole.size(), 40000u);

    Request limited = request(host().oversize + "/conf");
    // One byte more than 32 KiB, so a client that reads in blocks of a power of two has to cut
    // inside a block. Of the 40000 bytes the last 7231 are dropped, and reaching the limit is a
    // normal return, not an error.
    limited.max_body = 32769;
    EXPECT_EQ(quolt::fetch::get(limited).body, whole.substr(0, 32769));

    // A body that never ends properly: a client that kept reading would see the broken transfer
    // and fail; one that stops at its limit has its bytes.
    Request endless = request(host().oversize + "/endless/conf");
    endless.max_body = 100000;
    const auto response = quolt::fetch::get(endless);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), 100000u);
    // Finding profile text in the first 64 bytes shows that the kept bytes are the start of the
    // body.
    EXPECT_THAT(response.body.substr(0, 64), HasSubstr("AllowedIPs = 0.0.0.0/0"));
}

TEST_F(FetchTest, ProxiesOfTheEnvironmentAreNeverUsed) {
    const RefusingPort proxy;
    // A client that took its proxy from the environment would connect here and fail instead of
    // returning the profile.
    const std::string dead = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Both spellings are set because clients differ in which they read. The `no_proxy` pair is
    // unset so that an exemption for the test host cannot hide the use of a proxy.
    const ScopedEnvironment environment({{"http_proxy", dead},
                                         {"https_proxy", dead},
                                         {"HTTP_PROXY", dead},
                                         {"HTTPS_PROXY", dead},
                                         {"ALL_PROXY", dead},
                                         {"all_proxy", dead},
                                         {"no_proxy", std::nullopt},
                                         {"NO_PROXY", std::nullopt}});
    for (const std::string& base : {host().plain, host().panel}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(quolt::fetch::get(request(base + profile_path())).body, host().profile);
    }
}

}  // namespace
