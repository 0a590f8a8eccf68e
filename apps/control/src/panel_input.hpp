#pragma once
// What the panel relay reads from an entry server: the panel's two files, and its HTTP reply,
// read as it arrives over the relay's channel with the HTTP parser that the service uses for its
// own requests, and no further than the end of the message. Nothing read here may steer the relay
// elsewhere or reach a header unchecked.
#include <memory>
#include <quolt/control.hpp>
#include <string>
#include <string_view>

namespace quolt::control {

// The panel token from the text of panel.token: trimmed, and of the token's form (URL-safe Base64
// characters, 32 to 512 of them), else ValidationError.
std::string panel_token(std::string_view text);

// The address the panel listens on, from the text of panel.json: its `bind` member, an IP address
// literal (never a name to look up), or 127.0.0.1 when it has none; else ValidationError.
std::string panel_bind(std::string_view text);

class PanelReplyReader {
  public:
    PanelReplyReader();
    ~PanelReplyReader();
    PanelReplyReader(const PanelReplyReader&) = delete;
    PanelReplyReader& operator=(const PanelReplyReader&) = delete;

    // Takes the next bytes of the stream; true once the message is complete (bytes after it are
    // ignored). ValidationError "Agent response too large" for a body over MAX_BODY, and
    // ValidationError for anything that is not an HTTP reply.
    bool feed(std::string_view bytes);
    // The stream ended: completes a reply whose body runs to the end of the stream, or fails
    // with ValidationError when the reply was cut short.
    void end_of_stream();
    // The complete reply: its status, its content type ("application/json" when it names none;
    // ValidationError when it is not printable ASCII) and its body.
    PanelReply take();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quolt::control
