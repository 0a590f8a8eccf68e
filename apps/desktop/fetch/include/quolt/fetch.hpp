#pragma once
// One HTTP(S) GET as the desktop makes it: certificates checked against the platform's trusted
// roots, no proxy ever (the request may carry a bearer token), no redirect followed, a time limit
// for connecting and for every wait on the server, and a bound on the body read.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quolt::fetch {

struct Request {
    std::string url;  // http:// or https:// only
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds connect = std::chrono::seconds(20);  // TCP and TLS
    std::chrono::milliseconds idle = std::chrono::seconds(20);     // each wait for the server
    // At most this many bytes of the body are read; whatever follows is left unread.
    std::size_t max_body = 1024 * 1024;
    // Trust only this CA file instead of the platform's roots (tests bring their own CA).
    std::optional<std::filesystem::path> ca_file;
};

struct Response {
    long status = 0;
    std::string body;  // at most Request::max_body bytes
};

// Sends the request and returns a 2xx reply. A redirect with a target fails with
// "Redirect rejected"; any other status outside 2xx with "HTTP Error <status>: <reason>";
// connection, certificate and transfer failures are OsErrors with the HTTP client's message,
// TimeoutErrors when a time limit ran out.
Response get(const Request& request);

}  // namespace quolt::fetch
