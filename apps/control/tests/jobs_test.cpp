// Provisioning jobs over real HTTP, with a worker program whose setup engine is a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <quolt/control.hpp>
#include <quolt/json.hpp>
#include <thread>

#include <quolt/test_support/environment.hpp>
#include <quolt/test_support/temp_dir.hpp>

#include "http_client.hpp"

namespace quolt::control {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnvironment;
using test_support::TempDir;
namespace fs = std::filesystem;

// Tests compare whole reply bodies with these texts, so the JSON spacing and the unescaped
// Cyrillic count as much as the words.
const std::string bad_request =
    R"({"error": "Проверьте поля, подключение и выбранную конфигурацию"})";
const std::string no_connection =
    R"({"error": "Нет SSH-соединения. Проверьте пароль/ключ и подтверждение SSH-хоста через мастер."})";
const std::string failed = R"({"error": "Операция не выполнена"})";

// Gives each test a service of its own in fresh temporary folders. server_ is the last member so
// that it is destroyed first, while the folders and environment variables it was started with are
// still there.
class Jobs : public ::testing::Test {
  protected:
    void SetUp() override { serve({}); }

    // Also called by tests that need another worker or other limits. The old server is dropped
    // before the new one opens the same data folder, port 0 lets the system pick a free port, and
    // "home" is stored again on each start because the jobs refer to it.
    void serve(Provisioning provisioning) {
        server_.reset();
        if (provisioning.worker.empty()) provisioning.worker = QUOLT_WORKER_STANDIN;
        server_ = start(data_.path(), data_.path(), "127.0.0.1", 0, true, {}, provisioning);
        const auto stored = post("/api/deployments",
                                 R"({"id": "home", "entry": "192.0.0.9", "exit": "192.0.0.10"})");
        ASSERT_EQ(stored.status, 200) << stored.body;
    }

    // The temporary stream is closed at the end of the statement, so the steps are complete on
    // disk before the test goes on to start a job.
    void script(const std::string& steps) { std::ofstream(script_path_) << steps; }

    testing::Reply get(const std::string& path) {
        return testing::get(server_->port(), path, "Bearer " + token_);
    }
    testing::Reply post(const std::string& path, const std::string& body) {
        return testing::post(server_->port(), path, body, "Bearer " + token_);
    }
    // Returns the new job's id. EXPECT is used because gtest's ASSERT works only in functions that
    // return void; an error reply has no "id", so at() then throws and ends the test.
    std::string start_job(const std::string& body = R"({"id": "home"})") {
        const auto reply = post("/api/provision", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body).at("id");
    }
    Json view(const std::string& id) { return json::parse(get("/api/jobs/" + id).body); }
    // Polls the job view until `done` holds for it (bounded).
    Json wait_for(const std::string& id, const std::function<bool(const Json&)>& done) {
        Json current;
        // 400 looks, 50 ms apart, allow about 20 seconds. The last view is returned even then, so
        // the caller's own checks show how far the job came.
        for (int i = 0; i < 400; ++i) {
            current = view(id);
            if (done(current)) return current;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the job did not get there: " << current.dump();
        return current;
    }
    // Failure ends the wait just as success does; the caller has to check which one it was.
    Json wait_for_end(const std::string& id) {
        return wait_for(id, [](const Json& v) { return v["status"] != "running"; });
    }
    // An answer's reply already shows the prompt cleared, so a call right after an answer waits
    // for the next question and does not see the old one.
    Json wait_for_prompt(const std::string& id) {
        return wait_for(id, [](const Json& v) { return !v["prompt"].is_null(); });
    }

    const std::string token_ = "owner-token-for-tests-0123456789abcdef";
    ScopedEnvironment env_{{{"QUOLT_TOKEN", token_}}};
    TempDir data_;
    TempDir scripts_;
    const fs::path script_path_ = scripts_ / "script";
    // The variable stays the same for the whole test; script() changes only the content of the
    // file it names.
    ScopedEnvironment script_env_{{{"QUOLT_STANDIN_SCRIPT", script_path_.string()}}};
    std::unique_ptr<Server> server_;
};

TEST_F(Jobs, RunFromStartThroughPromptsToSuccess) {
    // 43 characters is the length of an unpadded base64 SHA-256 digest, the form in which OpenSSH
    // prints a fingerprint.
    const std::string fingerprint = "SHA256:" + std::string(43, 'k');
    script("host-key 192.0.0.9 " + fingerprint +
           " Trust this key? type YES: \nprompt Trust this key? type YES: \n"
           "password root password for Exit: \nlines 600\n");
    // 5000 characters are more than the service keeps: the last check expects the password cut to
    // 4096.
    const std::string id = start_job(R"({"id": "home", "credentials": {"entry_password": ")" +
                                     std::string(5000, 'p') + "\"}}");
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{24}"));

    Json first = wait_for_prompt(id);
    EXPECT_EQ(first["prompt"],
              "New SSH host: 192.0.0.9; key " + fingerprint + "\nTrust this key? type YES: ");
    EXPECT_EQ(first["prompt_host_key"],
              Json({{"host", "192.0.0.9"}, {"fingerprint", fingerprint}}));
    // Reading the answer route with GET shows the pending question without answering it.
    EXPECT_EQ(json::parse(get("/api/jobs/" + id + "/answer").body)["prompt"], first["prompt"]);
    // The text "true" is not the JSON value true, so it counts as a refusal. The script asks its
    // second question all the same.
    const auto refused = post("/api/jobs/" + id + "/answer", R"({"trust": "true"})");
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(json::parse(refused.body)["prompt_host_key"].is_null()) << refused.body;
    // The next question is not about a host key: nothing of the last one stays with it.
    EXPECT_TRUE(wait_for_prompt(id)["prompt_host_key"].is_null());
    const auto answered = post("/api/jobs/" + id + "/answer", R"({"trust": true})");
    EXPECT_TRUE(json::parse(answered.body)["prompt"].is_null());
    // With no question pending, an answer is turned down as a bad request.
    EXPECT_EQ(post("/api/jobs/" + id + "/answer", R"({"trust": true})").body, bad_request);

    const Json done = wait_for_end(id);
    // Position 1, directly after the opening brace, shows that "id" is the first key of the view.
    EXPECT_EQ(done.dump().find("\"id\""), 1u);
    EXPECT_EQ(done["status"], "success");
    EXPECT_EQ(done["deployment"], "home");
    // Of the script's 600 lines the last 500 stay, 101 to 600. The closing message comes on top
    // without pushing one out, which makes 501.
    ASSERT_EQ(done["logs"].size(), 501u);
    EXPECT_EQ(done["logs"][0], "line 101");
    EXPECT_EQ(done["logs"][499], "line 600");
    EXPECT_EQ(done["logs"][500], "Настройка завершена");
    const auto remembered = server_->state().remembered("home");
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->entry_password, std::string(4096, 'p'));
}

TEST_F(Jobs, AnswersReachTheWorkerAsYesOrNo) {
    script("prompt Q? \nprompt Q? \n");
    const std::string id = start_job();
    // Each answer has to wait for its question: one sent too early would be refused, and the
    // worker would go on waiting.
    wait_for_prompt(id);
    post("/api/jobs/" + id + "/answer", R"({"trust": "true"})");
    wait_for_prompt(id);
    post("/api/jobs/" + id + "/answer", R"({"trust": true})");
    EXPECT_THAT(wait_for_end(id)["logs"],
                ::testing::ElementsAre("answer=NO", "answer=YES", "Настройка завершена"));
}

TEST_F(Jobs, OnlyOneRunsAtATime) {
    script("prompt Q? \n");
    const std::string id = start_job();
    // The open question keeps the first job running, so this refusal does not depend on timing.
    EXPECT_EQ(post("/api/provision", R"({"id": "home"})").body, bad_request);
    wait_for_prompt(id);
    post("/api/jobs/" + id + "/answer", R"({"trust": true})");
    EXPECT_EQ(wait_for_end(id)["status"], "success");
    // An ended job makes room for the next one, which gets an id of its own. It is a success even
    // with the answer false, as the status follows how the worker ends and not what was answered.
    const std::string next = start_job();
    EXPECT_NE(next, id);
    wait_for_prompt(next);
    post("/api/jobs/" + next + "/answer", R"({"trust": false})");
    EXPECT_EQ(wait_for_end(next)["status"], "success");
}

TEST_F(Jobs, RefusesBadRequestsBeforeAnyWorkerStarts) {
    // The script's single step leaves a file, so a missing file shows that no worker ran it.
    script("mark " + (scripts_ / "started").string() + "\n");
    struct Case {
        std::string body;
        std::string reply;
    };
    // Faults in the id or the mode get the text about fields; credentials of the wrong JSON type
    // get the general failure text.
    const std::vector<Case> cases{
        {R"({"id": "elsewhere"})", bad_request},
        {R"({"id": "bad id!"})", bad_request},
        {R"({"mode": "install"})", bad_request},
        {R"({"id": "home", "mode": "remove"})", bad_request},
        {R"({"id": "home", "mode": 1})", bad_request},
        {R"({"id": "home", "credentials": "secret"})", failed},
        {R"({"id": "home", "credentials": []})", failed},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/api/provision", c.body).body, c.reply) << c.body;
    // A worker started against the rules would need a moment to reach its mark, so looking at once
    // would prove nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(scripts_ / "started"));
    EXPECT_FALSE(server_->state().remembered("home"));
    EXPECT_TRUE(server_->state().jobs.empty());

    // A program that does not exist is noticed only when the job starts, after the field checks,
    // and must leave no job entry behind.
    serve({.worker = data_ / "no-such-program"});
    EXPECT_EQ(post("/api/provision", R"({"id": "home"})").body, no_connection);
    EXPECT_TRUE(server_->state().jobs.empty());
}

TEST_F(Jobs, AWorkerThatTakesNoRequestIsStoppedAndReaped) {
    // It never reads: a request beyond what its input pipe holds cannot be written in time.
    const fs::path program = scripts_ / "deaf-worker";
    // The shell writes its own process id, and exec then puts sleep in its place under the same
    // id. The file therefore names the very process that the service started and has to reap.
    std::ofstream(program) << "#!/bin/sh\necho $$ >\"$0.pid\"\nexec sleep 60\n";
    fs::permissions(program, fs::perms::owner_all);
    serve({.worker = program});
    std::string wide;
    // This character takes four bytes in UTF-8 and twelve as a pair of JSON escapes, so even a
    // password cut by characters makes a request many times longer in bytes.
    for (int i = 0; i < 5000; ++i) wide += "\U0001F511";
    const auto reply =
        post("/api/provision", R"({"id": "home", "credentials": {"entry_password": ")" + wide +
                                   R"(", "exit_password": ")" + wide + "\"}}");
    EXPECT_EQ(reply.body, no_connection);
    EXPECT_TRUE(server_->state().jobs.empty());
    EXPECT_FALSE(server_->state().remembered("home"));
    std::ifstream pid_file(program.string() + ".pid");
    std::string pid;
    ASSERT_TRUE(std::getline(pid_file, pid));
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the worker still runs or was never reaped";
}

TEST_F(Jobs, AWorkerThatCrashesOrSaysNonsenseFailsTheJobAndIsStopped) {
    const std::string alive = (scripts_ / "alive").string();
    struct Case {
        std::string steps;
        std::vector<std::string> logs;
    };
    // Each case breaks the worker's side of the conversation in one way: an early exit, text that
    // is not JSON, an unknown event, a missing text, a host without a fingerprint, a value that is
    // no object, an overlong line. Log lines that came before the fault, such as "one", are kept.
    const std::vector<Case> cases{
        {"raw {\"event\": \"prompt\", \"text\": \"q\"}\nsleep 200\ncrash\n", {}},
        {"info one\nraw not json\n", {"one"}},
        {"raw {\"event\": \"dance\"}\n", {}},
        {"raw {\"event\": \"log\"}\n", {}},
        {"raw {\"event\": \"prompt\", \"text\": \"q\", \"host\": \"192.0.0.9\"}\n", {}},
        {"raw [1]\n", {}},
        {"raw {\"event\": \"log\", \"text\": \"" + std::string(70000, 'x') + "\"}\n", {}},
    };
    for (const auto& c : cases) {
        // A mark left by one case would otherwise fail the cases after it.
        fs::remove(alive);
        // The mark comes after the fault and a further sleep, so only a worker that was left
        // running gets to write it; the pause below gives it the time to do so.
        script(c.steps + "sleep 1500\nmark " + alive + "\n");
        const Json done = wait_for_end(start_job());
        EXPECT_EQ(done["status"], "failed") << c.steps.substr(0, 60);
        EXPECT_TRUE(done["prompt"].is_null());
        EXPECT_EQ(done["logs"], Json(c.logs));
        std::this_thread::sleep_for(2500ms);
        EXPECT_FALSE(fs::exists(alive)) << "the worker ran on: " << c.steps.substr(0, 60);
    }
}

TEST_F(Jobs, AnAnswerToAWorkerThatStoppedReadingFailsAsAConnectionFault) {
    script("raw {\"event\": \"prompt\", \"text\": \"q\"}\nclose-input\nsleep 1000\n");
    const std::string id = start_job();
    wait_for_prompt(id);
    // The question can be visible before the worker has closed its input, and an answer written in
    // between would still succeed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(post("/api/jobs/" + id + "/answer", R"({"trust": true})").body, no_connection);
    // The failed write leaves the question in place and does not fail the job: the worker still
    // ends by itself, and that result counts.
    EXPECT_EQ(view(id)["prompt"], "q");
    EXPECT_EQ(wait_for_end(id)["status"], "success");
}

TEST_F(Jobs, IgnoresEventsAfterTheFirstCompletion) {
    script(
        "raw {\"event\": \"complete\", \"status\": \"success\"}\n"
        "raw {\"event\": \"log\", \"text\": \"late\"}\n"
        "raw {\"event\": \"complete\", \"status\": \"failed\", \"text\": \"again\"}\n");
    const Json done = wait_for_end(start_job());
    EXPECT_EQ(done["status"], "success");
    EXPECT_THAT(done["logs"], ::testing::ElementsAre("Настройка завершена"));
}

TEST_F(Jobs, TheWorkerGetsNeitherTheOwnerTokenNorAConnection) {
    // The service runs in this process with QUOLT_TOKEN set and its listening socket open, so a
    // child that inherited either would report it in these log lines.
    script("environment\n");
    EXPECT_THAT(wait_for_end(start_job())["logs"],
                ::testing::ElementsAre("token absent", "sockets 0", "Настройка завершена"));
}

TEST_F(Jobs, AQuestionLeftUnansweredEndsTheJob) {
    serve({.worker = QUOLT_WORKER_STANDIN, .prompt_limit = 300ms});
    script("host-key 192.0.0.9 SHA256:" + std::string(43, 'k') + " Q? \n");
    const std::string id = start_job();
    const Json done = wait_for_end(id);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_TRUE(done["prompt"].is_null());
    EXPECT_TRUE(done["prompt_host_key"].is_null());
    // The question goes away together with the job, so a late answer is treated like one that
    // nobody asked for.
    EXPECT_EQ(post("/api/jobs/" + id + "/answer", R"({"trust": true})").body, bad_request);
}

TEST_F(Jobs, StoppingTheServiceStopsItsJobAndReapsTheWorker) {
    struct Case {
        std::string steps;
        std::chrono::milliseconds stop_limit;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases{
        // The worker takes the Ctrl-C and ends the run itself, reporting it.
        {"", 20s, {"Interrupted: setup stopped; inspect the preceding progress messages"}},
        // One that ignores it is killed once the limit has passed, with nothing more to say.
        {"ignore-interrupts\n", 300ms, {}},
    };
    const fs::path pid_file = scripts_ / "pid";
    for (const auto& c : cases) {
        serve({.worker = QUOLT_WORKER_STANDIN, .stop_limit = c.stop_limit});
        fs::remove(pid_file);
        // The process id is written before the question is asked, so the file is complete once the
        // prompt shows. The open question then keeps the worker running until the service stops.
        script(c.steps + "pid " + pid_file.string() + "\nprompt Q? \n");
        const std::string id = start_job();
        wait_for_prompt(id);
        std::string pid;
        std::getline(std::ifstream(pid_file), pid);
        ASSERT_FALSE(pid.empty());
        ASSERT_TRUE(fs::exists("/proc/" + pid));

        // The checks below do not wait, so stop() must return only after the worker has ended and
        // been reaped.
        server_->stop();
        // Gone and reaped: a zombie would still be listed.
        EXPECT_FALSE(fs::exists("/proc/" + pid)) << c.steps;
        // The HTTP view is gone with the service, so the job is read in place, under the lock.
        const std::lock_guard lock(GUARD);
        const Job& job = *server_->state().jobs.at(id);
        EXPECT_EQ(job.status, "failed") << c.steps;
        EXPECT_EQ(Json(job.logs), Json(c.logs)) << c.steps;
        EXPECT_FALSE(job.prompt);
        EXPECT_FALSE(job.worker);
    }
}

}  // namespace
}  // namespace quolt::control
