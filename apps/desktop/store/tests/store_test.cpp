/*
 * Covers opening a store, saving single profiles and putting the bundle together from the files on
 * disk. The tests work through the public functions, then read, edit or damage the files directly,
 * because the folder itself is the only state the store keeps between calls. Saving validates
 * profile and label before touching the disk, then writes the profile before the labels. Reading
 * merges the manifest, an optional control configuration, the labels and the profile files, and
 * one bad file among them fails the whole read.
 */
#include <quolt/errors.hpp>
#include <quolt/profiles.hpp>

#include "store_fixture.hpp"

namespace quolt::store::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(StoreTest, FirstStartCreatesAPrivateFolderAndAnEmptyBundle) {
    const Json empty = bundle_data(folder_, std::nullopt);
    // Compared as text, so the order of the keys counts too.
    EXPECT_EQ(empty.dump(), R"({"version":1,"active":null,"profiles":[],"deployments":[]})");
    EXPECT_EQ(mode(folder_), 0700u);
    EXPECT_EQ(mode(folder_.parent_path()), 0755u);  // parents get the default mode

    // Every open makes the folder private again.
    fs::permissions(folder_, fs::perms(0755));
    storage(folder_);
    EXPECT_EQ(mode(folder_), 0700u);

    // A regular file already has the name, so no folder can be made there, and the failure must
    // arrive as the store's own error type.
    write(root_ / "taken", "a file, not a folder");
    EXPECT_THROW(storage(root_ / "taken"), OsError);
}

TEST_F(StoreTest, SavedProfileIsItsCanonicalTextAndTheLabelJoinsLabelsJson) {
    ::umask(027);
    const std::string first = save_profile(folder_, profile(1), "Дом");
    // The id depends on the canonical text: the raw profile with its byte-order mark, CRLF and
    // comments gives the same one.
    EXPECT_EQ(first, profiles::validate(canonical(1)).profile_id);
    EXPECT_EQ(read(folder_ / (first + ".conf")), canonical(1));
    EXPECT_EQ(mode(folder_ / (first + ".conf")), 0600u);
    EXPECT_EQ(read(folder_ / "labels.json"), R"({")" + first + R"(": "Дом"})");
    // 0666 less the umask 027 is 0640, whereas the profile's 0600 loses nothing to it.
    EXPECT_EQ(mode(folder_ / "labels.json"), 0640u);  // the default for new files
    EXPECT_EQ(mode(folder_), 0700u);

    // The quotes and the backslash must come out escaped in labels.json, while the Cyrillic
    // letters stay as they are.
    const std::string second = save_profile(folder_, profile(2), R"(Офис "2" \ main)");
    // The same profile with other comments: same id, same file, the label replaced in place.
    fs::permissions(folder_ / (first + ".conf"), fs::perms(0640));
    // Both modes now differ from what a new file would get, 0600 for the profile and 0640 for the
    // labels, so a replacement that reset them would be noticed.
    fs::permissions(folder_ / "labels.json", fs::perms(0600));
    EXPECT_EQ(save_profile(folder_, profile(1, "# at the cottage"), "Дача"), first);
    EXPECT_EQ(read(folder_ / (first + ".conf")), canonical(1));
    // Assigning to an existing key keeps its place, so the first profile still comes first after
    // its label changed.
    EXPECT_EQ(read(folder_ / "labels.json"),
              R"({")" + first + R"(": "Дача", ")" + second + R"(": "Офис \"2\" \\ main"})");
    // Existing files keep their modes.
    EXPECT_EQ(mode(folder_ / (first + ".conf")), 0640u);
    EXPECT_EQ(mode(folder_ / "labels.json"), 0600u);
    // Nothing but the store's own files: no temporary file stays behind.
    EXPECT_EQ(snapshot(folder_).size(), 3u);
}

TEST_F(StoreTest, LabelIsCutToSixtyFourCodePoints) {
    auto repeat = [](std::string_view piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += piece;
        return text;
    };
    // The samples use characters of one, two and four bytes. 65 emoji are 260 bytes and 64 are
    // kept, so a cut counted in bytes would fail; 63 letters plus two "ё" make 65 code points, and
    // just one "ё" goes.
    const struct {
        std::string label, stored;
    } cases[] = {
        {repeat("ё", 100), repeat("ё", 64)},
        {repeat("😀", 65), repeat("😀", 64)},
        {repeat("x", 63) + "ёё", repeat("x", 63) + "ё"},
        {repeat("x", 64), repeat("x", 64)},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The same profile is saved each time, so each label replaces the one before.
        const std::string id = save_profile(folder_, profile(1), c.label);
        EXPECT_EQ(labels(folder_).at(id), c.stored);
    }
}

TEST_F(StoreTest, RefusedProfileWritesNothing) {
    EXPECT_THROW(save_profile(folder_, "[Interface]\nPostUp = rm -rf /\n", "x"), ValidationError);
    // The profile is good here and only the label is bad: 0xC3 opens a two-byte UTF-8 sequence
    // that never ends. It is checked before storage creates the folder.
    EXPECT_THROW(save_profile(folder_, profile(1), "\xC3"), ValidationError);
    EXPECT_FALSE(fs::exists(folder_));

    // Broken labels fail after the profile itself is stored.
    storage(folder_);
    write(folder_ / "labels.json", "{\"quolt");
    EXPECT_THROW(save_profile(folder_, profile(1), "Дом"), ValidationError);
    EXPECT_EQ(read(folder_ / (profiles::validate(profile(1)).profile_id + ".conf")), canonical(1));
    // The parse error is thrown before labels.json would be rewritten, so a damaged file keeps its
    // content for repair by hand.
    EXPECT_EQ(read(folder_ / "labels.json"), "{\"quolt");
}

TEST_F(StoreTest, BundleDataJoinsManifestControlConfigLabelsAndProfileFiles) {
    // The tunnel entry stands between the Happ entries on purpose: the result lists the Happ ones
    // first, in manifest order, then the tunnels by file name.
    apply_bundle(folder_, bundle(Json::array({happ_entry("h2", "Второй"), tunnel_entry(5, "old"),
                                              happ_entry("h1", "Первый")}),
                                 Json::array({deployment("manifest", "8.8.8.8")}), "h1"));
    // apply_bundle wrote the deployments to both files; without this one, bundle_data has to take
    // them from the manifest.
    fs::remove(folder_ / "control" / "config.json");

    // Profile files: saved ones, one with a byte-order mark written by hand and one without a
    // label; names outside quolt*.conf and folders do not count.
    const std::string id3 = save_profile(folder_, profile(3), "short");
    const std::string id4 = profiles::validate(profile(4)).profile_id;
    // Written directly, not through save_profile, so it gets no label and the bundle falls back to
    // its id as the name.
    write(folder_ / (id4 + ".conf"), "\xEF\xBB\xBF" + canonical(4));
    write(folder_ / "other.conf", "not a profile");
    write(folder_ / "quolt.conf.bak", "not a profile");
    // Names are compared with regard to case here, so the capital Q keeps this file out.
    write(folder_ / "Quolt1234.conf", "not a profile");
    // The name fits the pattern, and only the check for a regular file rejects it.
    fs::create_directory(folder_ / "quoltfolder.conf");
    // A label edited by hand beyond the usual 80 characters reaches the bundle uncut.
    const std::string id5 = profiles::validate(profile(5)).profile_id;
    // Replaces the whole label file, so the label of profile 5 has to be repeated and the "short"
    // of profile 3 is gone.
    write(folder_ / "labels.json",
          R"({")" + id5 + R"(": "old", ")" + id3 + R"(": ")" + std::string(100, 'L') + R"("})");

    std::vector<std::pair<std::string, Json>> tunnels = {
        {id3, std::string(100, 'L')}, {id4, id4}, {id5, "old"}};
    std::sort(tunnels.begin(), tunnels.end());
    Json expected_profiles = Json::array({happ_entry("h2", "Второй"), happ_entry("h1", "Первый")});
    for (const auto& [id, name] : tunnels) {
        const int n = id == id3 ? 3 : id == id4 ? 4 : 5;
        expected_profiles.push_back(
            Json{{"id", id}, {"name", name}, {"protocol", "wg"}, {"config", canonical(n)}});
    }

    const Json from_manifest = bundle_data(folder_, std::nullopt);
    EXPECT_EQ(from_manifest.at("active"), "h1");
    EXPECT_EQ(from_manifest.at("profiles"), expected_profiles);
    ASSERT_EQ(from_manifest.at("deployments").size(), 1u);
    EXPECT_EQ(from_manifest.at("deployments")[0].at("id"), "manifest");
    EXPECT_EQ(std::vector<std::string>({"version", "active", "profiles", "deployments"}), [&] {
        std::vector<std::string> keys;
        for (const auto& item : from_manifest.items()) keys.push_back(item.key());
        return keys;
    }());

    // Once the control service has its configuration, the deployments come from there.
    write(folder_ / "control" / "config.json",
          bundle(Json::array(), Json::array({deployment("control", "9.9.9.9")})).dump());
    // The control file has no profiles and a null active id, yet only its deployments are used.
    // The selected id is returned as given, in place of the manifest's "h1".
    const Json from_control = bundle_data(folder_, "quolt00000000");
    EXPECT_EQ(from_control.at("active"), "quolt00000000");
    EXPECT_EQ(from_control.at("profiles"), expected_profiles);
    ASSERT_EQ(from_control.at("deployments").size(), 1u);
    EXPECT_EQ(from_control.at("deployments")[0].at("id"), "control");
    EXPECT_EQ(from_control.at("deployments")[0].at("entry"), "9.9.9.9");
}

TEST_F(StoreTest, BundleDataFailsOnAnyBadFile) {
    // Valid by itself, so in the cases that put a byte-order mark before it the mark is the only
    // reason for refusal. Profile files, in contrast, may start with one.
    const std::string valid = bundle(Json::array({happ_entry("h1", "Happ")})).dump();
    const struct {
        const char* file;
        std::string content;
        const char* message;
    } cases[] = {
        {"quolt00000000.conf", "[Interface]\nPostUp = rm -rf /\n",
         "Недопустимая директива: PostUp"},
        {"bundle.json", "\xEF\xBB\xBF" + valid, "byte-order mark"},
        {"bundle.json", R"({"version": 2})", "Expected QuoltVPN configuration version 1"},
        {"bundle.json", "{\"version\": 1,", ""},
        {"control/config.json", "\xEF\xBB\xBF" + valid, "byte-order mark"},
        {"control/config.json", R"({"version": 1, "profiles": [{"config": "Address = 10.8.0.1"}]})",
         "Неверный формат профиля"},
        {"labels.json", "{\"quolt", ""},
        {"labels.json", R"(["quolt00000000"])", "labels.json"},
        {"labels.json", R"({"quolt00000000": 7})", "labels.json"},
    };
    // The store is rebuilt for every case, so that exactly one file is bad. save_profile recreates
    // the folder, and the control folder is needed before a file can be written into it.
    for (const auto& c : cases) {
        fs::remove_all(folder_);
        save_profile(folder_, profile(1), "Дом");
        fs::create_directory(folder_ / "control");
        write(folder_ / c.file, c.content);
        // Caught by hand because the message is checked too; an exception of another type leaves
        // the loop and fails the test.
        try {
            bundle_data(folder_, std::nullopt);
            ADD_FAILURE() << c.file << " accepted: " << c.content;
        } catch (const ValidationError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.file;
        }
    }
}

}  // namespace
}  // namespace quolt::store::testing
