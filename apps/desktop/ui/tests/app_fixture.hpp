/*
 * Lets a test run a real App against a temporary folder, with its dialogs, external programs and
 * environment replaced. A test first fills the data folder and the answer queues, then creates the
 * App, drives it, and compares its rows and status with what the fake Interaction and the fake
 * pkexec recorded. The folders under one temporary root tie this together: the environment
 * variables, the settings and the helper methods all point into it. Results posted by background
 * work arrive only while events are processed, which is what the bounded wait is for.
 */
#pragma once
// What the window's tests share: an Interaction that answers dialogs from queues and records what
// the window asked, a fixture with a data folder and a fake pkexec, and a bounded event wait.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <QTreeWidget>
#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <quolt/json.hpp>
#include <quolt/store.hpp>
#include <quolt/ui.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop_fixture.hpp"
#include "rows.hpp"

namespace quolt::ui_testing {

namespace fs = std::filesystem;
using namespace quolt::desktop_testing;
using quolt::ui::App;
using Json = nlohmann::ordered_json;
using Row = std::array<std::string, 5>;  // key and the four cells

// The defaulted comparison in this and the next two types lets a test compare a whole recorded
// list with the expected one in a single EXPECT_EQ.
struct Question {
    std::string title;
    std::string text;
    bool operator==(const Question&) const = default;
};
struct Prompt {
    std::string title;
    std::string label;
    bool masked;
    bool operator==(const Prompt&) const = default;
};
struct SaveDialog {
    std::string initial_name;
    std::string default_suffix;
    std::string filters;
    bool operator==(const SaveDialog&) const = default;
};
// GoogleTest prints values through these operators when a comparison fails. They must stay in the
// namespace of their types, or argument-dependent lookup would not find them.
inline std::ostream& operator<<(std::ostream& out, const Question& q) {
    return out << "{" << q.title << " | " << q.text << "}";
}
inline std::ostream& operator<<(std::ostream& out, const Prompt& p) {
    return out << "{" << p.title << " | " << p.label << " | masked " << p.masked << "}";
}
inline std::ostream& operator<<(std::ostream& out, const SaveDialog& s) {
    return out << "{" << s.initial_name << " | " << s.default_suffix << " | " << s.filters << "}";
}

// Answers the window's dialogs from queues and records what it asks, shows or starts. An empty
// queue answers as a user who cancels (or says no) would.
struct FakeInteraction : quolt::ui::Interaction {
    // An explicit std::nullopt in a queue is a cancelled dialog too, which lets a test place a
    // cancel between or after real answers.
    std::deque<std::optional<fs::path>> files;   // the answers of the next open-file dialogs
    std::deque<std::optional<fs::path>> saves;   // the answers of the next save-file dialogs
    std::deque<bool> answers;                    // the answers of the next yes/no questions
    std::deque<std::optional<QString>> replies;  // the answers of the next text prompts

    // Requests are recorded in call order and before the answer is taken, so a cancelled dialog is
    // listed as well.
    std::vector<std::string> open_filters;
    std::vector<SaveDialog> save_dialogs;
    std::vector<Question> questions;
    std::vector<Prompt> prompts;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<fs::path> started;
    std::vector<std::string> opened;

    std::optional<fs::path> open_file(QWidget*, const QString&, const QString& filters) override {
        open_filters.push_back(filters.toStdString());
        // T is deduced from both arguments of `take`, so the fallback has to be a typed empty
        // optional; a bare std::nullopt would make the deduction conflict.
        return take(files, std::optional<fs::path>());
    }
    std::optional<fs::path> save_file(QWidget*, const QString& initial_name,
                                      const QString& default_suffix,
                                      const QString& filters) override {
        save_dialogs.push_back(
            {initial_name.toStdString(), default_suffix.toStdString(), filters.toStdString()});
        return take(saves, std::optional<fs::path>());
    }
    bool ask(QWidget*, const QString& title, const QString& text) override {
        questions.push_back({title.toStdString(), text.toStdString()});
        return take(answers, false);
    }
    std::optional<QString> prompt(QWidget*, const QString& title, const QString& label,
                                  bool masked) override {
        prompts.push_back({title.toStdString(), label.toStdString(), masked});
        return take(replies, std::optional<QString>());
    }
    void show_error(QWidget*, const QString& title, const QString& text) override {
        errors.emplace_back(title.toStdString(), text.toStdString());
    }
    void start_program(const fs::path& program) override { started.push_back(program); }
    void open_url(const QString& url) override { opened.push_back(url.toStdString()); }

  private:
    template <typename T>
    static T take(std::deque<T>& queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }
};

// Processes events until `done` holds, for at most 20 seconds.
inline bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Each test gets a new fixture object, and so its own folders, environment and queues. The App is
// held by the test body, so it is destroyed before the settings and the Interaction it was made
// with.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(net());
        write_file(bin() / "pkexec", fake_pkexec, 0755);
        // The data folder is only named here, not created, so that a test can check the
        // permissions the App gives it.
        settings_.data_folder = temp_.path() / "home" / "QuoltVPN";
        settings_.resource_folder = QUOLT_RESOURCES;
        // The window looks for raised interfaces in the same folder that the fake pkexec gets as
        // QUOLT_FAKE_UP_DIR, so a faked up or down shows in the rows.
        settings_.state.net_folder = net();
        settings_.privileged.helper = temp_.path() / "linux_helper.py";
        settings_.privileged.limit = std::chrono::milliseconds(20000);
        settings_.happ_page = "https://happ.example/";
        // Mode 0755 matters: the tests expect a helper that its group may write to be refused.
        write_file(settings_.privileged.helper, "# helper\n", 0755);
    }

    fs::path bin() const { return temp_.path() / "bin"; }
    fs::path net() const { return temp_.path() / "net"; }
    fs::path data() const { return settings_.data_folder; }
    std::vector<std::vector<std::string>> calls() const {
        return recorded_calls(temp_.path() / "calls");
    }
    std::unique_ptr<App> make_app() { return std::make_unique<App>(settings_, interaction_); }

    std::string save(int n, const std::string& label, bool amnezia = false) {
        return quolt::store::save_profile(data(), profile_text(n, amnezia), label);
    }
    // An interface counts as up when the net folder has an entry named after its id.
    void mark_up(const std::string& id) { fs::create_directories(net() / id); }
    // Starts from the bundle of what is already stored, so existing profiles and entries stay in
    // it. The id comes from `happ_id`, which lets a test select the row by its URI.
    void apply_happ(const std::vector<std::pair<std::string, std::string>>& entries) {
        Json bundle = quolt::store::bundle_data(data(), std::nullopt);
        for (const auto& [name, uri] : entries)
            bundle["profiles"].push_back({{"id", quolt::ui::happ_id(uri)},
                                          {"name", name},
                                          {"protocol", "happ"},
                                          {"uri", uri}});
        quolt::store::apply_bundle(data(), bundle);
    }

    // Keeps the order on screen, so comparisons also check sorting. The key is read from the user
    // data of column 0.
    static std::vector<Row> rows(const App& app) {
        std::vector<Row> result;
        const QTreeWidget* tree = app.widgets().tree;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = tree->topLevelItem(i);
            result.push_back({item->data(0, Qt::UserRole).toString().toStdString(),
                              item->text(0).toStdString(), item->text(1).toStdString(),
                              item->text(2).toStdString(), item->text(3).toStdString()});
        }
        return result;
    }
    static std::vector<std::string> keys(const App& app) {
        std::vector<std::string> result;
        for (const Row& row : rows(app)) result.push_back(row[0]);
        return result;
    }
    static std::string status(const App& app) { return app.status().toStdString(); }

    // Must be declared before `environment_`, whose initialiser uses its path. The fake folder
    // comes first in PATH, so its pkexec is found before a system one.
    TempDir temp_;
    // The owner token of a control service started here is its own, never one from outside.
    ScopedEnvironment environment_{{{"PATH", (temp_.path() / "bin").string() + ":/usr/bin:/bin"},
                                    {"QUOLT_FAKE_CALLS", (temp_.path() / "calls").string()},
                                    {"QUOLT_FAKE_UP_DIR", (temp_.path() / "net").string()},
                                    {"QUOLT_FAKE_FAIL_CALL", std::nullopt},
                                    {"QUOLT_TOKEN", std::nullopt}}};
    quolt::ui::Settings settings_;
    FakeInteraction interaction_;
};

}  // namespace quolt::ui_testing
