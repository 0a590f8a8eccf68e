/*
 * Both classes are decorators: each implements the interface of the object it wraps, so callers
 * use it exactly as they would the bare console or server. The declared calls are meant to pass
 * through a private guarded template that consults the interrupt function held beside the inner
 * object. On the server the plain getters and close forward directly, without consulting it.
 */
#pragma once
// Ctrl-C as the engine sees it: the operator's request, noticed at every console call and around
// every server operation, ends the run as an Interrupted failure.
#include <functional>
#include <memory>

#include "quolt/setup/console.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

using InterruptFlag = std::function<bool()>;

class InterruptibleConsole : public SetupConsole {
  public:
    InterruptibleConsole(SetupConsole& inner, InterruptFlag interrupted)
        : inner_(inner), interrupted_(std::move(interrupted)) {}

    void info(std::string_view line) override;
    void output(std::string_view chunk) override;
    void error_output(std::string_view chunk) override;
    std::string prompt(std::string_view question) override;
    std::string confirm_host_key(std::string_view host, std::string_view fingerprint,
                                 std::string_view question) override;
    std::string password(std::string_view question) override;

  private:
    // Taking the operation as a callable and returning whatever it returns lets one template serve
    // both the calls with a result and those returning void.
    template <typename Call>
    auto guarded(Call call) -> decltype(call());

    // Held by reference, so the wrapped console must outlive this object; the server wrapper below
    // owns its inner object instead.
    SetupConsole& inner_;
    InterruptFlag interrupted_;
};

class InterruptibleServer : public Server {
  public:
    InterruptibleServer(std::unique_ptr<Server> inner, InterruptFlag interrupted)
        : inner_(std::move(inner)), interrupted_(std::move(interrupted)) {}

    const std::string& name() const override { return inner_->name(); }
    const std::string& host() const override { return inner_->host(); }
    int port() const override { return inner_->port(); }
    RunResult run(std::string_view command, const RunOptions& options = {}) override;
    std::string check(std::string_view command, bool display = false) override;
    bool exists(std::string_view path) override;
    void put(std::string_view path, std::string_view raw, unsigned mode = 0600) override;
    std::string read(std::string_view path) override;
    void wait_online(std::chrono::milliseconds limit = std::chrono::seconds(480)) override;
    HostKey host_key() override;
    // Forwards without asking the flag, so a connection can still be closed after the interrupt
    // has been noticed.
    void close() override { inner_->close(); }

  private:
    template <typename Call>
    auto guarded(Call call) -> decltype(call());

    std::unique_ptr<Server> inner_;
    InterruptFlag interrupted_;
};

}  // namespace quolt::setup
