// The boundary between the program and its media module, libtonwart-media.so: FFmpeg's decoding and
// whisper.cpp's speech engine. Both are large and slow to map, so the program loads the module on
// first use (media/media.h) instead of linking them. Only plain C types cross: paths, sample
// buffers, numbers and error texts; a failure comes back as a status and a message written into the
// caller's buffer, never as an exception.
//
// The module's one export, tonwart_media_api, hands out a table of these functions. They may be
// called from any thread; one model handle is used by one thread at a time.
#pragma once

#include <cstddef>

extern "C" {

// The table's layout; a module of another version is refused.
#define TONWART_MEDIA_VERSION 2

// Statuses.
enum { TONWART_MEDIA_OK = 0, TONWART_MEDIA_FAILED = 1, TONWART_MEDIA_UNAVAILABLE = 2 };

// Receives the engine's own log lines: level 0 detail, 1 warning, 2 error.
typedef void (*TonwartMediaLog)(int level, const char* line);

struct TonwartMediaApi {
  int version;
  // Where the engine's log lines go (none: dropped). Set once, before the other calls.
  void (*set_log)(TonwartMediaLog sink);

  // Decodes an audio file to mono floats at 16 kHz: the whole audio when
  // `clip_samples` is 0, else its middle `clip_samples` (all of it when shorter), decoded from a seek
  // where the container states the length. On success *samples (free it with free_samples) and
  // *count are set; on failure the message ("Audio nicht lesbar: …") goes to `error`.
  int (*decode)(const char* path, std::size_t clip_samples, float** samples, std::size_t* count, char* error,
                std::size_t error_size);
  void (*free_samples)(float* samples);

  // Whether the file is a raw AAC stream (ADTS) FFmpeg reads: 1 when it is, 0 when not. With `measure`
  // the frames are counted into *seconds and *bitrate (bits per second).
  int (*adts_probe)(const char* path, int measure, double* seconds, long long* bitrate);

  // A Whisper model from its file, computing with `threads` threads; null when it does not load.
  void* (*model_load)(const char* path, int threads);
  void (*model_free)(void* model);
  // The language of a clip of `count` samples at 16 kHz judged on up to `windows` 30-second windows:
  // its code into `code` (at least 8 bytes) and its probability into *probability.
  int (*model_identify)(void* model, const float* clip, std::size_t count, int windows, char* code,
                        std::size_t code_size, double* probability, char* error, std::size_t error_size);

  // The share of speech in `count` samples at 16 kHz by the voice-activity detector in `vad_file`
  // (with `audio` null: only whether the detector loads). UNAVAILABLE when it does not load.
  int (*vad_ratio)(const char* vad_file, int threads, const float* audio, std::size_t count, double* ratio,
                   char* error, std::size_t error_size);

  // What the file's spectrum tells of its history (media/spectrum.h, analyse): the power spectrum of
  // three stretches of 2 s at a quarter, half and three quarters of the file (of its first 6 s when
  // its container states no length of 20 s), decoded at the file's own sample rate and mixed to
  // mono. *hz: the effective audio bandwidth in Hz, the highest frequency whose level stands clearly
  // above the noise floor (half the sample rate when content reaches the top). *cliff: 1 when the
  // content ends in the steep drop to a flat floor that a lossy encoder's low-pass leaves, 0 for a
  // gradual roll-off or content up to the top. On failure (a file that does not decode, is shorter
  // than a tenth of a second, or holds no signal) the message goes to `error`.
  int (*bandwidth)(const char* path, double* hz, int* cliff, char* error, std::size_t error_size);
};

// The module's export: its table.
const TonwartMediaApi* tonwart_media_api(void);
}
