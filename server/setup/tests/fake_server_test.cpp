// The fake's own contract, which the stage tests rely on.
#include "fake_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quolt/errors.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::ElementsAre;

TEST(FakeServer, NewestMatchingReplyWinsAndUsedUpRepliesStop) {
    FakeServer server("Entry", "192.0.0.9");
    // All three patterns match the first command below, so the order in which they were added
    // decides.
    server.reply("systemctl", {3, "old"})
        .reply("is-active", {0, "active"})
        .reply_exact("systemctl is-active -q x", {std::nullopt, "lost"}, 1);

    // The exact reply is the newest and has one use. Its absent status also drops the connection.
    EXPECT_EQ(server.run("systemctl is-active -q x").status, std::nullopt);
    EXPECT_FALSE(server.connected());
    // With the exact reply used up, "is-active" answers, being newer than "systemctl".
    EXPECT_EQ(server.run("systemctl is-active -q x").output, "active");
    EXPECT_EQ(server.run("systemctl restart y").status, 3);
    // No pattern matches, so the default status 0 applies, and this call connects again.
    EXPECT_EQ(server.run("uname").status, 0);
    EXPECT_TRUE(server.connected());
}

TEST(FakeServer, CheckFailsLikeTheRealSession) {
    FakeServer server("Exit", "192.0.0.10");
    // The output has 4004 characters, of which the message keeps the last 3500: 3496 times x and
    // then "tail".
    server.reply("false", {1, std::string(4000, 'x') + "tail"});
    try {
        server.check("false");
        FAIL() << "no failure";
    } catch (const Refusal& failure) {
        const std::string message = failure.what();
        EXPECT_TRUE(message.starts_with("Exit: command failed (exit=1): false\n")) << message;
        EXPECT_EQ(message.size(),
                  std::string("Exit: command failed (exit=1): false\n").size() + 3500);
        EXPECT_TRUE(message.ends_with("xtail"));
    }
}

TEST(FakeServer, FilesAnswerPutReadExistsAndFileTests) {
    FakeServer server("Entry", "192.0.0.9");
    // The line end must come back unchanged, carriage return included.
    server.put("/a", "#!/bin/sh\r\n", 0750);
    server.put("/empty", "", 0644);
    EXPECT_EQ(server.read("/a"), "#!/bin/sh\r\n");
    EXPECT_EQ(server.files.at("/a").mode, 0750u);
    EXPECT_TRUE(server.exists("/a"));
    // The empty file separates the tests: exists and "test -s" deny it, while "test -f" finds it.
    EXPECT_FALSE(server.exists("/empty"));
    EXPECT_EQ(server.run("test -f /empty").status, 0);
    EXPECT_EQ(server.run("test -s /empty").status, 1);
    EXPECT_EQ(server.run("test -e /missing").status, 1);
    // The read throws, yet it still closes the transcript below.
    EXPECT_THROW(server.read("/missing"), OsError);
    EXPECT_THAT(server.transcript(),
                ElementsAre("put /a 0750", "put /empty 0644", "read /a", "exists /a",
                            "exists /empty", "run test -f /empty", "run test -s /empty",
                            "run test -e /missing", "read /missing"));
}

TEST(FakeServer, InjectedFailuresAreRecordedAndCloseTheSession) {
    FakeServer server("Entry", "192.0.0.9");
    // Calls are counted across kinds: run is 1, the failing put 2, the next run 3, the failing
    // check 4 and close 5. Hence the marks at indexes 1 and 3.
    server.fail_at(2, std::make_exception_ptr(OsError("boom")))
        .fail_on_command("reboot", std::make_exception_ptr(SshError("gone")));
    server.run("true");
    EXPECT_THROW(server.put("/x", "1"), OsError);
    EXPECT_FALSE(server.connected());
    // The failure comes before the bytes are stored.
    EXPECT_FALSE(server.files.contains("/x"));
    // Goes through, because the failure set for call 2 doesn't apply to call 3; it also
    // reconnects, so the failing check starts from an open session.
    server.run("true");
    EXPECT_THROW(server.check("reboot now"), SshError);
    server.close();
    EXPECT_FALSE(server.connected());
    ASSERT_EQ(server.calls().size(), 5u);
    EXPECT_TRUE(server.calls()[1].failed);
    EXPECT_TRUE(server.calls()[3].failed);
    // The failed check is listed, while put and close are not commands.
    EXPECT_THAT(server.commands(), ElementsAre("true", "true", "reboot now"));
}

}  // namespace
}  // namespace quolt::setup::testing
