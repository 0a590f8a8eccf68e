// Happ subscriptions: made from the links that the panel hands out for chosen devices, stored
// under the SHA-256 of a token that only the owner's link carries, and served to Happ clients
// without the owner token.
#include <chrono>
#include <quolt/base64.hpp>
#include <quolt/configuration.hpp>
#include <quolt/crypto.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>
#include <vector>

#include "handler.hpp"

namespace quolt::control {

namespace {

constexpr std::size_t max_names = 128;
constexpr std::size_t token_bytes = 32;  // 43 characters of URL-safe Base64
// What Happ clients show as the subscription's name, and how often they fetch it again.
constexpr std::size_t max_title_characters = 25;
constexpr const char* update_hours = "12";
constexpr const char* default_title = "QuoltVPN";

void write_records(const State& state, const Json& records) {
    atomic(state.subs, json::compact(records, json::NonAscii::escape));
}

Json read_records(const State& state) {
    Json records = state.subscriptions();
    if (!records.is_object()) throw ValidationError("Subscriptions are not an object");
    return records;
}

// The pair's name, as a header value: printable ASCII as it is, anything else as Base64 of its
// UTF-8, which is how subscription clients take a name that a header cannot carry.
std::string profile_title(const State& state, const Json& deployment) {
    std::string name;
    try {
        const Json config = state.read();
        for (const auto& stored : config.at("deployments")) {
            if (stored.is_object() && stored.contains("id") && stored["id"] == deployment &&
                stored.contains("name") && stored["name"].is_string())
                name = stored["name"].get<std::string>();
        }
        utf8::check(name);
    } catch (const Error&) {
        name.clear();  // the feed does not depend on the configuration
    } catch (const nlohmann::json::exception&) {
        name.clear();
    }
    if (name.empty()) name = default_title;
    name = std::string(utf8::prefix(name, max_title_characters));
    const bool plain =
        std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    return plain ? name : "base64:" + base64::encode(name);
}

}  // namespace

std::string State::create_subscription(const Json& names, const Json& identifier) {
    if (!names.is_array() || names.empty() || names.size() > max_names)
        throw ValidationError("Choose 1..128 Happ devices");
    std::vector<std::string> chosen;
    for (const Json& name : names) {
        const auto& text = name.get_ref<const std::string&>();
        if (!configuration::is_device_name(text)) throw ValidationError("Invalid device name");
        chosen.push_back(text);
    }
    const Json id = configuration::identifier(identifier);
    // Fetched without GUARD: the relays may take minutes, and every locked route and job
    // listener would wait for them.
    Json links = Json::array();
    for (const auto& name : chosen) {
        const PanelReply reply = agent(id, "/api/profile/" + name + "/conf");
        utf8::check(reply.body);
        links.push_back(configuration::happ_uri(std::string(unicode::trim(reply.body))));
    }
    const std::string token = crypto::random_token(token_bytes);
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::lock_guard guard(GUARD);
    Json records = read_records(*this);
    records[crypto::sha256_hex(token)] =
        Json{{"deployment", id}, {"names", names}, {"links", links}, {"created", created.count()}};
    write_records(*this, records);
    return token;
}

void create_subscription(Handler& handler) {
    const Json& body = handler.body();
    const std::string token = handler.state().create_subscription(body.at("names"), body.at("id"));
    handler.reply(200, Json{{"path", "/sub/" + token}});
}

void revoke_subscription(Handler& handler) {
    const auto& token = handler.body().at("token").get_ref<const std::string&>();
    State& state = handler.state();
    Json records = read_records(state);
    records.erase(crypto::sha256_hex(token));
    write_records(state, records);
    handler.reply(200, Json{{"ok", true}});
}

// The links as they were fetched when the subscription was made, checked again.
void subscription_feed(Handler& handler, std::string_view token) {
    const State& state = handler.state();
    try {
        const Json records = read_records(state);
        const auto record = records.find(crypto::sha256_hex(token));
        if (record == records.end()) {
            handler.reply(404, Json{{"error", "Subscription not found"}});
            return;
        }
        const Json& links = record->at("links");
        if (!links.is_array()) throw ValidationError("Links are not a list");
        std::string text;
        for (const auto& link : links) {
            text += configuration::happ_uri(link).get<std::string>();
            text += '\n';
        }
        const Json deployment = record->contains("deployment") ? (*record)["deployment"] : Json();
        handler.reply_bytes(200, text, "text/plain; charset=utf-8",
                            {{"profile-title", profile_title(state, deployment)},
                             {"profile-update-interval", update_hours}});
    } catch (...) {
        if (!handler.replied())
            handler.reply(503, Json{{"error", "Subscription temporarily unavailable"}});
    }
}

}  // namespace quolt::control
