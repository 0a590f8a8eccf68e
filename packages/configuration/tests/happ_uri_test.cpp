/*
 * Checks happ_uri, which takes a JSON value and either returns it unchanged or throws a
 * ValidationError that names the first fault found. Accepted and refused links stand in two
 * tables, and failure_of turns each outcome into a text to compare. The refusals follow the path
 * of a link through the checks: type and characters, scheme, endpoint, brackets, and for VLESS
 * also host, port and user id. A last test covers the length limit.
 */
#include <gtest/gtest.h>

#include <string>

#include <quolt/configuration.hpp>
#include <quolt/errors.hpp>

#include "failure.hpp"

namespace quolt::configuration {
namespace {

using testing::failure_of;

// A well-formed id for the cases whose point lies elsewhere in the link.
constexpr const char* user = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Varies only the part between "//" and "?". The fixed query marks where that part ends, so even
// an odd port text such as "x1" is cut off at a known place.
std::string vless(const std::string& authority) {
    return "vless://" + authority + "?type=tcp#x";
}

TEST(HappUri, AcceptedUrisComeBackUnchanged) {
    // The VLESS rows show how loosely the user id is read: upper case, no hyphens, or a pair of
    // braces around it all pass. Both ends of the port range, 1 and 65535, are covered, and
    // brackets may hold an IPv6 address, with a zone too, or the "v1." form.
    const std::string accepted[] = {
        std::string("VLESS://") + user + "@203.0.113.9:443?security=reality&sni=a.b#Мой",
        vless(std::string(user) + "@vpn.example.net:8443"),
        vless(std::string(user) + ":ignored@[2001:db8::1]:443"),
        vless(std::string("{") + user + "}@h:1"),
        vless("{0F1E2D3C4B5A69788796A5B4C3D2E1F0}@h:65535"),
        vless("0f1e2d3c4b5a69788796a5b4c3d2e1f0@h:1"),
        // The user part ends at the last at sign, and its password part is ignored.
        vless(std::string(user) + ":p@h:0@h:1"),
        "vmess://eyJhZGQiOiIxOTguNTEuMTAwLjEiLCJwb3J0IjoiNDQzIn0=",
        "trojan://secret@198.51.100.2:443#t",
        "ss://YWVzLTEyOC1nY206cGFzcw@198.51.100.3:8388",
        "socks://[fe80::1%25eth0]:1080",
        "hysteria2://pw@h.example:443/?insecure=0",
        "hy2://pw@[v1.future]:443",
        // Leading controls and blanks are skipped before splitting.
        std::string(" \x01\x1f\t") + "vless://" + user + "@h:443",
    };
    for (const auto& uri : accepted) {
        SCOPED_TRACE(uri);
        // The inner comparison proves that nothing was rewritten, not even leading blanks or an
        // upper-case scheme; the outer one reports a refusal by its message.
        EXPECT_EQ(failure_of([&] { EXPECT_EQ(happ_uri(Json(uri)), Json(uri)); }), "ok");
    }
}

TEST(HappUri, RefusedUrisNameTheirFault) {
    struct Case {
        Json uri;
        std::string message;
    };
    // A port can fail in three ways. Text that is not made of ASCII digits cannot be converted, a
    // number above 65535 is out of range, and 0 is treated like an absent port, which makes the
    // link incomplete. A tab or other control character is tolerated only in front of the scheme,
    // and "ss:host:1" has no endpoint because the "//" is missing.
    const Case cases[] = {
        {Json(), "Invalid proxy URI"},
        {Json(5), "Invalid proxy URI"},
        {Json::array({"vmess://x"}), "Invalid proxy URI"},
        {Json("vmess://a\nb"), "Invalid proxy URI"},
        {Json("vmess://a\rb"), "Invalid proxy URI"},
        // Stored and handed on unchanged, so no control character may stand inside.
        {Json(std::string(" \tvl\tess://") + user + "@h:443"), "Invalid proxy URI"},
        {Json(vless(std::string(user) + "@h:443#a\x01z")), "Invalid proxy URI"},
        {Json(vless(std::string(user) + "@h:443#\x1b[2J")), "Invalid proxy URI"},
        {Json("http://198.51.100.1/"), "Unsupported Happ protocol"},
        {Json("vless"), "Unsupported Happ protocol"},
        {Json("1vless://x"), "Unsupported Happ protocol"},
        {Json("vl_ess://x"), "Unsupported Happ protocol"},
        {Json("://x"), "Unsupported Happ protocol"},
        {Json("ss://"), "Missing proxy endpoint"},
        {Json("ss:host:1"), "Missing proxy endpoint"},
        {Json("trojan:///path"), "Missing proxy endpoint"},
        {Json("hy2://?x=1"), "Missing proxy endpoint"},
        {Json("socks://[::1:1080"), "Invalid IPv6 URL"},
        {Json("socks://::1]:1080"), "Invalid IPv6 URL"},
        {Json("socks://[198.51.100.1]:1080"), "Invalid IPv6 URL"},
        {Json("socks://[example]:1080"), "Invalid IPv6 URL"},
        {Json("socks://x[::1]:1080"), "Invalid IPv6 URL"},
        {Json("socks://[::1]x:1080"), "Invalid IPv6 URL"},
        {Json("socks://[vz.x]:1080"), "Invalid IPv6 URL"},
        {Json(vless(std::string(user) + "@:443")), "Incomplete VLESS URI"},
        {Json(vless(std::string(user) + "@[]:443")), "Invalid IPv6 URL"},
        {Json(vless(std::string(user) + "@h")), "Incomplete VLESS URI"},
        {Json(vless(std::string(user) + "@h:")), "Incomplete VLESS URI"},
        {Json(vless(std::string(user) + "@h:0")), "Incomplete VLESS URI"},
        {Json(vless(std::string(user) + "@[::1]")), "Incomplete VLESS URI"},
        {Json(vless("h:443")), "Incomplete VLESS URI"},
        {Json(vless("@h:443")), "Incomplete VLESS URI"},
        {Json(vless(":pw@h:443")), "Incomplete VLESS URI"},
        {Json(vless(std::string(user) + "@h:x1")),
         "Port could not be cast to integer value as \"x1\""},
        {Json(vless(std::string(user) + "@h:٤٤٣")),
         "Port could not be cast to integer value as \"٤٤٣\""},
        // The port is shown short and printable.
        {Json(vless(std::string(user) + "@h:" + std::string(16000, 'x'))),
         "Port could not be cast to integer value as \"" + std::string(64, 'x') + "...\""},
        {Json(vless(std::string(user) + "@h:1\u202Ez")),
         "Port could not be cast to integer value as \"1?z\""},
        {Json(vless(std::string(user) + "@h:65536")), "Port out of range 0-65535"},
        {Json(vless(std::string(user) + "@h:99999999999999999999999")),
         "Port out of range 0-65535"},
        // The host is checked before the port, and the port before the user id.
        {Json(vless("bad@:x")), "Incomplete VLESS URI"},
        {Json(vless("@h:x")), "Port could not be cast to integer value as \"x\""},
        {Json(vless("not-a-uuid@h:443")), "Invalid UUID"},
        {Json(vless(std::string(user) + "@junk@h:443")), "Invalid UUID"},
        // The first colon ends the user name, so a URN-form id arrives as just "urn".
        {Json(vless(std::string("urn:uuid:") + user + "@h:443")), "Invalid UUID"},
        {Json(vless("0f1e2d3c4b5a69788796a5b4c3d2e1f@h:443")), "Invalid UUID"},
        {Json(vless("0f1e2d3c-4b5a-6978-8796a5b4c3d2e1f0-@h:443")), "Invalid UUID"},
        {Json(vless("{0f1e2d3c4b5a69788796a5b4c3d2e1f0@h:443")), "Invalid UUID"},
        {Json(vless("0f1e2d3c4b5a69788796a5b4c3d2e1fg@h:443")), "Invalid UUID"},
    };
    for (const auto& c : cases) {
        // The rows must hold valid UTF-8, since dump() throws on broken text and would end the
        // test before the check runs.
        SCOPED_TRACE(c.uri.dump());
        EXPECT_EQ(failure_of([&] { happ_uri(c.uri); }), c.message);
    }
}

TEST(HappUri, LengthCountsCodePoints) {
    // 16384 characters pass even when they take far more bytes; one more character fails.
    const std::string head = "vmess://";
    std::string uri = head;
    // The index counts characters: the 8 of the ASCII head plus 16376 two-byte letters make 16384
    // characters in 32760 bytes.
    for (std::size_t i = head.size(); i < 16384; ++i) uri += "ж";
    EXPECT_EQ(failure_of([&] { happ_uri(Json(uri)); }), "ok");
    EXPECT_EQ(failure_of([&] { happ_uri(Json(uri + "a")); }), "Invalid proxy URI");
    // The text ends in the middle of a two-byte character, so its characters cannot be counted. It
    // must be refused, with whatever message.
    EXPECT_THROW(happ_uri(Json("vmess://a\xD0")), ValidationError);
}

}  // namespace
}  // namespace quolt::configuration
