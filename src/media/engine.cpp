// The media module: FFmpeg's decoding and whisper.cpp's speech engine behind the plain C table of
// media/engine.h. Built as libtonwart-media.so, which the program loads on first use, and as a
// library linked straight into the module tests. Nothing here knows the program's database, settings
// or log; failures are Failure inside and a status with its message at the boundary.
#include "media/engine.h"

#include <whisper.h>

#include "media/spectrum.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int SR = 16000;  // samples per second of the decoded audio (whisper's rate)

using Audio = std::vector<float>;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A model file that does not load.
struct Unloadable : Failure {
  using Failure::Failure;
};

// ---- the engine's log ---------------------------------------------------------------------------

TonwartMediaLog log_sink = nullptr;

// whisper.cpp and ggml write their log in pieces (a level, then continuations); the pieces of one
// line are gathered per thread and the line goes to the program's sink. Their chatter (INFO: tensor
// sizes, timings) is detail, which the program's log file leaves out.
void engine_log(ggml_log_level level, const char* text, void*) {
  thread_local std::string line;
  thread_local ggml_log_level line_level = GGML_LOG_LEVEL_INFO;
  if (level != GGML_LOG_LEVEL_CONT) line_level = level;
  line += text ? text : "";
  if (line.empty() || line.back() != '\n') return;
  line.pop_back();
  if (TonwartMediaLog sink = log_sink)
    sink(line_level == GGML_LOG_LEVEL_ERROR ? 2 : line_level == GGML_LOG_LEVEL_WARN ? 1 : 0, line.c_str());
  line.clear();
}

void set_log(TonwartMediaLog sink) {
  log_sink = sink;
}

// Copies `message` into the caller's buffer, cut to fit.
void put(char* buffer, std::size_t size, std::string_view message) {
  if (!buffer || size == 0) return;
  const std::size_t n = std::min(size - 1, message.size());
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

// Runs `work` and turns what it throws into a status and a message.
template <typename Work>
int guarded(char* error, std::size_t error_size, Work work) {
  try {
    work();
    return TONWART_MEDIA_OK;
  } catch (const Unloadable& e) {
    put(error, error_size, e.what());
    return TONWART_MEDIA_UNAVAILABLE;
  } catch (const std::bad_alloc&) {
    put(error, error_size, "kein Speicher");
    return TONWART_MEDIA_FAILED;
  } catch (const std::exception& e) {
    put(error, error_size, e.what());
    return TONWART_MEDIA_FAILED;
  }
}

// ---- the Whisper model --------------------------------------------------------------------------

class WhisperModel {
 public:
  WhisperModel(whisper_context* ctx, int threads) : ctx_(ctx), threads_(threads) {}
  ~WhisperModel() { whisper_free(ctx_); }
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  // The log-mel of the clip is computed once; each detection window is a 30-second stretch of it.
  // The first window starts at the clip's start; a second one, when asked for and when the clip is
  // at least 45 s long (so it adds at least 15 s of audio the first did not hear), ends at the clip's
  // end: for the usual one-minute clip the two windows are its two halves.
  //
  // The windows are combined by averaging their probability distributions over all languages, each
  // window weighing the same; the answer is the language with the highest mean and that mean as its
  // probability. A language heard strongly in one half only thus comes out at about half its
  // strength, and two windows that disagree give a low probability, which is what the proposal's
  // rating should see.
  std::pair<std::string, double> identify(std::span<const float> clip, int windows) {
    constexpr std::size_t WINDOW = 30 * SR;
    if (clip.empty()) throw Failure("Sprache nicht erkennbar: keine Audiodaten");
    if (whisper_pcm_to_mel(ctx_, clip.data(), static_cast<int>(clip.size()), threads_) != 0)
      throw Failure("Sprache nicht erkennbar: Log-Mel-Spektrum fehlgeschlagen");
    std::vector<int> offsets_ms{0};
    if (windows >= 2 && clip.size() >= WINDOW + WINDOW / 2) {
      const std::size_t last = clip.size() - WINDOW;
      for (int w = 1; w < windows; ++w)
        offsets_ms.push_back(static_cast<int>(last * w / (windows - 1) * 1000 / SR));
    }
    const int n_lang = whisper_lang_max_id() + 1;
    std::vector<double> mean(static_cast<std::size_t>(n_lang), 0.0);
    std::vector<float> probs(static_cast<std::size_t>(n_lang));
    for (int offset : offsets_ms) {
      std::fill(probs.begin(), probs.end(), 0.0f);
      if (whisper_lang_auto_detect(ctx_, offset, threads_, probs.data()) < 0)
        throw Failure("Sprache nicht erkennbar: Spracherkennung fehlgeschlagen");
      for (int i = 0; i < n_lang; ++i) mean[i] += probs[i] / static_cast<double>(offsets_ms.size());
    }
    const int best = static_cast<int>(std::max_element(mean.begin(), mean.end()) - mean.begin());
    const char* code = whisper_lang_str(best);
    if (!code) throw Failure("Sprache nicht erkennbar: unbekannte Sprachnummer");
    return {code, std::clamp(mean[best], 0.0, 1.0)};
  }

 private:
  whisper_context* ctx_;
  int threads_;
};

// ---- decoding ---------------------------------------------------------------------------------

struct Decoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // the rate of the samples out of the resampler: whisper's, or 0 for each frame's own rate
  int out_rate = SR;
  // what the resampler was set up for
  AVChannelLayout in_layout{};
  int in_format = -1;
  int in_rate = 0;

  ~Decoder() {
    av_channel_layout_uninit(&in_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }
};

std::string _av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Appends what the resampler has for `in` (nullptr: what it still holds) to `out`.
int _resample(SwrContext* swr, const AVFrame* in, Audio& out) {
  const int in_count = in ? in->nb_samples : 0;
  const int room = swr_get_out_samples(swr, in_count);
  if (room < 0) return room;
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(room));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + old);
  const int n =
      swr_convert(swr, &dst, room, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, in_count);
  out.resize(old + static_cast<std::size_t>(std::max(n, 0)));
  return n;
}

// Sets the resampler up for the frame's format, flushing the previous one into `out` when the
// stream changes its format midway.
int _prepare_resampler(Decoder& d, const AVFrame* f, Audio& out) {
  // A stream that names no channel positions gets the usual layout for its number of channels.
  AVChannelLayout layout{};
  int ret = 0;
  if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels == 0)
    av_channel_layout_default(&layout, std::max(f->ch_layout.nb_channels, 1));
  else if ((ret = av_channel_layout_copy(&layout, &f->ch_layout)) < 0)
    return ret;
  if (d.swr && d.in_format == f->format && d.in_rate == f->sample_rate &&
      av_channel_layout_compare(&d.in_layout, &layout) == 0) {
    av_channel_layout_uninit(&layout);
    return 0;
  }
  if (d.swr) {
    while ((ret = _resample(d.swr, nullptr, out)) > 0) {
    }
    swr_free(&d.swr);
  }
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  ret = swr_alloc_set_opts2(&d.swr, &mono, AV_SAMPLE_FMT_FLT, d.out_rate > 0 ? d.out_rate : f->sample_rate,
                            &layout, static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
  if (ret >= 0) ret = swr_init(d.swr);
  av_channel_layout_uninit(&d.in_layout);
  d.in_layout = layout;
  d.in_format = f->format;
  d.in_rate = f->sample_rate;
  return ret;
}

// ---- voice activity ------------------------------------------------------------------------------

struct VadDeleter {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
  void operator()(whisper_vad_segments* s) const { whisper_vad_free_segments(s); }
};

std::unique_ptr<whisper_vad_context, VadDeleter> open_detector(const char* file, int threads) {
  whisper_vad_context_params cparams = whisper_vad_default_context_params();
  cparams.n_threads = threads;
  cparams.use_gpu = false;
  std::unique_ptr<whisper_vad_context, VadDeleter> vad(whisper_vad_init_from_file_with_params(file, cparams));
  if (!vad) throw Unloadable(std::string("Sprachdetektor nicht ladbar: ") + file);
  return vad;
}

[[noreturn]] void unreadable(const char* path, const std::string& why) {
  throw Failure(std::string("Audio nicht lesbar: ") + path + " (" + why + ")");
}

// Opens the file's best audio stream with its decoder; returns the stream's index.
int open_audio(Decoder& d, const char* path) {
  int ret = avformat_open_input(&d.fmt, path, nullptr, nullptr);
  if (ret < 0) unreadable(path, _av_error(ret));
  if ((ret = avformat_find_stream_info(d.fmt, nullptr)) < 0) unreadable(path, _av_error(ret));
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(d.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) unreadable(path, "keine Tonspur");
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec) unreadable(path, "kein Speicher");
  if ((ret = avcodec_parameters_to_context(d.codec, d.fmt->streams[stream]->codecpar)) < 0)
    unreadable(path, _av_error(ret));
  d.codec->pkt_timebase = d.fmt->streams[stream]->time_base;
  if ((ret = avcodec_open2(d.codec, codec, nullptr)) < 0) unreadable(path, _av_error(ret));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) unreadable(path, "kein Speicher");
  return stream;
}

// The stream's length in seconds as its container states it; 0 when it states none (a length
// guessed from the bit rate is no statement).
double stated_seconds(const AVFormatContext* fmt, const AVStream* st) {
  if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    return static_cast<double>(fmt->duration) / AV_TIME_BASE;
  return 0.0;
}

// Decoding starts this long before the clip, so that a decoder that needs a few frames to settle
// after a seek has settled when the clip begins.
constexpr double SEEK_LEAD_SECONDS = 2.0;

// How pump_frames ended: a failure of reading, decoding or `take`; `enough()` said so; or the stream
// ended (the decoder flushed, its last frames taken).
enum class Pumped { failed, enough, ended };

// Feeds the stream's packets to the decoder and hands each decoded frame to `take` (false: the frame
// cannot be used) until `enough()`, or to the stream's end. Damaged packets are passed over.
template <typename Enough, typename Take>
Pumped pump_frames(Decoder& d, int stream, Enough enough, Take take) {
  auto drain = [&]() -> bool {
    int got = 0;
    while (!enough() && (got = avcodec_receive_frame(d.codec, d.frame)) >= 0) {
      const bool taken = take(d.frame);
      av_frame_unref(d.frame);
      if (!taken) return false;
    }
    return got >= 0 || got == AVERROR(EAGAIN) || got == AVERROR_EOF || got == AVERROR_INVALIDDATA;
  };
  int ret = 0;
  while (!enough() && (ret = av_read_frame(d.fmt, d.packet)) >= 0) {
    bool ok = true;
    if (d.packet->stream_index == stream) {
      const int sent = avcodec_send_packet(d.codec, d.packet);
      ok = (sent >= 0 || sent == AVERROR_INVALIDDATA) && drain();
    }
    av_packet_unref(d.packet);
    if (!ok) return Pumped::failed;
  }
  if (enough()) return Pumped::enough;
  if (ret != AVERROR_EOF) return Pumped::failed;
  avcodec_send_packet(d.codec, nullptr);
  return drain() ? Pumped::ended : Pumped::failed;
}

// Decoded samples and where the first of them lies in a whole decode of the stream.
struct Stretch {
  long long first = 0;
  Audio samples;
  long long end() const { return first + static_cast<long long>(samples.size()); }
};

// Decodes from a seek to `seconds` into the stream up to sample `until` of the whole decode, or to
// the stream's end (decoder and resampler flushed) when there is no `until`. Nothing when the seek
// fails or the frames carry no time to place them by.
std::optional<Stretch> decode_from(Decoder& d, int stream, double seconds, std::optional<long long> until) {
  const AVStream* st = d.fmt->streams[stream];
  const double tb = av_q2d(st->time_base);
  const double origin = st->start_time != AV_NOPTS_VALUE ? static_cast<double>(st->start_time) * tb : 0.0;
  if (av_seek_frame(d.fmt, stream, std::llround((origin + seconds) / tb), AVSEEK_FLAG_BACKWARD) < 0)
    return std::nullopt;
  avcodec_flush_buffers(d.codec);
  swr_free(&d.swr);  // a new resampler starts with the first frame after the seek
  Stretch s;
  bool placed = false;
  auto enough = [&] { return placed && until && s.end() >= *until; };
  const Pumped pumped = pump_frames(d, stream, enough, [&](const AVFrame* frame) {
    if (!placed) {
      const std::int64_t ts = frame->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE) return false;
      s.first = std::llround((static_cast<double>(ts) * tb - origin) * SR);
      placed = true;
    }
    return _prepare_resampler(d, frame, s.samples) >= 0 && _resample(d.swr, frame, s.samples) >= 0;
  });
  if (pumped == Pumped::failed) return std::nullopt;
  if (pumped == Pumped::ended) {
    if (!placed) return std::nullopt;
    while (_resample(d.swr, nullptr, s.samples) > 0) {
    }
  }
  return s;
}

// The clip from two seeks: one near the end finds the length of the whole decode exactly (a
// container's stated length may count samples the decoder drops), the other decodes the clip.
std::optional<Audio> seek_clip(Decoder& d, int stream, double seconds, std::size_t n) {
  const auto tail = decode_from(d, stream, seconds - 4 * SEEK_LEAD_SECONDS, std::nullopt);
  if (!tail || tail->end() <= static_cast<long long>(n)) return std::nullopt;
  const auto total = static_cast<std::size_t>(tail->end());
  const auto start = static_cast<long long>(total / 2 - n / 2);  // where middle_clip begins
  const double lead = static_cast<double>(start) / SR - SEEK_LEAD_SECONDS;
  if (lead <= 0) return std::nullopt;
  const auto clip = decode_from(d, stream, lead, start + static_cast<long long>(n));
  if (!clip || clip->first > start || clip->end() < start + static_cast<long long>(n)) return std::nullopt;
  const auto from = clip->samples.begin() + static_cast<std::ptrdiff_t>(start - clip->first);
  return Audio(from, from + static_cast<std::ptrdiff_t>(n));
}

Audio decode_audio(const char* path) {
  auto fail = [&](const std::string& why) -> void { unreadable(path, why); };
  Decoder d;
  const int stream = open_audio(d, path);
  int ret = 0;

  Audio out;
  long frames = 0;
  auto drain = [&]() -> int {
    while ((ret = avcodec_receive_frame(d.codec, d.frame)) >= 0) {
      ++frames;
      if ((ret = _prepare_resampler(d, d.frame, out)) < 0) return ret;
      if ((ret = _resample(d.swr, d.frame, out)) < 0) return ret;
      av_frame_unref(d.frame);
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
  };
  while ((ret = av_read_frame(d.fmt, d.packet)) >= 0) {
    if (d.packet->stream_index == stream) {
      // A damaged packet costs its own samples only; the rest of the file still counts.
      int sent = avcodec_send_packet(d.codec, d.packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA) fail(_av_error(sent));
      int drained = drain();
      if (drained < 0 && drained != AVERROR_INVALIDDATA) fail(_av_error(drained));
    }
    av_packet_unref(d.packet);
  }
  if (ret != AVERROR_EOF) fail(_av_error(ret));
  // The decoder and the resampler both hold samples back; flush them.
  avcodec_send_packet(d.codec, nullptr);
  if ((ret = drain()) < 0) fail(_av_error(ret));
  if (frames == 0 || !d.swr) fail("keine Audiodaten");
  while ((ret = _resample(d.swr, nullptr, out)) > 0) {
  }
  if (ret < 0) fail(_av_error(ret));
  return out;
}

// The middle `n` samples of the audio, or all of it when it is no longer.
Audio middle_clip(const Audio& audio, std::size_t n) {
  if (audio.size() <= n) return audio;
  const auto from = audio.begin() + static_cast<std::ptrdiff_t>(audio.size() / 2 - n / 2);
  return Audio(from, from + static_cast<std::ptrdiff_t>(n));
}

Audio decode_clip(const char* path, std::size_t n) {
  {
    Decoder d;
    const int stream = open_audio(d, path);
    const double seconds = stated_seconds(d.fmt, d.fmt->streams[stream]);
    if (seconds * SR > static_cast<double>(n) + 8 * SEEK_LEAD_SECONDS * SR)
      if (auto clip = seek_clip(d, stream, seconds, n)) return std::move(*clip);
  }
  return middle_clip(decode_audio(path), n);
}

// ---- the bandwidth ------------------------------------------------------------------------------

using tonwart::media::PowerSpectrum;

// The measure hears PIECES stretches of PIECE_SECONDS, spread evenly over a file whose container
// states a length of at least SPREAD_SECONDS (at a quarter, half and three quarters of it), else
// the first PIECES × PIECE_SECONDS. After a seek the first SETTLE_SECONDS are left out, as a
// decoder that starts amid the stream may need a frame to settle.
constexpr int PIECES = 3;
constexpr double PIECE_SECONDS = 2.0;
constexpr double SETTLE_SECONDS = 0.1;
constexpr double SPREAD_SECONDS = 20.0;

// Decodes from where the reader stands until `seconds` of audio at the rate of the first frame (the
// decoder's out_rate from then on) have come, or the stream ends; appends them to `out`. False when
// reading or decoding fails.
bool decode_stretch(Decoder& d, int stream, double seconds, Audio& out) {
  auto enough = [&] { return d.out_rate > 0 && static_cast<double>(out.size()) >= seconds * d.out_rate; };
  return pump_frames(d, stream, enough, [&](const AVFrame* frame) {
           if (d.out_rate == 0) d.out_rate = frame->sample_rate;
           return _prepare_resampler(d, frame, out) >= 0 && _resample(d.swr, frame, out) >= 0;
         }) != Pumped::failed;
}

// Adds `audio` but its first `skip` samples to the spectrum, made at the decoder's rate first.
void hear(std::unique_ptr<PowerSpectrum>& spectrum, const Decoder& d, const Audio& audio, std::size_t skip) {
  if (!spectrum) spectrum = std::make_unique<PowerSpectrum>(d.out_rate);
  spectrum->restart();
  if (audio.size() > skip) spectrum->add(std::span<const float>(audio).subspan(skip));
}

// The spectrum of the pieces spread over the file; nothing when its container states no length of
// SPREAD_SECONDS, or a seek or a piece fails.
std::unique_ptr<PowerSpectrum> spread_spectrum(const char* path) {
  Decoder d;
  d.out_rate = 0;
  const int stream = open_audio(d, path);
  const AVStream* st = d.fmt->streams[stream];
  const double length = stated_seconds(d.fmt, st);
  if (length < SPREAD_SECONDS) return nullptr;
  const double tb = av_q2d(st->time_base);
  const double origin = st->start_time != AV_NOPTS_VALUE ? static_cast<double>(st->start_time) * tb : 0.0;
  std::unique_ptr<PowerSpectrum> spectrum;
  for (int i = 1; i <= PIECES; ++i) {
    const double at = length * i / (PIECES + 1);
    if (av_seek_frame(d.fmt, stream, std::llround((origin + at) / tb), AVSEEK_FLAG_BACKWARD) < 0)
      return nullptr;
    avcodec_flush_buffers(d.codec);
    swr_free(&d.swr);
    Audio piece;
    if (!decode_stretch(d, stream, PIECE_SECONDS + SETTLE_SECONDS, piece) || d.out_rate <= 0) return nullptr;
    hear(spectrum, d, piece, static_cast<std::size_t>(SETTLE_SECONDS * d.out_rate));
  }
  return spectrum;
}

// The spectrum of the file's first PIECES × PIECE_SECONDS.
std::unique_ptr<PowerSpectrum> opening_spectrum(const char* path) {
  Decoder d;
  d.out_rate = 0;
  const int stream = open_audio(d, path);
  Audio audio;
  if (!decode_stretch(d, stream, PIECES * PIECE_SECONDS, audio))
    unreadable(path, "Dekodieren fehlgeschlagen");
  if (d.out_rate <= 0 || audio.empty()) unreadable(path, "keine Audiodaten");
  std::unique_ptr<PowerSpectrum> spectrum;
  hear(spectrum, d, audio, 0);
  return spectrum;
}

tonwart::media::Band measure_band(const char* path) {
  std::unique_ptr<PowerSpectrum> spectrum = spread_spectrum(path);
  if (!spectrum || spectrum->frames() == 0) spectrum = opening_spectrum(path);
  if (spectrum->frames() == 0) unreadable(path, "zu kurz");
  const auto band = tonwart::media::analyse(spectrum->average(), spectrum->sample_rate());
  if (!band) throw Failure(std::string("Bandbreite nicht messbar: ") + path + " (kein Signal)");
  return *band;
}

double speech_ratio(const char* vad_file, int threads, std::span<const float> audio) {
  const auto vad = open_detector(vad_file, threads);
  if (audio.empty()) return 0.0;
  whisper_vad_params params = whisper_vad_default_params();
  params.min_silence_duration_ms = 500;
  std::unique_ptr<whisper_vad_segments, VadDeleter> segments(
      whisper_vad_segments_from_samples(vad.get(), params, audio.data(), static_cast<int>(audio.size())));
  if (!segments) throw Failure("Sprachdetektor fehlgeschlagen");
  // Segment times are in centiseconds; the padding around a segment may reach past either end.
  const double length = static_cast<double>(audio.size());
  double speech = 0.0;
  for (int i = 0, n = whisper_vad_segments_n_segments(segments.get()); i < n; ++i) {
    const double t0 =
        std::clamp(whisper_vad_segments_get_segment_t0(segments.get(), i) * SR / 100.0, 0.0, length);
    const double t1 =
        std::clamp(whisper_vad_segments_get_segment_t1(segments.get(), i) * SR / 100.0, 0.0, length);
    if (t1 > t0) speech += t1 - t0;
  }
  return speech / length;
}

struct CloseInput {
  void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
using Input = std::unique_ptr<AVFormatContext, CloseInput>;

// The file opened by FFmpeg's reader of AAC streams (ADTS), with its audio stream's index; nullptr
// when FFmpeg takes the file for something else or not at all.
Input open_adts(const char* path, int& stream) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) return nullptr;
  Input input(raw);
  if (std::string_view(input->iformat->name) != "aac" || avformat_find_stream_info(input.get(), nullptr) < 0)
    return nullptr;
  stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return nullptr;
  const AVCodecParameters* codec = input->streams[stream]->codecpar;
  if (codec->codec_id != AV_CODEC_ID_AAC || codec->sample_rate <= 0) return nullptr;
  return input;
}

// Length and bit rate of a raw AAC stream, or nothing when FFmpeg does not take the file for one.
// The frames are counted: FFmpeg's own length of such a stream is only estimated from the bit rate
// of its first frames, which is off by several percent for a stream of varying bit rate.
std::optional<std::pair<double, long long>> measure_adts(const char* path) {
  int stream = -1;
  Input input = open_adts(path, stream);
  if (!input) return std::nullopt;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  if (!packet) throw std::bad_alloc();
  std::int64_t ticks = 0, bytes = 0;
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream && packet->duration > 0) {
      ticks += packet->duration;
      bytes += packet->size;
    }
    av_packet_unref(packet.get());
  }
  double duration = static_cast<double>(ticks) * av_q2d(input->streams[stream]->time_base);
  if (duration <= 0 && input->duration > 0) duration = static_cast<double>(input->duration) / AV_TIME_BASE;
  long long bitrate = duration > 0 && bytes > 0
                          ? static_cast<long long>(static_cast<double>(bytes) * 8 / duration)
                          : std::max<std::int64_t>(input->bit_rate, 0);
  return std::make_pair(duration, bitrate);
}

// ---- the table ----------------------------------------------------------------------------------

int decode(const char* path, std::size_t clip_samples, float** samples, std::size_t* count, char* error,
           std::size_t error_size) {
  *samples = nullptr;
  *count = 0;
  return guarded(error, error_size, [&] {
    const Audio audio = clip_samples ? decode_clip(path, clip_samples) : decode_audio(path);
    auto* copy = static_cast<float*>(std::malloc(std::max<std::size_t>(audio.size(), 1) * sizeof(float)));
    if (!copy) throw std::bad_alloc();
    std::copy(audio.begin(), audio.end(), copy);
    *samples = copy;
    *count = audio.size();
  });
}

int bandwidth(const char* path, double* hz, int* cliff, char* error, std::size_t error_size) {
  *hz = 0;
  *cliff = 0;
  return guarded(error, error_size, [&] {
    const tonwart::media::Band band = measure_band(path);
    *hz = band.bandwidth;
    *cliff = band.cliff ? 1 : 0;
  });
}

void free_samples(float* samples) {
  std::free(samples);
}

int adts_probe(const char* path, int measure, double* seconds, long long* bitrate) {
  try {
    if (!measure) {
      int stream = -1;
      return open_adts(path, stream) != nullptr ? 1 : 0;
    }
    const auto measured = measure_adts(path);
    if (!measured) return 0;
    std::tie(*seconds, *bitrate) = *measured;
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

void* model_load(const char* path, int threads) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params(path, params);
  if (!ctx) return nullptr;
  try {
    return new WhisperModel(ctx, threads);
  } catch (const std::bad_alloc&) {
    whisper_free(ctx);
    return nullptr;
  }
}

void model_free(void* model) {
  delete static_cast<WhisperModel*>(model);
}

int model_identify(void* model, const float* clip, std::size_t count, int windows, char* code,
                   std::size_t code_size, double* probability, char* error, std::size_t error_size) {
  return guarded(error, error_size, [&] {
    const auto [language, p] = static_cast<WhisperModel*>(model)->identify({clip, count}, windows);
    put(code, code_size, language);
    *probability = p;
  });
}

int vad_ratio(const char* vad_file, int threads, const float* audio, std::size_t count, double* ratio,
              char* error, std::size_t error_size) {
  return guarded(error, error_size, [&] {
    *ratio = speech_ratio(vad_file, threads,
                          audio ? std::span<const float>(audio, count) : std::span<const float>());
  });
}

const TonwartMediaApi API{
    TONWART_MEDIA_VERSION, &set_log,    &decode,         &free_samples, &adts_probe,
    &model_load,           &model_free, &model_identify, &vad_ratio,    &bandwidth,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TonwartMediaApi* tonwart_media_api(void) {
  // FFmpeg and the engine log their own chatter; only errors are kept, and those go to the program.
  static const bool quiet = [] {
    whisper_log_set(&engine_log, nullptr);
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  return &API;
}
