/*
 * Keeps the configuration and subscriptions as JSON files in one private folder, and the entry
 * passwords in memory. The constructor must prepare and check the folder before the configuration
 * is touched; after that every read goes back to disk and every save is validated, then replaces
 * the file atomically. An agent call joins a stored deployment with its remembered password and
 * passes both to the relay.
 */
#include <quolt/configuration.hpp>
#include <quolt/control.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/profiles.hpp>

#include <quolt/ssh.hpp>

#include "handler.hpp"
#include "relay.hpp"

namespace quolt::control {

namespace fs = std::filesystem;

namespace {

constexpr unsigned private_folder = 0700;
constexpr unsigned private_file = 0600;

}  // namespace

bool present(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    // Tested before the error code, since a missing path may set that too. The link itself is
    // examined, so a dangling symlink counts as present.
    if (status.type() == fs::file_type::not_found) return false;
    if (error) throw OsError(path.string() + ": " + error.message());
    return true;
}

// Taken by callers, not by the functions here: create_subscription holds it from reading the
// records to writing them, so that two creations at once do not lose one. Recursive, so a thread
// that has it may lock it again.
std::recursive_mutex GUARD;

void atomic(const fs::path& path, std::string_view text) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) files::make_folder(parent, private_folder);
    files::write_atomic(path, text, private_file, files::Durability::sync,
                        files::ExistingMode::replace);
}

State::State(fs::path folder_path, Relaying relaying)
    : folder(std::move(folder_path)),
      config(folder / "config.json"),
      subs(folder / "subscriptions.json"),
      relay_(std::make_unique<Relay>(std::move(relaying))) {
    files::make_folder(folder, private_folder);
    // Whoever else could write here could hand the service a configuration or an owner token.
    files::check_trusted_folder(folder);
    if (!present(config))
        save(Json{{"version", 1},
                  {"active", nullptr},
                  {"profiles", Json::array()},
                  {"deployments", Json::array()}});
    else
        files::read_trusted(config);  // refused now, naming the file, not at the first request
}

Json State::read() const {
    return json::parse(files::read_trusted(config));
}

Json State::save(const Json& value) {
    // Validation comes first, so if it throws the old file stays. The caller gets back what was
    // written, not what it passed in.
    Json canonical = configuration::bundle(value, profiles::validate_fields);
    atomic(config, json::indented(canonical));
    return canonical;
}

Json State::get(const Json& identifier) const {
    const Json id = configuration::identifier(identifier);
    const Json data = read();
    for (const auto& deployment : data.at("deployments")) {
        // The shape is tested first because operator[] on a const object requires the key to
        // exist.
        if (deployment.is_object() && deployment.contains("id") && deployment["id"] == id)
            return deployment;
    }
    throw NotFound("No such deployment");
}

Json State::subscriptions() const {
    auto text = files::read_trusted_if_exists(subs);
    return text ? json::parse(*text) : Json::object();
}

State::~State() = default;

void State::remember(const std::string& identifier, Credentials credentials) {
    {
        std::lock_guard lock(credentials_lock_);
        Credentials& kept = credentials_[identifier];
        // Wiped before the assignment, which could otherwise release the old password's memory
        // uncleared. A new identifier starts from an empty entry.
        ssh::secure_zero(kept.entry_password);
        kept = std::move(credentials);
    }
    relay_->credentials_changed(identifier);
}

std::optional<Credentials> State::remembered(const std::string& identifier) const {
    std::lock_guard lock(credentials_lock_);
    auto found = credentials_.find(identifier);
    if (found == credentials_.end()) return std::nullopt;
    // A copy leaves the lock, so the caller has its own to wipe, as agent does on both its return
    // and its exception path.
    return found->second;
}

void State::forget_all() {
    {
        std::lock_guard lock(credentials_lock_);
        for (auto& [identifier, kept] : credentials_) ssh::secure_zero(kept.entry_password);
        credentials_.clear();
    }
    relay_->close_all();
}

void State::close_relays() {
    relay_->close_all();
}

PanelReply State::agent(const Json& identifier, std::string_view path,
                        const std::optional<Json>& data) {
    // Refused before anything is looked up or contacted.
    if (!allowed_panel_path(path)) throw ValidationError("Unknown agent operation");
    // What is stored is checked again: the file may have been changed by hand.
    const Json deployment = configuration::deployment(get(identifier));
    std::string password;
    if (auto kept = remembered(deployment.at("id").get<std::string>()))
        password = std::move(kept->entry_password);
    try {
        PanelReply reply = relay_->agent(deployment, password, path, data);
        ssh::secure_zero(password);
        return reply;
    } catch (...) {
        ssh::secure_zero(password);
        throw;
    }
}

}  // namespace quolt::control
