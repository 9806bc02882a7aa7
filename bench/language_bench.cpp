// Spoken-language detection benchmark:
//  - per file of a few made-up library files (3-minute speech mp3, 3-minute chord flac, 20-second
//    speech m4a): seconds to decode the middle minute (as the phase does), to measure the share of speech in
//    the middle minute (the real Silero detector) and to identify the language (the weightless test model
//    "tiny", two windows), and the peak resident memory of the whole detect();
//  - the cost of the real model: the weightless file rewritten with the dimensions of "small" and
//    8-bit weights, so that its buffers and its arithmetic have the real size (the zeros make the
//    answers meaningless, not the work cheaper): load time and memory, seconds per 30-second window
//    and per file (two windows) at the thread count the phase uses;
//  - a two-hour speech file through detect() with that model loaded: time and peak resident memory
//    against the model's size, and a whole decode of it for comparison.
// Needs ../shared/models (the small model files); ends with a message when they are missing.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "language/language.h"
#include "memory.h"
#include "platform/platform.h"
#include "support/process.h"
#include "tools.h"

namespace fs = std::filesystem;
using namespace tonwart;
using namespace tonwart::language;
using bench::run_tool;
using bench::seconds;
using bench::SHARED_MODELS;
using bench::SILERO;
using bench::TINY;

using bench::reset_peak;
using bench::status_kb;

namespace {

// The weightless tiny file with the header of "small" (12 layers of width 768 in encoder and
// decoder) and the weight type q8_0; vocabulary and mel filters are the same for both sizes.
fs::path weightless_small(const fs::path& dir) {
  std::ifstream in(TINY, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int32_t header[11] = {
      51865, 1500, 768, 12, 12,          448,
      768,   12,   12,  80, 2 * 1000 + 7};  // quantisation version 2, GGML_FTYPE_MOSTLY_Q8_0
  std::memcpy(bytes.data() + 4, header, sizeof header);
  fs::path out = dir / "weightless-small-q8_0.bin";
  std::ofstream(out, std::ios::binary) << bytes;
  return out;
}

// A whole file's detection on two hours of speech, with the real-size model loaded: the phase
// decodes only the middle minute (from a seek), so its peak stays at what identifying a clip takes
// anyway (`identify_kb`, the model with its working buffers), where a whole decode would add some
// 460 MB of samples at 16 kHz and the decoder's own buffers on top.
void two_hour_file(const fs::path& dir, const fs::path& speech, Model& model, long identify_kb) {
  const fs::path long_mp3 = dir / "speech-2h.mp3";
  run_tool({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech.string(), "-t", "7200", "-ac",
            "1", "-ar", "22050", "-b:a", "48k", long_mp3.string()});
  const SpeechRatio vad = [](std::span<const float> a) { return vad_speech_ratio_with(SILERO, a); };
  reset_peak();
  const double t = seconds([&] { detect(long_mp3, model, vad); });
  const double peak_mb = status_kb("VmHWM:") / 1024.0;
  std::printf("\ntwo-hour speech mp3 through detect() with the real-size model: %.2fs\n", t);
  std::printf(
      "  peak resident %.0f MB, %+.0f MB over identifying a clip alone (%.0f MB; target: under 100 MB "
      "over the model's own)\n",
      peak_mb, peak_mb - identify_kb / 1024.0, identify_kb / 1024.0);
  reset_peak();
  const long whole_before = status_kb("VmRSS:");
  const double t_whole = seconds([&] { decode_audio(long_mp3); });
  std::printf("  for comparison, a whole decode of it: %.2fs, +%.0f MB at its peak\n", t_whole,
              (status_kb("VmHWM:") - whole_before) / 1024.0);
}

}  // namespace

int main() {
  if (!fs::exists(TINY) || !fs::exists(SILERO)) {
    std::printf("language_bench: %s lacks the small model files (see its README); nothing measured\n",
                SHARED_MODELS.c_str());
    return 0;
  }
  testing::TempDir tmp;
  const int threads = thread_count();
  std::printf("language_bench: %d computing thread(s) (logical processors - 1)\n", threads);

  // Library files: speech (espeak-ng, repeated), a chord (sox), a short speech file.
  const fs::path speech = tmp.path() / "speech.wav";
  run_tool({"espeak-ng", "-v", "en", "-w", speech.string(),
            "The quick brown fox jumps over the lazy dog. Language detection needs a few clear sentences, "
            "spoken at a normal pace, to decide what it hears."});
  const fs::path speech_mp3 = tmp.path() / "speech-3min.mp3";
  run_tool({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech.string(), "-t", "180", "-ac",
            "2", "-ar", "44100", "-b:a", "192k", speech_mp3.string()});
  const fs::path chord_flac = tmp.path() / "chord-3min.flac";
  run_tool({"sox", "-n", "-r", "44100", "-c", "2", chord_flac.string(), "synth", "180", "pl", "C4", "pl",
            "E4", "gain", "-n", "-3"});
  const fs::path short_m4a = tmp.path() / "speech-20s.m4a";
  run_tool({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech.string(), "-t", "20", "-c:a",
            "aac", short_m4a.string()});

  const SpeechRatio vad = [](std::span<const float> a) { return vad_speech_ratio_with(SILERO, a); };

  std::printf("\nper file, weightless tiny model (decode + speech share + identification):\n");
  std::printf("  %-18s %8s %8s %8s %8s %10s  %s\n", "file", "decode", "vad", "ident", "total", "peak MB",
              "answer");
  {
    auto tiny = load_model_file(TINY, threads);
    for (const fs::path& file : {speech_mp3, chord_flac, short_m4a}) {
      reset_peak();
      Audio audio;
      double t_decode = seconds([&] { audio = decode_clip(file); });
      auto clip = middle_clip(audio);
      double share = 0;
      double t_vad = seconds([&] { share = vad(clip); });
      Detection d{"zxx", 0.5};
      double t_ident = share < MIN_SPEECH_RATIO ? 0.0 : seconds([&] { d = tiny->identify(clip, 2); });
      const long peak = status_kb("VmHWM:");
      std::printf("  %-18s %7.2fs %7.2fs %7.2fs %7.2fs %10.1f  %s %.2f (speech %.2f)\n",
                  file.filename().c_str(), t_decode, t_vad, t_ident, t_decode + t_vad + t_ident,
                  peak / 1024.0, d.first.c_str(), d.second, share);
    }
  }

  std::printf("\nreal-size model (small, q8_0 weights, zero-valued) at %d thread(s):\n", threads);
  const fs::path small = weightless_small(tmp.path());
  const long before_kb = status_kb("VmRSS:");
  reset_peak();
  std::shared_ptr<Model> model;
  double t_load = seconds([&] { model = load_model_file(small, threads); });
  std::printf("  load: %.2fs, resident +%.0f MB after loading\n", t_load,
              (status_kb("VmRSS:") - before_kb) / 1024.0);

  Audio audio = decode_audio(speech_mp3);
  auto clip = middle_clip(audio);
  reset_peak();
  double t_one = seconds([&] { model->identify(clip.first(30 * SR), 1); });
  double t_two = seconds([&] { model->identify(clip, 2); });
  std::printf("  one 30-s window: %.2fs; one file (two windows over the middle minute): %.2fs\n", t_one,
              t_two);
  const long identify_kb = status_kb("VmHWM:");
  std::printf("  peak resident memory while identifying: %.0f MB\n", identify_kb / 1024.0);
  double t_rest = seconds([&] {
    Audio a = decode_audio(speech_mp3);
    vad(middle_clip(a));
  });
  std::printf(
      "  estimated per speech file with the real model: %.2fs (decode + speech share %.2fs + identification "
      "%.2fs); an instrumental file costs only decode + speech share\n",
      t_rest + t_two, t_rest, t_two);
  two_hour_file(tmp.path(), speech, *model, identify_kb);
  return 0;
}
