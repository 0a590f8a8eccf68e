// The window's exchange buttons: bundle import and export, profile export, the panel download from
// the real device panel on loopback, and the start of the control service with its launch page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <quolt/control.hpp>
#include <quolt/errors.hpp>
#include <quolt/fetch.hpp>
#include <quolt/profiles.hpp>
#include <quolt/test_support/loopback.hpp>
#include <stdexcept>

#include "app_fixture.hpp"
#include "panel_host.hpp"

namespace {

using namespace quolt::ui_testing;
using namespace std::chrono_literals;
using Error = std::pair<std::string, std::string>;

const std::string happ_uri =
    "vless://0f0e0d0c-0b0a-4908-8706-050403020100@Example.COM:443?security=reality#a";
const std::string bad_profile = "[Interface]\nPostUp = rm -rf /\n";
const std::string bad_profile_message = "Недопустимая директива: PostUp";
const char* const bundle_filter = "QuoltVPN config (*.json)";
const char* const working = "Выполняется… Подтвердите системный запрос прав.";
const char* const launched = "Мастер открыт в браузере. Настройка выполняется этим приложением.";
const char* const address_refused = "Используйте HTTPS или локальное SSH-подключение.";

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    while (!text.empty() && blank(text.front())) text.erase(text.begin());
    return text;
}

// Every file under a folder with its content: "changes nothing" means this stays equal.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
        }
    }
    return files;
}

Json deployment() {
    return Json{{"id", "home"}, {"name", "Дача"}, {"entry", "8.8.8.8"}, {"exit", "1.1.1.1"}};
}

Json happ_entry() {
    return Json{{"id", "phone"}, {"name", "Телефон"}, {"protocol", "happ"}, {"uri", happ_uri}};
}

fs::path write_bundle(const fs::path& file, const Json& bundle) {
    // With a byte-order mark, as some editors save it.
    write_file(file, "\xEF\xBB\xBF" + bundle.dump(2, ' ', false), 0644);
    return file;
}

TEST_F(AppTest, BundleImportAppliesTheFileAndSelectsItsActiveRow) {
    const std::string kept = save(5, "kept");
    const auto home = quolt::profiles::validate(profile_text(1));
    const auto office = quolt::profiles::validate(profile_text(2, true));
    // The bundle's first tunnel entry is the one whose file sorts last: "first" is then the
    // bundle's order, not the list's.
    std::vector<Json> tunnels = {Json{{"name", "Дом"}, {"config", profile_text(1)}},
                                 Json{{"name", "Офис"}, {"config", profile_text(2, true)}}};
    std::string first_tunnel = home.profile_id;
    if (home.profile_id < office.profile_id) {
        std::swap(tunnels[0], tunnels[1]);
        first_tunnel = office.profile_id;
    }
    const auto file = [&](const std::string& name, const Json& active) {
        Json bundle = {{"version", 1},
                       {"active", active},
                       {"profiles", Json::array({happ_entry()})},
                       {"deployments", Json::array({deployment()})}};
        for (const Json& tunnel : tunnels) bundle["profiles"].push_back(tunnel);
        return write_bundle(temp_.path() / name, bundle);
    };
    // Without `active`, and with no row selected before, the bundle's first tunnel profile is
    // selected; `active` wins over the row selected before.
    const struct {
        fs::path file;
        std::optional<std::string> before;
        std::string selected;
    } cases[] = {
        {file("no-active.json", nullptr), std::nullopt, first_tunnel},
        {file("active.json", "phone"), kept, "phone"},
    };

    const auto app = make_app();
    std::vector<Row> expected = {
        {kept, "kept", "WireGuard", "10.8.0.7/32, fd00::7/128", "Отключён"},
        {home.profile_id, "Дом", "WireGuard", "10.8.0.3/32, fd00::3/128", "Отключён"},
        {office.profile_id, "Офис", "AmneziaWG", "10.8.0.4/32, fd00::4/128", "Отключён"},
    };
    std::sort(expected.begin(), expected.end());
    expected.push_back({"phone", "Телефон", "Happ", "example.com", "Внешний клиент"});
    for (const auto& c : cases) {
        app->widgets().tree->clearSelection();
        if (c.before) app->select(*c.before);
        ASSERT_EQ(app->selected_key(), c.before);
        app->set_status("before");
        interaction_.files = {c.file};
        app->widgets().import_bundle->click();
        EXPECT_EQ(status(*app), "Все профили конфига импортированы.") << c.file;
        EXPECT_EQ(app->selected_key(), c.selected) << c.file;
        EXPECT_EQ(rows(*app), expected) << c.file;
    }
    EXPECT_TRUE(interaction_.errors.empty());
    EXPECT_EQ(interaction_.open_filters, std::vector<std::string>(2, bundle_filter));
    // The deployments went to the control service's folder.
    const Json control = Json::parse(read_file(data() / "control" / "config.json"));
    ASSERT_EQ(control["deployments"].size(), 1u);
    EXPECT_EQ(control["deployments"][0]["id"], "home");
    EXPECT_EQ(control["deployments"][0]["name"], "Дача");

    // A cancelled dialog does nothing.
    app->set_status("before");
    app->widgets().import_bundle->click();
    EXPECT_EQ(status(*app), "before");
    EXPECT_EQ(interaction_.open_filters.size(), 3u);
}

TEST_F(AppTest, BundleImportThatFailsShowsWhyAndChangesNothing) {
    const std::string kept = save(1, "kept");
    Json current = quolt::store::bundle_data(data(), std::nullopt);
    current["profiles"].push_back(happ_entry());
    current["deployments"].push_back(deployment());
    quolt::store::apply_bundle(data(), current);

    const Json good = {{"name", "new"}, {"config", profile_text(3)}};
    // A good entry ahead of the bad one: nothing of the file may be applied either.
    const Json good_then_bad = {{"version", 1},
                                {"profiles", Json::array({good, Json{{"config", bad_profile}}})}};
    const Json newer = {{"version", 2}, {"profiles", Json::array({good})}};
    const Json unknown_active = {
        {"version", 1}, {"active", "nobody"}, {"profiles", Json::array({good})}};
    std::string huge = Json{{"version", 1}, {"profiles", Json::array({good})}}.dump();
    huge.append(4194305 - huge.size(), ' ');
    write_file(temp_.path() / "huge.json", huge, 0644);
    const struct {
        fs::path file;
        std::string message;
    } cases[] = {
        {write_bundle(temp_.path() / "bad.json", good_then_bad), bad_profile_message},
        {write_bundle(temp_.path() / "newer.json", newer),
         "Expected QuoltVPN configuration version 1"},
        {write_bundle(temp_.path() / "active.json", unknown_active), "Unknown active profile"},
        {temp_.path() / "huge.json", "Configuration exceeds 4 MiB"},
    };

    const auto app = make_app();
    app->select(kept);
    const auto before = snapshot(data());
    const auto listed = rows(*app);
    for (const auto& c : cases) {
        app->set_status("before");
        interaction_.files = {c.file};
        app->widgets().import_bundle->click();
        ASSERT_FALSE(interaction_.errors.empty()) << c.file;
        EXPECT_EQ(interaction_.errors.back(), Error("Конфиг", c.message)) << c.file;
        EXPECT_EQ(status(*app), "before") << c.file;
        EXPECT_EQ(snapshot(data()), before) << c.file;
        EXPECT_EQ(rows(*app), listed) << c.file;
        EXPECT_EQ(app->selected_key(), kept) << c.file;
    }
    EXPECT_EQ(interaction_.errors.size(), std::size(cases));
}

TEST_F(AppTest, BundleExportAsksFirstWritesAPrivateFileAndImportsBack) {
    save(1, "Дом");
    const std::string office = save(2, "Офис", true);
    Json current = quolt::store::bundle_data(data(), std::nullopt);
    current["profiles"].push_back(happ_entry());
    current["deployments"].push_back(deployment());
    quolt::store::apply_bundle(data(), current);
    const auto app = make_app();
    app->select(office);
    const fs::path folder = temp_.path() / "out";
    const fs::path target = folder / "QuoltVPN.qvp.json";
    fs::create_directories(folder);
    write_file(target, "old", 0644);
    const Question question{"Экспорт", "Конфиг содержит приватные VPN-ключи. Экспортировать?"};
    const SaveDialog dialog{"QuoltVPN.qvp.json", "json", ""};

    // No: not even a file is asked for.
    interaction_.answers = {false};
    app->widgets().export_bundle->click();
    EXPECT_EQ(interaction_.questions, std::vector<Question>{question});
    EXPECT_TRUE(interaction_.save_dialogs.empty());
    EXPECT_EQ(read_file(target), "old");

    // Yes, then a cancelled save dialog.
    interaction_.answers = {true};
    app->widgets().export_bundle->click();
    EXPECT_EQ(interaction_.save_dialogs, std::vector<SaveDialog>{dialog});
    EXPECT_EQ(read_file(target), "old");

    // Yes, onto a file that others could read: replaced by a private one.
    interaction_.answers = {true};
    interaction_.saves = {target};
    app->widgets().export_bundle->click();
    EXPECT_TRUE(interaction_.errors.empty());
    EXPECT_EQ(interaction_.questions, std::vector<Question>(3, question));
    EXPECT_EQ(interaction_.save_dialogs, std::vector<SaveDialog>(2, dialog));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    const std::string text = read_file(target);
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_NE(text.find("\n  \"profiles\": ["), std::string::npos);
    EXPECT_NE(text.find("\"Офис\""), std::string::npos);  // non-ASCII as it is
    const Json exported = Json::parse(text);
    EXPECT_EQ(exported["active"], office);
    EXPECT_EQ(exported["profiles"].size(), 3u);
    EXPECT_EQ(exported["deployments"],
              Json::parse(read_file(data() / "control" / "config.json"))["deployments"]);

    // Imported into another store: the same rows, the exported selection selected.
    quolt::ui::Settings other = settings_;
    other.data_folder = temp_.path() / "other" / "QuoltVPN";
    App copy(other, interaction_);
    interaction_.files = {target};
    copy.widgets().import_bundle->click();
    EXPECT_TRUE(interaction_.errors.empty());
    EXPECT_EQ(rows(copy), rows(*app));
    EXPECT_EQ(copy.selected_key(), office);
    EXPECT_EQ(Json::parse(read_file(other.data_folder / "control" / "config.json"))["deployments"],
              Json::parse(read_file(data() / "control" / "config.json"))["deployments"]);

    // A stored file that spoils the bundle: the chosen file stays as it was.
    write_file(data() / "quolt00000000.conf", bad_profile, 0600);
    write_file(target, "kept", 0644);
    interaction_.answers = {true};
    interaction_.saves = {target};
    app->widgets().export_bundle->click();
    EXPECT_EQ(interaction_.errors, std::vector<Error>{Error("Конфиг", bad_profile_message)});
    EXPECT_EQ(read_file(target), "kept");
}

TEST_F(AppTest, ProfileExportWritesTheCanonicalTextOnlyAfterTheQuestion) {
    const std::string good = save(1, "good");
    const std::string spoiled = save(2, "spoiled");
    apply_happ({{"Phone", happ_uri}});
    const auto app = make_app();
    const fs::path target = temp_.path() / "shared.conf";
    write_file(target, "old", 0644);
    const Question question{"Передача доступа",
                            "Файл содержит приватный ключ. Для другого человека лучше создать "
                            "отдельный профиль. Экспортировать?"};
    const SaveDialog dialog{"", "conf", "VPN profile (*.conf)"};

    app->widgets().export_profile->click();
    EXPECT_EQ(interaction_.errors, std::vector<Error>{Error("Экспорт", "Выберите профиль")});
    EXPECT_TRUE(interaction_.questions.empty());

    app->select(good);
    interaction_.answers = {false};
    app->widgets().export_profile->click();
    EXPECT_EQ(interaction_.questions, std::vector<Question>{question});
    EXPECT_TRUE(interaction_.save_dialogs.empty());
    EXPECT_EQ(read_file(target), "old");

    interaction_.answers = {true};
    interaction_.saves = {target};
    app->widgets().export_profile->click();
    EXPECT_EQ(interaction_.save_dialogs, std::vector<SaveDialog>{dialog});
    // The canonical text, with this system's line ends (the profile was written with CRLF).
    EXPECT_EQ(read_file(target), quolt::profiles::validate(profile_text(1)).canonical_text);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(interaction_.errors.size(), 1u);

    // Damaged after it was listed: refused before anyone is asked.
    app->select(spoiled);
    write_file(data() / (spoiled + ".conf"), bad_profile, 0600);
    app->widgets().export_profile->click();
    EXPECT_EQ(interaction_.errors.back(), Error("Экспорт", bad_profile_message));
    EXPECT_EQ(interaction_.questions.size(), 2u);

    // A Happ row has no profile file.
    const std::string happ = quolt::ui::happ_id(happ_uri);
    app->select(happ);
    app->widgets().export_profile->click();
    EXPECT_EQ(interaction_.errors.back(), Error("Экспорт", (data() / (happ + ".conf")).string() +
                                                               ": " + std::strerror(ENOENT)));
    EXPECT_EQ(interaction_.questions.size(), 2u);
    EXPECT_EQ(interaction_.save_dialogs.size(), 1u);
}

TEST_F(AppTest, PanelDownloadAsksInOrderAndStopsWithoutAnAnswer) {
    const auto app = make_app();
    const auto listed = rows(*app);
    const auto prompts = [&](const std::string& address_label) {
        return std::vector<Prompt>{
            {"Панель", address_label, false},
            {"Панель", "Токен администратора (только для владельца сервера):", true},
            {"Устройство", "Имя уже созданного устройства:", false}};
    };
    const auto press = [&](std::deque<std::optional<QString>> replies) {
        interaction_.prompts.clear();
        interaction_.replies = std::move(replies);
        app->set_status("before");
        app->widgets().panel_download->click();
    };
    // Nothing started: no background operation, no new row.
    const auto idle = [&] {
        return !app->busy() && status(*app) == "before" && rows(*app) == listed;
    };

    const quolt::test_support::RefusingPort dead;
    press({QString::fromStdString("http://127.0.0.1:" + std::to_string(dead.port())),
           QString("token"), QString("pc")});
    ASSERT_EQ(interaction_.prompts.size(), 3u);
    const std::string label = interaction_.prompts[0].label;
    EXPECT_TRUE(label.starts_with("Адрес панели: https://")) << label;
    EXPECT_TRUE(label.ends_with(" или http://127.0.0.1:8787")) << label;
    EXPECT_EQ(interaction_.prompts, prompts(label));
    // That one went to the background; its failure (nothing listens there) ends in the status.
    ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
    EXPECT_NE(status(*app), "before");
    EXPECT_TRUE(interaction_.errors.empty());

    // Addresses that would send the token in the clear, to someone else or beside other data:
    // refused before the token is asked for.
    for (const char* address :
         {"http://10.0.0.5:8787", "http://panel.example.com:8787", "http://localhost.example.com",
          "http://user@127.0.0.1:8787", "https://owner:secret@panel.example.com",
          "http://127.0.0.1:8787/?device=pc", "https://panel.example.com/#pc",
          "ftp://127.0.0.1:8787"}) {
        press({QString(address), QString("token"), QString("pc")});
        EXPECT_EQ(interaction_.prompts.size(), 1u) << address;
        ASSERT_FALSE(interaction_.errors.empty()) << address;
        EXPECT_EQ(interaction_.errors.back(), Error("Панель", address_refused)) << address;
        interaction_.errors.clear();
        EXPECT_TRUE(idle()) << address;
    }

    // Allowed addresses with a cancelled token prompt: the device is still asked for, then
    // nothing happens.
    for (const char* address :
         {"http://[::1]:8787", "http://LOCALHOST:8787", "HTTPS://panel.example.com",
          " https://panel.example.com/base// "}) {
        press({QString(address), std::nullopt, QString("pc")});
        EXPECT_EQ(interaction_.prompts, prompts(label)) << address;
        EXPECT_TRUE(interaction_.errors.empty()) << address;
        EXPECT_TRUE(idle()) << address;
    }

    // Missing answers stop the download quietly, after the prompts that are still shown.
    const struct {
        std::deque<std::optional<QString>> replies;
        std::size_t prompts;
    } unanswered[] = {
        {{std::nullopt}, 1},
        {{QString("   ")}, 1},
        {{QString("http://127.0.0.1:8787"), QString(""), QString("pc")}, 3},
        {{QString("http://127.0.0.1:8787"), QString("token"), std::nullopt}, 3},
        {{QString("http://127.0.0.1:8787"), QString("token"), QString("")}, 3},
    };
    for (const auto& c : unanswered) {
        press(c.replies);
        EXPECT_EQ(interaction_.prompts.size(), c.prompts);
        EXPECT_TRUE(interaction_.errors.empty());
        EXPECT_TRUE(idle());
    }

    // A token that cannot go into a header is refused in the panel's box, without repeating it.
    for (const char* token : {"secret\nHost: evil", "secret\x01", "secret\x7F"}) {
        press({QString("http://127.0.0.1:8787"), QString(token), QString("pc")});
        ASSERT_EQ(interaction_.errors.size(), 1u);
        EXPECT_EQ(interaction_.errors[0].first, "Панель");
        EXPECT_FALSE(interaction_.errors[0].second.empty());
        EXPECT_EQ(interaction_.errors[0].second.find("secret"), std::string::npos);
        interaction_.errors.clear();
        EXPECT_TRUE(idle());
    }
}

TEST_F(AppTest, PanelDownloadFromTheRealPanelStoresAndSelectsTheDevice) {
    const std::string old = save(1, "old");
    // The panel itself, over plain HTTP on loopback (an address the window allows).
    const quolt::testing::PanelHost panel;
    const auto app = make_app();
    app->select(old);
    const auto download = [&](const std::string& token) {
        interaction_.replies = {QString::fromStdString(panel.plain), QString::fromStdString(token),
                                QString("pc")};
        app->widgets().panel_download->click();
        // Handed to the background thread; its result waits for the GUI thread.
        EXPECT_TRUE(app->busy());
        EXPECT_EQ(status(*app), working);
        ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
    };
    const auto device_row = [&]() -> std::optional<Row> {
        for (const Row& row : rows(*app))
            if (row[1] == "pc") return row;
        return std::nullopt;
    };

    // A wrong token: the panel's refusal is the status line's text, and nothing is stored.
    download("wrong-" + panel.token);
    EXPECT_NE(status(*app).find("401"), std::string::npos) << status(*app);
    EXPECT_EQ(status(*app).find(panel.token), std::string::npos);
    EXPECT_EQ(keys(*app), std::vector<std::string>{old});
    EXPECT_EQ(app->selected_key(), old);

    download(panel.token);
    EXPECT_EQ(status(*app), "Профиль получен.");
    auto row = device_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (Row{(*row)[0], "pc", "AmneziaWG", "10.8.1.2/32", "Отключён"}));
    EXPECT_EQ(app->selected_key(), (*row)[0]);
    EXPECT_EQ(rows(*app).size(), 2u);
    EXPECT_EQ(mode_of(data() / ((*row)[0] + ".conf")), 0600u);
    EXPECT_TRUE(interaction_.errors.empty());

    // With every proxy variable pointing at a port that refuses: the panel is asked directly.
    fs::remove(data() / ((*row)[0] + ".conf"));
    app->reload();
    ASSERT_FALSE(device_row());
    app->select(old);
    const quolt::test_support::RefusingPort dead;
    const std::optional<std::string> proxy = "http://127.0.0.1:" + std::to_string(dead.port());
    const ScopedEnvironment proxies({{"http_proxy", proxy},
                                     {"HTTP_PROXY", proxy},
                                     {"https_proxy", proxy},
                                     {"HTTPS_PROXY", proxy},
                                     {"all_proxy", proxy},
                                     {"ALL_PROXY", proxy},
                                     {"no_proxy", std::nullopt},
                                     {"NO_PROXY", std::nullopt}});
    download(panel.token);
    EXPECT_EQ(status(*app), "Профиль получен.");
    row = device_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(app->selected_key(), (*row)[0]);
    EXPECT_TRUE(interaction_.errors.empty());
}

TEST_F(AppTest, ControlLaunchStartsOneServiceAndHandsTheTokenOverThroughAPrivatePage) {
    const fs::path page = data() / "launch" / "control.html";
    auto app = make_app();
    EXPECT_EQ(app->control(), nullptr);
    app->widgets().setup_servers->click();
    const quolt::control::Server* service = app->control();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(interaction_.errors.empty());
    EXPECT_EQ(status(*app), launched);

    const std::string token = trimmed(read_file(data() / "control" / "control.token"));
    ASSERT_GE(token.size(), 32u);
    EXPECT_EQ(service->token(), token);
    const std::string address = "http://127.0.0.1:" + std::to_string(service->port()) + "/";
    EXPECT_NE(read_file(page).find(address + "#token=" + token), std::string::npos);
    EXPECT_EQ(mode_of(page), 0600u);
    EXPECT_EQ(mode_of(page.parent_path()), 0700u);
    // The browser gets the page, never the token itself.
    const std::string page_url =
        QUrl::fromLocalFile(QString::fromStdString(page.string())).toString().toStdString();
    EXPECT_TRUE(page_url.starts_with("file:///")) << page_url;
    EXPECT_EQ(interaction_.opened, std::vector<std::string>{page_url});

    // The page names the running service: it serves its web UI and knows the owner by that token.
    quolt::fetch::Request request;
    request.url = address;
    EXPECT_NE(quolt::fetch::get(request).body.find("<html"), std::string::npos);
    request.url = address + "api/config";
    EXPECT_THROW(quolt::fetch::get(request), std::exception);
    request.headers = {"Authorization: Bearer " + token};
    EXPECT_EQ(quolt::fetch::get(request).status, 200);

    // The second press: the same service, the page written afresh, the same page opened.
    write_file(page, "stale", 0644);
    app->widgets().setup_servers->click();
    EXPECT_EQ(app->control(), service);
    EXPECT_EQ(interaction_.opened, std::vector<std::string>(2, page_url));
    EXPECT_NE(read_file(page).find(address + "#token=" + token), std::string::npos);
    EXPECT_EQ(mode_of(page), 0600u);
    EXPECT_EQ(status(*app), launched);

    // Closing the window takes the page with it.
    app.reset();
    EXPECT_FALSE(fs::exists(page));
}

TEST_F(AppTest, ControlLaunchThatCannotStartTriesAgainOnTheNextPress) {
    const auto app = make_app();
    app->set_status("before");
    {
        const ScopedEnvironment short_token(
            {{"QUOLT_TOKEN", std::optional<std::string>("short-owner-token")}});
        app->widgets().setup_servers->click();
    }
    EXPECT_EQ(interaction_.errors,
              std::vector<Error>{Error("Настройка серверов", "Owner token is too short")});
    EXPECT_EQ(app->control(), nullptr);
    EXPECT_TRUE(interaction_.opened.empty());
    EXPECT_EQ(status(*app), "before");
    EXPECT_FALSE(fs::exists(data() / "launch" / "control.html"));

    app->widgets().setup_servers->click();
    EXPECT_NE(app->control(), nullptr);
    EXPECT_EQ(interaction_.opened.size(), 1u);
    EXPECT_EQ(interaction_.errors.size(), 1u);
    EXPECT_EQ(status(*app), launched);
}

}  // namespace
