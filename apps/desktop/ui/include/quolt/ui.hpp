#pragma once
// The desktop window: the list of stored tunnel profiles and Happ entries with the state of their
// tunnels, the buttons of every desktop action, a status line, a refresh every 5 seconds and at
// most one long operation at a time on a background thread. The only module that links Qt.
#include <QMainWindow>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <quolt/json.hpp>
#include <quolt/launcher.hpp>
#include <quolt/tunnel.hpp>
#include <string>

class QApplication;
class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace quolt::control {
class Server;
}

namespace quolt::ui {

using Json = nlohmann::ordered_json;

// What the window takes from outside; tests point it at temporary folders.
struct Settings {
    std::filesystem::path data_folder;
    std::filesystem::path resource_folder;  // what the control service started here serves
    tunnel::Privileged privileged;  // who switches tunnels, and how long it may take
    tunnel::StateQuery state;       // where the state of tunnels is asked
    QString happ_page = QString::fromUtf8(tunnel::happ_page.data(), tunnel::happ_page.size());
};

// Dialogs, message boxes and outside programs: the window asks the user and the desktop only
// through this, so that tests can answer in their place.
class Interaction {
  public:
    virtual ~Interaction() = default;
    // An open-file dialog; nothing when the user cancels. `filters` in Qt's "Name (*.x);;..." form.
    virtual std::optional<std::filesystem::path> open_file(QWidget* parent, const QString& title,
                                                           const QString& filters) = 0;
    // A save-file dialog; nothing when the user cancels. `default_suffix` without its dot is added
    // to a name typed without one; `filters` may be empty.
    virtual std::optional<std::filesystem::path> save_file(QWidget* parent,
                                                           const QString& initial_name,
                                                           const QString& default_suffix,
                                                           const QString& filters) = 0;
    // A yes/no question; true when the user answers yes.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text) = 0;
    // A one-line text prompt; nothing when the user cancels. `masked` shows '*' for each character.
    virtual std::optional<QString> prompt(QWidget* parent, const QString& title,
                                          const QString& label, bool masked) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    // Starts a program without arguments and without waiting for it.
    virtual void start_program(const std::filesystem::path& program) = 0;
    // Opens an address in the default browser.
    virtual void open_url(const QString& url) = 0;
};

// The real dialogs, message boxes, program starts and browser.
std::unique_ptr<Interaction> system_interaction();

// The flat light theme for the whole application: Fusion, white backgrounds, text #142348.
void apply_theme(QApplication& application);

// The buttons and labels that actions and tests reach.
struct Widgets {
    QPushButton* import_profile;  // "Импорт .conf"
    QPushButton* panel_download;  // "Получить из панели"
    QPushButton* refresh;         // "Проверить"
    QPushButton* setup_servers;   // "Настроить серверы"
    QPushButton* import_bundle;   // "Импорт конфига"
    QPushButton* export_bundle;   // "Экспорт конфига"
    QPushButton* up;              // "Подключить"
    QPushButton* down;            // "Отключить"
    QPushButton* export_profile;  // "Экспорт .conf"
    QTreeWidget* tree;
    QLabel* status;
    QLabel* hint;
};

class App : public QMainWindow {
  public:
    // Builds the window, refreshes once, and schedules the first tick 5 seconds later. A refresh
    // that fails as a whole shows its message in the status line.
    App(Settings settings, Interaction& interaction, QWidget* parent = nullptr);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Settings& settings() const { return settings_; }
    const Widgets& widgets() const { return widgets_; }
    bool busy() const { return busy_; }
    QString status() const;
    // Replaces the status line's text, the outcome of the last background operation included.
    void set_status(const QString& text);

    // Whether the tunnel of a profile is up, asked of the system every time.
    bool interface_up(const std::string& profile_id, const std::string& protocol) const;

    // The key of the selected row, if a row is selected.
    std::optional<std::string> selected_key() const;
    // The profile file of the selected row, `<data folder>/<row key>.conf`; fails with
    // "Выберите профиль" when no row is selected. For a Happ row the file does not exist.
    std::filesystem::path selected() const;
    void select(const std::string& key);

    // Refills the list from the store and asks each tunnel's state. A damaged profile file gets
    // no row and sets the damage message; a bad labels.json or bundle.json, or a Happ entry whose
    // key already has a row, fails the whole refresh (after the rows added so far).
    void reload();
    // reload, with a failure shown in the status line: construction, ticks, "Проверить" and the
    // end of a background operation.
    void refresh();
    // The periodic refresh: skipped while busy, then the next one in 5 seconds.
    void tick();

    // "Импорт .conf": a tunnel profile, or a Happ URI in a .txt file.
    void import_file();

    // The store's bundle with the selected row as `active`.
    Json bundle_data() const;
    // Writes a bundle into the store, refreshes, and selects the bundle's `active` row.
    Json apply_bundle(const Json& bundle);

    // What the GUI thread does with a background operation's result: it stores what the
    // operation fetched (the store is not for two threads at once) and names the row to select.
    using Completion = std::function<std::optional<std::string>()>;
    // Runs `operation` on a background thread unless one already runs (then it is dropped), and
    // its completion, if it returns one, on the GUI thread. The status line shows `success`, or
    // the failure's message, once both are done.
    void work(std::function<Completion()> operation, const QString& success);
    // The end of a background operation, on the GUI thread.
    void finished(const QString& result, const Completion& completion = {});

    // "Подключить" (up) and "Отключить" (down).
    void action(tunnel::Action action);

    // "Импорт конфига", "Экспорт конфига", "Экспорт .conf" and "Получить из панели".
    void import_bundle();
    void export_bundle();
    void export_profile();
    void from_panel();
    // "Настроить серверы": starts the control service in this process on the first press, then
    // opens the browser at it through a private launch page, which the window removes when it
    // closes.
    void open_control();
    // The control service this window started, if any.
    const control::Server* control() const { return control_.get(); }

  private:
    struct Mailbox;

    void build();
    void start_tick();
    // Refreshes after a bundle was applied and selects its `active` row, or else its first
    // tunnel profile, so that Connect is one click away.
    void show_applied(const Json& canonical);

    Settings settings_;
    Interaction& interaction_;
    Widgets widgets_{};
    QTimer* timer_ = nullptr;
    bool busy_ = false;
    // How the last background operation ended, while the status line still shows it: a refresh
    // that finds a damaged profile adds its notice below instead of hiding the outcome.
    QString outcome_;
    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<control::Server> control_;
};

// The main-window run mode: the application, the window and the event loop until it closes.
int run_window(const launcher::Context& context);

}  // namespace quolt::ui
