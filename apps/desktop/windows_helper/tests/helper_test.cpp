/*
 * Runs the helper's own `main` against the in-memory Windows and judges it by the exit status, the
 * message boxes, the files left behind and the ordered call log. The fixture puts a valid
 * WireGuard profile and both engines in place; a test then changes that state, runs `up` or
 * `down`, and compares. Because the log keeps the order, the tests can check that a failure stops
 * the run at its step and that the folder stays held until the engine has finished. Tests that
 * loop over cases call `SetUp` themselves, since the double is global and would carry state from
 * one case into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/profiles.hpp"
#include "quolt/utf8.hpp"
#include "quolt/windows_helper.hpp"

namespace quolt::windows_helper {
namespace {

// Cyrillic letters and a space, so comparing the logged `read_file` call also shows that the path
// arrives unaltered.
const std::string profile_path = "C:\\Users\\Иван Петров\\AppData\\Local\\QuoltVPN\\profile.conf";
const std::string wg_engine = "C:\\Program Files\\WireGuard\\wireguard.exe";
const std::string awg_engine = "C:\\Program Files\\AmneziaWG\\amneziawg.exe";
const std::string folder = "C:\\ProgramData\\QuoltVPN";
// Spelled out rather than taken from `folder_sddl`, so a change to that constant fails the log
// comparison.
const std::string sddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Must match the validator's output byte for byte, since the tunnel file is compared with it and
// the profile id is hashed from it. The constants below are built from it during static
// initialization, so it has to stay above them in this file.
const std::string wg_canonical =
    "[Interface]\n"
    "PrivateKey = QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\n"
    "Address = 10.8.1.2/32\n"
    "[Peer]\n"
    "PublicKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
    "Endpoint = vpn.example.com:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";
// The added `Jc` line goes in just before `[Peer]`, so it belongs to the `[Interface]` section; it
// is what makes the helper choose AmneziaWG over WireGuard for this profile.
const std::string awg_canonical = [] {
    std::string text = wg_canonical;
    return text.insert(text.find("[Peer]"), "Jc = 4\n");
}();

// How a profile may arrive: a byte-order mark and Windows line ends.
std::string as_windows_file(const std::string& canonical) {
    std::string out = "\xEF\xBB\xBF";
    for (char c : canonical) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The hash is taken over the canonical text, not the file as it arrived, so a byte-order mark or
// CRLF line ends do not change the id. That lets `down` work out the same tunnel name that `up`
// used. The result has 13 characters: the five of the prefix and the first eight hex digits.
std::string profile_id(const std::string& canonical) {
    return "quolt" + crypto::sha256_hex(canonical).substr(0, 8);
}

const std::string wg_tunnel = folder + "\\" + profile_id(wg_canonical) + ".conf";

class Helper : public ::testing::Test {
  protected:
    void SetUp() override {
        // Assigning a whole new object also clears the log, the boxes and the counters, while the
        // references to the global stay valid.
        fake::windows = fake::Windows{};
        w.files[profile_path] = as_windows_file(wg_canonical);
        w.programs = {wg_engine, awg_engine};
    }

    fake::Windows& w = fake::windows;
};

// Starts with no helper folder, so the run takes the path that creates it. The complete log is
// compared, so an extra, missing or reordered call fails the test as well.
TEST_F(Helper, UpWritesTheCanonicalCopyThenInstallsIt) {
    EXPECT_EQ(main({"up", profile_path}), 0);

    const std::vector<std::string> expected{
        "is_user_an_admin",
        "read_file " + profile_path,
        "shell_folder 38",
        "is_regular_file " + wg_engine,
        "shell_folder 35",
        "link_state " + folder,
        "create_folder " + folder + " " + sddl,
        "link_state " + wg_tunnel,
        "write_file " + wg_tunnel,
        "run " + wg_engine + " /installtunnelservice " + wg_tunnel,
        // Held until the engine has read the copy: the folder cannot be swapped under it.
        "release_folder " + folder,
    };
    EXPECT_EQ(w.calls, expected);
    EXPECT_EQ(w.files[wg_tunnel], wg_canonical);  // LF only, no byte-order mark
    EXPECT_TRUE(w.boxes.empty());
    EXPECT_EQ(w.standard_error, "");
}

// Takes the other side of both choices: the `Jc` profile selects AmneziaWG, and the folder already
// exists and is accepted because its recorded owner is Administrators.
TEST_F(Helper, UpOverwritesTheCopyInAFolderThatAdministratorsOwn) {
    w.files[profile_path] = as_windows_file(awg_canonical);
    w.folders[folder] = "S-1-5-32-544";
    const std::string tunnel = folder + "\\" + profile_id(awg_canonical) + ".conf";
    w.files[tunnel] = "an older, longer copy of the same tunnel\n" + awg_canonical;

    EXPECT_EQ(main({"up", profile_path}), 0);
    EXPECT_EQ(w.files[tunnel], awg_canonical);
    // The last entry is the folder's release, so the engine's run is the one before it.
    EXPECT_EQ(w.calls.end()[-2], "run " + awg_engine + " /installtunnelservice " + tunnel);
    EXPECT_TRUE(w.boxes.empty());
}

TEST_F(Helper, DownUninstallsThenDeletesTheCopy) {
    w.folders[folder] = "S-1-5-32-544";
    w.files[wg_tunnel] = wg_canonical;

    EXPECT_EQ(main({"down", profile_path}), 0);
    // Only the end of the log differs from `up`. The uninstall comes before the removal, so that a
    // failed uninstall leaves the copy in place.
    const std::vector<std::string> tail{
        "link_state " + wg_tunnel,
        "run " + wg_engine + " /uninstalltunnelservice " + profile_id(wg_canonical),
        "remove_file " + wg_tunnel,
        "release_folder " + folder,
    };
    EXPECT_EQ(std::vector<std::string>(w.calls.end() - 4, w.calls.end()), tail);
    EXPECT_EQ(w.files.count(wg_tunnel), 0u);
    EXPECT_TRUE(w.boxes.empty());

    // Without a copy, a successful uninstall is still success.
    w.calls.clear();
    // No `SetUp` in between: the folder remains from the first run but the copy is gone, so the
    // link check sees a missing file and lets it pass.
    EXPECT_EQ(main({"down", profile_path}), 0);
    EXPECT_EQ(w.calls.end()[-2], "remove_file " + wg_tunnel);
    EXPECT_TRUE(w.boxes.empty());
}

// Every failure ends in one error box titled "QuoltVPN" and status 1, right at the step that
// failed: the calls up to it are the fixed order above, and nothing after it happens.
TEST_F(Helper, EachStepsFailureShowsItsMessageAndStopsThere) {
    const std::string user_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
    // Takes the expected text from the check itself, so rewording it does not break the case. If
    // the check stopped throwing, "no failure" would not match the message box.
    const std::string invalid_utf8_message = [] {
        try {
            utf8::check("[Interface]\n\xFF");
        } catch (const ValidationError& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    }();
    auto tunnel_exists = [](fake::Windows& w) {
        w.folders[folder] = "S-1-5-32-544";
        w.files[wg_tunnel] = wg_canonical;
    };
    // One way to fail, tried with each of `actions`. `arrange` alters a fresh double, `message` is
    // the exact text of the box, and `failing_call` is the log entry of the last step that ran.
    // When a check in the helper itself refuses, that is the call whose answer was refused: a
    // profile that the validator rejects still has `read_file` there.
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        std::function<void(fake::Windows&)> arrange;
        std::string message;
        std::string failing_call;
    } cases[] = {
        {"not elevated",
         {"up", "down"},
         [](fake::Windows& w) { w.admin = false; },
         "Administrator privileges required",
         "is_user_an_admin"},
        {"unreadable profile",
         {"up"},
         [](fake::Windows& w) { w.failures["read_file"] = "Access is denied."; },
         "Access is denied.",
         "read_file " + profile_path},
        {"profile not UTF-8",
         {"up"},
         [](fake::Windows& w) { w.files[profile_path] = "[Interface]\n\xFF"; },
         invalid_utf8_message,
         "read_file " + profile_path},
        {"profile refused by the validator",
         {"up", "down"},
         [](fake::Windows& w) { w.files[profile_path] = wg_canonical + "PostUp = calc.exe\n"; },
         "Недопустимая директива: PostUp",
         "read_file " + profile_path},
        {"no Program Files",
         {"up"},
         [](fake::Windows& w) { w.shell_folders.erase(38); },
         "Windows system folder unavailable",
         "shell_folder 38"},
        {"WireGuard missing",
         {"up", "down"},
         [](fake::Windows& w) { w.programs.erase(wg_engine); },
         "Install official WireGuard",
         "is_regular_file " + wg_engine},
        {"AmneziaWG missing",
         {"up"},
         [](fake::Windows& w) {
             w.files[profile_path] = awg_canonical;
             // The WireGuard engine stays installed, so this also shows that the helper does not
             // fall back to it.
             w.programs.erase(awg_engine);
         },
         "Install official AmneziaWG",
         "is_regular_file " + awg_engine},
        {"no ProgramData",
         {"up"},
         [](fake::Windows& w) { w.shell_folders.erase(35); },
         "Windows system folder unavailable",
         "shell_folder 35"},
        {"helper folder is a junction",
         {"up", "down"},
         [](fake::Windows& w) { w.reparse_points.insert(folder); },
         "Reparse point rejected",
         "link_state " + folder},
        {"helper folder replaced by a junction after the check",
         {"up", "down"},
         [](fake::Windows& w) { w.planted_before_open.insert(folder); },
         "Reparse point rejected",
         "create_folder " + folder + " " + sddl},
        {"helper folder replaced by a junction after the check, over one it had",
         {"up"},
         [](fake::Windows& w) {
             // With Administrators as the recorded owner the ownership check would pass, so only
             // the reparse-point flag read at the open can stop this run.
             w.folders[folder] = "S-1-5-32-544";
             w.planted_before_open.insert(folder);
         },
         "Reparse point rejected",
         "create_folder " + folder + " " + sddl},
        {"helper folder is a file",
         {"up", "down"},
         [](fake::Windows& w) { w.files[folder] = ""; },
         folder + ": not a folder",
         "create_folder " + folder + " " + sddl},
        {"helper folder owned by a user",
         {"up", "down"},
         [&](fake::Windows& w) { w.folders[folder] = user_sid; },
         "QuoltVPN folder must be owned by Administrators; remove the untrusted folder first",
         "create_folder " + folder + " " + sddl},
        {"helper folder cannot be created",
         {"up"},
         [](fake::Windows& w) { w.failures["create_folder"] = folder + ": Access is denied."; },
         folder + ": Access is denied.",
         "create_folder " + folder + " " + sddl},
        {"tunnel file is a symbolic link",
         {"up", "down"},
         [&](fake::Windows& w) {
             tunnel_exists(w);
             w.reparse_points.insert(wg_tunnel);
         },
         "Link rejected",
         "link_state " + wg_tunnel},
        {"tunnel file has a second hard link",
         {"up", "down"},
         [&](fake::Windows& w) {
             // The copy has to exist here: the double reports a link count only for a path that
             // exists, so a count of 2 on a missing file would go unnoticed.
             tunnel_exists(w);
             w.links[wg_tunnel] = 2;
         },
         "Link rejected",
         "link_state " + wg_tunnel},
        {"tunnel file replaced by a link after the check",
         {"up"},
         [](fake::Windows& w) { w.planted_before_open.insert(wg_tunnel); },
         "Link rejected",
         "write_file " + wg_tunnel},
    };
    for (const Case& c : cases) {
        for (const std::string& action : c.actions) {
            SCOPED_TRACE(std::string(c.name) + ", " + action);
            SetUp();
            c.arrange(w);
            // Taken after `arrange`, so the comparison below covers only what the run itself did:
            // a refused run must neither write nor delete a file.
            const auto files_before = w.files;

            EXPECT_EQ(main({action, profile_path}), 1);
            ASSERT_EQ(w.boxes.size(), 1u);
            EXPECT_EQ(w.boxes[0].text, c.message);
            EXPECT_EQ(w.boxes[0].title, "QuoltVPN");
            EXPECT_EQ(w.boxes[0].style, 16u);  // MB_ICONERROR
            // A folder taken before the failure is let go on the way out.
            EXPECT_EQ(w.folders_held, 0);
            // The folder's release is logged while the exception unwinds, before the handler shows
            // the box. Cases that fail earlier have no such entry, so dropping it lets one check
            // on the last two entries serve them all.
            std::erase_if(w.calls, [](const std::string& call) {
                return call.starts_with("release_folder ");
            });
            ASSERT_GE(w.calls.size(), 2u);
            EXPECT_EQ(w.calls.end()[-1], "message_box");
            EXPECT_EQ(w.calls.end()[-2], c.failing_call);
            EXPECT_EQ(w.files, files_before);
            EXPECT_EQ(w.standard_error, "");
        }
    }
}

TEST_F(Helper, AFailingEngineIsAFailureAndTheCopyStays) {
    const std::string id = profile_id(wg_canonical);
    // The expected texts have quotes around the engine's path, which contains a space, but none
    // around the other arguments. The status 3221225477 is above 2147483647, the largest signed
    // 32-bit value, so it would come out negative if it were converted to a signed type on the way
    // to the message.
    struct Case {
        const char* action;
        std::function<void(fake::Windows&)> arrange;
        std::string message;
    } cases[] = {
        {"up", [](fake::Windows& w) { w.statuses[wg_engine] = 3; },
         "\"" + wg_engine + "\" /installtunnelservice " + wg_tunnel + " failed with exit status 3"},
        {"down", [](fake::Windows& w) { w.statuses[wg_engine] = 3221225477; },
         "\"" + wg_engine + "\" /uninstalltunnelservice " + id +
             " failed with exit status 3221225477"},
        {"up", [](fake::Windows& w) { w.failures["run"] = "Cannot start it: Access is denied."; },
         "Cannot start it: Access is denied."},
        {"down", [](fake::Windows& w) { w.failures["run"] = "Cannot start it: Access is denied."; },
         "Cannot start it: Access is denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        w.folders[folder] = "S-1-5-32-544";
        // For `up` the run writes the copy itself before the engine starts; for `down` it must be
        // there beforehand. Either way it has to be present and unchanged afterwards.
        if (std::string(c.action) == "down") w.files[wg_tunnel] = wg_canonical;
        c.arrange(w);

        EXPECT_EQ(main({c.action, profile_path}), 1);
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].text, c.message);
        EXPECT_EQ(w.files[wg_tunnel], wg_canonical);
        ASSERT_GE(w.calls.size(), 3u);
        // The log must end with the run, the release and the box. A `remove_file` after the failed
        // uninstall would come between the first two and push the run out of this place.
        EXPECT_EQ(w.calls.end()[-3].substr(0, 4), "run ");
        EXPECT_EQ(w.calls.end()[-2], "release_folder " + folder);
    }
}

TEST_F(Helper, ACommandLineThatDoesNotParseGetsTheUsageAndStatusTwo) {
    // Wrong counts on both sides of two, and first words that are not exactly `up` or `down`; the
    // comparison is case-sensitive, so `Up` is refused too.
    const std::vector<std::string> command_lines[] = {
        {},
        {"up"},
        {"down"},
        {"restart", profile_path},
        {"Up", profile_path},
        {"", profile_path},
        {"up", profile_path, "extra"},
    };
    for (const auto& arguments : command_lines) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        SetUp();
        EXPECT_EQ(main(arguments), 2);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(w.standard_error.rfind("Usage: QuoltVPN-helper.exe up|down <profile file>", 0),
                  0u)
            << w.standard_error;
        EXPECT_TRUE(w.calls.empty());  // no step ran, no message box
        EXPECT_TRUE(w.boxes.empty());
    }
}

TEST_F(Helper, ReadsNoMoreOfTheProfileThanTheValidatorTakes) {
    // The largest profile the validator takes, after a byte-order mark, is read whole.
    std::string largest = wg_canonical + "# ";
    // Fills up to the limit exactly: with n bytes so far, max - n - 1 letters and one line end
    // bring the total to max. The letters continue the `# ` line begun above.
    largest += std::string(profiles::max_profile_bytes - largest.size() - 1, 'x') + "\n";
    w.files[profile_path] = "\xEF\xBB\xBF" + largest;
    EXPECT_EQ(main({"up", profile_path}), 0);
    EXPECT_TRUE(w.boxes.empty());

    SetUp();
    // The helper asks for 3 + max + 1 bytes, so the extra mebibyte is cut to a single byte.
    // Without the mark, max + 1 bytes reach the validator, just enough for it to refuse the size.
    w.files[profile_path] = "\xEF\xBB\xBF" + largest + std::string(1 << 20, '#');
    EXPECT_EQ(main({"up", profile_path}), 1);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, "Слишком большой профиль");
    // An exact count, which fails if the helper reads further or stops short; `SetUp` has cleared
    // what the first run added.
    EXPECT_EQ(w.bytes_read, 3 + profiles::max_profile_bytes + 1);
}

}  // namespace
}  // namespace quolt::windows_helper
