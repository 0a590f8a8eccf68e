#pragma once
// A recording double of the helper's Windows layer: a small in-memory Windows with the two shell
// folders, files, folders with owners that it holds open, links, engines with chosen exit statuses
// and a message box that returns at once. Every call is logged, in order, so that tests can check
// which steps ran.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quolt::windows_helper::fake {

struct MessageBox {
    std::string text, title;
    unsigned style;
};

struct Windows {
    bool admin = true;
    std::map<int, std::string> shell_folders{{38, "C:\\Program Files"}, {35, "C:\\ProgramData"}};
    std::map<std::string, std::string> files;    // path -> content
    std::set<std::string> programs;              // engine executables that exist
    std::map<std::string, std::string> folders;  // existing folder -> owner SID
    std::set<std::string> reparse_points;
    std::map<std::string, unsigned long> links;  // hard-link count other than 1
    // Become a link or junction between the check by path and the open of the handle that is
    // checked again (the helper folder's hold, the tunnel file's write).
    std::set<std::string> planted_before_open;
    int folders_held = 0;
    std::size_t bytes_read = 0;
    std::map<std::string, unsigned long> statuses;  // program -> exit status (default 0)
    std::map<std::string, std::string> failures;    // "read_file", "create_folder", "run" -> text
    std::vector<std::string> calls;
    std::string standard_error;
    std::vector<MessageBox> boxes;
};

// The one double that the platform functions use; each test starts from a fresh one.
extern Windows windows;

}  // namespace quolt::windows_helper::fake
