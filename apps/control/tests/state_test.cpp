// The control folder: State and the atomic write that every writer of the service uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <quolt/control.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <random>

namespace quolt::control {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::ElementsAre;

// Directory iteration has no guaranteed order, so the names are sorted to let tests compare them
// with a fixed list. Dotfiles are listed too, so a leftover temporary file cannot hide from these
// checks.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// private file compares as exactly 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Returns the message of the expected exception type, or a marker text if the action succeeds. An
// exception of another type is not caught here and fails the calling test.
template <class Kind>
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Kind& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(ControlState, NewFolderHoldsOnlyTheEmptyBundle) {
    TempDir base;
    const fs::path folder = base / "data/control";
    const State state(folder);
    EXPECT_EQ(state.config, folder / "config.json");
    EXPECT_EQ(state.subs, folder / "subscriptions.json");
    EXPECT_THAT(entries(folder), ElementsAre("config.json"));
    EXPECT_EQ(
        files::read(state.config),
        "{\n  \"version\": 1,\n  \"active\": null,\n  \"profiles\": [],\n  \"deployments\": []\n}");
    EXPECT_EQ(mode_of(state.config), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    // The listing above shows no subscriptions.json, so this covers a missing file, which reads as
    // an empty object.
    EXPECT_EQ(state.subscriptions(), Json::object());
    EXPECT_TRUE(state.jobs.empty());
}

TEST(ControlState, ExistingConfigurationIsKeptUntilAValidSave) {
    TempDir folder;
    // Version 2 makes this unacceptable to save(), yet opening the folder and calling read() must
    // both leave it alone: only saving validates.
    const std::string invalid = R"({"version": 2, "deployments": [{"id": "x"}], "note": "ё"})";
    files::write_atomic(folder / "config.json", invalid, 0600);
    State state(folder.path());
    EXPECT_EQ(files::read(state.config), invalid);
    EXPECT_EQ(state.read(), json::parse(invalid));

    EXPECT_EQ(failure_of<ValidationError>([&] { state.save(json::parse(invalid)); }),
              "Expected QuoltVPN configuration version 1");
    EXPECT_EQ(files::read(state.config), invalid);

    const Json valid = json::parse(
        R"({"version": 1, "deployments": [{"id": "home", "name": "Дача", "entry": "8.8.8.8", "exit": "1.1.1.1"}]})");
    const Json saved = state.save(valid);
    // The file is compared with the value save() returned, not with the input, so the caller holds
    // exactly what was stored.
    EXPECT_EQ(files::read(state.config), json::indented(saved));
    EXPECT_NE(files::read(state.config).find("\"name\": \"Дача\""), std::string::npos);
    EXPECT_EQ(state.read(), saved);
}

TEST(ControlState, GetFindsADeploymentByItsIdentifier) {
    TempDir folder;
    State state(folder.path());
    const Json saved = state.save(json::parse(
        R"({"version": 1, "deployments": [{"id": "home", "entry": "8.8.8.8", "exit": "1.1.1.1"},
                                          {"id": "work", "entry": "9.9.9.9", "exit": "1.1.1.1"}]})"));
    EXPECT_EQ(state.get(Json("work")), saved["deployments"][1]);
    EXPECT_THROW(state.get(Json("nobody")), NotFound);
    // A malformed identifier (a space, an empty string, a number, null) is a ValidationError,
    // while a well-formed but unknown one, such as "nobody" above, is NotFound.
    for (const Json& wrong : {Json("bad id"), Json(""), Json(7), Json(nullptr)}) {
        EXPECT_EQ(failure_of<ValidationError>([&] { state.get(wrong); }),
                  "Invalid configuration identifier")
            << wrong.dump();
    }
}

TEST(ControlState, SubscriptionsAreReadAsStored) {
    TempDir folder;
    State state(folder.path());
    // In a raw string the escape reaches the JSON parser undecoded, and the parser turns it into
    // é.
    files::write_atomic(state.subs, R"({"ab": {"links": ["\u00e9"]}})", 0600);
    EXPECT_EQ(state.subscriptions()["ab"]["links"][0], "é");
    // The same State object must notice the new content, so subscriptions() cannot rely on its
    // earlier result.
    files::write_atomic(state.subs, "{", 0600);
    EXPECT_THROW(state.subscriptions(), ValidationError);
}

TEST(ControlAtomic, MakesItsFolderAndLeavesNothingBehindAFailure) {
    TempDir base;
    const fs::path target = base / "a/b/file.json";
    atomic(target, "first\n");
    EXPECT_EQ(files::read(target), "first\n");
    EXPECT_EQ(mode_of(base / "a/b"), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);

    // The rename fails (the target is a folder): it keeps its content, no temporary file stays.
    const fs::path taken = base / "a/b/taken";
    fs::create_directory(taken);
    EXPECT_THROW(atomic(taken, "data"), OsError);
    EXPECT_THAT(entries(base / "a/b"), ElementsAre("file.json", "taken"));
}

TEST(ControlAtomic, ReadersSeeOldOrNewContentWhenAWriterIsKilled) {
    TempDir base;
    const fs::path target = base / "control/config.json";
    // Contents large enough that a kill often lands in the middle of a write.
    std::vector<std::string> contents;
    // Each content is filled with its own letter (a, b or c) over 512 KiB, so a mixture of two
    // writes would equal none of them.
    for (int i = 0; i < 3; ++i)
        contents.push_back(json::indented(
            Json{{"round", i}, {"pad", std::string(512 << 10, static_cast<char>('a' + i))}}));
    atomic(target, contents[0]);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_us(0, 15000);
    // At least 30 rounds; more (up to a bound) while no kill has caught a write part-way yet, as
    // can happen on a busy machine.
    constexpr int min_rounds = 30;
    constexpr int max_rounds = 300;
    int cut_short = 0;
    // The first 30 rounds always run unless an assertion stops the test; later ones run only while
    // cut_short is still 0.
    for (int round = 0; round < max_rounds && (round < min_rounds || cut_short == 0); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                // The index alternates 1, 0, 1, 0, so the child never writes contents[2], which is
                // left to the parent.
                for (unsigned i = 1;; ++i) atomic(target, contents[i % 2]);
            } catch (...) {
            }
            // _exit skips destructors and exit handlers; otherwise the child could remove the
            // temporary folder it shares with the parent or go on running the tests.
            _exit(1);
        }
        ::usleep(static_cast<useconds_t>(pause_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting reaps the child and guarantees that it has stopped writing before the folder is
        // inspected.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        const std::string seen = files::read(target);
        // contents[2] is valid when the kill came before the child's first replacement in a later
        // round; in round 0 the starting content is contents[0].
        EXPECT_TRUE(seen == contents[0] || seen == contents[1] || seen == contents[2])
            << "round " << round;
        EXPECT_NO_THROW(json::parse(seen));
        // A second entry beside the target is a temporary file whose writer died before the
        // rename.
        if (entries(target.parent_path()).size() > 1) ++cut_short;

        // The next successful write must also clear what the killed writer left, and it gives the
        // following round a known start.
        atomic(target, contents[2]);
        EXPECT_THAT(entries(target.parent_path()), ElementsAre("config.json")) << "round " << round;
    }
    // The check above means something only if some kill caught a write part-way.
    EXPECT_GT(cut_short, 0);
}

}  // namespace
}  // namespace quolt::control
