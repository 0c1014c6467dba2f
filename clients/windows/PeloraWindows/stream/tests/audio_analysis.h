// Reading a rendered tone back: samples of a WAV file, one channel, the span
// where the tone sounds, its frequency and level.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio_endpoint.h"

namespace pelora::stream::testsupport {

inline std::vector<float> Samples(const pelora::platform::audio::WavFile& w) {
  namespace pa = pelora::platform::audio;
  std::vector<float> out;
  const bool isFloat = w.formatTag == pa::WAVE_FORMAT_IEEE_FLOAT ||
                       (w.formatTag == pa::WAVE_FORMAT_EXTENSIBLE && w.subFormat == pa::SubFormat::IeeeFloat);
  const size_t step = w.bitsPerSample / 8;
  for (size_t i = 0; step && i + step <= w.data.size(); i += step) {
    if (isFloat) {
      float f;
      std::memcpy(&f, &w.data[i], 4);
      out.push_back(f);
    } else {
      int16_t v;
      std::memcpy(&v, &w.data[i], 2);
      out.push_back(v / 32768.0f);
    }
  }
  return out;
}

inline std::vector<float> Channel(const std::vector<float>& s, uint32_t channels, uint32_t ch) {
  std::vector<float> out;
  for (size_t i = ch; i < s.size(); i += channels) out.push_back(s[i]);
  return out;
}

inline float PeakOf(const std::vector<float>& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

// From the first sound (plus `skip` samples) to the last sound.
inline std::vector<float> ToneSpan(const std::vector<float>& s, size_t skip) {
  size_t first = 0, last = s.size();
  while (first < s.size() && std::fabs(s[first]) < 1e-3f) ++first;
  while (last > first && std::fabs(s[last - 1]) < 1e-3f) --last;
  first += skip;
  if (first >= last) return {};
  return {s.begin() + static_cast<ptrdiff_t>(first), s.begin() + static_cast<ptrdiff_t>(last)};
}

// From the rising zero crossings, interpolated between samples: the median
// time from one to the next. A gap or a dropped buffer (a loaded machine's
// output queue sheds its oldest frames) bends only the few cycles around it,
// while a wrong rate moves every cycle.
inline double Frequency(const std::vector<float>& s, uint32_t rate) {
  std::vector<double> periods;
  double lastCross = -1;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = (i - 1) + s[i - 1] / static_cast<double>(s[i - 1] - s[i]);
      if (lastCross >= 0) periods.push_back(t - lastCross);
      lastCross = t;
    }
  }
  if (periods.empty()) return 0;
  const auto mid = periods.begin() + static_cast<ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), mid, periods.end());
  return static_cast<double>(rate) / *mid;
}

inline double Rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

}  // namespace pelora::stream::testsupport
