// Listening from the page: GET /api/files/<id>/audio streams the file of one library row, or one
// byte range of it, so that an audio element can play it and seek in it. Only a row's own path is
// ever opened, only when the scan read it as audio, and only while it is still the kind of entry
// the scan indexed below the library folder.

#include <unistd.h>

#include <array>
#include <cctype>
#include <memory>
#include <regex>
#include <utility>

#include "library/scanner.h"
#include "library/settings.h"
#include "shell/server.h"

namespace tonwart::server {

namespace {

// Bytes read from the file per call of the content provider.
constexpr std::size_t STREAM_CHUNK = 64 * 1024;

const std::regex AUDIO_PATH(R"(/api/files/([0-9]{1,18})/audio)");

// The Content-Type of an audio file by its extension, as the scan names formats.
std::string audio_type(const std::string& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TYPES = {{
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"mp4", "audio/mp4"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg; codecs=opus"},
      {"wav", "audio/wav"},
      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},
      {"wma", "audio/x-ms-wma"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : TYPES)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// The library row's file, opened after the checks of the scan's own rules; 404 "file_missing" when
// the id names no row the scan read as audio, the row has no usable path below the current library
// folder, or what lies there now is not the file the scan indexed. A row the scan read as audio has
// a hash (the last step of its analysis) and no error; any other row may name something that is no
// audio at all, for instance what a link in the library points at outside it.
struct RowFile {
  std::string path;
  scanner::IndexedFile file;
};
RowFile open_row_file(db::Connection& conn, const std::string& id_text) {
  const auto row =
      conn.query_one("SELECT path, is_link FROM files WHERE id = ? AND error IS NULL AND hash IS NOT NULL",
                     {std::stoll(id_text)});
  const auto root = settings::root(conn);
  if (!row || !root || root->empty()) throw HttpError(404, "file_missing");
  const std::string path = (*row)["path"].as_text();
  if (!scanner::below_root(path, *root)) throw HttpError(404, "file_missing");
  const db::Value link = (*row)["is_link"];
  try {
    return {path, scanner::open_indexed(*root, path,
                                        link.is_null() ? std::nullopt : std::optional(link.as_int() != 0))};
  } catch (const tonwart::Error&) {
    throw HttpError(404, "file_missing");
  }
}

// This version of the HTTP library neither checks the requested ranges against the length nor cuts
// them to it, and answers a range past the end with a broken length. The route settles them here:
// each satisfiable range becomes concrete first and last bytes inside the file, the others are
// dropped. False when none is left (416).
bool settle_ranges(httplib::Ranges& ranges, std::int64_t size) {
  httplib::Ranges settled;
  for (auto [first, last] : ranges) {
    if (first < 0) {  // a suffix: the last `last` bytes
      if (last <= 0 || size == 0) continue;
      first = std::max<std::int64_t>(0, size - last);
      last = size - 1;
    } else {
      if (first >= size) continue;
      last = last < 0 ? size - 1 : std::min<std::int64_t>(last, size - 1);
    }
    settled.emplace_back(first, last);
  }
  ranges = std::move(settled);
  return !ranges.empty();
}

// Streams `file` from the descriptor; the provider is asked for the ranges in turn.
void stream(httplib::Response& res, scanner::IndexedFile file, const std::string& type) {
  auto fd = std::make_shared<platform::Fd>(std::move(file.fd));
  const auto size = static_cast<std::size_t>(file.status.size);
  res.set_content_provider(size, type, [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::array<char, STREAM_CHUNK> buffer{};
    const ssize_t got =
        ::pread(fd->get(), buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
    // A file that shrank or cannot be read ends the answer early; the player reports it.
    if (got <= 0) return false;
    return sink.write(buffer.data(), static_cast<std::size_t>(got));
  });
}

}  // namespace

bool token_in_query_allowed(const std::string& path) {
  return std::regex_match(path, AUDIO_PATH);
}

bool ranges_answered(const std::string& path) {
  return std::regex_match(path, AUDIO_PATH);
}

void App::add_media_routes() {
  router_.add("GET", R"(/api/files/([^/]*)/audio)", [](Context& c) {
    // The ranges are the route's to settle (see settle_ranges); until the file is known none stay in
    // the request, so that a refusal goes out whole. The request object itself is not const, only
    // the handler's view of it.
    auto& ranges = const_cast<httplib::Request&>(c.req).ranges;
    httplib::Ranges asked = std::exchange(ranges, {});
    // One range at a time, as players ask: for several the whole file is sent, as a client that
    // asks for ranges must accept. Several would have the file's bytes sent as often as asked (and
    // this version of the library states a wrong length in each part of such an answer).
    if (asked.size() > 1) asked.clear();
    if (!std::regex_match(c.req.path, AUDIO_PATH)) throw HttpError(404, "file_missing");
    auto [path, file] = open_row_file(c.db(), c.params[0]);
    c.res.set_header("Accept-Ranges", "bytes");
    c.res.set_header("Cache-Control", "no-store");
    if (!asked.empty() && !settle_ranges(asked, file.status.size)) {
      c.res.set_header("Content-Range", "bytes */" + std::to_string(file.status.size));
      refuse(c.res, 416, "range_not_satisfiable");
      return;
    }
    ranges = std::move(asked);
    stream(c.res, std::move(file), audio_type(path));
  });
}

}  // namespace tonwart::server
