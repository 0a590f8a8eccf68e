// The page that hands the owner token to the browser. Opening the browser at an address that holds
// the token would put it on the command lines of the opener and of the browser, which every local
// user can read; a private file that forwards the browser keeps it between us and the browser.
#include <quolt/exchange.hpp>
#include <quolt/files.hpp>
#include <quolt/store.hpp>
#include <system_error>

#include "percent.hpp"

namespace quolt::exchange {

namespace fs = std::filesystem;

namespace {

fs::path launch_page(const fs::path& data_folder) {
    return data_folder / "launch" / "control.html";
}

}  // namespace

fs::path write_launch_page(const fs::path& data_folder, std::uint16_t port,
                           std::string_view token) {
    store::storage(data_folder);
    const fs::path page = launch_page(data_folder);
    files::make_folder(page.parent_path(), 0700);
    const std::string address =
        "http://127.0.0.1:" + std::to_string(port) + "/#token=" + percent_encoded(token);
    const std::string html =
        "<!DOCTYPE html>\n"
        "<html lang=\"ru\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<title>QuoltVPN</title>\n"
        // replace(): the page does not stay in the tab's history.
        "<script>window.location.replace(\"" + address + "\");</script>\n"
        "</head>\n"
        "<body>\n"
        "<p><a href=\"" + address + "\">Открыть мастер настройки серверов</a></p>\n"
        "</body>\n"
        "</html>\n";
    files::write_atomic(page, html, 0600, files::Durability::no_sync,
                        files::ExistingMode::replace);
    return page;
}

void remove_launch_page(const fs::path& data_folder) {
    std::error_code ignored;
    fs::remove(launch_page(data_folder), ignored);
}

}  // namespace quolt::exchange
