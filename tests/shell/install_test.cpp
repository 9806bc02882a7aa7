// The installed program: `cmake --install` of this build tree into a temporary prefix lays out exactly
// the program's own files, the installed program runs in packaged mode from its own copy of the page,
// and the install manifest removes everything again. Also the packaging files that are not installed
// on this system (the Mac bundle's Info.plist and icon) and the desktop entry's validity.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "media/engine.h"
#include "platform/platform.h"
#include "support/process.h"

using namespace tonwart::testing;
using namespace std::chrono_literals;
namespace platform = tonwart::platform;

namespace {

const fs::path BUILD_DIR = TONWART_BUILD_DIR;
const fs::path SOURCE_DIR = TONWART_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Runs `cmake --install` of this build tree into prefix and returns the manifest it wrote, as paths
// relative to the prefix. cmake writes that list to the build tree's install_manifest.txt, where it
// may hold a real installation's list (the one the README's uninstall reads): that file is put back as
// it was right after the install. (The test is one ctest entry, so no two installs run at once.)
std::set<std::string> install_to(const fs::path& prefix, fs::path* manifest_copy = nullptr) {
  const fs::path manifest = BUILD_DIR / "install_manifest.txt";
  std::optional<std::string> kept;
  if (fs::exists(manifest)) kept = read_text(manifest);
  platform::ProcessResult r = platform::run_process(
      {TONWART_CMAKE, "--install", BUILD_DIR.string(), "--prefix", prefix.string()}, 120s);
  std::string text = fs::exists(manifest) ? read_text(manifest) : "";
  if (kept)
    write_text(manifest, *kept);
  else
    fs::remove(manifest);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  if (manifest_copy) {
    *manifest_copy = prefix.parent_path() / "install_manifest.txt";
    write_text(*manifest_copy, text);
  }
  std::set<std::string> files;
  for (const std::string& line : lines_of(text)) {
    const std::string relative =
        fs::path(line).lexically_normal().lexically_relative(prefix).generic_string();
    EXPECT_FALSE(relative.empty() || relative.starts_with("..")) << line << " lies outside the prefix";
    files.insert(relative);
  }
  return files;
}

// Every regular file and link below root, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.insert(e.path().lexically_relative(root).generic_string());
  return files;
}

// The files of one folder of the page in the source tree, as they should appear below `to`.
void add_source_folder(std::set<std::string>& out, const std::string& folder, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(SOURCE_DIR / "tonwart" / folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.front() != '.') out.insert((to / folder / name).generic_string());
  }
}

// The value of key in a desktop entry ("" when absent).
std::string desktop_value(const std::string& entry, const std::string& key) {
  for (const std::string& line : lines_of(entry))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The log file in the temporary HOME: ~/.local/state on Linux, ~/Library/Logs on macOS.
fs::path log_in(const fs::path& home) {
  for (const char* place : {".local/state/Tonwart.log", "Library/Logs/Tonwart.log"})
    if (fs::exists(home / place)) return home / place;
  return home / ".local/state/Tonwart.log";
}

TEST(Install, InstallsExactlyItsOwnFilesAndTheManifestRemovesThemAgain) {
  TempDir tmp;
  const fs::path prefix = tmp.path() / "my prefix";  // a blank in the path must not matter
  fs::path manifest;
  const std::set<std::string> installed = install_to(prefix, &manifest);

  const fs::path program_rel = TONWART_INSTALLED_PROGRAM;
  const fs::path resources = TONWART_INSTALLED_RESOURCES;
  std::set<std::string> expected{program_rel.generic_string()};
  add_source_folder(expected, "web", resources / "tonwart");
  add_source_folder(expected, "i18n", resources / "tonwart");
  if (TONWART_FPCALC_SHIPPED) expected.insert((resources / "bin/fpcalc").generic_string());
  if (!std::string_view(TONWART_WINDOW_MODULE).empty()) expected.insert(TONWART_WINDOW_MODULE);
  expected.insert(TONWART_MEDIA_MODULE);
  if (TONWART_DESKTOP_ENTRY) {
    expected.insert("share/applications/tonwart.desktop");
    expected.insert("share/icons/hicolor/scalable/apps/tonwart.svg");
  }
  // A Mac bundle (X.app/Contents/MacOS/X) also holds its Info.plist and icon.
  if (program_rel.parent_path().filename() == "MacOS") {
    const fs::path contents = program_rel.parent_path().parent_path();
    expected.insert((contents / "Info.plist").generic_string());
    expected.insert((contents / "Resources/tonwart.icns").generic_string());
  }
  // Nothing of the speech engine built along (static libraries, headers, CMake or pkg-config files).
  for (const std::string& f : installed) {
    EXPECT_FALSE(f.ends_with(".a") || f.ends_with(".h") || f.ends_with(".pc") || f.ends_with(".cmake") ||
                 f.starts_with("include/"))
        << f;
  }
  EXPECT_EQ(installed, expected);
  EXPECT_EQ(files_below(prefix), installed);  // the manifest names everything that landed

  const fs::path program = prefix / program_rel;
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  if (TONWART_FPCALC_SHIPPED) {
    // The copy runs by itself (not a dangling link into the machine it was found on).
    const fs::path fpcalc = prefix / resources / "bin/fpcalc";
    EXPECT_FALSE(fs::is_symlink(fpcalc));
    platform::ProcessResult r = platform::run_process({fpcalc.string(), "-version"}, 30s);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("fpcalc"), std::string::npos) << r.out;
  }
  // The media module the program loads on first use loads from its installed place, with the
  // libraries it needs, and offers its table. (It stays loaded: the engine's threads may outlive it.)
  if (void* media = ::dlopen((prefix / TONWART_MEDIA_MODULE).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    auto entry = reinterpret_cast<const TonwartMediaApi* (*)()>(::dlsym(media, "tonwart_media_api"));
    EXPECT_TRUE(entry && entry()->version == TONWART_MEDIA_VERSION);
  } else {
    ADD_FAILURE() << ::dlerror();
  }
  if (TONWART_DESKTOP_ENTRY) {
    // The menu entry starts the installed program and shows the installed icon.
    const std::string entry = read_text(prefix / "share/applications/tonwart.desktop");
    EXPECT_EQ(desktop_value(entry, "Exec"), program_rel.filename().string());
    EXPECT_EQ(desktop_value(entry, "Icon"), "tonwart");
    EXPECT_NE(read_text(prefix / "share/icons/hicolor/scalable/apps/tonwart.svg").find("<svg"),
              std::string::npos);
  }

  // The README's uninstall: every file in the manifest removed, whatever the prefix's name holds.
  platform::ProcessResult r = platform::run_process(
      {"sh", "-c", "tr '\\n' '\\0' < \"$1\" | xargs -0 rm -f", "sh", manifest.string()}, 60s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(files_below(prefix), std::set<std::string>{});
}

TEST(Install, InstalledProgramUsesOnlyItsOwnFiles) {
  TempDir tmp;
  const fs::path prefix = tmp.path() / "my prefix";  // a blank in the path must not matter
  install_to(prefix);
  // Marks on the installed copies: what is served must come from them, not from the source tree.
  const fs::path resources = prefix / TONWART_INSTALLED_RESOURCES / "tonwart";
  const std::string page_mark = "<!-- installed copy 7f3a -->";
  write_text(resources / "web/index.html", read_text(resources / "web/index.html") + page_mark + "\n");
  std::string de = read_text(resources / "i18n/de.json");
  ASSERT_EQ(de.find('{'), de.find_first_not_of(" \t\r\n"));
  de.insert(de.find('{') + 1, "\"install.mark\": \"7f3a\",");
  write_text(resources / "i18n/de.json", de);

  TempDir home;
  Program::Options o{.home = home.path(),
                     .args = {"--no-browser"},
                     .env = {},
                     .binary = prefix / TONWART_INSTALLED_PROGRAM,
                     .port = std::nullopt,
                     .token = "installtok-0123456789abcdefghijk",
                     .fake_bin = {}};
  Program p(std::move(o));

  // Packaged mode: the start line goes to the log, without the token.
  const std::string expected = "Tonwart läuft: http://127.0.0.1:" + std::to_string(p.port()) + "/\n";
  std::string log;
  for (int i = 0; i < 400 && log.find(expected) == std::string::npos && p.running(); ++i) {
    std::this_thread::sleep_for(50ms);
    log = read_text(log_in(home.path()));
  }
  ASSERT_NE(log.find(expected), std::string::npos) << log << p.output();
  EXPECT_EQ(log.find("?t="), std::string::npos) << log;
  EXPECT_EQ(log.find(p.token()), std::string::npos) << log;
  EXPECT_EQ(p.output(), "");  // standard output and error went to the log

  Response page = http(p.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(page_mark), std::string::npos);
  Response de_answer = http(p.port(), "GET", "/api/i18n/de", {{"x-token", p.token()}});
  EXPECT_EQ(de_answer.status, 200);
  EXPECT_NE(de_answer.body.find("\"install.mark\":\"7f3a\""), std::string::npos) << de_answer.body;
  Response script = http(p.port(), "GET", "/static/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, read_text(resources / "web/app.js"));

  // Without its page the installed program says so and ends, on the terminal and in the log; it
  // never serves the page of the tree it was built from.
  const fs::path web = fs::canonical(prefix) / TONWART_INSTALLED_RESOURCES / "tonwart/web";
  fs::remove_all(web);
  TempDir home2;
  Program broken(Program::Options{.home = home2.path(),
                                  .args = {"--no-browser"},
                                  .env = {},
                                  .binary = prefix / TONWART_INSTALLED_PROGRAM,
                                  .port = std::nullopt,
                                  .token = "installtok-0123456789abcdefghijk",
                                  .fake_bin = {}});
  const auto status = broken.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string message = "Die Dateien der Seite fehlen: der Ordner " + web.string() + " ist nicht da";
  EXPECT_NE(broken.output().find(message), std::string::npos) << broken.output();
  EXPECT_NE(read_text(log_in(home2.path())).find(message), std::string::npos);
  EXPECT_EQ(broken.output().find("Tonwart läuft"), std::string::npos);
}

TEST(Packaging, DesktopEntryPassesTheValidator) {
  if (!TONWART_DESKTOP_ENTRY) GTEST_SKIP() << "no desktop entry on this system";
  platform::ProcessResult r = platform::run_process(
      {"desktop-file-validate", (SOURCE_DIR / "packaging/linux/tonwart.desktop").string()}, 30s);
  if (!r.started) GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");  // no warnings either
}

// The Mac bundle cannot be built here, but its Info.plist (configured on every system) and its icon can
// be read: Python's plistlib is strict about the format.
TEST(Packaging, MacBundleInfoAndIconAreWellFormed) {
  const char* check = R"(
import plistlib, struct, sys
info = plistlib.load(open(sys.argv[1], 'rb'))
want = {'CFBundleName': 'Tonwart', 'CFBundleExecutable': 'Tonwart', 'CFBundlePackageType': 'APPL',
        'CFBundleShortVersionString': sys.argv[3], 'CFBundleVersion': sys.argv[3],
        'CFBundleIconFile': 'tonwart.icns', 'NSHighResolutionCapable': True,
        'LSApplicationCategoryType': 'public.app-category.music'}
for key, value in want.items():
    assert info.get(key) == value, (key, info.get(key))
assert info['CFBundleIdentifier'].count('.') >= 2, info['CFBundleIdentifier']
assert info['LSMinimumSystemVersion'][:2].isdigit(), info['LSMinimumSystemVersion']
data = open(sys.argv[2], 'rb').read()
assert data[:4] == b'icns' and struct.unpack('>I', data[4:8])[0] == len(data)
pos, kinds = 8, set()
while pos < len(data):
    kind, size = data[pos:pos + 4], struct.unpack('>I', data[pos + 4:pos + 8])[0]
    assert data[pos + 8:pos + 16] == b'\x89PNG\r\n\x1a\n', kind
    kinds.add(kind)
    pos += size
assert pos == len(data) and {b'ic07', b'ic08', b'ic09', b'ic10'} <= kinds, kinds
print('ok')
)";
  platform::ProcessResult r =
      platform::run_process({"python3", "-c", check, (BUILD_DIR / "packaging/Info.plist").string(),
                             (SOURCE_DIR / "packaging/macos/tonwart.icns").string(), TONWART_VERSION},
                            60s);
  ASSERT_TRUE(r.started) << "python3 is needed to read the property list";
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
