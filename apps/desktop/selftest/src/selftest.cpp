#include <quolt/control.hpp>
#include <quolt/errors.hpp>
#include <quolt/fetch.hpp>
#include <quolt/files.hpp>
#include <quolt/json.hpp>
#include <quolt/process.hpp>
#include <quolt/selftest.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quolt::selftest {

namespace {

namespace fs = std::filesystem;
using json::Json;

// The health check's limit for connecting and for each wait on the service.
constexpr std::chrono::seconds health_limit{10};

// The empty deployment that every worker must refuse.
constexpr std::string_view worker_request = "{\"deployment\": {}}\n";

// Only the end of the worker's output decides; a worker that talks without end fills no memory.
constexpr std::size_t output_kept = 1024 * 1024;

// How much of the worker's own words a failure report quotes.
constexpr std::size_t excerpt_characters = 300;

// Whoever runs the self-test reads its progress as it happens, also when the test hangs.
void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The control service's folder: private while the test runs, gone when it ends, whichever way.
class TemporaryFolder {
  public:
    TemporaryFolder() : path_(files::make_temporary_folder("quolt-selftest-")) {}
    ~TemporaryFolder() {
        try {
            std::error_code error;
            fs::remove_all(path_, error);
            if (error) {
                std::fprintf(stderr, "QuoltVPN: the self-test's temporary folder %s stays: %s\n",
                             path_.string().c_str(), error.message().c_str());
            }
        } catch (...) {
            // Out of memory while removing: nothing more can be done from here.
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A piece of what the worker wrote, as well-formed UTF-8 and short enough for one report line.
std::string excerpt(std::string_view text) {
    utf8::StreamDecoder decoder;
    std::string readable = decoder.feed(text) + decoder.finish();
    if (utf8::length(readable) > excerpt_characters)
        readable = std::string(utf8::prefix(readable, excerpt_characters)) + "...";
    return readable;
}

// The service's health route needs no token: nothing here sends or shows the owner's token.
void check_health(std::uint16_t port) {
    fetch::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    request.connect = health_limit;
    request.idle = health_limit;
    try {
        const fetch::Response response = fetch::get(request);
        const Json body = json::parse(response.body);
        if (!body.is_object() || body.value("status", Json()) != "ok")
            throw ValidationError("The reply is not {\"status\": \"ok\"}: " +
                                  excerpt(response.body));
    } catch (const Error&) {
        std::throw_with_nested(OsError("The control service failed its health check"));
    }
}

std::string seconds(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
    return std::to_string(limit.count()) + " milliseconds";
}

struct WorkerRun {
    std::string output;        // the end of its standard output (output_kept)
    std::string error_output;  // the end of its error output
};

// Runs `worker --provision-worker` with the empty deployment as its request, to its end.
WorkerRun run_worker(const fs::path& worker, std::chrono::milliseconds limit) {
    const process::Deadline deadline = process::deadline_in(limit);
    process::Environment environment = process::current_environment();
    environment.erase("QUOLT_TOKEN");  // the owner token stays with the service
    process::Command command{{worker.string(), "--provision-worker"},
                             std::move(environment),
                             process::Stream::pipe,
                             process::Stream::pipe,
                             process::Stream::pipe};
    std::unique_ptr<process::Child> child;
    try {
        child = std::make_unique<process::Child>(command);
    } catch (const OsError&) {
        std::throw_with_nested(OsError("The isolated worker could not be started"));
    }
    WorkerRun run;
    try {
        try {
            child->write(worker_request, deadline);
        } catch (const TimeoutError&) {
            throw;
        } catch (const OsError&) {
            // It closed its input, or ended, before reading its request: what it printed still
            // decides, as for any other worker.
        }
        child->close_input();
        for (std::string piece; !(piece = child->read(deadline)).empty();) {
            run.output += piece;
            if (run.output.size() > output_kept)
                run.output.erase(0, run.output.size() - output_kept);
        }
        child->wait(deadline);  // its status is not examined, only that it ended
    } catch (const TimeoutError&) {
        child->kill();
        throw TimeoutError("The isolated worker did not end within " + seconds(limit) +
                           " and was stopped");
    }
    run.error_output = child->error_output();
    return run;
}

// The worker's final event must refuse the empty deployment.
void check_worker_result(const WorkerRun& run) {
    const std::string_view output = unicode::trim(run.output);
    if (output.empty()) {
        const std::string_view errors = unicode::trim(run.error_output);
        throw ValidationError("The isolated worker printed nothing" +
                              (errors.empty()
                                   ? std::string()
                                   : "; its error output ends with: " +
                                         excerpt(errors.substr(errors.rfind('\n') + 1))));
    }
    const std::size_t line_start = output.rfind('\n');
    const std::string_view line = unicode::trim(
        line_start == std::string_view::npos ? output : output.substr(line_start + 1));
    Json event;
    try {
        event = json::parse(line);
    } catch (const ValidationError&) {
        throw ValidationError("The isolated worker's last line is not JSON: " + excerpt(line));
    }
    if (!event.is_object())
        throw ValidationError("The isolated worker's last line is not a JSON object: " +
                              excerpt(line));
    const Json kind = event.value("event", Json());
    const Json status = event.value("status", Json());
    if (kind == "complete" && status == "success")
        throw ValidationError("The isolated worker reported success on an empty deployment");
    if (kind != "complete" || status != "failed")
        throw ValidationError("The isolated worker did not end with a failed complete event: " +
                              excerpt(line));
}

}  // namespace

void run(const fs::path& resource_folder, const fs::path& worker, std::chrono::milliseconds limit) {
    say("self-test: controller import");
    const TemporaryFolder folder;

    // The token comes from QUOLT_TOKEN, or a new control.token in the temporary folder.
    std::unique_ptr<control::Server> server =
        control::start(folder.path(), resource_folder, "127.0.0.1", 0, /*local=*/true);
    say("self-test: controller started");

    // The service stops whatever its health check gave.
    std::exception_ptr health_failure;
    try {
        check_health(server->port());
    } catch (...) {
        health_failure = std::current_exception();
    }
    server->stop();
    server->close();
    server.reset();
    if (health_failure) std::rethrow_exception(health_failure);

    say("self-test: isolated worker");
    check_worker_result(run_worker(worker, limit));

    say("{\"status\": \"ok\", \"control_http\": \"ok\", \"isolated_worker\": \"ok\"}");
}

}  // namespace quolt::selftest
