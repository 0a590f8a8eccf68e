#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <quolt/errors.hpp>
#include <quolt/exchange.hpp>
#include <quolt/json.hpp>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/test_support/environment.hpp>
#include <string>
#include <vector>

#include "panel_host.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace exchange = quolt::exchange;
namespace store = quolt::store;
using Json = nlohmann::ordered_json;
using quolt::test_support::ScopedEnvironment;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;

const std::string bom = "\xEF\xBB\xBF";
constexpr std::size_t four_mib = 4194304;

// The failure of `operation` as "<kind>: <message>" pieces; "(none)" when it did not fail.
struct Failure {
    std::string kind = "(none)";
    std::string message;
};
Failure failure_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const quolt::Error& e) {
        return {e.kind(), e.what()};
    } catch (const std::exception& e) {
        return {"std::exception", e.what()};
    }
    return {};
}

// Percent escapes may use either letter case; tests compare them in upper case.
std::string upper_escapes(std::string text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') continue;
        for (std::size_t i = at + 1; i < std::min(at + 3, text.size()); ++i) {
            text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        }
    }
    return text;
}

// Panel address, token and URL rules ----------------------------------------------------------

TEST(PanelAddress, HttpsAndLoopbackHttpAreAccepted) {
    struct Case {
        std::string typed;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"https://vpn.example.com", "https://vpn.example.com"},
        {"HTTPS://Host", "HTTPS://Host"},
        {"https://vpn.example.com:8443/panel/", "https://vpn.example.com:8443/panel/"},
        {"http://localhost:8787", "http://localhost:8787"},
        {"HTTP://LOCALHOST:8787", "HTTP://LOCALHOST:8787"},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787/"},
        {"http://[::1]:8787", "http://[::1]:8787"},
        {"   https://vpn.example.com  ", "https://vpn.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(exchange::check_panel_address(c.typed), c.kept);
    }
}

TEST(PanelAddress, AnythingThatWouldSendTheTokenInTheClearOrElsewhereIsRefused) {
    const std::vector<std::string> cases = {
        "http://10.0.0.5:8787",
        "http://vpn.example.com",
        "http://127.0.0.2:8787",
        "http://[::2]:8787",
        "http://localhost.example.com:8787",
        "ftp://vpn.example.com",
        "file:///etc/passwd",
        "https://user@vpn.example.com",
        "https://user:secret@vpn.example.com",
        "http://localhost:8787@vpn.example.com",
        "https://vpn.example.com/?q=1",
        "https://vpn.example.com?q=1",
        "https://vpn.example.com/#x",
        "",
        "   ",
        "vpn.example.com",
        "127.0.0.1:8787",
    };
    for (const auto& address : cases) {
        SCOPED_TRACE("[" + address + "]");
        const Failure f = failure_of([&] { exchange::check_panel_address(address); });
        EXPECT_EQ(f.message, exchange::address_refused) << f.kind;
    }
}

TEST(PanelToken, ControlCharactersAreRefusedWithoutShowingTheToken) {
    const std::vector<std::string> cases = {
        "token-part\r\nX-Injected: 1",  "token-part\n",   "token\tpart",
        std::string("token\0part", 10), "token-part\x7f", "\x1b[31mtoken-part",
    };
    for (const auto& token : cases) {
        SCOPED_TRACE(::testing::PrintToString(token));
        const Failure f = failure_of([&] { exchange::check_panel_token(token); });
        EXPECT_EQ(f.kind, "ValidationError");
        EXPECT_THAT(f.message, AllOf(Not(IsEmpty()), Not(HasSubstr("token-part"))));
    }
}

TEST(PanelToken, AUrlSafeBase64TokenIsAccepted) {
    EXPECT_NO_THROW(
        exchange::check_panel_token("ZpRp1rwFIZNGv5rx-_pkoFUvCPch33DMjLKfHo8t07Yh8TpJ"));
}

TEST(PanelUrl, TheDeviceNameIsOneEncodedPathSegmentBehindTheAddress) {
    struct Case {
        std::string address;
        std::string device;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"https://vpn.example.com", "pc", "https://vpn.example.com/api/profile/pc/conf"},
        {"https://vpn.example.com//", "pc", "https://vpn.example.com/api/profile/pc/conf"},
        {"https://vpn.example.com/base/", "pc", "https://vpn.example.com/base/api/profile/pc/conf"},
        {"http://127.0.0.1:8787", "my pc", "http://127.0.0.1:8787/api/profile/my%20pc/conf"},
        {"http://127.0.0.1:8787", "a/b", "http://127.0.0.1:8787/api/profile/a%2Fb/conf"},
        {"http://127.0.0.1:8787", "ноут",
         "http://127.0.0.1:8787/api/profile/%D0%BD%D0%BE%D1%83%D1%82/conf"},
        {"http://127.0.0.1:8787", "a~b.c_d-E9",
         "http://127.0.0.1:8787/api/profile/a~b.c_d-E9/conf"},
        {"http://127.0.0.1:8787", "50%+?#",
         "http://127.0.0.1:8787/api/profile/50%25%2B%3F%23/conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.device);
        EXPECT_EQ(upper_escapes(exchange::panel_url(c.address, c.device)), c.url);
    }
}

// Panel download --------------------------------------------------------------------------------

class PanelDownloadTest : public quolt::testing::PanelHostTest {
  protected:
    static exchange::PanelRequest panel_request(std::string address) {
        return {std::move(address), host().token, host().device, host().ca};
    }
};

TEST_F(PanelDownloadTest, GetsTheDevicesProfileFromTheRealPanel) {
    for (const std::string& address : {host().panel, host().panel + "//", host().plain}) {
        SCOPED_TRACE(address);
        const std::string text = exchange::download(panel_request(address));
        EXPECT_EQ(text, host().profile);
        EXPECT_NO_THROW(quolt::profiles::validate(text));
    }
}

TEST_F(PanelDownloadTest, AProfileOfUpTo32768BytesArrivesWithoutItsMarkALongerOneIsRefused) {
    // The device's profile padded with comment lines to the size in the name, with or without a
    // byte-order mark in front.
    struct Case {
        std::string device;
        std::optional<std::size_t> size;  // of the text handed on; nothing: refused
    };
    const std::vector<Case> cases = {
        {"plain-32768", 32768},
        {"bom-32768", 32768},
        {"plain-32769", std::nullopt},
        {"bom-32769", std::nullopt},
        {"bom-40000", std::nullopt},
        {"bom-" + std::to_string(host().profile.size()), host().profile.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        auto request = panel_request(host().oversize);
        request.device = c.device;
        if (!c.size) {
            EXPECT_EQ(failure_of([&] { exchange::download(request); }).message,
                      "Слишком большой профиль");
            continue;
        }
        const std::string text = exchange::download(request);
        EXPECT_EQ(text.size(), *c.size);
        EXPECT_TRUE(text.starts_with(host().profile)) << text.substr(0, 16);
        EXPECT_NO_THROW(quolt::profiles::validate(text));
    }
}

TEST_F(PanelDownloadTest, NoProxyOfTheEnvironmentSeesTheToken) {
    // Nothing listens there: a client that used the proxy could not reach the panel.
    const quolt::test_support::RefusingPort proxy;
    const std::string dead = "http://127.0.0.1:" + std::to_string(proxy.port());
    const ScopedEnvironment environment({{"http_proxy", dead},
                                         {"https_proxy", dead},
                                         {"HTTP_PROXY", dead},
                                         {"ALL_PROXY", dead},
                                         {"no_proxy", std::nullopt},
                                         {"NO_PROXY", std::nullopt}});
    EXPECT_EQ(exchange::download(panel_request(host().plain)), host().profile);
    EXPECT_EQ(exchange::download(panel_request(host().panel)), host().profile);
}

TEST_F(PanelDownloadTest, FailuresEndTheDownloadWithTheirMessage) {
    struct Case {
        const char* name;
        exchange::PanelRequest request;
        Matcher<std::string> message;
    };
    const auto with = [](exchange::PanelRequest request, auto change) {
        change(request);
        return request;
    };
    // Certificate failures carry the TLS library's wording; they only must not be time-outs.
    const Matcher<std::string> refused_certificate = Not(IsEmpty());
    const std::vector<Case> cases = {
        {"an address the certificate does not name", panel_request(host().panel_ip),
         refused_certificate},
        {"a CA the client does not trust",
         with(panel_request(host().panel), [&](auto& r) { r.ca_file = host().other_ca; }),
         refused_certificate},
        {"a redirect", panel_request(host().redirect), Eq("Redirect rejected")},
        {"an answer longer than a profile", panel_request(host().oversize),
         Eq("Слишком большой профиль")},
        {"a refused token",
         with(panel_request(host().panel), [](auto& r) { r.token = "not-the-token"; }),
         HasSubstr("401")},
        // The panel takes names of letters, digits, '_' and '-' only: an encoded name reaches it
        // as one path segment and is refused as a name.
        {"a device name with a slash",
         with(panel_request(host().panel), [](auto& r) { r.device = "p/c"; }),
         Eq("HTTP Error 400: Bad Request")},
        {"a device name with a blank",
         with(panel_request(host().panel), [](auto& r) { r.device = "p c"; }),
         Eq("HTTP Error 400: Bad Request")},
        {"a device the panel does not know",
         with(panel_request(host().panel), [](auto& r) { r.device = "nobody"; }),
         Eq("HTTP Error 404: Not Found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure f = failure_of([&] { exchange::download(c.request); });
        EXPECT_NE(f.kind, "(none)");
        EXPECT_NE(f.kind, "TimeoutError") << f.message;
        EXPECT_THAT(f.message, c.message);
        EXPECT_THAT(f.message, Not(HasSubstr(host().token)));
    }
}

// Bundle and profile files ------------------------------------------------------------------------

class FileExchangeTest : public store::testing::StoreTest {
  protected:
    fs::path out() const {
        fs::create_directories(root_ / "out");
        return root_ / "out";
    }
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string id_of(int n) { return quolt::profiles::validate(profile(n)).profile_id; }
    static std::map<std::string, std::string> as_map(const Json& object) {
        std::map<std::string, std::string> map;
        for (const auto& [key, value] : object.items()) map[key] = value.get<std::string>();
        return map;
    }
    // A bundle text of exactly `size` bytes, most of them in a key the format drops.
    static std::string padded_bundle(std::size_t size) {
        const std::string head = R"({"version": 1, "active": null, "pad": ")";
        const std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    }
    // A store with Happ entries, tunnel entries of an applied bundle, deployments, and one
    // profile saved on its own.
    void fill_store() const {
        store::apply_bundle(
            folder_,
            bundle(
                Json::array({happ_entry("happ-office", "Офис"), tunnel_entry(1, "Дом"),
                             happ_entry("happ-phone", "Телефон"), tunnel_entry(2, "Дача")}),
                Json::array({deployment("pair-one", "8.8.8.8"), deployment("pair-two", "9.9.9.9")}),
                "happ-office"));
        store::save_profile(folder_, profile(3), "Ноутбук");
    }
};

TEST_F(FileExchangeTest, AnExportedBundleImportsIntoAFreshStoreAsItWas) {
    fill_store();
    const std::string selected = id_of(2);
    const fs::path file = out() / "QuoltVPN.qvp.json";
    exchange::export_bundle(folder_, selected, file);

    const Json exported = store::bundle_data(folder_, selected);
    // Indented, non-ASCII as it is, LF line ends here, no line end at the end.
    EXPECT_EQ(read(file), quolt::json::indented(exported));
    EXPECT_EQ(mode(file), 0600u);

    const fs::path fresh = root_ / "fresh" / "QuoltVPN";
    const Json imported = exchange::import_bundle(fresh, file);
    EXPECT_EQ(imported.at("active"), selected);
    EXPECT_EQ(store::manifest(fresh).at("active"), selected);
    // Profiles (with their labels as names), Happ entries, deployments and the selected row.
    EXPECT_EQ(store::bundle_data(fresh, std::nullopt), exported);
    EXPECT_EQ(as_map(store::labels(fresh)), as_map(store::labels(folder_)));
    EXPECT_EQ(store::profile_files(fresh).size(), 3u);
}

TEST_F(FileExchangeTest, ABundleBehindAByteOrderMarkIsImported) {
    const std::string text = quolt::json::indented(
        bundle(Json::array({tunnel_entry(1, "Дом"), happ_entry("happ-office", "Офис")}),
               Json::array({deployment("pair-one", "8.8.8.8")}), "happ-office"));
    // Exactly the largest bundle the format takes, behind a mark: the bound leaves room for both.
    const std::vector<std::string> files = {bom + text, bom + padded_bundle(four_mib)};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path file = out() / ("bundle" + std::to_string(i) + ".json");
        write(file, files[i]);
        const fs::path data = root_ / ("data" + std::to_string(i));
        const Json imported = exchange::import_bundle(data, file);
        EXPECT_EQ(store::manifest(data), imported);
        EXPECT_EQ(imported.at("version"), 1);
    }
    EXPECT_EQ(store::labels(root_ / "data0").at(id_of(1)), "Дом");
    EXPECT_EQ(store::manifest(root_ / "data0").at("deployments").at(0).at("id"), "pair-one");
}

TEST_F(FileExchangeTest, ARefusedBundleChangesNothing) {
    fill_store();
    const auto before = snapshot(root_);
    struct Case {
        const char* name;
        std::string text;
        Matcher<std::string> message;
    };
    const std::vector<Case> cases = {
        {"over 4 MiB", padded_bundle(four_mib + 1), Eq("Configuration exceeds 4 MiB")},
        {"over 4 MiB behind a mark", bom + padded_bundle(four_mib + 1),
         Eq("Configuration exceeds 4 MiB")},
        {"malformed JSON", R"({"version": 1, "profiles": [)", Not(IsEmpty())},
        {"two marks", bom + bom + R"({"version": 1})", Not(IsEmpty())},
        {"invalid UTF-8", "{\"version\": 1, \"pad\": \"\xFF\"}", Not(IsEmpty())},
        {"another version", R"({"version": 2})", Eq("Expected QuoltVPN configuration version 1")},
        {"a bad profile", R"({"version": 1, "profiles": [{"config": "[Interface]\n"}]})",
         Not(IsEmpty())},
    };
    const fs::path file = root_ / "import.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.text);
        const auto with_file = snapshot(root_);
        const Failure f = failure_of([&] { exchange::import_bundle(folder_, file); });
        EXPECT_EQ(f.kind, "ValidationError") << f.message;
        EXPECT_THAT(f.message, c.message);
        EXPECT_EQ(snapshot(root_), with_file);
    }
    fs::remove(file);
    EXPECT_EQ(snapshot(root_), before);
}

TEST_F(FileExchangeTest, AnEndlessFileIsReadOnlyAsFarAsABundleMayReach) {
    // Read whole, /dev/zero would never end.
    const Failure f = failure_of([&] { exchange::import_bundle(folder_, "/dev/zero"); });
    EXPECT_EQ(f.message, "Configuration exceeds 4 MiB");
    EXPECT_EQ(f.kind, "ValidationError");
}

TEST_F(FileExchangeTest, AMissingBundleFileIsASystemError) {
    EXPECT_THROW(exchange::import_bundle(folder_, root_ / "missing.json"), quolt::OsError);
}

TEST_F(FileExchangeTest, AnExportReplacesAnExistingFileAndMakesItPrivate) {
    fill_store();
    const fs::path file = out() / "QuoltVPN.qvp.json";
    write(file, "an older export");
    fs::permissions(file, fs::perms(0644));

    exchange::export_bundle(folder_, std::nullopt, file);
    EXPECT_EQ(mode(file), 0600u);
    const Json written = quolt::json::parse(read(file));
    EXPECT_EQ(written, store::bundle_data(folder_, std::nullopt));
    EXPECT_EQ(written.at("active"), "happ-office");  // the manifest's, when no row is selected
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"QuoltVPN.qvp.json"});
}

TEST_F(FileExchangeTest, AFailedExportLeavesTheDestinationAsItWas) {
    fill_store();
    // A stored profile edited by hand into something invalid fails the bundle.
    write(folder_ / (id_of(3) + ".conf"), "[Interface]\nPrivateKey = broken\n");
    const fs::path file = out() / "QuoltVPN.qvp.json";
    write(file, "an older export");
    fs::permissions(file, fs::perms(0644));

    const Failure f = failure_of([&] { exchange::export_bundle(folder_, std::nullopt, file); });
    EXPECT_EQ(f.kind, "ValidationError") << f.message;
    EXPECT_EQ(read(file), "an older export");
    EXPECT_EQ(mode(file), 0644u);
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"QuoltVPN.qvp.json"});
}

TEST_F(FileExchangeTest, AProfileIsExportedAsItsCanonicalText) {
    const std::string id = store::save_profile(folder_, profile(1), "Дом");
    // A file edited by hand keeps its mark, CRLF and comments; the export has none of them.
    write(folder_ / (id + ".conf"), profile(1, "# edited"));
    const std::string text = exchange::exportable_profile(folder_ / (id + ".conf"));
    EXPECT_EQ(text, canonical(1));

    const fs::path file = out() / "home.conf";
    write(file, "an older profile that was longer than the new one");
    fs::permissions(file, fs::perms(0644));
    exchange::export_profile(text, file);
    EXPECT_EQ(read(file), canonical(1));
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"home.conf"});

    exchange::export_profile(text, out() / "new.conf");
    EXPECT_EQ(read(out() / "new.conf"), canonical(1));
    EXPECT_EQ(mode(out() / "new.conf"), 0600u);
}

TEST_F(FileExchangeTest, OnlyAValidStoredProfileCanBeExported) {
    fill_store();
    const fs::path broken = folder_ / (id_of(1) + ".conf");
    write(broken, "[Interface]\nPrivateKey = broken\n");
    EXPECT_EQ(failure_of([&] { exchange::exportable_profile(broken); }).kind, "ValidationError");
    // A Happ row has no file.
    EXPECT_THROW(exchange::exportable_profile(folder_ / "happ-office.conf"), quolt::OsError);
}

// Launch page -----------------------------------------------------------------------------------

TEST_F(FileExchangeTest, TheLaunchPageIsPrivateAndCarriesTheControlAddress) {
    store::storage(folder_);
    const std::string token = "Zp-Rp1rwFIZNGv5rx_wUpkoFUvCPch33DMjLKfHo8t07Yh8T";
    const fs::path page = exchange::write_launch_page(folder_, 41234, token);
    EXPECT_EQ(page, folder_ / "launch" / "control.html");
    EXPECT_EQ(mode(page), 0600u);
    EXPECT_EQ(mode(folder_ / "launch"), 0700u);
    EXPECT_THAT(read(page), HasSubstr("http://127.0.0.1:41234/#token=" + token));

    // The next launch replaces it whole; a token that an address cannot carry as it is travels
    // percent-encoded.
    const std::string odd = "odd token\"<>";
    EXPECT_EQ(exchange::write_launch_page(folder_, 50001, odd), page);
    const std::string text = upper_escapes(read(page));
    EXPECT_THAT(text, HasSubstr("http://127.0.0.1:50001/#token=odd%20token%22%3C%3E"));
    EXPECT_THAT(text, Not(HasSubstr(odd)));
    EXPECT_THAT(text, Not(HasSubstr(token)));
    EXPECT_THAT(text, Not(HasSubstr("41234")));
    EXPECT_EQ(mode(page), 0600u);
    EXPECT_EQ(names_in(folder_ / "launch"), std::vector<std::string>{"control.html"});

    exchange::remove_launch_page(folder_);
    EXPECT_FALSE(fs::exists(page));
    EXPECT_NO_THROW(exchange::remove_launch_page(folder_));
}

}  // namespace
