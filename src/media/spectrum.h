// What a file's spectrum tells of its history: the average power spectrum of decoded samples, and
// from it the effective audio bandwidth and whether that ends in the cliff a lossy encoder's
// low-pass leaves. Part of the media module (engine.cpp measures files with it); nothing here
// decodes or knows a file.
//
// Thread-safety: analyse touches no shared state; a PowerSpectrum is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

extern "C" {
struct AVTXContext;
}

namespace tonwart::media {

// The average power spectrum of mono samples at one rate: Hann-windowed frames of frame_size()
// samples, overlapping by half, through FFmpeg's real FFT. Frames run on across add() calls until
// restart().
class PowerSpectrum {
 public:
  // Frames of about 12 Hz resolution for `sample_rate`. Throws std::runtime_error when the FFT cannot
  // be set up.
  explicit PowerSpectrum(int sample_rate);
  ~PowerSpectrum();
  PowerSpectrum(const PowerSpectrum&) = delete;
  PowerSpectrum& operator=(const PowerSpectrum&) = delete;

  void add(std::span<const float> samples);
  // The next samples do not continue the previous ones (they follow a seek): a frame begun is dropped.
  void restart() { pending_.clear(); }

  // Bins 0 … frame_size()/2, each the mean over the frames so far of |X|² / (Σw)², so that a sine of
  // amplitude A shows as A²/4 in its bin. Empty before the first whole frame.
  std::vector<double> average() const;
  std::size_t frames() const { return frames_; }
  std::size_t frame_size() const { return window_.size(); }
  int sample_rate() const { return rate_; }

 private:
  void transform(const float* frame);

  int rate_;
  std::vector<float> window_, in_, pending_;
  std::vector<float> out_;  // frame_size()/2 + 1 complex values, real and imaginary part in turn
  std::vector<double> sum_;
  std::size_t frames_ = 0;
  AVTXContext* tx_ = nullptr;
  void (*fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
};

// What analyse finds.
struct Band {
  double bandwidth = 0;  // whole Hz: the highest frequency that still holds content above the floor
  bool cliff = false;    // the content ends in a steep drop to a flat floor, well below Nyquist
};

// Levels of the analysis, in dB.
// Content this far below the mean level of 200 Hz to 4 kHz is not heard: a top of the spectrum that
// low is floor, and the bandwidth ends where the content sinks below it.
inline constexpr double AUDIBLE_BELOW_REFERENCE = 70;
// Content stands at least this far above the floor.
inline constexpr double CONTENT_ABOVE_FLOOR = 12;
// A cliff: the level falls by this much from 200-700 Hz below the edge to 200-700 Hz above it.
inline constexpr double CLIFF_DROP = 25;
// An edge in the top 5 % of the band is the anti-alias filter of a recording, never a cliff.
inline constexpr double TOP_SHARE = 0.95;

// The bandwidth and cliff of an average power spectrum (bins from 0 Hz to `sample_rate`/2, as
// PowerSpectrum::average gives them):
// - The spectrum is read in bands of about 86 Hz, in dB. The floor is the median band of the top of
//   the spectrum (95.5 % to 99.5 % of Nyquist); when it lies less than AUDIBLE_BELOW_REFERENCE below
//   the mean level of 200 Hz to 4 kHz, content reaches the top: the bandwidth is Nyquist, no cliff.
// - Otherwise the bandwidth is the upper end of the highest pair of neighbouring bands that stand
//   CONTENT_ABOVE_FLOOR above the floor and at most AUDIBLE_BELOW_REFERENCE below that mean level.
//   It is a cliff when the median band 200 to 700 Hz below that edge lies CLIFF_DROP above the
//   median band 200 to 700 Hz above it (a roll-off, even a steep analogue one, loses a few dB over
//   that stretch; an encoder's low-pass some tens), and the edge lies below TOP_SHARE of Nyquist.
// Nothing when the spectrum holds no signal (all of 200 Hz to 4 kHz at or below 10⁻¹⁴, some
// −140 dB), is too short to read, or `sample_rate` is not positive.
std::optional<Band> analyse(std::span<const double> power, double sample_rate);

}  // namespace tonwart::media
