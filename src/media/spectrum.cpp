// The average power spectrum and its reading: bandwidth and cliff (see spectrum.h).
#include "media/spectrum.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tonwart::media {

PowerSpectrum::PowerSpectrum(int sample_rate) : rate_(sample_rate) {
  if (sample_rate <= 0) throw std::runtime_error("Spektrum: keine Abtastrate");
  // About 12 Hz per bin: 4096 samples at 44.1 and 48 kHz.
  const auto size = std::max<std::size_t>(256, std::bit_ceil(static_cast<std::size_t>(sample_rate) / 12));
  window_.resize(size);
  for (std::size_t i = 0; i < size; ++i)
    window_[i] = static_cast<float>(
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size)));
  in_.resize(size);
  out_.resize(size + 2);
  sum_.assign(size / 2 + 1, 0.0);
  const float scale = 1.0f;
  if (av_tx_init(&tx_, &fn_, AV_TX_FLOAT_RDFT, 0, static_cast<int>(size), &scale, AV_TX_UNALIGNED) < 0 ||
      !tx_)
    throw std::runtime_error("Spektrum: FFT nicht verfügbar");
}

PowerSpectrum::~PowerSpectrum() {
  av_tx_uninit(&tx_);
}

void PowerSpectrum::transform(const float* frame) {
  const std::size_t n = window_.size();
  for (std::size_t i = 0; i < n; ++i) in_[i] = frame[i] * window_[i];
  fn_(tx_, out_.data(), in_.data(), sizeof(float));
  for (std::size_t k = 0; k < sum_.size(); ++k) {
    const double re = out_[2 * k], im = out_[2 * k + 1];
    sum_[k] += re * re + im * im;
  }
  ++frames_;
}

void PowerSpectrum::add(std::span<const float> samples) {
  const std::size_t n = window_.size(), hop = n / 2;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  for (; at + n <= pending_.size(); at += hop) transform(pending_.data() + at);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<double> PowerSpectrum::average() const {
  if (frames_ == 0) return {};
  double window_sum = 0;
  for (float w : window_) window_sum += w;
  const double norm = 1.0 / (window_sum * window_sum * static_cast<double>(frames_));
  std::vector<double> out(sum_.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = sum_[k] * norm;
  return out;
}

// ---- reading the spectrum -------------------------------------------------------------------

namespace {

constexpr double BAND_HZ = 86;                                // width of a band
constexpr double SILENT = 1e-14;                              // mean power per bin below which nothing sounds
constexpr double REFERENCE_LOW = 200, REFERENCE_HIGH = 4000;  // Hz
constexpr double TOP_FROM = 0.955, TOP_TO = 0.995;            // shares of Nyquist: the top's floor
constexpr double SIDE_NEAR = 200, SIDE_FAR = 700;             // Hz from the edge: the sides of a cliff

// The spectrum in bands: each band's level in dB and the frequency of its upper end.
struct Bands {
  std::vector<double> level, upper;
  double hz = 0;

  // The median level of the bands whose upper end lies in [from, to] Hz; nothing when none does.
  std::optional<double> median(double from, double to) const {
    std::vector<double> in;
    for (std::size_t b = 0; b < level.size(); ++b)
      if (upper[b] >= from && upper[b] <= to) in.push_back(level[b]);
    if (in.empty()) return std::nullopt;
    std::nth_element(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in.size() / 2), in.end());
    return in[in.size() / 2];
  }
};

Bands bands_of(std::span<const double> power, double bin_hz) {
  Bands b;
  const auto per = static_cast<std::size_t>(std::max(1.0, std::round(BAND_HZ / bin_hz)));
  b.hz = static_cast<double>(per) * bin_hz;
  // Bin 0 (the constant part) belongs to no band.
  for (std::size_t from = 1; from + per <= power.size(); from += per) {
    double sum = 0;
    for (std::size_t k = from; k < from + per; ++k) sum += power[k];
    b.level.push_back(10 * std::log10(sum / static_cast<double>(per) + 1e-30));
    b.upper.push_back(static_cast<double>(from + per - 1) * bin_hz + bin_hz / 2);
  }
  return b;
}

// The mean power per bin of the bins from `low` to `high` Hz.
double mean_power(std::span<const double> power, double bin_hz, double low, double high) {
  const auto from = static_cast<std::size_t>(std::ceil(low / bin_hz));
  const auto to = std::min(power.size() - 1, static_cast<std::size_t>(high / bin_hz));
  double sum = 0;
  for (std::size_t k = from; k <= to; ++k) sum += power[k];
  return to >= from ? sum / static_cast<double>(to - from + 1) : 0.0;
}

}  // namespace

std::optional<Band> analyse(std::span<const double> power, double sample_rate) {
  if (sample_rate <= 0 || power.size() < 64) return std::nullopt;
  const double nyquist = sample_rate / 2;
  const double bin_hz = nyquist / static_cast<double>(power.size() - 1);
  const double reference = mean_power(power, bin_hz, REFERENCE_LOW, std::min(REFERENCE_HIGH, nyquist / 2));
  if (!(reference > SILENT)) return std::nullopt;
  const Bands bands = bands_of(power, bin_hz);
  const auto floor = bands.median(TOP_FROM * nyquist, TOP_TO * nyquist);
  if (!floor || bands.level.size() < 8) return std::nullopt;
  const double audible = 10 * std::log10(reference) - AUDIBLE_BELOW_REFERENCE;
  if (*floor > audible) return Band{nyquist, false};

  const double content = std::max(*floor + CONTENT_ABOVE_FLOOR, audible);
  std::optional<std::size_t> last;  // the upper band of the highest pair that holds content
  for (std::size_t b = bands.level.size() - 1; b > 0 && !last; --b)
    if (bands.level[b] > content && bands.level[b - 1] > content) last = b;
  if (!last) return Band{0, false};
  Band out;
  out.bandwidth = std::round(std::min(nyquist, bands.upper[*last]));
  const auto below = bands.median(out.bandwidth - SIDE_FAR, out.bandwidth - SIDE_NEAR);
  const auto above = bands.median(out.bandwidth + SIDE_NEAR, out.bandwidth + SIDE_FAR);
  out.cliff = out.bandwidth < TOP_SHARE * nyquist && below && above && *below - *above >= CLIFF_DROP;
  return out;
}

}  // namespace tonwart::media
