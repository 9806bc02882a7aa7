// Tags through TagLib: the public operations of tags.h. The container is picked once per opened
// file (tags_open.cpp: ID3v2 for MPEG, AIFF and WAV, then MP4, ASF, and Vorbis comments), each in a
// file of its own behind the one Container interface; values are cleaned with ICU, and a write never
// touches the original in place: TagLib saves into a copy beside it, which is renamed over it.
#include "library/tags.h"

#include <sys/stat.h>
#include <taglib/mp4file.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

#include "common/error.h"
#include "library/tags_internal.h"

namespace tonwart::tags {

namespace {

// Fails with "Unbekannte Felder: {…}" when a name is not one of FIELDS.
void check_fields(const std::vector<std::string>& names) {
  std::set<std::string> unknown;
  for (const auto& name : names)
    if (std::find(FIELDS.begin(), FIELDS.end(), name) == FIELDS.end()) unknown.insert(name);
  if (unknown.empty()) return;
  std::string list;
  for (const auto& name : unknown) list += (list.empty() ? "'" : ", '") + name + "'";
  throw Error("Unbekannte Felder: {" + list + "}");
}

template <typename Pairs>
std::vector<std::string> names_of(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

// What a write replaces, as text. A capture is a JSON object per field, naming the container it was taken
// from:
//   ID3v2   {"container": "id3v2", "frames": [...], "id3v1": "<hex>"}
//           every frame of the field's identifier as {"encoding": n, "text": [values]}; for the
//           comment every COMM frame described "" or "Comment" as {"encoding": n, "language": "eng",
//           "description": "", "text": "..."}, in the tag's order. The language's three bytes are
//           written as the characters of those codes. "id3v1": the field's bytes in an ID3v1 tag
//           beside it, when there is one.
//   MP4     {"container": "mp4", "values": [...] or null when the item is missing}
//   ASF     {"container": "asf", "fixed": "...", "attributes": [...] or null}; "fixed" only for
//           the fields the content description holds (title, artist, comment); an attribute is
//           {"type": "unicode"|"bytes"|"bool"|"dword"|"qword"|"word", "value": ..., "language": n,
//           "stream": n}, bytes in hex.
//   Vorbis  {"container": "vorbis", "values": [...]}: the values under the field's own name only
//           (for the comment "comment", never "description").
// Frames and attributes of a kind TagLib cannot decode are not taken; TagLib could not write them
// back unchanged either.

Capture capture_of(TagLib::FileRef& ref, const std::vector<std::string>& fields) {
  Capture out;
  if (ref.isNull()) return out;  // audio without tags, which no write can change
  TagLib::File* file = ref.file();
  out.values = read_file(file);
  // The container as the write will find it, made in memory only: this file is never saved.
  const auto c = container_of(file, true);
  if (!c) return out;  // the write will refuse it
  for (const auto& field : fields) {
    Json entry = c->capture(field);
    entry["container"] = std::string(c->kind());
    out.entries.emplace_back(field, entry.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return out;
}

// The captured entries as JSON objects, checked before the file is touched.
std::vector<Json> parse_entries(const fs::path& path, const Entries& entries, const Changes& changes) {
  check_fields(names_of(entries));
  check_fields(names_of(changes));
  std::vector<Json> parsed;
  for (const auto& [field, text] : entries) {
    parsed.push_back(Json::parse(text, nullptr, false));
    if (!parsed.back().is_object()) throw Error("Gesicherte Tags nicht lesbar: " + path.string());
  }
  return parsed;
}

void restore_parsed(const Opened& at, const fs::path& path, const Entries& entries,
                    const std::vector<Json>& parsed, const Changes& changes) {
  auto unreadable = [&] { return Error("Gesicherte Tags nicht lesbar: " + path.string()); };
  write_safely(at, path, [&](Container& c) {
    Id3v1Changes v1;
    try {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (parsed[i].value("container", "") != c.kind())
          throw Error("Gesicherte Tags passen nicht zum Format der Datei: " + path.string());
        v1.emplace_back(entries[i].first, c.restore(entries[i].first, parsed[i]));
      }
    } catch (const Json::exception&) {
      throw unreadable();
    } catch (const std::invalid_argument&) {
      throw unreadable();
    }
    for (const auto& [field, value] : changes) {
      c.set(field, value.value_or(""));
      v1.emplace_back(field, std::nullopt);
    }
    return v1;
  });
}

// The properties of a file opened with them.
AudioInfo info_of(const TagLib::FileRef& ref, const fs::path& path) {
  AudioInfo info;
  std::string ext = extension(path);
  info.fmt = ext.empty() ? std::string() : ext.substr(1);
  if (info.fmt == "aif") info.fmt = "aiff";
  if (info.fmt == "oga") info.fmt = "ogg";
  int kbps = 0;
  if (ref.isNull()) {
    // Audio TagLib knows no format in: a raw AAC stream, measured by FFmpeg.
    auto measured = measure_adts(path);
    if (!measured) throw Error("Kein unterstütztes Audioformat: " + path.string(), "unsupported");
    std::tie(info.duration, info.bitrate) = *measured;
  } else if (const TagLib::AudioProperties* props = ref.audioProperties()) {
    // A damaged Ogg file can make TagLib's length overflow into a negative number: no duration.
    info.duration = std::max(props->lengthInMilliseconds(), 0) / 1000.0;
    kbps = props->bitrate();
  }
  struct stat st;
  unsigned long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
  if (info.bitrate == 0) info.bitrate = _bitrate(kbps, info.duration, size);
  info.lossless = std::find(LOSSLESS_FMTS.begin(), LOSSLESS_FMTS.end(), info.fmt) != LOSSLESS_FMTS.end();
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file()))
    if (mp4->audioProperties() && mp4->audioProperties()->codec() == TagLib::MP4::Properties::ALAC)
      info.lossless = true;
  return info;
}

}  // namespace

TagSet read(const fs::path& path) {
  TagLib::FileRef ref = open_ref(path, path, false);
  if (ref.isNull()) return TagSet();  // audio without tags
  return read_file(ref.file());
}

void write(const fs::path& path, const Changes& changes) {
  check_fields(names_of(changes));
  const ByName b = by_name(path);
  write(b.at, path, changes);
}

void write(const Opened& at, const fs::path& shown, const Changes& changes) {
  check_fields(names_of(changes));
  write_safely(at, shown, [&](Container& c) {
    Id3v1Changes v1;
    for (const auto& [field, value] : changes) {
      c.set(field, value.value_or(""));
      v1.emplace_back(field, std::nullopt);
    }
    return v1;
  });
}

Capture capture(const fs::path& path, const std::vector<std::string>& fields) {
  check_fields(fields);
  TagLib::FileRef ref = open_ref(path, path, false);
  return capture_of(ref, fields);
}

Capture capture(const Opened& at, const fs::path& shown, const std::vector<std::string>& fields) {
  check_fields(fields);
  StreamFile file(at.file, false, shown.filename().string(), shown, false);
  return capture_of(file.ref(), fields);
}

void restore(const fs::path& path, const Entries& entries, const Changes& changes) {
  const std::vector<Json> parsed = parse_entries(path, entries, changes);
  const ByName b = by_name(path);
  restore_parsed(b.at, path, entries, parsed, changes);
}

void restore(const Opened& at, const fs::path& shown, const Entries& entries, const Changes& changes) {
  const std::vector<Json> parsed = parse_entries(shown, entries, changes);
  restore_parsed(at, shown, entries, parsed, changes);
}

AudioInfo audio_info(const fs::path& path) {
  return info_of(open_ref(path, path, true), path);
}

Analysis analyse(const fs::path& path) {
  const TagLib::FileRef ref = open_ref(path, path, true);
  Analysis a;
  a.info = info_of(ref, path);
  if (!ref.isNull()) a.tags = read_file(ref.file());
  return a;
}

bool is_audio(const fs::path& path) {
  std::string ext = extension(path);
  return std::find(AUDIO_EXTS.begin(), AUDIO_EXTS.end(), ext) != AUDIO_EXTS.end();
}

bool path_is_mp3(const fs::path& path) {
  return extension(path) == ".mp3";
}

}  // namespace tonwart::tags
