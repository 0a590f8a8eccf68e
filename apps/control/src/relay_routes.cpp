// The panel relay's routes: the relay itself, and the entry password it logs in with.
#include <quolt/errors.hpp>

#include "handler.hpp"

namespace quolt::control {

void relay(Handler& handler, std::string_view identifier, std::string_view panel_path, bool post) {
    std::optional<Json> data;
    // A POST of the JSON value null is relayed as a GET.
    if (post && !handler.body().is_null()) data = handler.body();
    const PanelReply reply =
        handler.state().agent(Json(std::string(identifier)), "/" + std::string(panel_path), data);
    handler.reply_bytes(200, reply.body, reply.type);
}

void open_session(Handler& handler) {
    State& state = handler.state();
    const Json& body = handler.body();
    const Json deployment = state.get(body.at("id"));
    // Replaces the whole entry: a password that a provisioning start remembered goes.
    state.remember(deployment.at("id").get<std::string>(),
                   Credentials{password_member(body, "entry_password")});
    handler.reply(200, Json{{"ok", true}});
}

void log_out(Handler& handler) {
    handler.state().forget_all();
    handler.reply(200, Json{{"ok", true}});
}

}  // namespace quolt::control
