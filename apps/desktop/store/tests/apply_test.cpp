/*
 * Runs apply_bundle on a real folder and checks the exact bytes, modes and set of files it leaves.
 * The tests lean on its order of work: the whole bundle is validated first, then come the storage
 * folder, each profile with its label, the manifest, and last the control configuration. A refused
 * bundle must therefore leave an equal snapshot, while a write that fails midway leaves the
 * earlier steps done and the later ones untouched. FileSizeLimit provokes one such failure, a
 * plain file in place of the control folder the other.
 */
#include <signal.h>
#include <sys/resource.h>

#include <quolt/errors.hpp>
#include <quolt/profiles.hpp>

#include "store_fixture.hpp"

namespace quolt::store::testing {
namespace {

// Escapes line feeds only, which is enough for the fixture's canonical text: it holds no quotes,
// backslashes or other control characters.
std::string escaped(std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Lets writes to files fail beyond `bytes`, as a full disk would, for the life of the object.
class FileSizeLimit {
  public:
    // Crossing the limit raises SIGXFSZ, whose default action ends the process; with the signal
    // ignored, the write returns an error that the store can report. Only the soft limit is
    // lowered: an unprivileged process could not raise the hard one again afterwards. The limit
    // holds for the whole process, so keep the object's scope small.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // The limit goes back first: restoring the handler before it would leave a moment in which a
    // large write could end the test program.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(StoreTest, AppliedBundleIsWrittenByteForByte) {
    // 70 lies between the two cuts, 64 characters for a label and 80 for a name in the bundle, so
    // the test can tell them apart.
    const std::string name70(70, 'n');
    const std::string id = profiles::validate(profile(1)).profile_id;
    // The tunnel entry brings only a name and a raw config; validation adds the id and protocol
    // and replaces the config by its canonical text.
    const Json input = bundle(Json::array({happ_entry("h1", "Тест"), tunnel_entry(1, name70)}),
                              Json::array(), "h1");
    const Json canonical = apply_bundle(folder_, input);

    const std::string uri = happ_entry("h1", "Тест").at("uri").get<std::string>();
    const std::string expected =
        "{\n"
        "  \"version\": 1,\n"
        "  \"active\": \"h1\",\n"
        "  \"profiles\": [\n"
        "    {\n"
        "      \"id\": \"h1\",\n"
        "      \"name\": \"Тест\",\n"
        "      \"protocol\": \"happ\",\n"
        "      \"uri\": \"" +
        uri +
        "\"\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"" +
        id +
        "\",\n"
        "      \"name\": \"" +
        name70 +
        "\",\n"
        "      \"protocol\": \"wg\",\n"
        "      \"config\": \"" +
        escaped(this->canonical(1)) +
        "\"\n"
        "    }\n"
        "  ],\n"
        "  \"deployments\": []\n"
        "}";
    EXPECT_EQ(read(folder_ / "bundle.json"), expected);
    EXPECT_EQ(read(folder_ / "control" / "config.json"), expected);
    EXPECT_EQ(canonical, json::parse(expected));

    EXPECT_EQ(read(folder_ / (id + ".conf")), this->canonical(1));
    // The label is cut to 64, while the manifest keeps the 70-character name.
    EXPECT_EQ(read(folder_ / "labels.json"), "{\"" + id + "\": \"" + std::string(64, 'n') + "\"}");

    EXPECT_EQ(mode(folder_), 0700u);
    EXPECT_EQ(mode(folder_ / "bundle.json"), 0600u);
    EXPECT_EQ(mode(folder_ / (id + ".conf")), 0600u);
    // Labels ask for 0666, and the fixture's umask 022 leaves 0644; the private files ask for
    // 0600, which this umask does not change.
    EXPECT_EQ(mode(folder_ / "labels.json"), 0644u);
    EXPECT_EQ(mode(folder_ / "control"), 0700u);
    EXPECT_EQ(mode(folder_ / "control" / "config.json"), 0600u);
    // The five are the profile, labels.json, bundle.json, the control folder and its config.json;
    // a Happ entry gets no file of its own.
    EXPECT_EQ(snapshot(folder_).size(), 5u);  // no temporary file stays behind
}

TEST_F(StoreTest, ApplyReplacesHappEntriesAndDeploymentsButKeepsProfileFiles) {
    apply_bundle(folder_, bundle(Json::array({happ_entry("h1", "Happ"), tunnel_entry(1, "one")}),
                                 Json::array({deployment("d1", "8.8.8.8")}), "h1"));
    const std::string id1 = profiles::validate(profile(1)).profile_id;
    // Rights chosen by the user stay.
    fs::permissions(folder_ / "control", fs::perms(0750));
    fs::permissions(folder_ / "bundle.json", fs::perms(0640));

    // Deployments and the active id are left at the helper's defaults, an empty list and null, so
    // both must vanish from the stored manifest.
    const Json second = apply_bundle(folder_, bundle(Json::array({tunnel_entry(2, "two")})));
    const std::string id2 = profiles::validate(profile(2)).profile_id;
    EXPECT_EQ(second.at("profiles").size(), 1u);
    EXPECT_EQ(json::parse(read(folder_ / "bundle.json")), second);
    EXPECT_EQ(json::parse(read(folder_ / "control" / "config.json")), second);
    EXPECT_EQ(mode(folder_ / "control"), 0750u);
    EXPECT_EQ(mode(folder_ / "bundle.json"), 0640u);

    // Profile 1 is no longer in the manifest, but nothing deletes its file or label, and
    // bundle_data takes tunnels from the files.
    const Json now = bundle_data(folder_, std::nullopt);
    EXPECT_EQ(now.at("active"), nullptr);
    EXPECT_EQ(now.at("deployments"), Json::array());
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& entry : now.at("profiles")) {
        listed.emplace_back(entry.at("id"), entry.at("name"));
    }
    std::vector<std::pair<std::string, std::string>> expected = {{id1, "one"}, {id2, "two"}};
    // Files are listed by name, thus by id, and which of the two derived ids sorts first is not
    // known here.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// 32768 bytes written without blanks around "=", so that the canonical text is longer.
std::string oversized_profile() {
    const std::string head = "[Interface]\nPrivateKey=" + std::string(43, 'A') + "=\nJc=";
    const std::string tail = "\nAddress=10.8.0.9/32\n[Peer]\nPublicKey=" + std::string(43, 'A') +
                             "=\nEndpoint=h:1\nAllowedIPs=0.0.0.0/0\n";
    // The digits of Jc pad the text to exactly 32768 bytes. Blanks around "=" in six directives
    // then add 12, giving 32780.
    return head + std::string(32768 - head.size() - tail.size(), '1') + tail;
}

TEST_F(StoreTest, RefusedBundleChangesNothing) {
    apply_bundle(folder_, bundle(Json::array({happ_entry("h1", "Happ"), tunnel_entry(1, "one")}),
                                 Json::array({deployment("d1", "8.8.8.8")})));
    const auto before = snapshot(folder_);

    // 700000 Cyrillic letters are 1.4 MB of UTF-8 but 4.2 MB once every one is a \u escape.
    Json huge_name = bundle(Json::array({happ_entry("h1", "Happ")}));
    std::string cyrillic;
    // Each letter takes two bytes in UTF-8 and six as an escape: 4200000 bytes against the 4194304
    // of 4 MiB, so a slightly smaller count would no longer be refused.
    for (int i = 0; i < 700000; ++i) cyrillic += "я";
    huge_name["profiles"][0]["name"] = cyrillic;

    // Profile 2 is not in the store yet, so in the cases that carry it a write made before the
    // refusal would show up as a new file in the snapshot.
    const struct {
        const char* what;
        Json bundle;
    } cases[] = {
        {"bad profile after a good one",
         bundle(Json::array({tunnel_entry(2, "two"), Json{{"config", "[Interface]\n"}}}))},
        {"unknown active", bundle(Json::array({tunnel_entry(2, "two")}), Json::array(), "h9")},
        {"bad deployment",
         bundle(Json::array({tunnel_entry(2, "two")}), Json::array({deployment("d", "10.0.0.1")}))},
        {"escaped form over 4 MiB", huge_name},
        // Within the size limit as written, over it once blanks go around "=": refused before
        // the good profile ahead of it is written.
        {"canonical text over the profile limit",
         bundle(Json::array({tunnel_entry(2, "two"), Json{{"config", oversized_profile()}}}))},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(apply_bundle(folder_, c.bundle), ValidationError) << c.what;
        EXPECT_EQ(snapshot(folder_), before) << c.what;
    }
    // Without an existing store, not even the folder appears.
    EXPECT_THROW(apply_bundle(root_ / "fresh", cases[0].bundle), ValidationError);
    // Holds because apply_bundle validates before it calls storage, which is what creates the
    // folder.
    EXPECT_FALSE(fs::exists(root_ / "fresh"));

    // The same size in plain ASCII stays under the limit; the name is cut as usual.
    huge_name["profiles"][0]["name"] = std::string(1400000, 'x');
    EXPECT_EQ(apply_bundle(folder_, huge_name).at("profiles")[0].at("name"), std::string(80, 'x'));
}

TEST_F(StoreTest, FailedManifestWriteKeepsThePreviousManifestWhole) {
    const Json first = bundle(Json::array({happ_entry("h1", "Happ")}),
                              Json::array({deployment("d1", "8.8.8.8")}), "h1");
    apply_bundle(folder_, first);
    const std::string manifest = read(folder_ / "bundle.json");
    const std::string control = read(folder_ / "control" / "config.json");

    // Large enough that bundle.json does not fit under the limit, while profiles and labels do.
    Json entries = Json::array({tunnel_entry(2, "two")});
    // Twenty links padded by 16000 characters make at least 320000 bytes, far beyond the limit of
    // 65536 set below.
    for (int i = 0; i < 20; ++i) {
        auto entry = happ_entry("big" + std::to_string(i), "Happ");
        entry["uri"] = entry["uri"].get<std::string>() + std::string(16000, 'p');
        entries.push_back(entry);
    }
    {
        const FileSizeLimit full_disk(64 * 1024);
        EXPECT_THROW(apply_bundle(folder_, bundle(entries)), OsError);
    }
    const std::string id2 = profiles::validate(profile(2)).profile_id;
    // Profiles and labels are saved before the manifest, so they stay although the call as a whole
    // failed; there is no rollback.
    EXPECT_EQ(read(folder_ / (id2 + ".conf")), canonical(2));
    EXPECT_EQ(labels(folder_).at(id2), "two");
    EXPECT_EQ(read(folder_ / "bundle.json"), manifest);
    // The control configuration is written after the manifest, so this failure comes before it is
    // touched.
    EXPECT_EQ(read(folder_ / "control" / "config.json"), control);
    // The first bundle left three entries, as it had no tunnel: the manifest, the control folder
    // and its config.json. The second added a profile and labels.json.
    EXPECT_EQ(snapshot(folder_).size(), 5u);  // the failed write left no temporary file
}

TEST_F(StoreTest, FailedControlWriteKeepsProfilesAndManifest) {
    // The fixture's write does not create parent folders, so the store must exist before the
    // obstacle is placed in it.
    storage(folder_);
    write(folder_ / "control", "in the way");
    const Json applied = bundle(Json::array({tunnel_entry(3, "three")}));
    EXPECT_THROW(apply_bundle(folder_, applied), OsError);
    const std::string id3 = profiles::validate(profile(3)).profile_id;
    EXPECT_EQ(read(folder_ / (id3 + ".conf")), canonical(3));
    // The manifest is already the new one when making the control folder fails, so after such an
    // error the two can differ until a bundle is applied successfully.
    EXPECT_EQ(json::parse(read(folder_ / "bundle.json")).at("profiles")[0].at("id"), id3);
    EXPECT_EQ(read(folder_ / "control"), "in the way");
}

}  // namespace
}  // namespace quolt::store::testing
