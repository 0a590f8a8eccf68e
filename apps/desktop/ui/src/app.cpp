/*
 * Shows the stored VPN profiles in a window and carries out what its buttons ask. The data folder
 * holds the state: reload() rebuilds the table from it, and refresh() repeats that at start, on
 * request, after a background operation and on a timer. Tunnel switches and panel downloads go
 * through work() to a detached thread; the result returns through Mailbox to finished() on the GUI
 * thread, which runs the follow-up step, sets the status and restores the selection. While busy_
 * is set, no second operation starts and the timed reload pauses. Dialogs, the browser and outside
 * programs are reached through the Interaction object.
 */
#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <mutex>
#include <quolt/configuration.hpp>
#include <quolt/control.hpp>
#include <quolt/errors.hpp>
#include <quolt/exchange.hpp>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/ui.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "qt_text.hpp"
#include "rows.hpp"

namespace quolt::ui {

namespace fs = std::filesystem;

namespace {

constexpr int tick_interval_ms = 5000;
constexpr int row_height = 36;
// Column 0 of each row carries the profile key under this role, apart from the visible label.
// Selection works on the key, so two profiles may share a label.
constexpr int key_role = Qt::UserRole;

// The style sheet below spells out these same two colours as literals, so a change here has to be
// repeated there.
const QString text_colour = QStringLiteral("#142348");
const QString hint_colour = QStringLiteral("#56617b");

const char* const busy_text = "Выполняется… Подтвердите системный запрос прав.";
const char* const damaged_text = "Есть повреждённый профиль; повторите импорт.";

// Without Segoe UI the system's general font is used; size and weight are set on either one.
QFont house_font(int points, bool bold = false) {
    QFont font = QFontDatabase::hasFamily(QStringLiteral("Segoe UI"))
                     ? QFont(QStringLiteral("Segoe UI"))
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// setColor() without a colour group covers active, inactive and disabled widgets alike. The greyed
// text of disabled buttons therefore comes from the style sheet, not from here.
QPalette house_palette() {
    QPalette palette;
    const QColor white(Qt::white);
    const QColor text(text_colour);
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase,
                            QPalette::Button, QPalette::ToolTipBase}) {
        palette.setColor(role, white);
    }
    for (const auto role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
        palette.setColor(role, text);
    }
    palette.setColor(QPalette::PlaceholderText, QColor(hint_colour));
    palette.setColor(QPalette::Highlight, QColor(QStringLiteral("#dce6fb")));
    palette.setColor(QPalette::HighlightedText, text);
    return palette;
}

// Set on the window in build(), from where it also reaches child widgets and the dialogs opened
// with the window as parent; the window itself holds no QLineEdit, so that rule is for the
// dialogs. The #frame and #hint selectors match by object name, so the setObjectName() calls in
// build() must keep these names.
const char* const style_sheet = R"(
QMainWindow, QWidget#frame { background: #ffffff; }
QLabel { color: #142348; background: transparent; }
QLabel#hint { color: #56617b; }
QPushButton {
    background: #ffffff; color: #142348; padding: 10px;
    border: 1px solid #c9d1e2; border-radius: 6px;
}
QPushButton:hover { background: #f3f6fb; }
QPushButton:pressed { background: #e7ecf6; }
QPushButton:disabled { color: #a2aabb; border-color: #e1e6ef; }
QTreeWidget { background: #ffffff; color: #142348; border: 1px solid #dfe4ee; }
QTreeWidget::item:selected { background: #dce6fb; color: #142348; }
QLineEdit { lineedit-password-character: 42; }
QHeaderView::section {
    background: #ffffff; color: #142348; padding: 6px;
    border: none; border-bottom: 1px solid #dfe4ee;
}
)";

// Every row is 36 pixels high, whatever the font.
class RowHeight : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Only the height is replaced; the width still follows the cell's content.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(row_height);
        return size;
    }
};

// The new row has no owner until the caller adds it to the tree, which then deletes it. The key
// goes into item data because none of the four visible columns is sure to show it.
QTreeWidgetItem* make_row(const std::string& key, const std::string& label, const QString& protocol,
                          const std::string& address, const QString& state) {
    auto* row = new QTreeWidgetItem(QStringList{qt_text(label), protocol, qt_text(address), state});
    row->setData(0, key_role, qt_text(key));
    return row;
}

// Everything but "awg" is named WireGuard. That holds for the rows built from .conf files; Happ
// rows pass their own name to make_row() and do not come here.
QString protocol_name(const std::string& protocol) {
    return protocol == "awg" ? QStringLiteral("AmneziaWG") : QStringLiteral("WireGuard");
}

// Reported for a thrown object that is not a std::exception and so has no message to show.
const char* const unknown_failure = "Операция не выполнена";

}  // namespace

// Carries a background operation's result to the window. The window may be gone by then (the
// user closed it): the destructor clears `window` under the lock, and Qt drops calls posted to a
// window that is destroyed before they run.
struct App::Mailbox {
    // Guards `window`, which the GUI thread clears while a worker may be reading it.
    std::mutex lock;
    App* window = nullptr;

    // Called on the worker thread. The lock is held across both the null check and the posting, so
    // the window cannot be destroyed between them: the destructor waits until the call is queued
    // on a window that still exists. The queued connection makes the lambda run later on the
    // window's own thread, which is why finished() may touch widgets and busy_ without a lock.
    void post(std::string result, Completion completion) {
        const std::lock_guard guard(lock);
        if (window == nullptr) return;
        App* const target = window;
        QMetaObject::invokeMethod(
            target,
            [target, text = std::move(result), completion = std::move(completion)] {
                target->finished(qt_text(text), completion);
            },
            Qt::QueuedConnection);
    }
};

void apply_theme(QApplication& application) {
    // create() returns null when the style is not available; the platform's own style then stays,
    // with the house palette and font on top.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        application.setStyle(fusion);
    }
    application.setPalette(house_palette());
    application.setFont(house_font(11));
}

App::App(Settings settings, Interaction& interaction, QWidget* parent)
    : QMainWindow(parent),
      settings_(std::move(settings)),
      interaction_(interaction),
      mailbox_(std::make_shared<Mailbox>()) {
    // The mailbox is shared: a worker keeps its own reference, so it can still lock and look at
    // the mailbox after the window has gone.
    mailbox_->window = this;
    build();
    refresh();
    start_tick();
}

// The inner scope releases the lock before the page is removed, so a worker waiting to post is not
// held up by file work. control_ is set once open_control() has started the server, and a launch
// page is written only after that, so without it there is nothing to remove.
App::~App() {
    {
        const std::lock_guard guard(mailbox_->lock);
        mailbox_->window = nullptr;
    }
    if (control_) exchange::remove_launch_page(settings_.data_folder);
}

// Creates the widgets from top to bottom, then the connections and the timer, which is left
// stopped. The constructor calls this before refresh(), because reload() and set_status() use the
// tree and the status label without checking that they exist.
void App::build() {
    setWindowTitle(QStringLiteral("QuoltVPN"));
    resize(880, 600);
    setMinimumSize(700, 470);
    setPalette(house_palette());
    setFont(house_font(11));
    setStyleSheet(QString::fromUtf8(style_sheet));

    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("frame"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(28, 28, 28, 28);
    // No automatic spacing: each gap is given by an addSpacing() call, so gaps can differ from row
    // to row.
    column->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("QuoltVPN"), frame);
    title->setFont(house_font(27, true));
    column->addWidget(title, 0, Qt::AlignLeft);
    column->addSpacing(5);
    auto* subtitle = new QLabel(QStringLiteral("Ваши устройства. Ваша сеть."), frame);
    subtitle->setFont(house_font(13));
    column->addWidget(subtitle, 0, Qt::AlignLeft);
    column->addSpacing(20);

    auto button = [frame](const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), frame);
        b->setAutoDefault(false);
        return b;
    };
    // A bar: buttons on the left, those at `spaced` with 10 pixels on either side, then the rest.
    auto bar = [column](std::initializer_list<QPushButton*> left, QPushButton* spaced,
                        QPushButton* right) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        for (QPushButton* b : left) {
            if (b == spaced) row->addSpacing(10);
            row->addWidget(b);
            if (b == spaced) row->addSpacing(10);
        }
        row->addStretch(1);
        if (right) row->addWidget(right);
        column->addLayout(row);
    };

    widgets_.import_profile = button("Импорт .conf");
    widgets_.panel_download = button("Получить из панели");
    widgets_.refresh = button("Проверить");
    bar({widgets_.import_profile, widgets_.panel_download}, widgets_.panel_download,
        widgets_.refresh);
    column->addSpacing(16);

    widgets_.setup_servers = button("Настроить серверы");
    widgets_.import_bundle = button("Импорт конфига");
    widgets_.export_bundle = button("Экспорт конфига");
    bar({widgets_.setup_servers, widgets_.import_bundle, widgets_.export_bundle},
        widgets_.import_bundle, nullptr);
    column->addSpacing(16);

    auto* tree = new QTreeWidget(frame);
    tree->setColumnCount(4);
    tree->setHeaderLabels({QStringLiteral("Профиль"), QStringLiteral("Протокол"),
                           QStringLiteral("VPN-адрес"), QStringLiteral("Интерфейс")});
    // The last width is only a starting value: the header stretches its last section over whatever
    // the first three (180 + 130 + 180 = 490 pixels) leave free.
    const int widths[] = {180, 130, 180, 130};
    for (int i = 0; i < 4; ++i) tree->setColumnWidth(i, widths[i]);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    // Lets the tree measure one row and reuse the result for the rest, which is valid because the
    // RowHeight delegate gives them the same height.
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setItemDelegate(new RowHeight(tree));
    tree->header()->setStretchLastSection(true);
    widgets_.tree = tree;
    column->addWidget(tree, 1);
    column->addSpacing(18);

    widgets_.up = button("Подключить");
    widgets_.down = button("Отключить");
    widgets_.export_profile = button("Экспорт .conf");
    bar({widgets_.up, widgets_.down}, widgets_.down, widgets_.export_profile);
    column->addSpacing(18);

    widgets_.status = new QLabel(
        QStringLiteral("Импортируйте профиль сервера или получите его из панели."), frame);
    widgets_.status->setWordWrap(true);
    widgets_.status->setMaximumWidth(780);
    widgets_.status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Added without an alignment: a wrapping label then gets the height its lines need.
    column->addWidget(widgets_.status);
    column->addSpacing(16);

    widgets_.hint =
        new QLabel(QStringLiteral("Статус интерфейса не подтверждает доступ в интернет.\n"
                                  "Для AWG и WireGuard нужны установленные VPN-движки."),
                   frame);
    widgets_.hint->setObjectName(QStringLiteral("hint"));
    widgets_.hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(widgets_.hint, 0, Qt::AlignLeft);

    setCentralWidget(frame);

    // `this` is the context object of each connection, so the connections end with the window and
    // no lambda runs on a destroyed one.
    connect(widgets_.import_profile, &QPushButton::clicked, this, [this] { import_file(); });
    connect(widgets_.panel_download, &QPushButton::clicked, this, [this] { from_panel(); });
    connect(widgets_.setup_servers, &QPushButton::clicked, this, [this] { open_control(); });
    connect(widgets_.import_bundle, &QPushButton::clicked, this, [this] { import_bundle(); });
    connect(widgets_.export_bundle, &QPushButton::clicked, this, [this] { export_bundle(); });
    connect(widgets_.export_profile, &QPushButton::clicked, this, [this] { export_profile(); });
    connect(widgets_.refresh, &QPushButton::clicked, this, [this] { refresh(); });
    connect(widgets_.up, &QPushButton::clicked, this, [this] { action(tunnel::Action::up); });
    connect(widgets_.down, &QPushButton::clicked, this, [this] { action(tunnel::Action::down); });

    timer_ = new QTimer(this);
    // Single shot: tick() starts it again when its reload is done. The 5000 ms thus count from the
    // end of one reload, and slow reloads cannot pile up.
    timer_->setSingleShot(true);
    timer_->setInterval(tick_interval_ms);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
}

void App::start_tick() {
    timer_->start();
}

QString App::status() const {
    return widgets_.status->text();
}

// For messages that replace what was there. Clearing outcome_ matters because reload() puts
// outcome_ back into the label whenever it finds a damaged file; an old result would otherwise
// return over the newer message. finished() is the one place that fills outcome_ again, after
// calling this.
void App::set_status(const QString& text) {
    outcome_.clear();
    widgets_.status->setText(text);
}

bool App::interface_up(const std::string& profile_id, const std::string& protocol) const {
    return tunnel::interface_up(profile_id, protocol, settings_.state);
}

// The tree allows a single selection, so the first selected row is the only one. Empty when
// nothing is selected.
std::optional<std::string> App::selected_key() const {
    const QList<QTreeWidgetItem*> rows = widgets_.tree->selectedItems();
    if (rows.isEmpty()) return std::nullopt;
    return rows.front()->data(0, key_role).toString().toStdString();
}

// A key "home" gives <data folder>/home.conf. Whether the file exists is not checked here; without
// a selection this throws, so callers keep it inside their try block and show the message.
fs::path App::selected() const {
    const auto key = selected_key();
    if (!key) throw ValidationError("Выберите профиль");
    return settings_.data_folder / (*key + ".conf");
}

// Selects the row with this key. When no row has it, the selection stays as it is, so callers may
// pass the key of a profile that has since disappeared.
void App::select(const std::string& key) {
    QTreeWidget* tree = widgets_.tree;
    const QString wanted = qt_text(key);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        if (row->data(0, key_role).toString() == wanted) {
            tree->setCurrentItem(row);
            row->setSelected(true);
            return;
        }
    }
}

// Rebuilds the table in two parts, first the tunnels from the .conf files, then the Happ entries
// from the manifest. A bad .conf file is skipped with a notice, while a failure in the labels or
// the manifest leaves as an exception. refresh() turns that into status text; the import paths
// show it in a dialog.
void App::reload() {
    // Read before clear(), which deletes the rows and the selection with them.
    const std::optional<std::string> remembered = selected_key();
    QTreeWidget* tree = widgets_.tree;
    tree->clear();

    const fs::path& folder = settings_.data_folder;
    store::storage(folder);
    // A hash map: the ordered JSON object would be searched from the front for every file.
    std::unordered_map<std::string, std::string> labels;
    const store::Json names = store::labels(folder);
    for (auto name = names.begin(); name != names.end(); ++name) {
        labels.emplace(name.key(), name->get<std::string>());
    }

    std::unordered_set<std::string> keys;
    QList<QTreeWidgetItem*> rows;
    bool damaged = false;
    for (const fs::path& file : store::profile_files(folder)) {
        // Whatever goes wrong with one file costs that file its row, nothing more.
        try {
            profiles::TunnelProfile profile = profiles::validate(store::read_profile_file(file));
            const std::string address = profile_address(profile.canonical_text);
            const bool up = interface_up(profile.profile_id, profile.protocol);
            // insert() tells whether the id is new. The first file with an id keeps its row; a
            // second one lands in the catch below and counts as damaged. The id is taken only
            // after the calls that can throw, so a file that fails in them does not block a good
            // file with the same id.
            if (!keys.insert(profile.profile_id).second) {
                throw ValidationError("Duplicate profile");
            }
            const auto label = labels.find(profile.profile_id);
            // A profile without a stored label is shown under its id.
            rows.append(make_row(profile.profile_id,
                                 label != labels.end() ? label->second : profile.profile_id,
                                 protocol_name(profile.protocol), address,
                                 up ? QStringLiteral("Поднят") : QStringLiteral("Отключён")));
        } catch (const std::exception&) {
            damaged = true;
        }
    }
    // Added before the manifest is read, so the tunnels stay visible if reading it fails.
    tree->addTopLevelItems(rows);
    // Drops the pointers only; the tree owns the items now. The list is reused for the Happ rows,
    // and the tunnel rows must not be handed over a second time.
    rows.clear();
    if (damaged) {
        const QString notice = QString::fromUtf8(damaged_text);
        // Written to the label directly, since set_status() would clear outcome_. The text is
        // composed afresh from outcome_ at every reload, so after ten ticks the notice still
        // stands there once, below the last operation's result.
        widgets_.status->setText(outcome_.isEmpty() ? notice : outcome_ + '\n' + notice);
    }

    const store::Json manifest = store::manifest(folder);
    for (const auto& entry : manifest.at("profiles")) {
        // Entries of other protocols are passed over: tunnels got their rows from their files
        // above.
        if (entry.at("protocol") != "happ") continue;
        const std::string key = entry.at("id").get<std::string>();
        // `keys` already holds the tunnel ids, so a Happ entry that repeats one of those is caught
        // as well. The Happ rows gathered so far are added first; the exception would otherwise
        // lose them.
        if (!keys.insert(key).second) {
            tree->addTopLevelItems(rows);
            throw ValidationError("Duplicate profile: " + key);
        }
        rows.append(make_row(key, entry.at("name").get<std::string>(), QStringLiteral("Happ"),
                             uri_host(entry.at("uri").get<std::string>()),
                             QStringLiteral("Внешний клиент")));
    }
    tree->addTopLevelItems(rows);

    // Restored by key, because the row objects are new. If the profile is gone, nothing is
    // selected.
    if (remembered) select(*remembered);
}

// Failures go to the status line and not to a dialog: this also runs from the timer, where a
// lasting error would open a new dialog every few seconds.
void App::refresh() {
    try {
        reload();
    } catch (const std::exception& failure) {
        set_status(qt_text(failure.what()));
    }
}

void App::tick() {
    // Skipped during an operation so the progress text stays in place; finished() reloads when the
    // operation ends. The timer is started again either way.
    if (!busy_) refresh();
    start_tick();
}

// Takes either a Happ URI, which is merged into the bundle, or a tunnel configuration, which is
// saved as a profile of its own. The content decides, not the file extension or the chosen filter.
// Any failure ends in the dialog below.
void App::import_file() {
    const auto chosen =
        interaction_.open_file(this, QStringLiteral("Импорт .conf"),
                               QStringLiteral("VPN profile (*.conf);;Happ URI (*.txt)"));
    if (!chosen) return;
    try {
        const std::string text = store::read_profile_file(*chosen);
        utf8::check(text);
        const std::string label = file_label(*chosen);
        const std::string uri(unicode::trim(text));
        if (looks_like_happ_uri(uri)) {
            // Checked before the stored bundle is read or changed; a URI that is refused here
            // leaves everything as it was.
            configuration::happ_uri(Json(uri));
            Json bundle = bundle_data();
            const std::string id = happ_id(uri);
            Json entries = Json::array();
            // Copies every entry except the one with the new id, and the new entry is appended
            // afterwards. Importing b again into a, b, c gives a, c, b: the entry is replaced with
            // its new label and not doubled, which reload() would reject as a duplicate. An entry
            // without an id counts as "" and is kept.
            for (auto& entry : bundle["profiles"]) {
                if (entry.value("id", "") != id) entries.push_back(std::move(entry));
            }
            Json entry = Json::object();
            entry["id"] = id;
            entry["name"] = label;
            entry["protocol"] = "happ";
            entry["uri"] = uri;
            entries.push_back(std::move(entry));
            bundle["profiles"] = std::move(entries);
            apply_bundle(bundle);
        } else {
            store::save_profile(settings_.data_folder, text, label);
        }
        reload();
        // Set after reload(), which may have written its own notice to the same label.
        set_status(QStringLiteral("Профиль импортирован."));
    } catch (const std::exception& failure) {
        interaction_.show_error(this, QStringLiteral("Импорт"), qt_text(failure.what()));
    }
}

Json App::bundle_data() const {
    return store::bundle_data(settings_.data_folder, selected_key());
}

Json App::apply_bundle(const Json& bundle) {
    Json canonical = store::apply_bundle(settings_.data_folder, bundle);
    show_applied(canonical);
    return canonical;
}

// Reloads, then settles the selection: the bundle's active profile if it names one that has a row,
// otherwise whatever reload() restored, otherwise the first entry that is not Happ. With active
// null, nothing selected before and the entries happ h, awg a, wg w, the selection falls on a.
void App::show_applied(const Json& canonical) {
    reload();
    if (const auto& active = canonical.at("active"); active.is_string()) {
        select(active.get<std::string>());
    }
    if (selected_key()) return;
    for (const auto& entry : canonical.at("profiles")) {
        if (entry.at("protocol") != "happ") {
            select(entry.at("id").get<std::string>());
            return;
        }
    }
}

// Runs `operation` on a background thread. It must not touch the window or the store; what needs
// the GUI thread goes into the Completion it returns, and an empty Completion means there is
// nothing more to do. GUI thread only, since busy_ has no lock. A call during a running operation
// is dropped without a message.
void App::work(std::function<Completion()> operation, const QString& success) {
    if (busy_) return;
    busy_ = true;
    widgets_.up->setEnabled(false);
    widgets_.down->setEnabled(false);
    set_status(QString::fromUtf8(busy_text));
    try {
        // Detached: closing the window ends the process at once, whatever the operation does.
        std::thread([mailbox = mailbox_, operation = std::move(operation),
                     success = success.toStdString()] {
            // The result text is the success text, or the failure's message whatever its kind.
            try {
                Completion completion = operation();
                mailbox->post(success, std::move(completion));
            } catch (const std::exception& failure) {
                mailbox->post(failure.what(), {});
            } catch (...) {
                mailbox->post(unknown_failure, {});
            }
        }).detach();
    } catch (const std::system_error& failure) {
        // No thread was started, so nothing will ever post a result. Calling finished() here
        // clears busy_ and enables the buttons again.
        finished(qt_text(failure.what()));
    }
}

// Ends every operation started by work(), successful or not. Only a success brings a completion
// along; if that throws, its message takes the place of the success text. It may return the key of
// a profile to select.
void App::finished(const QString& result, const Completion& completion) {
    busy_ = false;
    widgets_.up->setEnabled(true);
    widgets_.down->setEnabled(true);
    QString text = result;
    std::optional<std::string> chosen;
    if (completion) {
        try {
            chosen = completion();
        } catch (const std::exception& failure) {
            text = qt_text(failure.what());
        }
    }
    set_status(text);
    // Must follow set_status(), which clears outcome_, and come before refresh(), which adds the
    // damaged-file notice to it.
    outcome_ = text;
    refresh();
    // After refresh(), because a profile the completion has just stored has no row until then.
    if (chosen) select(*chosen);
}

// Handles a selected Happ entry at once and returns. Otherwise the selected tunnel's file is read
// and validated here on the GUI thread, and the privileged step goes to work(). With nothing
// selected, the Happ search is skipped and selected() throws, so the user sees its message.
void App::action(tunnel::Action action) {
    try {
        if (const auto key = selected_key()) {
            const Json bundle = bundle_data();
            for (const auto& entry : bundle.at("profiles")) {
                if (entry.at("protocol") != "happ" || entry.at("id") != *key) continue;
                // Happ entries are switched in the Happ client itself; we only hand it the URI.
                QApplication::clipboard()->setText(qt_text(entry.at("uri").get<std::string>()));
                if (action == tunnel::Action::up) {
                    if (const auto client = tunnel::happ_client()) {
                        interaction_.start_program(*client);
                    } else {
                        interaction_.open_url(settings_.happ_page);
                    }
                    set_status(QStringLiteral(
                        "URI скопирован. Добавьте его в Happ через + → Буфер обмена."));
                } else {
                    set_status(QStringLiteral("Подключение Happ отключается в самом Happ."));
                }
                return;
            }
        }

        const fs::path file = selected();
        const profiles::TunnelProfile profile = profiles::validate(store::read_profile_file(file));
        // Copied, like the paths, so the worker does not read settings_.
        const tunnel::Privileged privileged = settings_.privileged;
        if (action == tunnel::Action::down) {
            work(
                [file, privileged] {
                    tunnel::operate(tunnel::Action::down, file, privileged);
                    return Completion();
                },
                QStringLiteral("Операция выполнена; состояние интерфейса обновлено."));
            return;
        }

        std::vector<fs::path> others;
        for (const fs::path& other : store::profile_files(settings_.data_folder)) {
            if (other.filename() == file.filename()) continue;
            // Unlike in reload(), a stored profile that fails validation is not skipped: the
            // exception leaves the loop before work() is called, so no tunnel has been touched
            // when the error is shown.
            const auto other_profile = profiles::validate(store::read_profile_file(other));
            if (interface_up(file_label(other), other_profile.protocol)) others.push_back(other);
        }
        if (interface_up(profile.profile_id, profile.protocol)) {
            set_status(QStringLiteral("Профиль уже подключён."));
            return;
        }
        // One switch: every other stored tunnel down, in order, then this one up; the first
        // failure ends it.
        work(
            [others, file, privileged] {
                // With a and b up and c chosen, this takes down a, then b, then brings up c. If b
                // fails, c is not started and a stays down; the reload in finished() then shows
                // the real state.
                for (const fs::path& other : others) {
                    tunnel::operate(tunnel::Action::down, other, privileged);
                }
                tunnel::operate(tunnel::Action::up, file, privileged);
                return Completion();
            },
            QStringLiteral("Профиль переключён; состояние интерфейса обновлено."));
    } catch (const std::exception& failure) {
        interaction_.show_error(this, QStringLiteral("Подключение"), qt_text(failure.what()));
    }
}

void App::import_bundle() {
    const auto chosen =
        interaction_.open_file(this, QString(), QStringLiteral("QuoltVPN config (*.json)"));
    if (!chosen) return;
    try {
        show_applied(exchange::import_bundle(settings_.data_folder, *chosen));
        set_status(QStringLiteral("Все профили конфига импортированы."));
    } catch (const std::exception& failure) {
        interaction_.show_error(this, QStringLiteral("Конфиг"), qt_text(failure.what()));
    }
}

void App::export_bundle() {
    // Both questions come before any file is written, so declining either one leaves nothing
    // behind.
    if (!interaction_.ask(this, QStringLiteral("Экспорт"),
                          QStringLiteral("Конфиг содержит приватные VPN-ключи. Экспортировать?"))) {
        return;
    }
    const auto destination = interaction_.save_file(this, QStringLiteral("QuoltVPN.qvp.json"),
                                                    QStringLiteral("json"), QString());
    if (!destination) return;
    try {
        exchange::export_bundle(settings_.data_folder, selected_key(), *destination);
    } catch (const std::exception& failure) {
        interaction_.show_error(this, QStringLiteral("Конфиг"), qt_text(failure.what()));
    }
}

void App::export_profile() {
    try {
        // Read and validated first: no question is asked about a profile that cannot be exported.
        const std::string canonical = exchange::exportable_profile(selected());
        if (!interaction_.ask(this, QStringLiteral("Передача доступа"),
                              QStringLiteral("Файл содержит приватный ключ. Для другого человека "
                                             "лучше создать отдельный профиль. Экспортировать?"))) {
            return;
        }
        const auto destination = interaction_.save_file(this, QString(), QStringLiteral("conf"),
                                                        QStringLiteral("VPN profile (*.conf)"));
        if (!destination) return;
        // Writes the text read at the start, so a change to the stored file while the dialogs were
        // open does not reach the export.
        exchange::export_profile(canonical, *destination);
    } catch (const std::exception& failure) {
        interaction_.show_error(this, QStringLiteral("Экспорт"), qt_text(failure.what()));
    }
}

// Asks for address, token and device in turn, then downloads in the background. A cancelled or
// blank address ends it quietly, while a malformed address or token is reported in a dialog.
void App::from_panel() {
    const QString panel = QStringLiteral("Панель");
    const auto address = interaction_.prompt(
        this, panel, QStringLiteral("Адрес панели: https://vpn.example.com или http://127.0.0.1:8787"),
        false);
    if (!address || address->trimmed().isEmpty()) return;
    exchange::PanelRequest request;
    try {
        // Checked before the next prompts, so no token is asked for when the address cannot be
        // used.
        request.address = exchange::check_panel_address(address->toStdString());
    } catch (const std::exception& failure) {
        interaction_.show_error(this, panel, qt_text(failure.what()));
        return;
    }
    const auto token = interaction_.prompt(
        this, panel, QStringLiteral("Токен администратора (только для владельца сервера):"), true);
    // Asked even when the token prompt was cancelled.
    const auto device = interaction_.prompt(this, QStringLiteral("Устройство"),
                                            QStringLiteral("Имя уже созданного устройства:"), false);
    if (!token || token->isEmpty() || !device || device->isEmpty()) return;
    request.token = token->toStdString();
    request.device = device->toStdString();
    try {
        exchange::check_panel_token(request.token);
    } catch (const std::exception& failure) {
        interaction_.show_error(this, panel, qt_text(failure.what()));
        return;
    }
    // Downloaded on the background thread, stored on the GUI thread: the store takes no lock.
    work(
        [request = std::move(request), folder = settings_.data_folder] {
            const std::string text = exchange::download(request);
            // Runs later in finished(). It needs its own copies, because the worker's lambda and
            // its request may be gone by then. The key that save_profile() returns makes
            // finished() select the new profile once the table has been reloaded.
            return Completion([folder, text, device = request.device] {
                return std::optional<std::string>(store::save_profile(folder, text, device));
            });
        },
        QStringLiteral("Профиль получен."));
}

// The first click starts the local server; later clicks reuse it and write a fresh launch page. If
// the start fails, control_ stays empty and the next click tries again.
void App::open_control() {
    const QString title = QStringLiteral("Настройка серверов");
    try {
        if (!control_) {
            // Port 0 leaves the choice of a free port to the system, so the page below takes the
            // real number from port().
            control_ = control::start(settings_.data_folder / "control", settings_.resource_folder,
                                      "127.0.0.1", 0, true);
        }
        const fs::path page =
            exchange::write_launch_page(settings_.data_folder, control_->port(), control_->token());
        interaction_.open_url(QUrl::fromLocalFile(path_text(page)).toString());
    } catch (const std::exception& failure) {
        interaction_.show_error(this, title, qt_text(failure.what()));
        return;
    }
    set_status(
        QStringLiteral("Мастер открыт в браузере. Настройка выполняется этим приложением."));
}

}  // namespace quolt::ui
