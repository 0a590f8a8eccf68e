#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <quolt/errors.hpp>
#include <quolt/fetch.hpp>
#include <string_view>

namespace quolt::fetch {

namespace {

using Clock = std::chrono::steady_clock;

void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw OsError("The HTTP client cannot start");
        }
    });
}

// What one transfer collects, shared with libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    std::size_t max_body = 0;
    std::string body;
    bool body_full = false;   // reading stopped at max_body on purpose
    std::string status_line;  // of the last response head, for its reason phrase
    std::chrono::milliseconds idle{};
    Clock::time_point last_activity = Clock::now();
    bool idle_expired = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = Clock::now();
    const std::size_t length = size * count;
    const std::size_t room = transfer.max_body - transfer.body.size();
    if (length > room) {
        transfer.body.append(data, room);
        transfer.body_full = true;
        return 0;  // ends the transfer; the rest stays unread
    }
    transfer.body.append(data, length);
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = Clock::now();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) transfer.status_line = line;
    return size * count;
}

// libcurl's own limits cover connecting, but not a server that accepts and then goes quiet: this
// ends the transfer when nothing arrived for the idle limit once the request was sent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const auto now = Clock::now();
    if (pretransfer == 0) {
        transfer.last_activity = now;  // still connecting
        return 0;
    }
    if (now - transfer.last_activity > transfer.idle) {
        transfer.idle_expired = true;
        return 1;
    }
    return 0;
}

// "HTTP/1.1 401 Unauthorized\r\n" -> "Unauthorized".
std::string reason_of(std::string_view status_line) {
    const auto code = status_line.find(' ');
    if (code == std::string_view::npos) return {};
    const auto reason = status_line.find(' ', code + 1);
    if (reason == std::string_view::npos) return {};
    std::string_view text = status_line.substr(reason + 1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

template <typename Value>
void set(CURL* handle, CURLoption option, Value value) {
    if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        throw OsError(curl_easy_strerror(code));
    }
}

}  // namespace

Response get(const Request& request) {
    initialise_once();
    const std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
    if (!handle) throw OsError("The HTTP client cannot start");
    CURL* const curl = handle.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const std::string& header : request.headers) {
        // Appending returns the list's head, which stays the first element's.
        curl_slist* const list = curl_slist_append(headers.get(), header.c_str());
        if (list == nullptr) throw OsError("Out of memory");
        if (!headers) headers.reset(list);
    }

    Transfer transfer;
    transfer.handle = curl;
    transfer.max_body = request.max_body;
    transfer.idle = request.idle;
    char message[CURL_ERROR_SIZE] = {};

    set(curl, CURLOPT_URL, request.url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never a proxy: an http_proxy of the environment would see the bearer token.
    set(curl, CURLOPT_PROXY, "");
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(curl, CURLOPT_USERAGENT, "QuoltVPN");
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect.count()));
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) set(curl, CURLOPT_CAINFO, request.ca_file->string().c_str());
    set(curl, CURLOPT_HTTPHEADER, headers.get());
    set(curl, CURLOPT_ERRORBUFFER, message);
    set(curl, CURLOPT_WRITEFUNCTION, on_body);
    set(curl, CURLOPT_WRITEDATA, &transfer);
    set(curl, CURLOPT_HEADERFUNCTION, on_header);
    set(curl, CURLOPT_HEADERDATA, &transfer);
    set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(curl, CURLOPT_XFERINFODATA, &transfer);
    set(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    const bool stopped_at_limit = code == CURLE_WRITE_ERROR && transfer.body_full;
    if (code != CURLE_OK && !stopped_at_limit) {
        if (transfer.idle_expired) {
            throw TimeoutError("No answer from the server for " +
                               std::to_string(request.idle.count() / 1000) + " seconds");
        }
        const std::string text = message[0] != '\0' ? message : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(text);
        throw OsError(text);
    }

    Response response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    const long status = response.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && target != nullptr) throw OsError("Redirect rejected");
    if (status < 200 || status > 299) {
        const std::string reason = reason_of(transfer.status_line);
        throw OsError("HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason));
    }
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace quolt::fetch
