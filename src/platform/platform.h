// Everything that differs between macOS and Linux lives behind this header: the fixed places,
// child processes, opening and revealing, the folder chooser, random bytes and the resource base.
// Nothing outside src/platform/ asks which system it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tonwart::platform {

namespace fs = std::filesystem;

// The user's home folder: $HOME, else the password database entry.
fs::path home_dir();

// The support folder: ~/Library/Application Support/Tonwart on macOS,
// $XDG_DATA_HOME/Tonwart (default ~/.local/share/Tonwart) on Linux.
fs::path support_dir();

// The log file: ~/Library/Logs/Tonwart.log on macOS,
// $XDG_STATE_HOME/Tonwart.log (default ~/.local/state/Tonwart.log) on Linux.
fs::path log_path();

// The operating system's platform name as shown in the start-up log ("linux", "darwin").
std::string platform_name();

// Path of the running executable, links resolved.
fs::path executable_path();

// Where the page's files (tonwart/web, tonwart/i18n) and bin/fpcalc are found.
// Packaged mode: a program in an installed layout (<prefix>/bin/tonwart, whose files are in
// <prefix>/share/tonwart, or a macOS bundle's Contents/MacOS, whose files are in Contents/Resources)
// uses that place only, whether its files are there or not: the caller checks. Development mode,
// for a program anywhere else: the top of the source tree the program was built from.
struct ResourceBase {
  fs::path path;
  bool packaged = false;
};
ResourceBase resource_base();

// Result of a finished child process.
struct ProcessResult {
  int exit_status = -1;    // the exit code; -1 when it was killed by a signal or could not be started
  bool started = false;    // false when the program could not be run at all
  bool timed_out = false;  // true when it was killed because the time-out ran out
  std::string out;         // everything it wrote to standard output
  std::string err;         // everything it wrote to standard error
};

// Runs argv[0] (looked up on PATH when it has no "/") with the given arguments, never through a shell,
// with standard input from /dev/null, and waits for it. Standard output and error are captured.
// With a time-out the child is killed (SIGKILL) when it runs longer. Never throws for a child's failure;
// a program that cannot be started gives started=false.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Opens the address, or a local page given by its path, in the default browser (open on macOS,
// xdg-open on Linux) and waits for the tool to end; its outcome is ignored.
void open_in_browser(const std::string& address);

// Shows an existing file or folder in the system's file manager (open -R on macOS; on Linux the
// file manager's ShowItems call over D-Bus, else the containing folder with xdg-open). Returns at
// once: the tools run in the background, detached, and are collected when they end, however long
// they take; never reports a failure. The caller checks that the path exists.
void reveal(const fs::path& path);

// Sends SIGTERM to `pid` only when it is a live process of this user running this same program
// file (its executable as /proc/<pid>/exe on Linux, proc_pidpath on macOS, compared with
// executable_path()), and never to this process itself. Returns whether the signal was sent.
bool terminate_same_program(long long pid);

// The system's folder chooser with the prompt "Musikordner / Cartella musicale" (osascript on macOS,
// zenity on Linux). Returns the chosen folder with surrounding white space and trailing "/" removed
// ("/" stays "/"), or nothing when the user cancelled or the tool failed. Blocks without time limit.
std::optional<std::string> pick_folder();

// The folder chooser in the page's language ("it" Italian, anything else German), opening on the
// user's music folder (music_folder()).
struct ChooserTexts {
  std::string title;
  std::string cancel;
  std::string accept;
};
// Inline: the window module, which links nothing of ours, uses it too.
inline ChooserTexts chooser_texts(std::string_view lang) {
  if (lang == "it") return {"Cartella musicale", "Annulla", "Seleziona"};
  return {"Musikordner", "Abbrechen", "Auswählen"};
}

// Where a folder chooser opens: the user's music folder (XDG_MUSIC_DIR of ~/.config/user-dirs.dirs on
// Linux, ~/Music on macOS; else ~/Music or ~/Musik when present), otherwise the home folder.
fs::path music_folder();

// The outcome of choose_folder: the chosen folder, or nothing; `unavailable` when no chooser could be
// shown at all (no desktop to show it on, or the tool is missing), as opposed to the user cancelling.
struct FolderChoice {
  std::optional<std::string> path;
  bool unavailable = false;
};

// Like pick_folder, with the chooser titled in `lang` and opening on music_folder().
FolderChoice choose_folder(std::string_view lang);

// Cleans the chooser tool's output: white space at both ends removed, then every trailing "/";
// when nothing is left the path is "/".
std::string clean_chosen_path(const std::string& output);

// n bytes from the operating system's cryptographic random source. Throws on failure.
std::vector<unsigned char> random_bytes(std::size_t n);

// ---- extended attributes ---------------------------------------------------------------------

// Copies the extended attributes of the open file `from` onto the open file `to` (the user's own
// ones, such as colour labels and where-from notes). Attributes the caller may not set (other
// namespaces on Linux) are skipped; a file system without extended attributes is not an error.
// Throws std::system_error when a user attribute cannot be copied.
void copy_xattrs(int from, int to);

// ---- native window --------------------------------------------------------------------------

// The page calls into the host through this bridge object.
class JsApi {
 public:
  void* window = nullptr;    // the native window's handle, set right after the window is created
  std::string lang;          // the page's language for the chooser's texts, as the page last said
  std::string start_folder;  // where the chooser opens (music_folder(), set by whoever shows the window)
  // Opens the window's folder chooser; the chosen folder's path, or nothing when cancelled.
  std::optional<std::string> pick_folder();
};

// Thrown by show_window when the window component cannot be loaded (no display, not built in).
struct WindowUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown by show_window when the window system fails after the component was loaded.
struct WindowFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WindowOptions {
  std::string title = "Tonwart";
  std::string address;  // page address to load
  int width = 1240, height = 860;
  int min_width = 900, min_height = 600;
  fs::path storage_dir;  // persistent web storage (cookies, local storage)
  // Lets a WebDriver client drive the window (the program's --automation switch, for window tests):
  // the view is the one handed to the automation session, and the session may also close it.
  bool automation = false;
};

// Shows the page in a native window and blocks until the user closes it. Throws WindowUnavailable
// when no window can be made here, WindowFailed when the window system fails to start.
void show_window(const WindowOptions& options, JsApi& api);

}  // namespace tonwart::platform
