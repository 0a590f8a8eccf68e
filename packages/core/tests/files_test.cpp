/*
 * Exercises file writing, reading, ownership checks and folder creation on a real file system. The
 * fixture gives each test a folder of its own and a known umask, and its helpers set up files with
 * exact modes and list what is left afterwards. Many tests compare that list with the full set of
 * expected names, so a forgotten temporary file makes them fail. Failures are provoked with real
 * conditions, such as a folder in the way, a size limit or a held lock, and the message is
 * compared as well.
 */
#include "quolt/files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "quolt/errors.hpp"
#include "quolt/test_support/environment.hpp"

namespace quolt::files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The umask belongs to the whole process, so it is saved in SetUp and put back in TearDown.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quolt-files-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real
        // path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // With a fixed umask the expected modes do not depend on the environment that starts the
        // tests.
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        // Removing the entries needs write and search permission on the folder, so these are added
        // first.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(folder_);
    }

    // The mask keeps the setuid, setgid and sticky bits along with the permissions and drops the
    // file type.
    static unsigned mode_of(const fs::path& path) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static void put(const fs::path& path, const std::string& data, unsigned mode) {
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement. Its mode comes from the umask at first, and the chmod then sets the exact
        // one.
        std::ofstream(path, std::ios::binary) << data;
        ::chmod(path.c_str(), mode);
    }
    // Everything in the folder, to prove that no temporary file stays behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename());
        // A directory iterator promises no order, so the names are sorted to be comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
    mode_t old_umask_ = 0;
};

// The requested mode is reduced by the umask: 0600 passes 022 unchanged, while 0666 under 027
// becomes 0640.
TEST_F(Files, WriteAtomicCreatesWithModeLessUmask) {
    fs::path secret = folder_ / "secret.json";
    write_atomic(secret, "{\"token\": 1}\n", 0600);
    EXPECT_EQ(read(secret), "{\"token\": 1}\n");
    EXPECT_EQ(mode_of(secret), 0600u);

    ::umask(027);
    fs::path shared = folder_ / "shared.txt";
    write_atomic(shared, std::string("a\0b", 3), 0666, Durability::no_sync);
    EXPECT_EQ(read(shared), std::string("a\0b", 3));
    EXPECT_EQ(mode_of(shared), 0640u);

    fs::path big = folder_ / "big.bin";
    // The odd 17 bytes keep the size from being a multiple of any usual block. Since 31 is odd,
    // the pattern repeats only every 256 bytes, so a few lost or doubled bytes would show.
    std::string data(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    write_atomic(big, data, 0600);
    EXPECT_EQ(read(big), data);
    EXPECT_EQ(entries(), (std::vector<std::string>{"big.bin", "secret.json", "shared.txt"}));
}

// Without an ExistingMode argument the mode of the old file wins: 0600 is asked for, but 0640
// stays.
TEST_F(Files, WriteAtomicKeepsTheExistingMode) {
    fs::path target = folder_ / "labels.json";
    put(target, "old", 0640);
    write_atomic(target, "new", 0600);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"labels.json"});
}

TEST_F(Files, WriteAtomicFailureLeavesTargetAndNoTemporaryFile) {
    // The target is a folder: the rename fails after the data was written.
    fs::path folder_target = folder_ / "taken";
    fs::create_directory(folder_target);
    put(folder_target / "inside", "kept", 0600);
    try {
        write_atomic(folder_target, "data", 0600);
        ADD_FAILURE() << "no failure";
    } catch (const OsError& e) {
        // The message names the target that the caller passed, not the temporary file on which the
        // work was done.
        EXPECT_EQ(std::string(e.what()), folder_target.string() + ": Is a directory");
    }
    EXPECT_EQ(read(folder_target / "inside"), "kept");
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

    // The folder does not exist: the temporary file cannot be created.
    fs::path nowhere = folder_ / "missing" / "file";
    try {
        write_atomic(nowhere, "data", 0600);
        ADD_FAILURE() << "no failure";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), nowhere.string() + ": No such file or directory");
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(Files, WriteAtomicFailureWhileWritingLeavesTheOldContent) {
    // A file-size limit makes write() itself fail part-way (EFBIG). Root ignores permission bits,
    // so this is how the test reaches the failure of the write step. The limit applies to the whole
    // process, hence the child.
    fs::path target = folder_ / "bundle.json";
    put(target, "old content", 0600);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit in every branch. Returning would run TearDown and the
    // remaining tests a second time, and would delete the folder under the parent. Status 0 means
    // the expected error, 2 another OsError and 3 that the write succeeded.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored so that write() returns an error instead of the signal ending the
        // child. The limit of 4096 bytes is far below the 1 MiB to be written.
        struct rlimit limit = {4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            write_atomic(target, std::string(1 << 20, 'x'), 0600);
        } catch (const OsError& e) {
            _exit(std::string(e.what()) == target.string() + ": File too large" ? 0 : 2);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to compare, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read(target), "old content");
    EXPECT_EQ(entries(), std::vector<std::string>{"bundle.json"});
}

// A leftover is removed only if it carries the target's name, sixteen lowercase hexadecimal digits
// and ".tmp", and if no one holds a lock on it. Capital digits or another file's name are enough
// to be spared.
TEST_F(Files, WriteAtomicRemovesOnlyAbandonedTemporaries) {
    fs::path target = folder_ / "config.json";
    put(target, "old", 0644);
    // What killed writers leave, one temporary that a live writer still holds, and look-alikes.
    put(folder_ / "config.json.0123456789abcdef.tmp", "dead", 0600);
    put(folder_ / "config.json.fedcba9876543210.tmp", "dead too", 0600);
    put(folder_ / "config.json.0123456789ABCDEF.tmp", "not ours", 0600);
    put(folder_ / "other.json.0123456789abcdef.tmp", "not ours", 0600);
    fs::path live = folder_ / "config.json.00000000000000aa.tmp";
    put(live, "in flight", 0600);
    int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it also stands against a second open
    // in this same process. Closing held releases it, and the next write then removes the file.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    write_atomic(target, "new", 0600, Durability::sync, ExistingMode::replace);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);  // the new content's own mode, not the old file's
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"config.json", "config.json.00000000000000aa.tmp",
                                        "config.json.0123456789ABCDEF.tmp",
                                        "other.json.0123456789abcdef.tmp"}));

    ::close(held);  // its writer is gone now
    write_atomic(target, "newer", 0600, Durability::sync, ExistingMode::replace);
    EXPECT_EQ(read(target), "newer");
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"config.json", "config.json.0123456789ABCDEF.tmp",
                                        "other.json.0123456789abcdef.tmp"}));

    // A failed write leaves the target and no temporary file of its own.
    fs::path taken = folder_ / "taken";
    fs::create_directory(taken);
    EXPECT_THROW(write_atomic(taken, "data", 0600), OsError);
    // The three names from above and the new folder "taken".
    EXPECT_EQ(entries().size(), 4u);
}

// Only a missing file gives nullopt. Any other failure throws, and an empty file gives an empty
// string, so callers can tell the three apart.
TEST_F(Files, ReadReportsTheSystemMessage) {
    fs::path missing = folder_ / "nothing";
    EXPECT_EQ(read_if_exists(missing), std::nullopt);
    try {
        read(missing);
        ADD_FAILURE() << "no failure";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), missing.string() + ": No such file or directory");
    }
    EXPECT_THROW(read_if_exists(folder_), OsError);  // a folder exists but cannot be read
    put(folder_ / "empty", "", 0600);
    EXPECT_EQ(read_if_exists(folder_ / "empty"), std::optional<std::string>(""));
}

// Whatever another user could have put in place is refused, with the path and the reason.
TEST_F(Files, TrustedFilesAndFoldersAreThisUsersAlone) {
    // Turns the outcome into text, so that an attempt which is not refused shows up as a plain
    // mismatch with the expected message.
    const auto refusal = [](const std::function<void()>& attempt) -> std::string {
        try {
            attempt();
        } catch (const OsError& e) {
            return e.what();
        }
        return "(trusted)";
    };
    const fs::path good = folder_ / "good";
    put(good, "token\n", 0600);
    EXPECT_EQ(read_trusted(good), "token\n");
    EXPECT_EQ(read_trusted_if_exists(good), std::optional<std::string>("token\n"));
    EXPECT_EQ(read_trusted_if_exists(folder_ / "missing"), std::nullopt);
    EXPECT_THROW(read_trusted(folder_ / "missing"), OsError);
    EXPECT_NO_THROW(check_trusted_folder(folder_));

    // The owner checks need a file that belongs to someone else, here uid 1001, which chown can
    // arrange only for root.
    const bool root = ::geteuid() == 0;  // only root can give a file away
    const auto give_away = [](const fs::path& path) {
        ASSERT_EQ(::chown(path.c_str(), 1001, 1001), 0);
    };
    const auto folder_with = [](const fs::path& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        // mkdir applies the umask, which would turn 0770 into 0750 and take away the very bit
        // under test, so the mode is set again.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    // make creates the object at the given path, and problem is the text expected behind that path
    // and a colon. folder selects which function is tried.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string problem;
        bool folder = false;
        bool needs_root = false;
    };
    // The link points to a file that was accepted above, so it is refused for being a link and not
    // for its target. The sticky bit in 01777 does not make up for the write permission of others.
    const std::vector<Case> cases{
        {"group-writable", [](const fs::path& p) { put(p, "x", 0620); },
         "group or others may write it"},
        {"world-writable", [](const fs::path& p) { put(p, "x", 0602); },
         "group or others may write it"},
        {"link", [&](const fs::path& p) { fs::create_symlink(good, p); }, "is a symbolic link"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
        {"given away",
         [&](const fs::path& p) {
             put(p, "x", 0600);
             give_away(p);
         },
         "owned by uid 1001, not by this user", false, true},
        {"group-writable folder", [&](const fs::path& p) { folder_with(p, 0770); },
         "group or others may write it", true},
        {"world-writable folder", [&](const fs::path& p) { folder_with(p, 01777); },
         "group or others may write it", true},
        {"folder given away",
         [&](const fs::path& p) {
             folder_with(p, 0700);
             give_away(p);
         },
         "owned by uid 1001, not by this user", true, true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !root) continue;
        SCOPED_TRACE(c.name);
        const fs::path path = folder_ / c.name;
        c.make(path);
        const std::string expected = path.string() + ": " + c.problem;
        if (c.folder) {
            // The lambda delays the call until refusal() can catch what it throws.
            EXPECT_EQ(refusal([&] { check_trusted_folder(path); }), expected);
        } else {
            EXPECT_EQ(refusal([&] { read_trusted(path); }), expected);
            EXPECT_EQ(refusal([&] { read_trusted_if_exists(path); }), expected);
        }
    }
    // Placed last so that the cases which need no root have already run; the skip only reports
    // that the others did not.
    if (!root) GTEST_SKIP() << "a file of another owner needs root to make";
}

// The result tells whether the folder was created by this call. The mode applies to the last
// folder alone, and only when it is new.
TEST_F(Files, MakeFolder) {
    fs::path nested = folder_ / "a" / "b" / "control";
    EXPECT_TRUE(make_folder(nested, 0700));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    // The default is 0777, which the umask of 022 reduces to 0755.
    EXPECT_EQ(mode_of(folder_ / "a"), 0755u);  // parents get the default mode

    // An existing folder is left as it is.
    ::chmod(nested.c_str(), 0750);
    EXPECT_FALSE(make_folder(nested, 0700));
    EXPECT_FALSE(make_folder(nested.string() + "/", 0700));
    EXPECT_EQ(mode_of(nested), 0750u);

    // In std::filesystem a path that ends in a slash has an empty last component, so this form is
    // tried for a new folder as well as for an existing one.
    fs::path trailing = folder_ / "c/";
    EXPECT_TRUE(make_folder(trailing, 0700));
    EXPECT_TRUE(fs::is_directory(folder_ / "c"));

    put(folder_ / "file", "x", 0600);
    try {
        make_folder(folder_ / "file", 0700);
        ADD_FAILURE() << "no failure";
    } catch (const OsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("File exists"));
    }
    // Here a file stands where a parent folder is needed, so nothing can be created below it.
    EXPECT_THROW(make_folder(folder_ / "file" / "sub", 0700), OsError);
}

TEST_F(Files, MakeTemporaryFolderMakesANewPrivateFolderEachTime) {
    // Makes the fixture's folder the place for temporary folders, so TearDown removes them too.
    test_support::ScopedEnvironment environment({{"TMPDIR", folder_.string()}});
    const fs::path first = make_temporary_folder("quolt-x-");
    const fs::path second = make_temporary_folder("quolt-x-");
    EXPECT_NE(first, second);
    for (const fs::path& made : {first, second}) {
        EXPECT_EQ(made.parent_path(), folder_);
        // The prefix is followed by sixteen hexadecimal digits, which keep two calls with the same
        // prefix apart.
        EXPECT_THAT(made.filename().string(), ::testing::MatchesRegex("quolt-x-[0-9a-f]{16}"));
        EXPECT_EQ(mode_of(made), 0700u);
        EXPECT_TRUE(fs::is_empty(made));
    }

    // The base folder has to exist already: the call fails and does not create it.
    test_support::ScopedEnvironment missing({{"TMPDIR", (folder_ / "missing").string()}});
    EXPECT_THROW(make_temporary_folder("quolt-x-"), OsError);
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// Goes up two levels from the program file and then down into share/quoltvpn. The last name is
// fixed, so programs with different names in one bin folder share their resources.
TEST(ResourceFolder, LiesBesideTheProgramsFolder) {
    EXPECT_EQ(resource_folder("/opt/quolt/bin/QuoltVPN"), fs::path("/opt/quolt/share/quoltvpn"));
    EXPECT_EQ(resource_folder("/usr/bin/quoltvpn-control"), fs::path("/usr/share/quoltvpn"));
    // The link /proc/self/exe leads to the running program, which gives a second way to find the
    // path that executable_path() should return.
    EXPECT_EQ(resource_folder(executable_path()),
              fs::canonical("/proc/self/exe").parent_path().parent_path() / "share" / "quoltvpn");
}

}  // namespace
}  // namespace quolt::files
