#include "language/language.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "language/alongside.h"
#include "library/db.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using namespace tonwart::language;
using tonwart::testing::EnvVar;
using tonwart::testing::TempDir;

namespace {

// ---- fixtures -----------------------------------------------------------------------------------

// The small model files kept beside the repository: a weightless Whisper "tiny" (loading and the
// identification path only; its answers mean nothing) and the real Silero detector.
const fs::path SHARED_MODELS = fs::path(TONWART_SOURCE_DIR) / ".." / "shared" / "models";
const fs::path TINY = SHARED_MODELS / "for-tests-ggml-tiny.bin";
const fs::path SILERO = SHARED_MODELS / "for-tests-silero-v6.2.0-ggml.bin";

#define SKIP_WITHOUT_MODELS()                                           \
  if (!fs::exists(TINY) || !fs::exists(SILERO))                         \
  GTEST_SKIP()                                                          \
      << "the test model files are missing: " << SHARED_MODELS.string() \
      << " should hold for-tests-ggml-tiny.bin and for-tests-silero-v6.2.0-ggml.bin (see its README)"

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

void run_tool(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv);
  if (r.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// Real audio made once per test program: spoken English (espeak-ng), a chord (sox), and short tones
// in several containers (ffmpeg).
const fs::path& samples() {
  static TempDir dir;
  return dir.path();
}

fs::path speech_wav() {
  fs::path out = samples() / "speech.wav";
  if (!fs::exists(out))
    run_tool({"espeak-ng", "-v", "en", "-w", out.string(),
              "The quick brown fox jumps over the lazy dog. Language detection needs a few clear sentences, "
              "spoken at a normal pace, to decide what it hears."});
  return out;
}

fs::path chord_wav() {
  fs::path out = samples() / "chord.wav";
  if (!fs::exists(out))
    run_tool({"sox", "-n", "-r", "44100", out.string(), "synth", "10", "pl", "C4", "pl", "E4", "pl", "G4",
              "remix", "-", "gain", "-n", "-3"});
  return out;
}

// A sine of `seconds` at 440 Hz, stereo 44.1 kHz unless the codec says otherwise.
fs::path tone(const std::string& name, double seconds, const std::vector<std::string>& extra = {}) {
  fs::path out = samples() / name;
  if (!fs::exists(out)) {
    std::vector<std::string> argv{
        "ffmpeg", "-v",    "error", "-y",
        "-f",     "lavfi", "-i",    "sine=f=440:sample_rate=44100:d=" + std::to_string(seconds),
        "-ac",    "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    run_tool(argv);
  }
  return out;
}

// A model that answers what it is told and counts its calls.
class FakeModel : public Model {
 public:
  Detection identify(std::span<const float> clip, int windows) override {
    ++calls;
    last_clip = clip.size();
    last_windows = windows;
    if (fail_on_call == calls) throw Error("identification failed");
    return answer;
  }
  Detection answer{"it", 0.875};
  int calls = 0;
  int fail_on_call = 0;
  std::size_t last_clip = 0;
  int last_windows = 0;
};

// ---- middle clip -------------------------------------------------------------------------------

TEST(Language, MiddleClipBoundaries) {
  struct Case {
    std::size_t length, start, size;
  } cases[] = {
      {0, 0, 0},
      {30 * SR, 0, 30 * SR},      // 30 s: analysed whole
      {960000, 0, 960000},        // exactly one minute
      {960001, 0, 960000},        // one sample more: its first minute
      {976000, 8000, 960000},     // 61 s: from 0.5 s to before sample 968000
      {2000000, 520000, 960000},  // ⌊2000000/2⌋ − 480000
      {2000001, 520000, 960000},  // ⌊2000001/2⌋ − 480000
  };
  for (const auto& c : cases) {
    std::vector<float> audio(c.length);
    auto clip = middle_clip(audio);
    EXPECT_EQ(clip.size(), c.size) << c.length;
    EXPECT_EQ(static_cast<std::size_t>(clip.data() - audio.data()), c.start) << c.length;
  }
}

// ---- decoding ------------------------------------------------------------------------------------

TEST(Language, DecodesAnyContainerToSixteenKilohertzMono) {
  struct Case {
    fs::path file;
    std::size_t tolerance;  // lossy codecs add or trim a few milliseconds at the ends
  } cases[] = {
      {tone("tone.wav", 1.5), 1},
      {tone("tone.flac", 1.5), 1},
      {tone("tone.mp3", 1.5, {"-b:a", "128k"}), 800},
      {tone("tone.ogg", 1.5, {"-c:a", "libvorbis"}), 800},
      {tone("tone.opus", 1.5, {"-c:a", "libopus"}), 800},
      {tone("tone.m4a", 1.5, {"-c:a", "aac"}), 800},
  };
  for (const auto& c : cases) {
    Audio audio = decode_audio(c.file);
    // The flushed decoder and resampler deliver the whole length: 1.5 s at 16 kHz.
    EXPECT_NEAR(static_cast<double>(audio.size()), 24000.0, static_cast<double>(c.tolerance)) << c.file;
    // Stereo folded into one channel, still a 440 Hz sine of real amplitude in the middle.
    double energy = 0;
    for (std::size_t i = 8000; i < 16000 && i < audio.size(); ++i) energy += audio[i] * audio[i];
    EXPECT_NEAR(std::sqrt(energy / 8000), 0.125 / std::sqrt(2.0), 0.01)
        << c.file;  // ffmpeg's sine: amplitude 1/8
  }
}

// 150 s of sound that never repeats (a slow chirp under noise), so that a clip's place in it shows.
fs::path long_sound(const std::string& name, const std::vector<std::string>& extra = {}) {
  fs::path out = samples() / name;
  if (!fs::exists(out)) {
    std::vector<std::string> argv{
        "ffmpeg", "-v",    "error", "-y",
        "-f",     "lavfi", "-i",    "aevalsrc=0.3*sin(2*PI*(200+3*t)*t)+0.2*(random(1)-0.5):s=44100:d=150",
        "-ac",    "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    run_tool(argv);
  }
  return out;
}

// The shift (in samples) at which `clip` best matches `whole` around `at`.
long best_shift(const Audio& whole, std::size_t at, const Audio& clip) {
  constexpr long reach = 800;
  constexpr std::size_t window = 16000;
  long best = 0;
  double least = INFINITY;
  for (long shift = -reach; shift <= reach; ++shift) {
    double sum = 0;
    for (std::size_t i = 20000; i < 20000 + window; ++i) {
      const double d = clip[i] - whole[static_cast<std::size_t>(static_cast<long>(at + i) + shift)];
      sum += d * d;
    }
    if (sum < least) {
      least = sum;
      best = shift;
    }
  }
  return best;
}

TEST(Language, TheSeekingDecoderCutsTheClipWhereTheWholeDecodeWould) {
  const fs::path files[] = {
      long_sound("long.wav"),
      long_sound("long.flac"),
      long_sound("long.mp3", {"-b:a", "128k"}),
      long_sound("long.ogg", {"-c:a", "libvorbis"}),
      long_sound("long.opus", {"-c:a", "libopus"}),
      long_sound("long.m4a", {"-c:a", "aac"}),
      long_sound("long.aac", {"-c:a", "aac"}),  // raw ADTS states no length: decoded whole
  };
  constexpr std::size_t n = static_cast<std::size_t>(SR) * CLIP_SECONDS;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Audio whole = decode_audio(file);
    const std::size_t at = whole.size() / 2 - n / 2;  // where middle_clip begins
    const Audio clip = decode_clip(file);
    ASSERT_EQ(clip.size(), n);
    // Within 10 ms (160 samples) of the whole decode's clip.
    EXPECT_LE(std::abs(best_shift(whole, at, clip)), 160);
  }
}

TEST(Language, UndecodableFilesThrow) {
  TempDir dir;
  const fs::path text = dir.path() / "notes.mp3";
  tonwart::testing::write_text(text, "no audio in here, just a few words of text\n");
  const fs::path empty = dir.path() / "empty.flac";
  tonwart::testing::write_text(empty, "");
  const fs::path truncated = dir.path() / "cut.flac";
  tonwart::testing::write_text(truncated, read_bytes(tone("tone.flac", 1.5)).substr(0, 40));
  for (const fs::path& p : {text, empty, truncated, dir.path() / "missing.wav"}) {
    try {
      decode_audio(p);
      ADD_FAILURE() << "no error for " << p;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("Audio nicht lesbar: " + p.string()), std::string::npos)
          << e.what();
    }
  }
}

// ---- voice activity and identification with the small model files -------------------------------

TEST(Language, SpeechShareOfSpeechAndOfMusic) {
  SKIP_WITHOUT_MODELS();
  Audio speech = decode_audio(speech_wav());
  Audio chord = decode_audio(chord_wav());
  EXPECT_GT(vad_speech_ratio_with(SILERO, speech), 0.6);
  EXPECT_LT(vad_speech_ratio_with(SILERO, chord), 0.01);
  EXPECT_EQ(vad_speech_ratio_with(SILERO, {}), 0.0);
  // Speech inside a long silence: the share is the speech's part of the whole.
  Audio padded(speech.size() * 4, 0.0f);
  std::copy(speech.begin(), speech.end(), padded.begin() + static_cast<long>(speech.size()));
  double whole = vad_speech_ratio_with(SILERO, speech);
  EXPECT_NEAR(vad_speech_ratio_with(SILERO, padded), whole / 4, 0.05);
  EXPECT_THROW(vad_speech_ratio_with(SHARED_MODELS / "README.md", speech), Error);
}

TEST(Language, WeightlessModelLoadsAndNamesSomeLanguage) {
  SKIP_WITHOUT_MODELS();
  auto model = load_model_file(TINY, thread_count());
  Audio speech = decode_audio(speech_wav());
  // A full minute (the speech repeated), so both detection windows are used; a short clip's single
  // window is exercised by the detect test below.
  Audio minute;
  while (minute.size() < 960000u) minute.insert(minute.end(), speech.begin(), speech.end());
  minute.resize(960000);
  auto [code, p] = model->identify(minute, 2);
  EXPECT_FALSE(code.empty());
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 1.0);
  EXPECT_THROW(model->identify({}, 2), Error);
  EXPECT_THROW(load_model_file(SHARED_MODELS / "README.md", 1), Error);
  EXPECT_THROW(load_model_file(SHARED_MODELS / "missing.bin", 1), Error);
}

TEST(Language, DetectWithTheRealDetector) {
  SKIP_WITHOUT_MODELS();
  auto model = load_model_file(TINY, thread_count());
  const SpeechRatio vad = [](std::span<const float> a) { return vad_speech_ratio_with(SILERO, a); };
  auto [code, p] = detect(speech_wav(), *model, vad);
  EXPECT_NE(code, "zxx");
  EXPECT_FALSE(code.empty());
  EXPECT_TRUE(p >= 0.0 && p <= 1.0) << p;
  EXPECT_EQ(detect(chord_wav(), *model, vad), Detection("zxx", 0.5));
}

TEST(Language, SpeechShareThresholdDecidesWhetherTheModelIsAsked) {
  struct Case {
    double share;
    bool asks_model;
  } cases[] = {{0.0, false}, {0.049, false}, {0.05, true}, {0.9, true}};
  const fs::path file = tone("long.wav", 61, {"-ac", "1"});
  for (const auto& c : cases) {
    FakeModel model;
    std::size_t measured = 0;
    auto got = detect(file, model, [&](std::span<const float> clip) {
      measured = clip.size();
      return c.share;
    });
    EXPECT_EQ(measured, 960000u) << "the middle minute is measured";
    EXPECT_EQ(model.calls, c.asks_model ? 1 : 0) << c.share;
    if (c.asks_model) {
      EXPECT_EQ(got, Detection("it", 0.875));
      EXPECT_EQ(model.last_clip, 960000u);
      EXPECT_EQ(model.last_windows, 2);
    } else {
      EXPECT_EQ(got, Detection("zxx", 0.5));
    }
  }
}

// ---- model files: the folder and the download --------------------------------------------------

// A local stand-in for the model hub: /hub/<name> redirects to /cdn/<name> and announces the
// checksum (the hub's way); other prefixes misbehave in one way each.
using Files = std::map<std::string, std::string>;

class ModelServer {
 public:
  explicit ModelServer(Files files) : files_(std::move(files)) {
    auto file = [this](const httplib::Request& req, httplib::Response& res) -> const std::string* {
      ++requests;
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return nullptr;
      }
      return &it->second;
    };
    server_.Get(R"(/hub/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) {
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(*body) + "\"");
        res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/cdn/" + req.matches[1].str());
      }
    });
    server_.Get(R"(/cdn/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) res.set_content(*body, "application/octet-stream");
    });
    server_.Get(R"(/badsum/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) {
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(*body + "x") + "\"");
        res.set_content(*body, "application/octet-stream");
      }
    });
    server_.Get(R"(/nosum/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) res.set_content(*body, "application/octet-stream");
    });
    server_.Get(R"(/notggml/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (file(req, res)) {
        const std::string page = "<html>not a model</html>";
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(page) + "\"");
        res.set_content(page, "text/html");
      }
    });
    // Announces the whole length and the right checksum, sends half, then drops the connection.
    server_.Get(R"(/cut/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) {
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(*body) + "\"");
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body->data(), body->size() / 2);
                                   return offset == 0;
                                 });
      }
    });
    // The right checksum, the length not announced (chunked).
    server_.Get(R"(/chunked/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) {
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(*body) + "\"");
        res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
          sink.write(body->data(), body->size());
          sink.done();
          return true;
        });
      }
    });
    // Announces the whole length and the right checksum, sends its first kilobyte, then nothing more.
    server_.Get(R"(/stall/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
      if (auto* body = file(req, res)) {
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(*body) + "\"");
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, this](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) return sink.write(body->data(), 1024);
                                   while (!closing_)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;
                                 });
      }
    });
    // A few bytes every 50 ms, without end.
    server_.Get(R"(/trickle/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !closing_ && sink.write("lmgg....", 8);
      });
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ModelServer() {
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& prefix) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + prefix;
  }

  int port = 0;
  std::atomic<int> requests{0};

 private:
  Files files_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
};

// The record beside a model file, and its permission bits.
std::string record_text(const fs::path& file) {
  return read_bytes(file.string() + std::string(RECORD_SUFFIX));
}
unsigned record_mode(const fs::path& file) {
  struct stat st {};
  ::stat((file.string() + std::string(RECORD_SUFFIX)).c_str(), &st);
  return st.st_mode & 0777;
}
const std::string VAD_RECORD = std::string(VAD_FILE) + std::string(RECORD_SUFFIX);
const std::string MODEL_RECORD = std::string(MODEL_FILE) + std::string(RECORD_SUFFIX);

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Language, ModelFolderIsInTheSupportFolder) {
  TempDir home;
  EnvVar xdg("XDG_DATA_HOME", (home.path() / "data").string());
  EXPECT_EQ(model_dir(), home.path() / "data" / "Tonwart" / "models");
  EXPECT_GE(thread_count(), 1);
  EXPECT_EQ(thread_count(), std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1));
}

TEST(Language, DownloadKeepsOnlyACheckedWholeFile) {
  SKIP_WITHOUT_MODELS();
  const std::string vad = read_bytes(SILERO);
  ModelServer server(Files{{std::string(VAD_FILE), vad}});
  const DownloadLimits plenty;
  DownloadLimits small;
  small.max_bytes = static_cast<long long>(vad.size()) - 1;
  DownloadLimits impatient;
  impatient.stall = std::chrono::seconds(1);
  struct Case {
    std::string prefix;
    DownloadLimits limits;
    bool ok;
    std::string error;  // part of the message
  } cases[] = {
      {"hub", plenty, true, ""},
      {"chunked", plenty, true, ""},
      {"badsum", plenty, false, "beschädigt"},
      {"cut", plenty, false, "fehlgeschlagen"},
      {"nosum", plenty, false, "ohne Prüfsumme"},
      {"notggml", plenty, false, "keine ggml-Modelldatei"},
      {"missing", plenty, false, "fehlgeschlagen"},  // 404
      {"hub", small, false, "zu groß"},              // refused on the announced size
      {"chunked", small, false, "zu groß"},          // cut off on the way
      {"stall", impatient, false, "fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + (c.ok ? "" : ": " + c.error));
    TempDir dir;
    EnvVar url("TONWART_MODEL_URL", server.url(c.prefix) + "/");  // a trailing slash is allowed
    const fs::path models = dir.path() / "models";
    if (c.ok) {
      EXPECT_EQ(fetch_model_file(models, VAD_FILE, c.limits), models / VAD_FILE) << c.prefix;
      EXPECT_EQ(sha256_hex(read_bytes(models / VAD_FILE)), sha256_hex(vad)) << c.prefix;
      EXPECT_EQ(names_in(models), (std::vector<std::string>{std::string(VAD_FILE), VAD_RECORD})) << c.prefix;
      // The checksum it was checked against, readable by the owner alone.
      EXPECT_EQ(record_text(models / VAD_FILE), sha256_hex(vad) + "  " + std::string(VAD_FILE) + "\n");
      EXPECT_EQ(record_mode(models / VAD_FILE), 0600u);
    } else {
      try {
        fetch_model_file(models, VAD_FILE, c.limits);
        ADD_FAILURE() << "no error for " << c.prefix;
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.prefix << ": " << e.what();
      }
      // Nothing left behind that a later start could take for the model.
      EXPECT_EQ(names_in(models), std::vector<std::string>{}) << c.prefix;
    }
  }
}

TEST(Language, PresentFileIsNotFetchedAndLeftoversAreCleared) {
  ModelServer server(Files{{"x.bin", "lmgg..."}});
  EnvVar url("TONWART_MODEL_URL", server.url("hub"));
  TempDir dir;
  tonwart::testing::write_text(dir.path() / "x.bin", "kept as it is");
  EXPECT_EQ(fetch_model_file(dir.path(), "x.bin"), dir.path() / "x.bin");
  EXPECT_EQ(server.requests.load(), 0);
  EXPECT_EQ(read_bytes(dir.path() / "x.bin"), "kept as it is");

  // A download cut off by the end of the process left its temporary file: not taken, cleared away.
  TempDir other;
  tonwart::testing::write_text(other.path() / ".x.bin.part-0123abcd", "lmgg half");
  EXPECT_EQ(fetch_model_file(other.path(), "x.bin"), other.path() / "x.bin");
  EXPECT_EQ(read_bytes(other.path() / "x.bin"), "lmgg...");
  EXPECT_EQ(names_in(other.path()), (std::vector<std::string>{"x.bin", "x.bin.sha256"}));
}

TEST(Language, LoadModelFetchesBothFilesIntoTheModelFolder) {
  SKIP_WITHOUT_MODELS();
  ModelServer server(
      Files{{std::string(MODEL_FILE), read_bytes(TINY)}, {std::string(VAD_FILE), read_bytes(SILERO)}});
  TempDir home;
  EnvVar xdg("XDG_DATA_HOME", home.path().string());
  EnvVar url("TONWART_MODEL_URL", server.url("hub"));
  auto model = load_model();
  ASSERT_TRUE(model);
  EXPECT_EQ(names_in(model_dir()), (std::vector<std::string>{std::string(VAD_FILE), VAD_RECORD,
                                                             std::string(MODEL_FILE), MODEL_RECORD}));
  // The detector now comes from the model folder.
  EXPECT_GT(vad_speech_ratio(decode_audio(speech_wav())), 0.6);
  // A second load takes the files as they are.
  const int before = server.requests.load();
  EXPECT_TRUE(load_model());
  EXPECT_EQ(server.requests.load(), before);
}

// A file that no longer matches its record is removed with it, the load fails like a missing
// model, and the next load fetches the file again.
TEST(Language, LoadModelChecksEachFileAgainstItsRecord) {
  SKIP_WITHOUT_MODELS();
  ModelServer server(
      Files{{std::string(MODEL_FILE), read_bytes(TINY)}, {std::string(VAD_FILE), read_bytes(SILERO)}});
  TempDir home;
  EnvVar xdg("XDG_DATA_HOME", home.path().string());
  EnvVar url("TONWART_MODEL_URL", server.url("hub"));
  const fs::path model = model_dir() / MODEL_FILE;
  const fs::path vad = model_dir() / VAD_FILE;
  struct Case {
    std::string name;
    std::function<void()> spoil;
    fs::path removed;
  } cases[] = {
      {"a byte more", [&] { tonwart::testing::write_text(model, read_bytes(model) + "x"); }, model},
      {"a byte changed",
       [&] {
         std::string bytes = read_bytes(vad);
         bytes[bytes.size() / 2] ^= 1;
         tonwart::testing::write_text(vad, bytes);
       },
       vad},
      {"no record", [&] { fs::remove(model.string() + std::string(RECORD_SUFFIX)); }, model},
      {"a record that is no checksum",
       [&] { tonwart::testing::write_text(vad.string() + std::string(RECORD_SUFFIX), "kaputt\n"); }, vad},
  };
  ASSERT_TRUE(load_model());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_THROW(load_model(), ModelUnavailable);
    EXPECT_FALSE(fs::exists(c.removed));
    EXPECT_FALSE(fs::exists(c.removed.string() + std::string(RECORD_SUFFIX)));
    const fs::path kept = c.removed == model ? vad : model;
    EXPECT_TRUE(fs::exists(kept) && fs::exists(kept.string() + std::string(RECORD_SUFFIX)));
    const int before = server.requests.load();
    EXPECT_TRUE(load_model());
    EXPECT_GT(server.requests.load(), before);  // fetched again
  }
}

TEST(Language, LoadModelFailsWhenTheFilesCannotBeFetched) {
  ModelServer server(Files{});
  TempDir home;
  EnvVar xdg("XDG_DATA_HOME", home.path().string());
  EnvVar url("TONWART_MODEL_URL", server.url("hub"));
  EXPECT_THROW(load_model(), Error);
  EXPECT_EQ(names_in(model_dir()), std::vector<std::string>{});
}

// ---- the phase -------------------------------------------------------------------------------------

class LanguageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.emplace(db::connect(tmp.path() / "db" / "t.db"));
    audio = tone("run.wav", 2, {"-ac", "1"});
  }

  // A file row; its path is a copy of the short tone unless `path` is given.
  std::int64_t add(const std::string& name, std::optional<std::string> comment = {},
                   std::optional<std::string> error = {}, int lookup_done = 1,
                   std::optional<std::string> lk_lang = {}, int lang_done = 0,
                   std::optional<fs::path> path = {}) {
    fs::path p = path ? *path : tmp.path() / (name + ".wav");
    if (!path) fs::copy_file(audio, p);
    conn->execute(
        "INSERT INTO files (path, comment, error, lookup_done, lk_lang, lang_done) VALUES (?, ?, ?, ?, ?, ?)",
        {p.string(), comment, error, lookup_done, lk_lang, lang_done});
    auto id = conn->last_insert_rowid();
    conn->commit();
    return id;
  }

  struct Result {
    std::optional<std::string> code;
    std::optional<double> prob;
    std::optional<std::string> src;
    std::int64_t done;
    bool operator==(const Result&) const = default;
  };
  // Read through a second connection: only what was committed.
  Result result(std::int64_t id) {
    auto other = db::connect(tmp.path() / "db" / "t.db");
    auto row =
        other.query_one("SELECT lang_code, lang_prob, lang_src, lang_done FROM files WHERE id = ?", {id});
    return {(*row)[0].opt_text(), (*row)[1].opt_real(), (*row)[2].opt_text(), (*row)[3].as_int()};
  }

  // A loader that counts its calls and hands out `model`.
  language::ModelLoader loader() {
    return [this] {
      ++loads;
      return model;
    };
  }

  TempDir tmp;
  std::optional<db::Connection> conn;
  fs::path audio;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  int loads = 0;
  std::vector<std::pair<long long, long long>> reports;
  tonwart::Progress progress = [this](long long done, long long total) { reports.emplace_back(done, total); };
  SpeechRatio speech = [](std::span<const float>) { return 0.5; };
};

TEST_F(LanguageRun, SelectsLookedUpFilesWithoutLanguageOrLabel) {
  const Result untouched{std::nullopt, std::nullopt, std::nullopt, 0};
  const Result detected{"it", 0.875, "whisper", 1};
  struct Case {
    std::string name;
    std::int64_t id;
    Result want;
  } cases[] = {
      {"plain", add("plain"), detected},
      {"other comment", add("comment", "Best of | Live"), detected},
      {"lookup failed", add("failed", {}, {}, -1), detected},
      {"language from lookup", add("lk", {}, {}, 1, "eng"), untouched},
      {"not looked up", add("new", {}, {}, 0), untouched},
      {"error", add("err", {}, "Kein unterstütztes Audioformat"), untouched},
      {"failed before", add("minus", {}, {}, 1, {}, -1), {std::nullopt, std::nullopt, std::nullopt, -1}},
      {"done before", add("one", {}, {}, 1, {}, 1), {std::nullopt, std::nullopt, std::nullopt, 1}},
      {"German label", add("de", "Best of | Sprache: Englisch"), untouched},
      {"Italian label", add("it", "LINGUA: inglese"), untouched},
  };
  language::run(*conn, loader(), progress, nullptr, speech);
  for (const auto& c : cases) EXPECT_EQ(result(c.id), c.want) << c.name;
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(model->calls, 3);
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{1, 3}, {2, 3}, {3, 3}}));

  // The labelled files stay at 0 and are passed over again; nothing else is left to do.
  language::run(*conn, loader(), progress, nullptr, speech);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(LanguageRun, NoWorkLoadsNoModel) {
  language::run(*conn, loader(), progress, nullptr, speech);  // empty library
  add("de", "Sprache: Deutsch");
  add("it", "x Lingua: tedesco");
  add("lk", {}, {}, 1, "deu");
  language::run(*conn, loader(), progress, nullptr, speech);
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(LanguageRun, FailuresAreMarkedAndNeverRetried) {
  TempDir other;
  const fs::path broken = other.path() / "broken.mp3";
  tonwart::testing::write_text(broken, "not audio");
  auto good1 = add("good1");
  auto bad = add("bad", {}, {}, 1, {}, 0, broken);
  auto missing = add("missing", {}, {}, 1, {}, 0, other.path() / "gone.flac");
  auto model_fails = add("model_fails");
  auto quiet = add("quiet");
  model->fail_on_call = 2;  // the second file that reaches the model
  int measured = 0;
  SpeechRatio ratio = [&](std::span<const float>) { return ++measured == 3 ? 0.0 : 0.5; };
  language::run(*conn, loader(), progress, nullptr, ratio);

  const Result failed{std::nullopt, std::nullopt, std::nullopt, -1};
  EXPECT_EQ(result(good1), (Result{"it", 0.875, "whisper", 1}));
  EXPECT_EQ(result(bad), failed);
  EXPECT_EQ(result(missing), failed);
  EXPECT_EQ(result(model_fails), failed);
  EXPECT_EQ(result(quiet), (Result{"zxx", 0.5, "whisper", 1}));
  EXPECT_EQ(reports.size(), 5u);

  // The next run finds nothing to do, so it loads nothing.
  language::run(*conn, loader(), progress, nullptr, ratio);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(result(bad), failed);
}

TEST_F(LanguageRun, CommitsEachFileAndStopsBetweenFiles) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add("f" + std::to_string(i)));
  tonwart::StopFlag stop;
  std::vector<int> committed_at_report;
  tonwart::Progress report = [&](long long done, long long total) {
    reports.emplace_back(done, total);
    int n = 0;
    for (auto id : ids) n += result(id).done == 1;
    committed_at_report.push_back(n);
    if (done == 2) stop.set();
  };
  language::run(*conn, loader(), report, &stop, speech);
  EXPECT_EQ(committed_at_report, (std::vector<int>{1, 2}));
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{1, 4}, {2, 4}}));
  EXPECT_EQ(result(ids[1]).done, 1);
  EXPECT_EQ(result(ids[2]).done, 0);
  EXPECT_EQ(result(ids[3]).done, 0);
  EXPECT_FALSE(conn->in_transaction());

  // A run started with the flag set ends before its first file.
  language::run(*conn, loader(), report, &stop, speech);
  EXPECT_EQ(result(ids[2]).done, 0);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(LanguageRun, AStopEndsATricklingModelDownloadAtOnce) {
  ModelServer server(Files{});
  TempDir home;
  EnvVar xdg("XDG_DATA_HOME", home.path().string());
  EnvVar url("TONWART_MODEL_URL", server.url("trickle"));
  auto id = add("f");
  tonwart::StopFlag stop;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.set();
  });
  // Ended like a stop between files: nothing raised, nothing marked, nothing half-fetched left.
  EXPECT_NO_THROW(language::run(*conn, load_model, progress, &stop, speech));
  stopper.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_EQ(result(id).done, 0);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(names_in(model_dir()), std::vector<std::string>{});
}

// A detector that does not load, though it came with a matching checksum (as from a mirror that
// announced the checksum of the cut file it sent), ends the phase like a missing model: no file
// is marked, the bad file goes, and the next run fetches it again and goes on.
TEST_F(LanguageRun, ADetectorThatDoesNotLoadEndsThePhaseLikeAMissingModel) {
  SKIP_WITHOUT_MODELS();
  const std::string silero = read_bytes(SILERO);
  TempDir home;
  EnvVar xdg("XDG_DATA_HOME", home.path().string());
  auto id = add("f");
  {
    ModelServer cut_mirror(
        Files{{std::string(MODEL_FILE), read_bytes(TINY)}, {std::string(VAD_FILE), silero.substr(0, 4096)}});
    EnvVar url("TONWART_MODEL_URL", cut_mirror.url("hub"));
    EXPECT_THROW(language::run(*conn, load_model, progress, nullptr), ModelUnavailable);
    EXPECT_EQ(result(id).done, 0);
    EXPECT_EQ(names_in(model_dir()), (std::vector<std::string>{std::string(MODEL_FILE), MODEL_RECORD}));
  }
  ModelServer mirror(Files{{std::string(VAD_FILE), silero}});
  EnvVar url("TONWART_MODEL_URL", mirror.url("hub"));
  language::run(*conn, load_model, progress, nullptr);
  EXPECT_EQ(result(id), (Result{"zxx", 0.5, "whisper", 1}));  // a plain tone holds no speech

  // A detector that fails to load on a later file ends the phase the same way.
  auto next = add("g");
  const SpeechRatio broken = [](std::span<const float> a) {
    return vad_speech_ratio_with(SHARED_MODELS / "README.md", a);
  };
  EXPECT_THROW(language::run(*conn, loader(), progress, nullptr, broken), ModelUnavailable);
  EXPECT_EQ(result(next).done, 0);
}

TEST_F(LanguageRun, LoaderFailureEndsThePhase) {
  auto id = add("f");
  language::ModelLoader failing = []() -> std::shared_ptr<Model> {
    throw Error("Sprachmodell nicht gefunden");
  };
  EXPECT_THROW(language::run(*conn, failing, progress, nullptr, speech), Error);
  EXPECT_EQ(result(id).done, 0);
  EXPECT_TRUE(reports.empty());
}

// ---- the work beside the lookup ----------------------------------------------------------------

// Waits until `done` holds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Files come as a lookup stores them, a commit each; the work takes each as it comes, and leaves
// what the phase alone would leave.
TEST_F(LanguageRun, TheWorkBesideTheLookupTakesEachFileAsItIsCommitted) {
  const auto earlier = add("earlier");  // looked up by an earlier run
  std::vector<std::int64_t> coming;
  for (const char* name : {"a", "b", "c"}) coming.push_back(add(name, {}, {}, 0));
  const auto labelled = add("label", "Sprache: Englisch", {}, 0);
  model->fail_on_call = 3;  // the second file that comes
  const language::ModelLoader once = load_once(loader());
  language::Alongside beside(tmp.path() / "db" / "t.db", once, {}, speech);
  EXPECT_TRUE(eventually([&] { return result(earlier).done != 0; }));
  for (const auto id : coming) {
    EXPECT_EQ(result(id).done, 0);
    conn->execute("UPDATE files SET lookup_done = 1 WHERE id = ?", {id});
    conn->commit();
    beside.wake();
    EXPECT_TRUE(eventually([&] { return result(id).done != 0; })) << id;
  }
  conn->execute("UPDATE files SET lookup_done = 1 WHERE id = ?", {labelled});
  conn->commit();
  EXPECT_TRUE(beside.finish(nullptr));
  EXPECT_FALSE(beside.failure());

  const Result detected{"it", 0.875, "whisper", 1}, failed{std::nullopt, std::nullopt, std::nullopt, -1};
  EXPECT_EQ(result(earlier), detected);
  EXPECT_EQ(result(coming[0]), detected);
  EXPECT_EQ(result(coming[1]), failed);
  EXPECT_EQ(result(coming[2]), detected);
  EXPECT_EQ(result(labelled).done, 0);
  // The phase after the lookup finds nothing left, and the run's model is not loaded again.
  language::run(*conn, once, progress, nullptr, speech);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(reports.empty());
}

// A stop must not wait for a detection, which can take long: abandon() returns at once, and what
// that detection finds is never stored. The work then lets go of the model.
TEST_F(LanguageRun, AbandonedWorkBesideTheLookupStoresNothingMore) {
  const auto id = add("slow");
  std::mutex mu;
  std::condition_variable cv;
  bool measuring = false, release = false;
  const SpeechRatio held = [&](std::span<const float>) {
    std::unique_lock lock(mu);
    measuring = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 0.5;
  };
  {
    language::Alongside beside(tmp.path() / "db" / "t.db", load_once(loader()), {}, held);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return measuring; }));
    }
    const auto before = std::chrono::steady_clock::now();
    StopFlag stop;
    stop.set();
    EXPECT_FALSE(beside.finish(&stop));  // a stop cuts the wait for the file under way
    beside.abandon();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // Once ended, the work holds the model no more, though the object that ran it remains.
    EXPECT_TRUE(eventually([&] { return model.use_count() == 1; }));
  }
  EXPECT_EQ(model->calls, 1);     // the detection ended ...
  EXPECT_EQ(result(id).done, 0);  // ... and its answer was dropped
}

// A model that cannot be had ends the work; the failure is kept for the run, no file is marked.
TEST_F(LanguageRun, TheWorkBesideTheLookupKeepsTheLoadersFailure) {
  const auto id = add("f");
  const language::ModelLoader failing = []() -> std::shared_ptr<Model> {
    throw ModelUnavailable("Sprachmodell nicht gefunden");
  };
  language::Alongside beside(tmp.path() / "db" / "t.db", failing, {}, speech);
  ASSERT_TRUE(eventually([&] { return beside.failure() != nullptr; }));
  EXPECT_THROW(std::rethrow_exception(beside.failure()), ModelUnavailable);
  EXPECT_TRUE(beside.finish(nullptr));
  EXPECT_EQ(result(id).done, 0);
}

}  // namespace
