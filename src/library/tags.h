// One format-independent view of an audio file's tags: six text fields read from whichever tag
// container the file carries, changing some of them while everything else in the file stays, the
// audio properties, and which files count as audio at all. Every call opens the file afresh; the
// functions keep no state and may be called from several threads at once (on different files).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tonwart::tags {

namespace fs = std::filesystem;

// The six field names, in this order; write() accepts no others.
inline constexpr std::array<std::string_view, 6> FIELDS = {"artist", "title", "album",
                                                           "genre",  "year",  "comment"};

// Six optional texts in the order of FIELDS. Never holds an empty text: read values are cleaned.
struct TagSet {
  std::optional<std::string> artist, title, album, genre, year, comment;

  // The field of that name (one of FIELDS); throws std::out_of_range for another name.
  std::optional<std::string>& operator[](std::string_view field);
  const std::optional<std::string>& operator[](std::string_view field) const;
  bool operator==(const TagSet&) const = default;
};

struct AudioInfo {
  double duration = 0;    // seconds; 0 when the file reports none
  long long bitrate = 0;  // bits per second; 0 when neither reported nor computable
  std::string fmt;        // from the extension: "aiff" for "aif", "ogg" for "oga", else the extension
  bool lossless = false;
};

// Extensions that count as audio, compared in lower case.
inline constexpr std::array<std::string_view, 12> AUDIO_EXTS = {
    ".aac", ".aif", ".aiff", ".flac", ".m4a", ".mp3", ".mp4", ".oga", ".ogg", ".opus", ".wav", ".wma"};
inline constexpr std::array<std::string_view, 4> LOSSLESS_FMTS = {"aif", "aiff", "flac", "wav"};

// Changes for write(): field name and new value, applied in this order; "" or nothing deletes the field.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The file's current values. Throws tonwart::Error "Kein unterstütztes Audioformat: {path}" when no
// format fits, and the system's error for a missing or unreadable file. A raw AAC stream (".aac"),
// which the tag library knows no format in, is audio without tags when FFmpeg reads it as one:
// every field is absent.
TagSet read(const fs::path& path);

// Thrown by write() and restore() when the file changed while its new version was prepared: another
// program saved it (replacing it or writing into it), or changed only its mode or times. The new
// version is dropped and the file stays as the other program left it. The message reads "Die Datei
// wurde inzwischen von einem anderen Programm geändert: {path}".
struct FileChanged : Error {
  using Error::Error;
};

// Changes exactly the named fields. A field outside FIELDS fails with "Unbekannte Felder: {…}" before
// the file is touched; a file that cannot hold tags (such as a raw AAC stream) fails with "Dieses
// Dateiformat kann keine Tags aufnehmen: {path}". The file is never left half-written: the new file
// is prepared beside the original under a hidden name, flushed to disk and renamed over it (keeping
// its permission bits and extended attributes); on any failure the original stays as it was and no
// temporary file remains. Just before the new file takes the original's place, the original must
// still be the version that was copied (platform::same_version against the status of the copied
// descriptor): otherwise another program saved it meanwhile, and FileChanged is thrown, leaving
// that program's file as it is. Every failure names `path` as given. Names up to the folder's length
// limit are fine: the hidden name is shortened to fit.
// An MPEG file's ID3v1 tag, when it has one, follows the written fields as far as it can hold them:
// Latin-1 ("?" for other characters) cut to the field's size, the year by its four digits and the
// genre by its number (each left as it was when it has none), a deleted field cleared. A file
// without an ID3v1 tag gets none.
void write(const fs::path& path, const Changes& changes);

// ---- what a write replaces, and putting it back ----------------------------------------------

// Per field, the entries a write of that field replaces, as text: for ID3 every frame of the field's
// identifier (for the comment every COMM frame described "" or "Comment", with its language and
// description) and the field's bytes in an ID3v1 tag beside it; for MP4, ASF and Vorbis comments the
// whole value list under the field's name (for Vorbis the comment is "comment" only, never
// "description"). The text is meant to be stored and handed back to restore(), not to be read.
using Entries = std::vector<std::pair<std::string, std::string>>;

struct Capture {
  TagSet values;    // as read() gives them
  Entries entries;  // one per field asked for; none for a file that cannot hold tags
};

// The file's values, and for each of `fields` the entries that a write of it would replace, taken in
// one reading of the file. Fails like read(), and like write() for a name outside FIELDS.
Capture capture(const fs::path& path, const std::vector<std::string>& fields);

// Puts captured entries back exactly as they were, removing whatever a write put in their place, and
// in the same crash-safe write changes the fields of `changes` as write() does. Fails like write();
// entries that cannot be read, or that were taken from another kind of tag container than the file
// holds now, fail with a tonwart::Error naming the file, which stays untouched.
void restore(const fs::path& path, const Entries& entries, const Changes& changes = {});

// ---- acting on a file through the descriptors its checks opened ------------------------------

// A file as the caller's checks found it (scanner::open_indexed): the folder holding its entry,
// opened along the way that was checked, the entry's name in it, and the file itself open for
// reading. The descriptors stay the caller's and must stay open during the call. `link`: the entry
// is a link the scan indexed as one, and the file it points to is the one written. `file` may be -1:
// the file the entry names at the time of the call is used then.
struct Opened {
  int folder = -1;
  std::string name;
  int file = -1;
  bool link = false;
};

// write(), capture() and restore() acting on `at` rather than on a path, which may by now lead
// elsewhere (a folder on the way swapped for a link): what is read is read from `at.file`, the new
// file is prepared in `at.folder` and renamed over the entry there. Their errors name `shown`, the
// file's path as the user knows it, whose extension also picks the file's format. A write finds the
// entry changed (FileChanged) when it no longer leads to `at.file`: a link where a file was checked,
// a link that points elsewhere since, or another file in its place.
void write(const Opened& at, const fs::path& shown, const Changes& changes);
Capture capture(const Opened& at, const fs::path& shown, const std::vector<std::string>& fields);
void restore(const Opened& at, const fs::path& shown, const Entries& entries, const Changes& changes = {});

// Duration, bit rate, format name and losslessness. Fails like read(). A raw AAC stream is measured
// by FFmpeg: its frames give the duration, their bytes over it the bit rate.
AudioInfo audio_info(const fs::path& path);

// audio_info() and read() from one opening of the file, as the scan needs both.
struct Analysis {
  AudioInfo info;
  TagSet tags;
};
Analysis analyse(const fs::path& path);

// By name only: the extension (from the last dot that is neither the first nor the last character of
// the name), lower-cased, is one of AUDIO_EXTS / is ".mp3".
bool is_audio(const fs::path& path);
bool path_is_mp3(const fs::path& path);

// Where each field lives per container, in the order of FIELDS. The comment has no ID3 text frame:
// it lives in COMM frames with the description "" or "Comment". MP4 keys are Latin-1 bytes (0xA9 = ©);
// Vorbis comment names compare without regard to case.
inline constexpr std::array<std::string_view, 5> ID3_FRAMES = {"TPE1", "TIT2", "TALB", "TCON", "TDRC"};
inline constexpr std::array<std::string_view, 6> MP4_KEYS = {
    "\xA9"
    "ART",
    "\xA9"
    "nam",
    "\xA9"
    "alb",
    "\xA9"
    "gen",
    "\xA9"
    "day",
    "\xA9"
    "cmt"};
inline constexpr std::array<std::string_view, 6> ASF_KEYS = {"Author",   "Title",   "WM/AlbumTitle",
                                                             "WM/Genre", "WM/Year", "Description"};
inline constexpr std::array<std::string_view, 6> VORBIS_KEYS = {"artist", "title", "album",
                                                                "genre",  "date",  "comment"};

}  // namespace tonwart::tags
