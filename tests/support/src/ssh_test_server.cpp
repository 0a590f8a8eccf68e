/*
 * Serves SSH on loopback inside the test process through libssh, answering commands from scripts
 * instead of a shell. An acceptor thread hands each connection to a worker thread, which registers
 * callbacks and then loops until the connection ends or the server stops. The callbacks note
 * requests and pass on input, and after each poll the loop advances the scripts and moves sftp
 * output. A connection and its channels therefore belong to one worker, while recorded commands
 * and open sockets are shared under a mutex. Shutdown joins the acceptor before the workers, so
 * that no worker can be added during the joins.
 */
#include "quolt/test_support/ssh_test_server.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

extern char** environ;

namespace quolt::test_support {

using Clock = std::chrono::steady_clock;
using Step = ExecReply::Step;

// One session channel, driven either by a script after an exec request or by a child process after
// a subsystem request. libssh keeps pointers to the callbacks and to this object, so its address
// must not change while the session lives.
struct SshTestServer::ChannelState {
    Connection* connection = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::deque<Step> steps;
    // No step runs before this time; a pause moves it forward.
    Clock::time_point next_step{};
    // Tells a channel with a script, even an empty one, from a channel that has had no exec
    // request yet.
    bool scripted = false;
    // Nothing more is sent on the channel. After a hang it is set although the channel was never
    // closed.
    bool finished = false;
    // The sftp subsystem: a child process fed through pipes.
    pid_t sftp = -1;
    // -1 stands for not opened or already closed, so cleaning up twice does no harm.
    int to_child = -1;
    int from_child = -1;
    // Client bytes that the child's pipe has not taken yet, in order.
    std::string pending;
    // The client's end of input, passed on to the child only when pending is empty.
    bool client_eof = false;
};

// Owned by the worker that serves it. libssh holds its address as the callbacks' userdata, so it
// has to outlive the session.
struct SshTestServer::Connection {
    SshTestServer* server = nullptr;
    ssh_session session = nullptr;
    // Counts this connection alone, while the server's own counter runs over all of them.
    int key_attempts = 0;
    std::string user;  // of the keyboard-interactive request, which its answer does not repeat
    ssh_server_callbacks_struct server_callbacks{};
    ssh_callbacks_struct callbacks{};
    std::vector<std::unique_ptr<ChannelState>> channels;
    // The server shut the socket down itself: the worker's loop ends and no disconnect message is
    // attempted.
    bool dropped = false;
};

namespace {

int on_password(ssh_session, const char* user, const char* password, void* userdata);
int on_public_key(ssh_session, const char* user, ssh_key_struct* key, char signature_state,
                  void* userdata);
int on_message(ssh_session session, ssh_message message, void* userdata);
ssh_channel on_channel_open(ssh_session session, void* userdata);
void on_global_request(ssh_session, ssh_message message, void* userdata);
int on_exec(ssh_session, ssh_channel, const char* command, void* userdata);
int on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* userdata);
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata);
void on_eof(ssh_session, ssh_channel, void* userdata);

// One worker serves all channels of a connection, so a pipe that blocked would stall the others.
void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Friend-free access to the server's private parts for the C callbacks below.
struct SshTestServerAccess {
    static void record(SshTestServer& server, const std::string& command) {
        std::lock_guard lock(server.mutex_);
        server.commands_.push_back(command);
    }
    static ExecReply reply(SshTestServer& server, const std::string& command) {
        // A handler given in the options answers every command, including "id -u". It runs on the
        // connection's worker thread, so with several connections it may be called by more than
        // one at a time.
        if (server.options_.exec) return server.options_.exec(command);
        if (command == "id -u") return ExecReply().out("0\n").exit(0);
        return ExecReply().err("unknown command\n").exit(127);
    }
    static bool check_password(SshTestServer& server, const char* user, const char* password) {
        // Counted before the decision, so refused attempts count too. An empty configured password
        // lets nobody in.
        ++server.password_attempts_;
        if (server.refusing_) return false;
        return std::string_view(user) == "root" && !server.options_.password.empty() &&
               server.options_.password == password;
    }
    static void count_keepalive(SshTestServer& server) { ++server.keepalives_; }
    static void count_key_attempt(SshTestServer& server) { ++server.key_attempts_; }
    static bool answers_keepalives(SshTestServer& server) {
        return server.options_.answer_keepalives;
    }
    static int key_attempts_before_hang_up(SshTestServer& server) {
        return server.options_.key_attempts_before_hang_up;
    }
    static const std::vector<std::string>& sftp_server(SshTestServer& server) {
        return server.options_.sftp_server;
    }
};

namespace {

int on_password(ssh_session, const char* user, const char* password, void* userdata) {
    auto* connection = static_cast<SshTestServer::Connection*>(userdata);
    return SshTestServerAccess::check_password(*connection->server, user, password)
               ? SSH_AUTH_SUCCESS
               : SSH_AUTH_DENIED;
}

// No key is ever accepted; the point is to count offers. With a limit of 3, two keys are refused
// normally, and at the third the socket is shut down. The signature state is ignored, so a query
// and a signed attempt each count. serve registers this only for a limit above zero.
int on_public_key(ssh_session session, const char*, ssh_key_struct*, char, void* userdata) {
    auto* connection = static_cast<SshTestServer::Connection*>(userdata);
    SshTestServer& server = *connection->server;
    SshTestServerAccess::count_key_attempt(server);
    if (++connection->key_attempts >= SshTestServerAccess::key_attempts_before_hang_up(server)) {
        ::shutdown(ssh_get_fd(session), SHUT_RDWR);
        connection->dropped = true;
    }
    return SSH_AUTH_DENIED;
}

// Keyboard-interactive login: one hidden "Password: " prompt, whose answer is the password.
int on_message(ssh_session session, ssh_message message, void* userdata) {
    auto* connection = static_cast<SshTestServer::Connection*>(userdata);
    if (ssh_message_type(message) != SSH_REQUEST_AUTH ||
        ssh_message_subtype(message) != SSH_AUTH_METHOD_INTERACTIVE) {
        // Leaves the message to libssh's default reply, whereas 0 says that it has been dealt with
        // here.
        return 1;
    }
    // The login takes two messages. The first names the user and gets the prompt; the second
    // carries the answer and falls through to the check below.
    if (ssh_message_auth_kbdint_is_response(message) == 0) {
        const char* user = ssh_message_auth_user(message);
        connection->user = user != nullptr ? user : "";
        const char* prompts[] = {"Password: "};
        char echo[] = {0};
        ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
        return 0;
    }
    // Anything but exactly one answer counts as a wrong password.
    const char* answer = ssh_userauth_kbdint_getnanswers(session) == 1
                             ? ssh_userauth_kbdint_getanswer(session, 0)
                             : nullptr;
    if (answer != nullptr && SshTestServerAccess::check_password(
                                 *connection->server, connection->user.c_str(), answer)) {
        ssh_message_auth_reply_success(message, 0);
    } else {
        // The refusal names the method again, so that the client may make another attempt.
        ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_INTERACTIVE);
        ssh_message_reply_default(message);
    }
    return 0;
}

ssh_channel on_channel_open(ssh_session session, void* userdata) {
    auto* connection = static_cast<SshTestServer::Connection*>(userdata);
    auto state = std::make_unique<SshTestServer::ChannelState>();
    state->connection = connection;
    state->channel = ssh_channel_new(session);
    // Returning null refuses the channel, and the state made for it is freed on the way out.
    if (state->channel == nullptr) return nullptr;
    ssh_callbacks_init(&state->callbacks);
    // The raw pointer stays valid when the unique_ptr moves into the list below, since only the
    // pointer moves and not the object.
    state->callbacks.userdata = state.get();
    state->callbacks.channel_exec_request_function = on_exec;
    state->callbacks.channel_subsystem_request_function = on_subsystem;
    state->callbacks.channel_data_function = on_data;
    state->callbacks.channel_eof_function = on_eof;
    ssh_set_channel_callbacks(state->channel, &state->callbacks);
    connection->channels.push_back(std::move(state));
    return connection->channels.back()->channel;
}

void on_global_request(ssh_session, ssh_message message, void* userdata) {
    auto* connection = static_cast<SshTestServer::Connection*>(userdata);
    // Keepalives are counted even when they stay unanswered; returning without a reply plays a
    // peer that has gone silent. The default reply is a refusal, which still shows the client that
    // the server is alive.
    if (ssh_message_subtype(message) == SSH_GLOBAL_REQUEST_KEEPALIVE) {
        SshTestServerAccess::count_keepalive(*connection->server);
        if (!SshTestServerAccess::answers_keepalives(*connection->server)) return;
    }
    ssh_message_reply_default(message);
}

// Only queues the reply. The steps run in advance after the poll returns, so the request is
// accepted before any output is sent.
int on_exec(ssh_session, ssh_channel, const char* command, void* userdata) {
    auto* state = static_cast<SshTestServer::ChannelState*>(userdata);
    SshTestServer& server = *state->connection->server;
    SshTestServerAccess::record(server, command);
    ExecReply reply = SshTestServerAccess::reply(server, command);
    state->steps.assign(reply.steps().begin(), reply.steps().end());
    // Makes the first step due at once.
    state->next_step = Clock::now();
    state->scripted = true;
    return SSH_OK;
}

int on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* userdata) {
    auto* state = static_cast<SshTestServer::ChannelState*>(userdata);
    // A channel gets at most one sftp child; a second request is refused.
    if (std::string_view(subsystem) != "sftp" || state->sftp >= 0) return SSH_ERROR;
    std::vector<std::string> args = SshTestServerAccess::sftp_server(*state->connection->server);
    std::vector<char*> argv;
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    // Close-on-exec keeps these ends out of other children started meanwhile. A stray copy of the
    // write end would keep the sftp child from seeing the end of its input.
    if (::pipe2(input, O_CLOEXEC) != 0) return SSH_ERROR;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return SSH_ERROR;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The child's two ends are closed next: while this process held output[1], reading output[0]
    // would never report the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (rc != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return SSH_ERROR;
    }
    state->sftp = pid;
    state->to_child = input[1];
    state->from_child = output[0];
    set_nonblocking(state->to_child);
    set_nonblocking(state->from_child);
    return SSH_OK;
}

// Writes what the pipe takes and keeps the rest for the next call. If it takes 65536 of 100000
// bytes, 34464 stay in pending until pump_sftp tries again.
void feed_child(SshTestServer::ChannelState& state) {
    while (!state.pending.empty() && state.to_child >= 0) {
        ssize_t n = ::write(state.to_child, state.pending.data(), state.pending.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full pipe keeps its bytes for later. After another error, such as a child that has
            // gone, they can never be delivered and are dropped.
            if (errno != EAGAIN) state.pending.clear();
            break;
        }
        state.pending.erase(0, static_cast<std::size_t>(n));
    }
    // Closing the pipe is how the child learns of the client's end of input. Doing so with bytes
    // still pending would cut them off.
    if (state.client_eof && state.pending.empty()) close_fd(state.to_child);
}

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
    auto* state = static_cast<SshTestServer::ChannelState*>(userdata);
    if (state->sftp >= 0) {
        state->pending.append(static_cast<const char*>(data), len);
        feed_child(*state);
    }
    // Reports all bytes as consumed, even without a subsystem to take them; otherwise libssh would
    // keep the remainder and offer it again.
    return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* userdata) {
    auto* state = static_cast<SshTestServer::ChannelState*>(userdata);
    // Only noted here: feed_child closes the pipe now or, if bytes are still waiting, on a later
    // pass.
    state->client_eof = true;
    feed_child(*state);
}

// Moves data both ways without blocking: pending input first, then all the output that is ready.
void pump_sftp(SshTestServer::ChannelState& state) {
    if (state.sftp < 0 || state.finished) return;
    feed_child(state);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(state.from_child, buffer, sizeof buffer);
        if (n > 0) {
            ssh_channel_write(state.channel, buffer, static_cast<uint32_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        // Nothing to read for now; the worker's loop comes back on its next pass.
        if (n < 0 && errno == EAGAIN) return;
        // The subsystem has ended.
        ssh_channel_send_eof(state.channel);
        ssh_channel_close(state.channel);
        // The child is not collected here; serve does that when the connection ends.
        state.finished = true;
        return;
    }
}

// Runs the steps that are due and returns without sleeping. For the steps out, pause 200, out,
// exit_status, the first call writes the first text and sets next_step 200 ms ahead; a call after
// that time writes the second, sends the status and closes the channel.
void advance(SshTestServer::Connection& connection, SshTestServer::ChannelState& state) {
    if (!state.scripted || state.finished) return;
    while (!state.steps.empty() && Clock::now() >= state.next_step) {
        Step step = std::move(state.steps.front());
        state.steps.pop_front();
        switch (step.kind) {
            case Step::Kind::out:
                ssh_channel_write(state.channel, step.data.data(),
                                  static_cast<uint32_t>(step.data.size()));
                break;
            case Step::Kind::err:
                ssh_channel_write_stderr(state.channel, step.data.data(),
                                         static_cast<uint32_t>(step.data.size()));
                break;
            case Step::Kind::pause:
                state.next_step = Clock::now() + std::chrono::milliseconds(step.value);
                break;
            case Step::Kind::exit_status:
                ssh_channel_request_send_exit_status(state.channel, step.value);
                break;
            case Step::Kind::drop:
                // What was sent before the drop goes out first, as it would from a real server.
                ssh_blocking_flush(connection.session, 1000);
                ::shutdown(ssh_get_fd(connection.session), SHUT_RDWR);
                // The remaining steps are left unrun, since the worker's loop stops at this flag.
                connection.dropped = true;
                return;
            case Step::Kind::hang:
                // The channel gets neither an end of file nor a close, so the client waits on it.
                // Setting finished keeps later calls from reaching the close below.
                state.steps.clear();
                state.finished = true;
                return;
        }
    }
    // Reached with steps left when a pause has not run out. A script without an exit_status step
    // closes the channel without sending a status.
    if (state.steps.empty()) {
        ssh_channel_send_eof(state.channel);
        ssh_channel_close(state.channel);
        state.finished = true;
    }
}

}  // namespace

SshTestServer::SshTestServer(Options options) : options_(std::move(options)) {
    // A subsystem child that has gone must not take the test down with it.
    ::signal(SIGPIPE, SIG_IGN);
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
        throw std::runtime_error("cannot make a host key");
    }
    char* blob = nullptr;
    ssh_pki_export_pubkey_base64(key, &blob);
    host_key_ = {"ssh-ed25519", blob};
    // libssh allocated the text, and host_key_ holds its own copy by now.
    ssh_string_free_char(blob);

    ssh_bind bind = ssh_bind_new();
    bind_ = bind;
    // Port 0 lets the kernel choose a free port; getsockname reads the number back after the bind.
    int any_port = 0;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &any_port);
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
        ssh_bind_listen(bind) != SSH_OK) {
        // The message belongs to the bind object, so it is copied before that is freed.
        std::string error = ssh_get_error(bind);
        ssh_bind_free(bind);
        throw std::runtime_error("test SSH server cannot listen: " + error);
    }
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The pipe exists only to interrupt the acceptor's poll.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ssh_bind_free(bind);
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    // Started last, because the loop uses the bind, the pipe and the options from its first
    // moment.
    acceptor_ = std::thread([this] { accept_loop(); });
}

SshTestServer::~SshTestServer() {
    // The flag comes before the byte, so that the acceptor sees it when it wakes. Workers have no
    // such pipe and notice the flag between their short polls.
    stopping_ = true;
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "x", 1);
    acceptor_.join();
    // Only the acceptor adds to workers_, so once it has been joined the list needs no lock.
    for (auto& worker : workers_) worker.join();
    ssh_bind_free(static_cast<ssh_bind>(bind_));
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> SshTestServer::commands() const {
    // Workers may be recording at this moment, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return commands_;
}

void SshTestServer::drop_connections() {
    std::lock_guard lock(mutex_);
    // Shut down but not closed: the descriptor still belongs to its worker, which notices the end
    // and frees the session.
    for (int socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
}

void SshTestServer::accept_loop() {
    auto bind = static_cast<ssh_bind>(bind_);
    while (!stopping_) {
        pollfd waiting[2] = {{ssh_bind_get_fd(bind), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A timeout, an interrupted poll and a request to stop all go back to the loop's
        // condition.
        if (::poll(waiting, 2, 1000) <= 0 || stopping_) continue;
        if ((waiting[0].revents & POLLIN) == 0) continue;
        ssh_session session = ssh_new();
        if (ssh_bind_accept(bind, session) != SSH_OK) {
            ssh_free(session);
            continue;
        }
        // Counted before the offline check: an offline server still accepts the TCP connection,
        // then closes it before any key exchange.
        ++connections_;
        if (offline_) {
            ssh_free(session);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->server = this;
        connection->session = session;
        workers_.emplace_back(&SshTestServer::serve, this, std::move(connection));
    }
}

void SshTestServer::serve(std::unique_ptr<Connection> connection) {
    ssh_session session = connection->session;
    // Zero turns public key login off altogether: no callback is set and the method is not
    // offered.
    const bool keys = options_.key_attempts_before_hang_up > 0;
    ssh_callbacks_init(&connection->server_callbacks);
    connection->server_callbacks.userdata = connection.get();
    connection->server_callbacks.channel_open_request_session_function = on_channel_open;
    if (keys) connection->server_callbacks.auth_pubkey_function = on_public_key;
    // Keyboard-interactive login arrives as plain messages, and password login through its own
    // callback; exactly one of the two is set up.
    if (options_.keyboard_interactive_only) {
        ssh_set_message_callback(session, on_message, connection.get());
    } else {
        connection->server_callbacks.auth_password_function = on_password;
    }
    ssh_set_server_callbacks(session, &connection->server_callbacks);
    ssh_callbacks_init(&connection->callbacks);
    connection->callbacks.userdata = connection.get();
    connection->callbacks.global_request_function = on_global_request;
    ssh_set_callbacks(session, &connection->callbacks);
    int methods =
        options_.keyboard_interactive_only ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PASSWORD;
    if (keys) methods |= SSH_AUTH_METHOD_PUBLICKEY;
    ssh_set_auth_methods(session, methods);
    // libssh reads this option through a pointer to long, in seconds.
    long limit = 10;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &limit);
    const int socket = ssh_get_fd(session);
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        // Listed before the key exchange, so that drop_connections also reaches a client in the
        // middle of its handshake.
        open_sockets_.push_back(socket);
    }

    ssh_event event = nullptr;
    if (ssh_handle_key_exchange(session) == SSH_OK) {
        event = ssh_event_new();
        ssh_event_add_session(event, session);
        while (!stopping_ && !connection->dropped) {
            bool sftp_active = false;
            for (auto& state : connection->channels) {
                sftp_active = sftp_active || (state->sftp >= 0 && !state->finished);
            }
            // The child's pipes are not part of the event, so while an sftp child runs the wait is
            // 1 ms to pick up its output soon. Otherwise it is 10 ms, which is also roughly how
            // late a step may run after a pause.
            if (ssh_event_dopoll(event, sftp_active ? 1 : 10) == SSH_ERROR) break;
            if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
            // An index instead of an iterator: writing can make libssh handle incoming packets,
            // and on_channel_open may then enlarge the vector.
            for (std::size_t i = 0; i < connection->channels.size() && !connection->dropped; ++i) {
                advance(*connection, *connection->channels[i]);
                pump_sftp(*connection->channels[i]);
            }
        }
        ssh_event_remove_session(event, session);
        ssh_event_free(event);
    }
    // Reached after a failed key exchange too, when there are no channels. Each child is killed
    // before it is waited for, so the wait does not depend on it ending by itself, and no zombie
    // is left.
    for (auto& state : connection->channels) {
        close_fd(state->to_child);
        close_fd(state->from_child);
        if (state->sftp >= 0) {
            ::kill(state->sftp, SIGKILL);
            ::waitpid(state->sftp, nullptr, 0);
        }
    }
    {
        // Out of the list before the number can be closed and given to another socket.
        std::lock_guard lock(mutex_);
        std::erase(open_sockets_, socket);
    }
    // After a drop the socket is already shut down, so no goodbye can be sent. The session is
    // freed while the connection still exists, because libssh holds pointers into it.
    if (!connection->dropped) ssh_disconnect(session);
    ssh_free(session);
}

}  // namespace quolt::test_support
