/*
 * Drives the App window through its buttons and public methods and checks what a user would
 * notice: rows, status line, dialogs, clipboard, and the helper calls that reach the fake pkexec.
 * Most tests store profiles first, create the App, act, and then compare complete lists, so that
 * an extra row or call fails as surely as a missing one. Tunnel operations run in the background,
 * so those tests wait until the window is no longer busy before they look at the outcome. The last
 * test needs no window and checks the text functions directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <future>
#include <quolt/errors.hpp>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/ui.hpp>
#include <thread>

#include "app_fixture.hpp"

namespace {

using namespace quolt::ui_testing;

// The mixed-case host shows that rows display it in lower case, while the stored and copied URI
// keeps its spelling.
const std::string uri_a =
    "vless://0f0e0d0c-0b0a-4908-8706-050403020100@Example.COM:443?security=reality#a";
// An IPv6 host in brackets followed by a port: the row must show `2001:db8::7`, without either.
const std::string uri_b = "trojan://secret@[2001:DB8::7]:8443#b";
const char* const initial_status = "Импортируйте профиль сервера или получите его из панели.";
const char* const damaged = "Есть повреждённый профиль; повторите импорт.";

TEST_F(AppTest, WindowLayout) {
    const auto app = make_app();
    EXPECT_EQ(app->windowTitle(), "QuoltVPN");
    EXPECT_EQ(app->size(), QSize(880, 600));
    EXPECT_EQ(app->minimumSize(), QSize(700, 470));
    const auto& w = app->widgets();
    const std::vector<std::pair<QPushButton*, const char*>> buttons = {
        {w.import_profile, "Импорт .conf"},
        {w.panel_download, "Получить из панели"},
        {w.refresh, "Проверить"},
        {w.setup_servers, "Настроить серверы"},
        {w.import_bundle, "Импорт конфига"},
        {w.export_bundle, "Экспорт конфига"},
        {w.up, "Подключить"},
        {w.down, "Отключить"},
        {w.export_profile, "Экспорт .conf"}};
    for (const auto& [button, text] : buttons) EXPECT_EQ(button->text(), text);
    const QTreeWidgetItem* header = w.tree->headerItem();
    const char* headings[] = {"Профиль", "Протокол", "VPN-адрес", "Интерфейс"};
    const int widths[] = {180, 130, 180, 130};
    // Fatal on a mismatch, because the loop below indexes the header and the arrays by column.
    ASSERT_EQ(w.tree->columnCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(header->text(i), headings[i]);
        if (i < 3) {
            EXPECT_EQ(w.tree->columnWidth(i), widths[i]);
        }
    }
    EXPECT_EQ(w.tree->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(w.hint->text(),
              "Статус интерфейса не подтверждает доступ в интернет.\n"
              "Для AWG и WireGuard нужны установленные VPN-движки.");

    // An empty data folder: created private, no rows, the first status text.
    EXPECT_TRUE(rows(*app).empty());
    EXPECT_EQ(status(*app), initial_status);
    struct stat info {};
    // Fatal on failure, since `info` would hold no real mode. The 0777 mask drops the file-type
    // bits and leaves the permissions: full access for the owner, none for others.
    ASSERT_EQ(::stat(data().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    save(1, "one");
    app->reload();
    app->show();
    ASSERT_TRUE(wait_until([&] { return app->isVisible(); }));
    // Row height can be measured only with a row present and the window laid out, hence the saved
    // profile, the reload and the wait for visibility.
    EXPECT_EQ(w.tree->visualItemRect(w.tree->topLevelItem(0)).height(), 36);
    // Only direct children are searched, so timers that Qt's own nested widgets may hold do not
    // disturb the count.
    const auto timers = app->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers[0]->isActive());
    EXPECT_EQ(timers[0]->interval(), 5000);
}

TEST_F(AppTest, RowsShowStoredProfilesThenHappEntries) {
    const std::string wg = save(1, "Домашний роутер");
    const std::string awg = save(2, "awg", true);
    // A profile written without a label is listed under its id.
    const auto bare = quolt::profiles::validate(profile_text(3));
    // Written straight to disk under the validated id, so no label is recorded for it. The earlier
    // `save` calls have already created the data folder.
    write_file(data() / (bare.profile_id + ".conf"), bare.canonical_text, 0600);
    apply_happ({{"Phone", uri_a}, {"Laptop", uri_b}});
    // Done before the App is created, so that its first listing already finds this interface up.
    mark_up(awg);

    const auto app = make_app();
    std::vector<Row> tunnels = {
        {wg, "Домашний роутер", "WireGuard", "10.8.0.3/32, fd00::3/128", "Отключён"},
        {awg, "awg", "AmneziaWG", "10.8.0.4/32, fd00::4/128", "Поднят"},
        {bare.profile_id, bare.profile_id, "WireGuard", "10.8.0.5/32, fd00::5/128", "Отключён"},
    };
    // Arrays compare element by element, so this sorts by the key in front. Ids derive from the
    // profile's content, so their order cannot be read off the numbers 1 to 3.
    std::sort(tunnels.begin(), tunnels.end());  // file-name order
    std::vector<Row> expected = tunnels;
    // Happ entries follow all tunnels and keep the order of the manifest; they are not sorted by
    // id.
    expected.push_back(
        {quolt::ui::happ_id(uri_a), "Phone", "Happ", "example.com", "Внешний клиент"});
    expected.push_back(
        {quolt::ui::happ_id(uri_b), "Laptop", "Happ", "2001:db8::7", "Внешний клиент"});
    EXPECT_EQ(rows(*app), expected);
    EXPECT_EQ(status(*app), initial_status);

    // The window reads the manifest through the store: one that the store refuses (here for a
    // byte-order mark) shows no Happ rows, and says why.
    const std::string manifest = read_file(data() / "bundle.json");
    // Only the mark is added and the manifest is otherwise intact, so the missing Happ rows come
    // from the refusal alone. The tunnel rows must survive it.
    write_file(data() / "bundle.json", "\xEF\xBB\xBF" + manifest, 0600);
    app->widgets().refresh->click();
    EXPECT_EQ(rows(*app), tunnels);
    EXPECT_EQ(status(*app), "Unexpected byte-order mark at the start of the JSON text");
    write_file(data() / "bundle.json", manifest, 0600);

    // The state is asked afresh on every refresh.
    fs::remove(net() / awg);
    // The two interfaces trade states while the profile files stay untouched, so a state
    // remembered from the first listing would fail the loop below.
    mark_up(wg);
    app->reload();
    for (const Row& row : rows(*app)) {
        if (row[0] == wg || row[0] == awg) {
            EXPECT_EQ(row[4], row[0] == wg ? "Поднят" : "Отключён");
        }
    }
}

TEST_F(AppTest, DamagedAndDuplicateFilesGetNoRowAndTheMessageStays) {
    const std::string good = save(1, "good");
    // PostUp is a directive that validation refuses, which makes the whole file count as damaged.
    write_file(data() / "quolt00000000.conf", "[Interface]\nPostUp = rm -rf /\n", 0600);
    // The same content again, under a name that sorts after the original.
    write_file(data() / "quoltzz.conf", read_file(data() / (good + ".conf")), 0600);

    const auto app = make_app();
    EXPECT_EQ(keys(*app), std::vector<std::string>{good});
    EXPECT_EQ(status(*app), damaged);

    // Both files go, so the next refresh finds nothing to complain about. That it leaves the old
    // message standing shows that a clean refresh does not write to the status line.
    fs::remove(data() / "quolt00000000.conf");
    fs::remove(data() / "quoltzz.conf");
    app->reload();
    EXPECT_EQ(status(*app), damaged);  // repaired, but nothing has replaced the message
    app->set_status("other");
    app->reload();
    EXPECT_EQ(status(*app), "other");

    // A bad labels.json fails the refresh as a whole; started by "Проверить", it reaches the
    // status line.
    write_file(data() / "labels.json", "{not json", 0644);
    app->widgets().refresh->click();
    // The exact wording is left open; it only has to replace the earlier text. The failure empties
    // the list but opens no error dialog.
    EXPECT_NE(status(*app), "other");
    EXPECT_TRUE(rows(*app).empty());
    EXPECT_TRUE(interaction_.errors.empty());
}

TEST_F(AppTest, SelectionSurvivesARefreshUntilItsFileIsGone) {
    const std::string a = save(1, "a");
    const std::string b = save(2, "b");
    const auto app = make_app();
    // With no row selected, asking for the file throws instead of returning an empty path.
    EXPECT_THROW(app->selected(), quolt::ValidationError);
    app->select(b);
    // A third profile changes the list between selection and refresh, so the selection has to
    // follow the key, not the row's position.
    save(3, "c");
    app->reload();
    EXPECT_EQ(app->selected_key(), b);
    EXPECT_EQ(app->selected(), data() / (b + ".conf"));
    EXPECT_EQ(rows(*app).size(), 3u);

    // Once the selected file is gone, the selection is cleared and does not move to a neighbouring
    // row.
    fs::remove(data() / (b + ".conf"));
    app->reload();
    EXPECT_EQ(app->selected_key(), std::nullopt);
    (void)a;
}

TEST_F(AppTest, ImportsProfilesAndHappUris) {
    const auto app = make_app();
    const fs::path picked = temp_.path() / "picked";
    fs::create_directories(picked);
    // Labels are cut to 64 characters: this 70-character file name must appear as 64 in the row
    // below.
    const std::string long_name(70, 'n');
    // A byte-order mark in front of a profile is tolerated on import, unlike in the manifest, and
    // does not change the resulting id.
    write_file(picked / (long_name + ".conf"), "\xEF\xBB\xBF" + profile_text(7), 0644);
    write_file(picked / "phone.txt", "  " + uri_a + "\n", 0644);
    write_file(picked / "laptop.txt", uri_b + "\r\n", 0644);
    write_file(picked / "again.txt", uri_a, 0644);
    write_file(picked / "upper.txt", "VLESS" + uri_a.substr(5), 0644);
    // Begins like a proxy URI and so takes the URI path, but two lines are not one URI and the
    // import is refused.
    write_file(picked / "two.txt", uri_a + "\n" + uri_b + "\n", 0644);

    // Four files and then a cancel. The cancelled fifth round must leave the status at `before`,
    // which is why the loop resets it each time.
    interaction_.files = {picked / (long_name + ".conf"), picked / "phone.txt",
                          picked / "laptop.txt", picked / "again.txt", std::nullopt};
    const std::string profile_id = quolt::profiles::validate(profile_text(7)).profile_id;
    for (int i = 0; i < 5; ++i) {
        app->set_status("before");
        app->widgets().import_profile->click();
        EXPECT_EQ(status(*app), i < 4 ? "Профиль импортирован." : "before") << i;
    }
    EXPECT_TRUE(interaction_.errors.empty());
    const std::vector<Row> expected = {
        {profile_id, std::string(64, 'n'), "WireGuard", "10.8.0.9/32, fd00::9/128", "Отключён"},
        {quolt::ui::happ_id(uri_b), "laptop", "Happ", "2001:db8::7", "Внешний клиент"},
        // The same URI again: still one entry, now named after the second file and moved last.
        {quolt::ui::happ_id(uri_a), "again", "Happ", "example.com", "Внешний клиент"},
    };
    EXPECT_EQ(rows(*app), expected);
    // Four letters of `happ` and 12 hex digits.
    EXPECT_EQ(quolt::ui::happ_id(uri_a).size(), 16u);
    const Json manifest = Json::parse(read_file(data() / "bundle.json"));
    EXPECT_EQ(manifest["profiles"].back()["uri"], uri_a);  // trimmed

    interaction_.files = {picked / "upper.txt", picked / "two.txt"};
    for (const char* message : {"Неверный формат профиля", "Invalid proxy URI"}) {
        app->set_status("kept");
        app->widgets().import_profile->click();
        // Fatal when empty, because `back()` on an empty vector is undefined.
        ASSERT_FALSE(interaction_.errors.empty());
        EXPECT_EQ(interaction_.errors.back(),
                  std::make_pair(std::string("Импорт"), std::string(message)));
        EXPECT_EQ(status(*app), "kept");
    }
    EXPECT_EQ(rows(*app), expected);
    // Seven dialogs, each offering profiles first and URI files second.
    EXPECT_EQ(interaction_.open_filters,
              std::vector<std::string>(7, "VPN profile (*.conf);;Happ URI (*.txt)"));
}

TEST_F(AppTest, OneBackgroundOperationAtATimeWithTheResultPostedBack) {
    const auto app = make_app();
    const auto& w = app->widgets();
    // Holds the first operation open until the test releases it, so the busy state can be examined
    // without racing the worker. The worker waits at most 20 seconds, so a failed assertion cannot
    // block it for good.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started = false;
    std::atomic<bool> returned = false;
    std::atomic<bool> second_ran = false;
    // Plain variables are enough: `worker` is written before the atomic `started` is set and read
    // after that was seen, while `completed` and `to_select` are used on the GUI thread only.
    std::thread::id worker;
    std::thread::id completed;
    std::string to_select;
    app->work(
        [&] {
            worker = std::this_thread::get_id();
            started = true;
            released.wait_for(std::chrono::seconds(20));
            returned = true;
            // What the operation fetched is stored on the GUI thread, which then selects it.
            return App::Completion([&] {
                completed = std::this_thread::get_id();
                return std::optional<std::string>(to_select);
            });
        },
        "done");
    // Started while the first is still running, so it must be dropped, not queued: `second_ran` is
    // still false after the first has ended.
    app->work(
        [&] {
            second_ran = true;
            return App::Completion();
        },
        "second");
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    EXPECT_TRUE(app->busy());
    EXPECT_FALSE(w.up->isEnabled());
    EXPECT_FALSE(w.down->isEnabled());
    for (QPushButton* other : {w.import_profile, w.panel_download, w.refresh, w.setup_servers,
                               w.import_bundle, w.export_bundle, w.export_profile})
        EXPECT_TRUE(other->isEnabled());
    EXPECT_EQ(status(*app), "Выполняется… Подтвердите системный запрос прав.");

    // Ticks skip while busy; "Проверить" refreshes at once.
    const std::string id = save(1, "late");
    app->tick();
    EXPECT_TRUE(rows(*app).empty());
    w.refresh->click();
    EXPECT_EQ(keys(*app), std::vector<std::string>{id});
    // Set only now, after the operation has begun. The completion reads it when it runs, so the
    // selection made at the end proves that it ran later.
    to_select = id;

    // The result waits for the GUI thread: without event processing nothing changes.
    release.set_value();
    // Waited for without processing events, which could take the posted result meanwhile.
    for (int i = 0; i < 2000 && !returned; ++i) QThread::msleep(10);
    ASSERT_TRUE(returned);
    // Gives the result time to be posted after `returned` was set. The window must still be busy,
    // since no event has been processed.
    QThread::msleep(100);
    EXPECT_TRUE(app->busy());
    EXPECT_EQ(status(*app), "Выполняется… Подтвердите системный запрос прав.");
    ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
    EXPECT_EQ(status(*app), "done");
    EXPECT_TRUE(w.up->isEnabled());
    EXPECT_TRUE(w.down->isEnabled());
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(completed, std::this_thread::get_id());
    EXPECT_EQ(app->selected_key(), id);
    EXPECT_FALSE(second_ran);

    // A failure, of the operation or of its completion, is only the status line's text; the list
    // is refreshed afterwards.
    const std::string later = save(2, "later");
    // The first throws on the worker thread, the second in the completion on the GUI thread. Both
    // must end the busy state and put the exception's text in place of `never`.
    const std::function<App::Completion()> failures[] = {
        []() -> App::Completion { throw quolt::OsError("disk on fire"); },
        [] {
            return App::Completion(
                []() -> std::optional<std::string> { throw quolt::OsError("disk on fire"); });
        },
    };
    for (const auto& failing : failures) {
        app->set_status("before");
        app->work(failing, "never");
        ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
        EXPECT_EQ(status(*app), "disk on fire");
        // The `later` profile was saved after the last refresh, so a second row appears only if
        // the failed operation refreshed the list.
        EXPECT_EQ(rows(*app).size(), 2u);
    }
    EXPECT_TRUE(interaction_.errors.empty());

    // A damaged profile does not hide how the operation ended, on this refresh or later ones,
    // until another message replaces the outcome.
    write_file(data() / "quolt00000000.conf", "[Interface]\nPostUp = rm -rf /\n", 0600);
    app->work([] { return App::Completion(); }, "switched");
    ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
    EXPECT_EQ(status(*app), std::string("switched\n") + damaged);
    // A repeated refresh must neither drop the outcome nor append the damage message a second
    // time.
    app->tick();
    EXPECT_EQ(status(*app), std::string("switched\n") + damaged);
    app->set_status("other");
    // The damaged file is still there, so the tick replaces `other`, and the earlier outcome does
    // not come back with it.
    app->tick();
    EXPECT_EQ(status(*app), damaged);
}

TEST_F(AppTest, ConnectSwitchesAndDisconnectBringsDown) {
    const std::string a = save(1, "a");
    const std::string b = save(2, "b", true);
    const std::string c = save(3, "c");
    mark_up(a);
    mark_up(b);
    const auto app = make_app();
    auto file = [&](const std::string& id) { return (data() / (id + ".conf")).string(); };
    // The complete argument list the fake pkexec should receive: interpreter, helper, action, then
    // the profile's path.
    auto call = [&](const char* action, const std::string& id) {
        return std::vector<std::string>{"/usr/bin/python3", settings_.privileged.helper.string(),
                                        action, file(id)};
    };
    // When `action` refuses at once, nothing is busy and the wait returns immediately, so this
    // serves both outcomes.
    auto run = [&](quolt::tunnel::Action action) {
        app->action(action);
        EXPECT_TRUE(wait_until([&] { return !app->busy(); }));
    };

    // Nothing is selected yet, so this ends in an error dialog before any helper call.
    run(quolt::tunnel::Action::up);
    EXPECT_EQ(
        interaction_.errors,
        (std::vector<std::pair<std::string, std::string>>{{"Подключение", "Выберите профиль"}}));
    EXPECT_TRUE(calls().empty());

    app->select(c);
    app->widgets().up->click();
    ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
    // Every raised tunnel goes down before the chosen one comes up, with one helper call for each
    // step.
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{call("down", a), call("down", b),
                                                              call("up", c)}));
    EXPECT_EQ(status(*app), "Профиль переключён; состояние интерфейса обновлено.");
    for (const Row& row : rows(*app)) EXPECT_EQ(row[4], row[0] == c ? "Поднят" : "Отключён");
    EXPECT_EQ(app->selected_key(), c);

    // Already up: nothing starts, nothing else is touched.
    mark_up(a);
    // Profile c is up already. The count stays at 3 although a is marked up again, so a is not
    // brought down either.
    run(quolt::tunnel::Action::up);
    EXPECT_EQ(status(*app), "Профиль уже подключён.");
    EXPECT_EQ(calls().size(), 3u);

    // Disconnect asks nobody whether the tunnel is up.
    for (int i = 0; i < 2; ++i) run(quolt::tunnel::Action::down);
    EXPECT_EQ(calls().back(), call("down", c));
    EXPECT_EQ(calls().size(), 5u);
    EXPECT_EQ(status(*app), "Операция выполнена; состояние интерфейса обновлено.");

    // The first failure ends the switch: b was to go down second and refused.
    mark_up(b);
    // Clearing the record leaves only this switch in it, where a is the first call and b the
    // second, the one told to fail.
    fs::remove(temp_.path() / "calls");
    {
        // The variable must stay set for the whole switch, so `run`, which waits for the end, is
        // inside the block.
        ScopedEnvironment fail({{"QUOLT_FAKE_FAIL_CALL", std::optional<std::string>("2")}});
        run(quolt::tunnel::Action::up);
    }
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{call("down", a), call("down", b)}));
    EXPECT_EQ(status(*app),
              std::string(quolt::tunnel::operation_failed) + "engine refused call 2\n");
    // There is no rollback: a stays down, b stays up, and c is never called.
    EXPECT_FALSE(fs::exists(net() / a));
    EXPECT_TRUE(fs::exists(net() / b));

    // An untrusted helper: pkexec never runs.
    fs::permissions(settings_.privileged.helper, fs::perms(0775));
    fs::remove(temp_.path() / "calls");
    run(quolt::tunnel::Action::down);
    EXPECT_EQ(status(*app), quolt::tunnel::helper_missing);
    EXPECT_TRUE(calls().empty());
    // The one dialog is from the missing selection at the start; failures of running operations go
    // to the status line.
    EXPECT_EQ(interaction_.errors.size(), 1u);
}

TEST_F(AppTest, HappRowsOnlyHandTheUriOver) {
    save(1, "tunnel");
    apply_happ({{"Phone", uri_a}});
    const auto app = make_app();
    app->select(quolt::ui::happ_id(uri_a));

    // A known old value makes the next check prove that the action itself copied the URI.
    QApplication::clipboard()->setText("old");
    app->action(quolt::tunnel::Action::down);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), uri_a);
    EXPECT_EQ(status(*app), "Подключение Happ отключается в самом Happ.");

    const char* copied = "URI скопирован. Добавьте его в Happ через + → Буфер обмена.";
    QApplication::clipboard()->setText("old");
    // No `happ` program has been put in the fake folder yet, so the configured page is opened
    // instead.
    app->action(quolt::tunnel::Action::up);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), uri_a);
    EXPECT_EQ(interaction_.opened, std::vector<std::string>{"https://happ.example/"});
    EXPECT_EQ(status(*app), copied);

    // With an executable of that name on PATH, the program is started and the page is not opened
    // again, so the count stays at 1.
    write_file(bin() / "happ", "#!/bin/sh\n", 0755);
    app->action(quolt::tunnel::Action::up);
    EXPECT_EQ(interaction_.started, std::vector<fs::path>{bin() / "happ"});
    EXPECT_EQ(interaction_.opened.size(), 1u);
    // Handing over a URI starts no background operation and never reaches pkexec.
    EXPECT_FALSE(app->busy());
    EXPECT_TRUE(calls().empty());

    // One damaged file anywhere: the Happ lookup builds the whole bundle, and fails with it.
    write_file(data() / "quolt00000000.conf", "[Interface]\nPostUp = rm -rf /\n", 0600);
    app->action(quolt::tunnel::Action::down);
    ASSERT_EQ(interaction_.errors.size(), 1u);
    EXPECT_EQ(
        interaction_.errors[0],
        std::make_pair(std::string("Подключение"), std::string("Недопустимая директива: PostUp")));
}

TEST(Rows, AddressAndUriHost) {
    // The key matches in any letter case, the value keeps its comma-separated list, and the second
    // Address line is ignored.
    EXPECT_EQ(quolt::ui::profile_address("[Interface]\nPrivateKey = k\nADDRESS = 10.0.0.2/32, "
                                         "fd00::2/128\nAddress = 10.9.9.9/32\n"),
              "10.0.0.2/32, fd00::2/128");
    EXPECT_EQ(quolt::ui::profile_address("[Interface]\nAddressX = 1\n"), "");
    // The less obvious cases: the last `@` ends the user part, but one after the slash belongs to
    // the path and is ignored. A vmess payload has no separators, so all of it counts as the host.
    // An authority with only a port gives an empty host, and lower case applies beyond ASCII.
    const struct {
        const char* uri;
        const char* host;
    } cases[] = {
        {"vless://id@Example.COM:443?x=1#n", "example.com"},
        {"ss://method:pass@[2001:DB8::1]:8388", "2001:db8::1"},
        {"trojan://a@b@Host.Example", "host.example"},
        {"socks://HOST:1080/path@x", "host"},
        {"vmess://eyJhZGQiOiJ4In0=", "eyjhzgqioij4in0="},
        {"ss://", ""},
        {"hy2://@:443", ""},
        {"vless://ID@ПРИМЕР.РФ:443", "пример.рф"},
    };
    for (const auto& c : cases) EXPECT_EQ(quolt::ui::uri_host(c.uri), c.host) << c.uri;
}

}  // namespace
