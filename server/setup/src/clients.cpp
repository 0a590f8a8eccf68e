#include "quolt/setup/clients.hpp"

#include <cstdio>
#include <fstream>

#include "quolt/configuration.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/text.hpp"

namespace quolt::setup {

namespace fs = std::filesystem;

namespace {

std::string profile_path(std::string_view name) {
    return "/root/awg/" + std::string(name) + ".conf";
}

void set_private(const fs::path& path, fs::perms perms) {
    std::error_code ignored;  // a file system without modes keeps its own
    fs::permissions(path, perms, ignored);
}

}  // namespace

std::string quoted_literal(std::string_view name) {
    std::string quoted = "'";
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

fs::path clients_folder(const Context& context) {
    return context.resources / "server" / "clients";
}

void prepare_clients_folder(const Context& context) {
    const fs::path folder = clients_folder(context);
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) throw OsError(folder.string() + ": " + error.message());
    set_private(folder, fs::perms::owner_all);
    // Client profiles are written only after both servers are set up: a folder that cannot take
    // them must stop the run before then.
    const fs::path probe = folder / (".write-test-" + crypto::hex(crypto::random_bytes(8)));
    {
        std::ofstream out(probe, std::ios::binary);
        if (!out)
            throw OsError(folder.string() + ": the folder for client profiles is not writable");
    }
    fs::remove(probe, error);
}

std::string client_profile(Server& server, std::string_view name) {
    const std::string path = profile_path(name);
    if (!server.exists(path)) {
        // The client manager refuses a name that awg0.conf already has as a peer.
        for (const auto& peer : read_awg_conf(server.read(kAwgConf)).peer_names) {
            if (peer == name) {
                throw Refusal(server.name() + ": client " + std::string(name) +
                              " is a peer in awg0.conf, but its profile " + path +
                              " is missing; restore the file or remove the peer with "
                              "manage_amneziawg.sh remove " +
                              std::string(name));
            }
        }
        server.check("bash /root/awg/manage_amneziawg.sh add " + shell_quote(name));
    }
    return server.read(path);
}

void add_client_and_download(Context& context, Server& entry, std::string_view name) {
    if (!configuration::is_device_name(name)) throw Refusal("Invalid client name: " + quoted_literal(name));
    const std::string raw = client_profile(entry, name);
    if (raw.find("[Interface]") == std::string::npos ||
        raw.find("PrivateKey") == std::string::npos) {
        throw Refusal("Client " + std::string(name) + ": invalid generated configuration");
    }
    prepare_clients_folder(context);
    const fs::path file = clients_folder(context) / (std::string(name) + ".conf");
    // The profile holds the device's private key: 0600 from the start, replaced in one step, and a
    // link at that name is replaced rather than followed.
    files::write_atomic(file, raw, 0600, files::Durability::sync, files::ExistingMode::replace);
    set_private(file, fs::perms::owner_read | fs::perms::owner_write);
    context.console.info("Client profile saved: " + file.string());
}

}  // namespace quolt::setup
