#pragma once
// QuoltVPN-helper: the elevated Windows program that installs or removes one tunnel service of the
// native engine (AmneziaWG or WireGuard for Windows) from a profile that it validates itself.
// Everything here is plain code; the Windows calls sit behind the small layer in src/platform.
#include <string>
#include <string_view>
#include <vector>

namespace quolt::windows_helper {

inline constexpr int csidl_program_files = 38;
inline constexpr int csidl_common_appdata = 35;  // ProgramData

// The helper folder's descriptor: owner and group Administrators, a protected access list that
// grants full access to LocalSystem and Administrators only, inherited by files and subfolders.
inline constexpr std::string_view folder_sddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view administrators_sid = "S-1-5-32-544";

inline constexpr std::string_view message_title = "QuoltVPN";
inline constexpr unsigned mb_iconerror = 16;

// The whole run: `arguments` are the command line without the program's own name. Returns the exit
// status: 0 done, 1 after a failure shown in a message box, 2 when the command line does not parse
// (a usage text goes to the standard error stream, and nothing else happens).
int main(const std::vector<std::string>& arguments);

// A shell folder's path (a CSIDL number); OsError "Windows system folder unavailable" otherwise.
std::string system_folder(int csidl);

}  // namespace quolt::windows_helper
