/*
 * Checks the worker at two levels: in this process, where a lambda plays the setup engine over
 * temporary files, and as a child process, where a script plays it over real pipes. Both levels
 * turn the output back into a list of JSON events and compare it, along with the exit status, with
 * what the protocol promises. The in-process tests cover arguments, masking, line assembly, memory
 * use, questions and failures. The child-process tests cover what needs a process of its own:
 * stray standard output, oversized input, Ctrl-C and the death of the parent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/json.hpp"
#include "quolt/process.hpp"
#include "quolt/setup/host_key.hpp"
#include "quolt/test_support/temp_dir.hpp"
#include "quolt/worker.hpp"

namespace quolt::worker {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The smallest deployment that these tests send as valid: validation fills in the ports, protocol
// and link, as the expected arguments below show.
const std::string pair = R"({"entry": "192.0.0.9", "exit": "192.0.0.10"})";

// `rest` lands after the deployment's closing brace, inside the request object, so it has to begin
// with a comma. The LF at the end lets a test append answer lines directly.
std::string request_line(const std::string& rest = "") {
    return R"({"deployment": )" + pair + rest + "}\n";
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct Outcome {
    int status;
    std::vector<Json> events;
};

// Each line has to parse as JSON, or the parser's exception fails the test. `start` ends just past
// the last LF, so it equals the size only when no text follows that LF; empty text passes with no
// events.
std::vector<Json> parse_events(const std::string& text) {
    std::vector<Json> events;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        events.push_back(json::parse(text.substr(start, end - start)));
    EXPECT_EQ(start, text.size()) << "an event line without its LF";
    return events;
}

// Runs the worker in this process over temporary files, with `engine` as the setup engine.
Outcome run_in_process(const std::string& input, const Engine& engine) {
    // The input is finite: once its lines are used up, the next question meets the end of input
    // and the run ends as Cancelled. Nothing here can wait for an answer.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // A stream open for both reading and writing needs a repositioning between the two, and the
    // reading has to start at the first byte. The same holds for `out` below.
    std::rewind(in);
    const int status = run(in, out, engine);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::getc(out)) != EOF;) text.push_back(char(c));
    std::fclose(in);
    std::fclose(out);
    return {status, parse_events(text)};
}

// Keeps the order of the events and leaves out prompts and the final `complete`, so a test of the
// log need not list them.
std::vector<std::string> log_texts(const Outcome& outcome) {
    std::vector<std::string> texts;
    for (const auto& event : outcome.events)
        if (event["event"] == "log") texts.push_back(event["text"]);
    return texts;
}

TEST(EngineArguments, FollowTheDeployment) {
    struct Case {
        std::string deployment;
        std::string mode;
        std::vector<std::string> expected;
    };
    // What a deployment with only the two hosts yields once WireGuard is turned off. The optional
    // groups follow in a fixed order: key, WireGuard, Happ, then the upgrade switch.
    const std::vector<std::string> base{"--entry",
                                        "192.0.0.9",
                                        "--exit",
                                        "192.0.0.10",
                                        "--entry-ssh-port",
                                        "22",
                                        "--exit-ssh-port",
                                        "22",
                                        "--entry-udp-port",
                                        "51820",
                                        "--exit-udp-port",
                                        "51821",
                                        "--protocol",
                                        "2.0",
                                        "--link",
                                        "awg",
                                        "--enable-panel",
                                        "--clients",
                                        ""};
    auto with = [&](std::vector<std::string> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // The first two cases turn WireGuard off explicitly because it is on by default: the third
    // never names it, only its port, and still expects --enable-wireguard.
    const std::vector<Case> cases{
        {R"({"entry": "192.0.0.9", "exit": "192.0.0.10", "wireguard": false})", "install", base},
        {R"({"entry": "192.0.0.9", "exit": "192.0.0.10", "wireguard": false})", "upgrade",
         with({"--upgrade-services"})},
        {R"({"entry": "192.0.0.9", "exit": "192.0.0.10", "key": "/k/id", "wg_port": 4000,
             "happ": true, "happ_port": 8443, "happ_sni": "example.org"})",
         "install",
         with({"--key", "/k/id", "--enable-wireguard", "--wg-port", "4000", "--enable-happ",
               "--happ-port", "8443", "--happ-sni", "example.org"})},
    };
    for (const auto& c : cases) {
        // The deployment goes through the real parser first, since `engine_arguments` reads
        // members such as the ports that only the validated form is sure to have.
        const Request request =
            parse_request(R"({"deployment": )" + c.deployment + R"(, "mode": ")" + c.mode + "\"}");
        EXPECT_EQ(engine_arguments(request.deployment, request.mode), c.expected) << c.deployment;
    }
}

TEST(Logs, MaskLinesThatLookSecret) {
    struct Case {
        std::string line;
        std::string logged;
    };
    // Two characters more than the 42 that the pattern takes for a key.
    const std::string b64 = std::string(44, 'Q');
    // The unmasked cases sit just outside the pattern. Two runs of 41 letters each stay one short
    // of 42, a UUID has 36 characters, and three blanks in "private   key" exceed the single
    // character allowed there. The last two cases check the cut at 2000 characters: 1500 times "x
    // " is 3000 characters and keeps 1000 pairs, while 2100 two-byte letters keep 2000 letters,
    // not 2000 bytes.
    const std::vector<Case> cases{
        {"PrivateKey = abc", "[секрет скрыт]"},
        {"private_key", "[секрет скрыт]"},
        {"PRESHARED-KEY", "[секрет скрыт]"},
        {"HeaderProtectionKey", "[секрет скрыт]"},
        {"root Password", "[секрет скрыт]"},
        {"Введите ПАРОЛЬ", "[секрет скрыт]"},
        {"link VLESS://x", "[секрет скрыт]"},
        {"vpn://x happ://y", "[секрет скрыт]"},
        {"vmess://x", "[секрет скрыт]"},
        {"key " + b64, "[секрет скрыт]"},
        {"wg set awg0 peer yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk= allowed-ips 10.8.1.2/32",
         "[секрет скрыт]"},
        // Our own tokens are URL-safe Base64.
        {"token q2Zr-8VtW_c3xN-p0Lk_7aYe-Hs4J_uGm9-Bd1F_oT6w-Ri5", "[секрет скрыт]"},
        {"http://127.0.0.1:8790/sub/N4f_Kq-2Wc9xLp_Tz-7Yb3Hm_Rv-5Jd8Ga_Ue-1So6X", "[секрет скрыт]"},
        // Percent-encoded: a scheme, a key word and a key whose '+' and '=' are escaped.
        {"link happ%3A%2F%2Fadd%2Fexample", "[секрет скрыт]"},
        {"PRIVATE%5fKEY", "[секрет скрыт]"},
        {"https%3A%2F%2Fexample.org%3Fpbk%3DyAnz5TF%2BlXXJte14tji3zlMNq%2Bhd2rYUIgJBgB3fBmk%3D",
         "[секрет скрыт]"},
        // A run cut by a character of neither alphabet is no secret.
        {std::string(41, 'a') + "." + std::string(41, 'a'),
         std::string(41, 'a') + "." + std::string(41, 'a')},
        // The alphabets do not mix, so paths with hyphenated names stay readable.
        {"/usr/lib/x86_64-linux-gnu/quoltvpn/share/amneziawg-tools/awg-quick-helpers",
         "/usr/lib/x86_64-linux-gnu/quoltvpn/share/amneziawg-tools/awg-quick-helpers"},
        {"Device 6f1c2a9e-3b7d-4e5f-9a8b-0c1d2e3f4a5b added",
         "Device 6f1c2a9e-3b7d-4e5f-9a8b-0c1d2e3f4a5b added"},
        {"Get:7 http://cdn-fastly.deb.debian.org/debian bookworm-updates/main amd64 Packages",
         "Get:7 http://cdn-fastly.deb.debian.org/debian bookworm-updates/main amd64 Packages"},
        {"Устанавливаю AmneziaWG на сервер входа: 57%, осталось 2 мин",
         "Устанавливаю AmneziaWG на сервер входа: 57%, осталось 2 мин"},
        {"private   key", "private   key"},
        {"Installing AmneziaWG", "Installing AmneziaWG"},
        // A line of the engine's host-key form gains nothing here: a server may have printed it.
        {"New SSH host: [192.0.0.9]:2222; key SHA256:" + std::string(43, 'z'), "[секрет скрыт]"},
        {repeat("x ", 1500), repeat("x ", 1000)},
        {repeat("ж", 2100), repeat("ж", 2000)},
    };
    for (const auto& c : cases) {
        // `info` adds the LF itself, so each case gives exactly one `log` event.
        const Outcome outcome =
            run_in_process(request_line(), [&](auto&, auto& console) { console.info(c.line); });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_THAT(log_texts(outcome), testing::ElementsAre(c.logged)) << c.line.substr(0, 80);
    }
}

// `info` and `output` feed the same stream, while `error_output` has its own, so a half line of
// one is never continued by the other. "first " waits while "err one" is completed and logged,
// then "half" finishes it as "first half".
TEST(Logs, AssembleEachStreamIntoItsOwnLines) {
    const Outcome outcome = run_in_process(request_line(), [](auto&, auto& console) {
        console.output("first ");
        console.error_output("err one\nerr ");
        console.output("half\nsecond");
        console.info(" line");
        console.error_output("two\n");
        // Text without an LF stays pending when the run ends and produces no event, which is why
        // it is absent from the expected list.
        console.output("never ended");
    });
    EXPECT_THAT(log_texts(outcome),
                testing::ElementsAre("err one", "first half", "second line", "err two"));
    EXPECT_EQ(outcome.events.back(), json::parse(R"({"event": "complete", "status": "success"})"));
}

// Text without a run of Base64 characters: no secret however long it grows.
std::string filler(std::size_t bytes) {
    // Every second character is a dot, which is in neither Base64 alphabet, so no run is longer
    // than one character.
    std::string text;
    while (text.size() < bytes) text += "x.";
    // Pairs can overshoot an odd size by one byte: for 3 the loop builds "x.x." and this cuts it
    // to "x.x".
    text.resize(bytes);
    return text;
}

// Writes `text` to the engine's output in pieces of `piece` bytes.
void write_in_pieces(setup::SetupConsole& console, std::string_view text, std::size_t piece) {
    // The last piece may be shorter, because `substr` stops at the end of the text. `piece` must
    // not be 0, or the loop would not advance.
    for (std::size_t at = 0; at < text.size(); at += piece) console.output(text.substr(at, piece));
}

// A line's event must not depend on how the line was cut into pieces. The cases differ in what a
// cut could split: a key word, a bare run, a scheme, and a run three times as long in bytes
// through percent-encoding.
TEST(Logs, LongLinesEndAsTheirWholeLineWould) {
    // Each text is put in a line at many places around the point where the worker stops holding
    // the line whole, and at one far beyond it, so that pieces and cuts fall across it.
    struct Case {
        std::string text;
        bool masked;
    };
    const std::vector<Case> cases{
        {"password", true},
        {std::string(44, 'Q'), true},
        {"vless://", true},
        {repeat("%51", 44), true},  // 44 Base64 characters, each percent-encoded
        // One Base64 character short of a secret: a cut must not join it with anything.
        {std::string(41, 'Q'), false},
    };
    // Pieces of 1000 and 1024 bytes first outgrow the held part at 17000 and 17408 bytes.
    std::vector<std::size_t> places;
    // Runs from 16320 to below 17484 in steps of 3. That takes in both sizes at which the held
    // text first exceeds the limit, 17000 and 17408, so the tested text falls before, across and
    // after the cut.
    for (std::size_t at = max_partial_line_bytes - 64; at < max_partial_line_bytes + 1100; at += 3)
        places.push_back(at);
    // At 819200 bytes the held text has been let go many times before the tested text arrives, so
    // a secret has to be noticed in a late part too.
    places.push_back(50 * max_partial_line_bytes);
    for (const Case& c : cases) {
        for (std::size_t piece : {1000u, 1024u}) {
            // All the places share one run, so a `secret_seen_` or a shown beginning left over
            // from one line would spoil the event of the next.
            const Outcome outcome = run_in_process(request_line(), [&](auto&, auto& console) {
                for (std::size_t at : places) {
                    // The blanks keep the tested text apart from the filler, so a run of 41
                    // characters cannot grow to 42 through a neighbouring "x".
                    write_in_pieces(console, filler(at) + " " + c.text + " " + filler(100), piece);
                    console.output("\n");
                }
            });
            const std::vector<std::string> logged = log_texts(outcome);
            // The loop below indexes `logged` by place, so a missing line has to stop the test
            // here.
            ASSERT_EQ(logged.size(), places.size()) << c.text;
            for (std::size_t i = 0; i < places.size(); ++i) {
                // The tested text begins far beyond character 2000, so a line that is not masked
                // shows nothing but filler.
                const std::string expected =
                    c.masked ? std::string(masked_line) : filler(max_log_characters);
                // Compared inside EXPECT_TRUE so that a failure prints the short message below
                // rather than two texts of 2000 characters.
                EXPECT_TRUE(logged[i] == expected)
                    << c.text << " at " << places[i] << " in pieces of " << piece << ": "
                    << logged[i].substr(0, 40);
            }
        }
    }

    // The first characters, not bytes, of a long line; a later line starts afresh.
    const Outcome outcome = run_in_process(request_line(), [](auto&, auto& console) {
        // 200000 bytes in one line, far past the held limit; "next" arrives in the same piece as
        // the LF that ends it.
        write_in_pieces(console, repeat("ж", 100000) + "\nnext\n", 4096);
    });
    EXPECT_THAT(log_texts(outcome), testing::ElementsAre(repeat("ж", 2000), "next"));
}

// Bytes taken from the heap, in small blocks and in blocks of their own mapping.
std::size_t heap_in_use() {
    // The difference between two readings counts, not the absolute value, since the heap also
    // holds what the test itself allocated.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(Logs, AnOutputWithoutLineEndsHoldsLittleMemory) {
    // Built before the first reading, so its own 64 KiB are in both readings and do not count as
    // growth.
    const std::string piece = filler(64 * 1024);
    std::size_t before = 0;
    std::size_t after = 0;
    const Outcome outcome = run_in_process(request_line(), [&](auto&, auto& console) {
        // Sets up the pending line before the first reading, and marks the beginning that the
        // event must still show 16 MiB later.
        console.output("start ");
        before = heap_in_use();
        for (int i = 0; i < 256; ++i) console.output(piece);  // 16 MiB in one line
        after = heap_in_use();
        console.output("\n");
    });
    // Written as a sum because the sizes are unsigned: `after - before` would wrap to a huge
    // number if the heap had shrunk. The limit of 1 MiB leaves room for buffers but not for the 16
    // MiB written.
    EXPECT_LT(after, before + 1024 * 1024);
    // "start " takes 6 of the 2000 characters shown, which leaves 1994 for the piece.
    EXPECT_THAT(log_texts(outcome),
                testing::ElementsAre("start " + piece.substr(0, max_log_characters - 6)));
}

// Four questions, but only one answer line: the confirmation and both passwords must be settled
// without reading the input, or "NO" would go to the wrong question. The answer ends in CR LF to
// check that the CR is dropped.
TEST(Console, AnswersFromTheRequestAndTheOperator) {
    const std::string input =
        request_line(
            R"(, "credentials": {"entry_password": "e-secret", "exit_password": "x-secret"})") +
        "{\"answer\": \"NO\"}\r\n";
    std::vector<std::string> answers;
    const Outcome outcome = run_in_process(input, [&](auto&, auto& console) {
        answers.push_back(console.prompt("Type INSTALL to proceed: "));
        answers.push_back(console.password("root password for Entry: "));
        answers.push_back(console.password("root password for Exit: "));
        answers.push_back(console.prompt("Question? "));
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(answers, testing::ElementsAre("INSTALL", "e-secret", "x-secret", "NO"));
    // One prompt and the final `complete`: the three questions answered from within the worker
    // leave no trace in the events.
    ASSERT_EQ(outcome.events.size(), 2u);
    // A question that is not about a host key carries nothing but itself.
    EXPECT_EQ(outcome.events[0], Json({{"event", "prompt"}, {"text", "Question? "}}));
    EXPECT_EQ(outcome.events[0].begin().key(), "event");
}

TEST(Console, AHostKeyQuestionShowsTheKeyTheEngineSaw) {
    // A server prints a line of the engine's host-key form about another host and leaves its
    // output unfinished; then the engine's own policy asks about the real key.
    const setup::HostKey key{
        "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAILP3QeHJlLDdubLAKmQNZbXwFYCkeoooIPk42975G8CO"};
    const std::string real = "SHA256:RO1dUvBUHcFqvD4ZnpzWObM+qiH5+fCBbwPOkTWOG80";  // ssh-keygen -l
    // 43 characters after the colon reach the 42 of the pattern, so this line is masked wherever
    // it is printed.
    const std::string printed = "New SSH host: 192.0.0.10; key SHA256:" + std::string(43, 'E');
    test_support::TempDir home;
    const Outcome outcome =
        run_in_process(request_line() + "{\"answer\": \"YES\"}\n", [&](auto&, auto& console) {
            // "unfinished " stays pending in the output stream when the question comes. The
            // announcement must form an event of its own and not be appended to it.
            console.output(printed + "\nunfinished ");
            console.error_output(printed + "\n");
            setup::ConfirmHostKey(console, home / "known_hosts")
                .missing_host_key("[192.0.0.9]:2222", key);
        });
    EXPECT_EQ(outcome.status, 0);
    const std::string announced = "New SSH host: [192.0.0.9]:2222; key " + real;
    // The real digest is as long as the printed one, yet it appears in full: `confirm_host_key`
    // emits the announcement directly, past the masking of the streams.
    EXPECT_THAT(log_texts(outcome), testing::ElementsAre(masked_line, masked_line, announced));
    const Json prompt{
        {"event", "prompt"},
        {"text", announced + "\nCheck the fingerprint with your VPS console. Trust this key? type "
                             "YES: "},
        {"host", "[192.0.0.9]:2222"},
        {"fingerprint", real}};
    // The fourth event, after the three log lines checked above.
    EXPECT_EQ(outcome.events.at(3), prompt);
    std::ifstream known(home / "known_hosts");
    std::string recorded;
    std::getline(known, recorded);
    // The answer YES made the policy record the key, under the same host text that the question
    // showed.
    EXPECT_EQ(recorded, "[192.0.0.9]:2222 ssh-ed25519 " + key.base64);
}

TEST(Run, EveryFailureEndsInOneFailedEvent) {
    struct Case {
        std::string input;
        std::string kind;
    };
    // The cases follow the order of the checks. No input and an empty line both give
    // ValidationError, the first for a missing request and the second from the JSON parser. A
    // valid request alone reaches the engine, whose question then finds the end of the input:
    // Cancelled. In the last two cases the answer line itself is wrong.
    const std::vector<Case> cases{
        {"", "ValidationError"},
        {"\n", "ValidationError"},
        {"not json\n", "ValidationError"},
        {"[1]\n", "ValidationError"},
        {"{}\n", "MissingField"},
        {"{\"deployment\": {}}\n", "MissingField"},
        {request_line(R"(, "mode": "remove")"), "ValidationError"},
        {request_line(R"(, "credentials": [])"), "ValidationError"},
        {request_line(), "Cancelled"},
        {request_line() + "garbage\n", "ValidationError"},
        {request_line() + "{\"trust\": true}\n", "MissingField"},
    };
    for (const auto& c : cases) {
        bool engine_ran = false;
        const Outcome outcome = run_in_process(c.input, [&](auto&, auto& console) {
            engine_ran = true;
            console.prompt("Trust this key? type YES: ");
        });
        EXPECT_EQ(outcome.status, 1) << c.input;
        // `back()` below needs at least one event.
        ASSERT_FALSE(outcome.events.empty()) << c.input;
        EXPECT_EQ(
            outcome.events.back(),
            Json({{"event", "complete"},
                  {"status", "failed"},
                  {"text", c.kind + ": setup stopped; inspect the preceding progress messages"}}))
            << c.input;
        // A refused request must stop before the engine starts and leaves just the `complete`
        // event. When the engine did run, its prompt comes first, so there is more than one.
        EXPECT_EQ(engine_ran, c.kind == "Cancelled" || outcome.events.size() > 1) << c.input;
    }
}

// The worker program with a scripted engine, as a real child process.
struct Standin {
    explicit Standin(const std::string& script) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the child starts.
        std::ofstream(folder.path() / "script") << script;
        process::Command command{{QUOLT_WORKER_STANDIN},
                                 {{"QUOLT_STANDIN_SCRIPT", (folder.path() / "script").string()}},
                                 process::Stream::pipe,
                                 process::Stream::pipe,
                                 process::Stream::pipe};
        child.emplace(command);
    }
    // Takes the event out of the output: a later `finish` returns only those that follow. The
    // deadline turns a worker that hangs into a failed test.
    Json next_event() {
        auto line = child->read_line(process::deadline_in(20s), 1 << 20);
        if (!line) throw std::runtime_error("no event");
        return json::parse(*line);
    }
    // Everything up to the end of the output, and the exit status.
    Outcome finish() {
        // An empty piece marks the end of the output. Reading up to it before waiting matters: a
        // child blocked on a full pipe would never exit.
        std::string text;
        for (std::string piece; !(piece = child->read(process::deadline_in(20s))).empty();)
            text += piece;
        return {child->wait(process::deadline_in(20s)), parse_events(text)};
    }
    // Declared before `child` and therefore destroyed after it, so the folder with the script
    // outlives the child object.
    test_support::TempDir folder;
    std::optional<process::Child> child;
};

TEST(WorkerProcess, KeepsTheEngineOffTheEventStream) {
    // The doubled backslash reaches the script as an escape that the step turns into a line end,
    // while the plain \n ends the step itself.
    Standin worker("stdout printed by the engine\\n\ninfo done\n");
    worker.child->write(request_line(), process::deadline_in(20s));
    const Outcome outcome = worker.finish();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.events,
                testing::ElementsAre(Json({{"event", "log"}, {"text", "done"}}),
                                     Json({{"event", "complete"}, {"status", "success"}})));
    // The engine's stray text is not lost: it arrives on standard error, where descriptor 1 was
    // pointed.
    EXPECT_EQ(worker.child->error_output(), "printed by the engine\n");
}

TEST(WorkerProcess, RefusesBadInputWithOneLine) {
    struct Case {
        std::string input;
        std::string kind;
        std::size_t events;
    };
    // Holds a NUL byte in the middle, so the case below passes the length explicitly. The `- 1`
    // drops only the NUL that ends the literal.
    static const char garbage[] = "\xff\xfe garbage\0\x01\n";
    // The first case fails while the line is still being read, before any parsing. In the last one
    // the request is accepted and the answer is one byte over the limit, so a prompt precedes the
    // failure: two events.
    const std::vector<Case> cases{
        {std::string(max_input_line + 10, '{') + "\n", "ValidationError", 1},
        {std::string(garbage, sizeof garbage - 1), "ValidationError", 1},
        {"{\"deployment\": {}}\n", "MissingField", 1},
        {request_line() + std::string(max_input_line + 1, ' ') + "\n", "ValidationError", 2},
    };
    for (const auto& c : cases) {
        Standin worker("prompt Trust this key? type YES: \n");
        try {
            worker.child->write(c.input, process::deadline_in(20s));
        } catch (const OsError&) {
            // The worker may stop reading before the whole input is written.
        }
        // If a bad request were accepted after all, the script's question would meet the end of
        // input, and the test would fail on the kind instead of hanging.
        worker.child->close_input();
        const Outcome outcome = worker.finish();
        EXPECT_EQ(outcome.status, 1);
        ASSERT_EQ(outcome.events.size(), c.events);
        EXPECT_EQ(outcome.events.back()["text"],
                  c.kind + ": setup stopped; inspect the preceding progress messages");
    }
}

TEST(WorkerProcess, ReportsTheEnginesUsageErrorAsAFailure) {
    // The `arguments` step logs the list first, which shows that the mode reached the engine
    // before the usage error.
    Standin worker("arguments\nusage unknown option\n");
    worker.child->write(request_line(R"(, "mode": "upgrade")"), process::deadline_in(20s));
    const Outcome outcome = worker.finish();
    EXPECT_EQ(outcome.status, 1);
    ASSERT_EQ(outcome.events.size(), 2u);
    // The step puts a bar after each argument, so this matches the whole last argument and not
    // just the end of one.
    EXPECT_THAT(outcome.events[0]["text"].get<std::string>(),
                testing::EndsWith("|--upgrade-services|"));
    EXPECT_EQ(outcome.events[1]["text"],
              "UsageError: setup stopped; inspect the preceding progress messages");
}

TEST(WorkerProcess, CtrlCEndsTheRunWithItsCompleteEvent) {
    struct Case {
        std::string script;
        std::string signal_after;  // the event after which the Ctrl-C comes, twice
    };
    const std::vector<Case> cases{
        // While the worker waits for the answer.
        {"prompt Trust this key? type YES: \ninfo went on\n", "prompt"},
        // Before it starts to wait: the wait must not outlast the interruption.
        {"info asking\nsleep 300\nprompt Trust this key? type YES: \ninfo went on\n", "log"},
    };
    for (const Case& c : cases) {
        Standin worker(c.script);
        worker.child->write(request_line(), process::deadline_in(20s));
        // Waiting for this event makes sure that the handler is installed and the script has
        // reached the intended point before the signals are sent.
        EXPECT_EQ(worker.next_event()["event"], c.signal_after);
        worker.child->signal(process::Signal::interrupt);
        // The second one must change nothing: the worker still has to finish its report instead of
        // dying at once.
        worker.child->signal(process::Signal::interrupt);
        const Outcome outcome = worker.finish();
        EXPECT_EQ(outcome.status, 1) << c.script;
        ASSERT_FALSE(outcome.events.empty()) << c.script;
        EXPECT_EQ(
            outcome.events.back(),
            Json({{"event", "complete"},
                  {"status", "failed"},
                  {"text", "Interrupted: setup stopped; inspect the preceding progress messages"}}))
            << c.script;
        // The step after the question must not have run, so the engine really stopped at the
        // prompt.
        for (const auto& event : outcome.events) EXPECT_NE(event["text"], "went on") << c.script;
    }
}

TEST(WorkerProcess, EndsWhenItsParentDiesDuringAPrompt) {
    // A shell plays the control service: it holds the worker's pipes, waits for the prompt, and
    // is then killed outright. The worker must see the end of its input and stop by itself.
    test_support::TempDir folder;
    const auto dir = folder.path().string();
    std::ofstream(folder.path() / "script") << "prompt Trust this key? type YES: \n";
    std::ofstream(folder.path() / "request") << request_line();
    // The worker starts in the background before the shell opens descriptor 3. Otherwise it would
    // inherit a writing end of its own input and never see it end. Both sides open `in` first and
    // then `out`, because opening a FIFO waits for the other side and opposite orders would block
    // both. The last `read` keeps the shell alive, with the pipes open, until it is killed.
    const std::string shell =
        "cd \"$1\" || exit 1; mkfifo in out || exit 1; "
        "( QUOLT_STANDIN_SCRIPT=\"$1/script\" \"$2\" <in >out; echo $? >status.tmp; "
        "mv status.tmp status ) & "
        "exec 3>\"$1/in\" 4<\"$1/out\"; cat request >&3; read -r prompt <&4; "
        "printf '%s\\n' \"$prompt\" >prompt.tmp; mv prompt.tmp prompt; read -r never <&4";
    process::Child parent(process::Command{
        {"/bin/sh", "-c", shell, "sh", dir, QUOLT_WORKER_STANDIN}, {{"PATH", "/usr/bin:/bin"}}});
    // Polls for at most 200 times 50 ms, 10 seconds. The shell renames its files into place, so
    // one that exists is complete. After a timeout the result is empty and the caller's check
    // fails.
    auto wait_for = [&](const char* name) {
        for (int i = 0; i < 200 && !std::filesystem::exists(folder.path() / name); ++i)
            std::this_thread::sleep_for(50ms);
        std::ifstream file(folder.path() / name);
        std::string text;
        std::getline(file, text);
        return text;
    };
    EXPECT_EQ(json::parse(wait_for("prompt"))["event"], "prompt");
    // Closes both pipes at once: the pending question meets the end of input, and the `complete`
    // event has no reader left.
    parent.kill();
    // The subshell outlives its parent and records the status. A 1 shows that the failed write of
    // the last event did not end the worker by a signal.
    EXPECT_EQ(wait_for("status"), "1");
}

}  // namespace
}  // namespace quolt::worker
