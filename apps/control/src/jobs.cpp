// Provisioning jobs: starting a worker for one deployment, the listener that folds its events into
// the job, answering its questions, and the job view.
#include <quolt/crypto.hpp>
#include <quolt/errors.hpp>
#include <quolt/ssh.hpp>
#include <quolt/utf8.hpp>
#include <stdexcept>

#include "handler.hpp"

namespace quolt::control {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t job_id_bytes = 12;
constexpr std::size_t max_password_characters = 4096;
constexpr std::size_t max_keep_logs = 500;
// A worker's event line is never longer: its log texts are cut to 2000 characters.
constexpr std::size_t max_event_line = 64 * 1024;
// A worker that does not take a line this quickly is stuck; it never holds GUARD that long.
constexpr auto write_limit = 10s;
constexpr auto no_limit = std::chrono::hours(24 * 365);

const char* const done_text = "Настройка завершена";

std::string new_job_id() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : crypto::random_bytes(job_id_bytes)) {
        id += digits[byte >> 4];
        id += digits[byte & 15];
    }
    return id;
}

Json view(const Job& job) {
    Json logs = Json::array();
    for (const auto& line : job.logs) logs.push_back(line);
    Json host_key = nullptr;
    if (job.prompt && job.prompt->host_key)
        host_key = Json{{"host", job.prompt->host_key->host},
                        {"fingerprint", job.prompt->host_key->fingerprint}};
    return Json{{"id", job.id},
                {"deployment", job.deployment},
                {"status", job.status},
                {"logs", std::move(logs)},
                {"prompt", job.prompt ? Json(job.prompt->text) : Json(nullptr)},
                {"prompt_host_key", std::move(host_key)}};
}

// A text member that an event needs; nothing when it is missing or not text.
std::optional<std::string> text_of(const Json& event, const char* key) {
    auto found = event.find(key);
    if (found == event.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Applies one event line under GUARD. False when the line is unusable.
bool apply(Job& job, std::string_view line, bool& completed) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    Json event;
    try {
        event = json::parse(line);
    } catch (const ValidationError&) {
        return false;
    }
    if (!event.is_object()) return false;
    const auto name = text_of(event, "event");
    if (!name) return false;
    const std::lock_guard lock(GUARD);
    if (*name == "log") {
        const auto text = text_of(event, "text");
        if (!text) return false;
        if (completed) return true;
        job.logs.push_back(*text);
        while (job.logs.size() > max_keep_logs) job.logs.pop_front();
    } else if (*name == "prompt") {
        const auto text = text_of(event, "text");
        if (!text) return false;
        // A host-key question names both its host and the key's fingerprint, as text; other
        // questions name neither.
        const auto host = text_of(event, "host");
        const auto fingerprint = text_of(event, "fingerprint");
        const bool about_host_key = event.contains("host") || event.contains("fingerprint");
        if (about_host_key && !(host && fingerprint)) return false;
        if (completed) return true;
        job.prompt = Prompt{*text, std::nullopt, process::Clock::now()};
        if (host) job.prompt->host_key = Prompt::HostKey{*host, *fingerprint};
    } else if (*name == "complete") {
        const auto status = text_of(event, "status");
        if (!status) return false;
        if (completed) return true;
        completed = true;
        job.status = *status;
        job.logs.push_back(text_of(event, "text").value_or(done_text));
    } else {
        return false;
    }
    return true;
}

// Reads the worker's events until its output ends. Whatever ends it, the worker is gone and the
// job has left "running" afterwards.
void listen(std::shared_ptr<Job> job, std::shared_ptr<process::Child> worker,
            std::chrono::milliseconds prompt_limit) {
    bool completed = false;
    try {
        for (;;) {
            process::Deadline deadline = process::deadline_in(no_limit);
            {
                const std::lock_guard lock(GUARD);
                if (job->prompt) deadline = job->prompt->since + prompt_limit;
            }
            std::optional<std::string> line;
            try {
                line = worker->read_line(deadline, max_event_line);
            } catch (const TimeoutError&) {
                const std::lock_guard lock(GUARD);
                if (job->prompt && process::Clock::now() >= job->prompt->since + prompt_limit) {
                    worker->kill();
                    break;
                }
                continue;  // answered meanwhile
            }
            if (!line) {
                worker->wait(process::deadline_in(no_limit));
                break;
            }
            if (!apply(*job, *line, completed)) {
                // A second job must never drive the same servers beside this worker.
                worker->kill();
                break;
            }
        }
    } catch (...) {
        try {
            worker->kill();
        } catch (...) {
        }
    }
    const std::lock_guard lock(GUARD);
    if (job->status == "running") job->status = "failed";
    job->prompt.reset();
    job->worker.reset();
}

}  // namespace

std::string password_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    const std::string text = found->is_string() ? found->get<std::string>() : json::compact(*found);
    return std::string(utf8::prefix(text, max_password_characters));
}

void start_job(Handler& handler) {
    Service& service = handler.service();
    State& state = service.state;
    const Json& body = handler.body();
    const Json deployment = state.get(body.at("id"));
    for (const auto& [id, job] : state.jobs)
        if (job->status == "running")
            throw ValidationError("A provisioning job is already running");
    if (service.jobs_stopped) throw OsError("the service is stopping");
    // The listeners of earlier jobs that are done are joined here, so that they do not pile up
    // until the service stops.
    std::erase_if(service.listeners, [](Listener& listener) {
        if (listener.finished.wait_for(0s) != std::future_status::ready) return false;
        listener.thread.join();
        return true;
    });
    const Json mode = body.contains("mode") ? body.at("mode") : Json("install");
    if (mode != "install" && mode != "upgrade") throw ValidationError("Invalid action");
    const Json credentials = body.contains("credentials") ? body.at("credentials") : Json::object();
    if (!credentials.is_object()) throw std::invalid_argument("credentials is not an object");
    std::string entry_password = password_member(credentials, "entry_password");
    std::string exit_password = password_member(credentials, "exit_password");

    const Provisioning& provisioning = service.provisioning;
    process::Environment environment = process::current_environment();
    environment.erase("QUOLT_TOKEN");  // the owner token stays with the service
    auto worker = std::make_shared<process::Child>(
        process::Command{{provisioning.worker.string(), "--provision-worker"},
                         std::move(environment),
                         process::Stream::pipe,
                         process::Stream::pipe,
                         process::Stream::none});
    Json request{
        {"deployment", deployment},
        {"mode", mode},
        {"credentials", {{"entry_password", entry_password}, {"exit_password", exit_password}}}};
    ssh::secure_zero(exit_password);
    std::string line = json::compact(request, json::NonAscii::escape) + "\n";
    for (auto& [key, value] : request["credentials"].items())
        ssh::secure_zero(value.get_ref<std::string&>());
    // The worker is killed and reaped when this gives up: `worker` is its only owner until the
    // job is stored.
    try {
        worker->write(line, process::deadline_in(write_limit));
    } catch (...) {
        ssh::secure_zero(line);
        ssh::secure_zero(entry_password);
        throw;
    }
    ssh::secure_zero(line);

    auto job = std::make_shared<Job>();
    job->id = new_job_id();
    job->deployment = deployment.at("id").get<std::string>();
    job->worker = worker;
    std::promise<void> done;
    Listener listener{{}, done.get_future()};
    listener.thread = std::thread(
        [job, worker, limit = provisioning.prompt_limit, done = std::move(done)]() mutable {
            listen(std::move(job), std::move(worker), limit);
            done.set_value();
        });
    service.listeners.push_back(std::move(listener));
    // Only the entry password is kept, for the panel relay.
    state.remember(job->deployment, Credentials{std::move(entry_password)});
    state.jobs[job->id] = job;
    handler.reply(200, Json{{"id", job->id}});
}

void job_view(Handler& handler, std::string_view id, bool answer) {
    auto found = handler.state().jobs.find(std::string(id));
    if (found == handler.state().jobs.end()) throw NotFound("No such job");
    Job& job = *found->second;
    if (answer) {
        if (!job.prompt) throw ValidationError("No prompt is pending");
        auto trust = handler.body().find("trust");
        const bool yes =
            handler.body().is_object() && trust != handler.body().end() && *trust == Json(true);
        if (!job.worker) throw OsError("the worker has ended");
        job.worker->write(yes ? "{\"answer\": \"YES\"}\n" : "{\"answer\": \"NO\"}\n",
                          process::deadline_in(write_limit));
        job.prompt.reset();
    }
    handler.reply(200, view(job));
}

void stop_jobs(Service& service) {
    std::vector<Listener> listeners;
    std::vector<std::shared_ptr<process::Child>> workers;
    {
        const std::lock_guard lock(GUARD);
        service.jobs_stopped = true;
        listeners = std::move(service.listeners);
        for (const auto& [id, job] : service.state.jobs)
            if (job->worker) workers.push_back(job->worker);
    }
    // Only signals: each worker's listener alone reads and reaps it, and notices its end. A
    // worker that is gone already is not signalled.
    for (const auto& worker : workers) worker->signal(process::Signal::interrupt);
    const process::Deadline deadline = process::deadline_in(service.provisioning.stop_limit);
    bool ended = true;
    for (const Listener& listener : listeners)
        ended = ended && listener.finished.wait_until(deadline) == std::future_status::ready;
    if (!ended)
        for (const auto& worker : workers) worker->signal(process::Signal::kill);
    for (Listener& listener : listeners) listener.thread.join();
}

}  // namespace quolt::control
