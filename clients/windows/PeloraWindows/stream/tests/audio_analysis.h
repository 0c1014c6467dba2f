// Reading a rendered tone back: samples of a WAV file, one channel, the span
// where the tone sounds, its frequency and level.
#pragma once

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

// From the rising zero crossings, interpolated between samples.
inline double Frequency(const std::vector<float>& s, uint32_t rate) {
  double firstCross = -1, lastCross = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = (i - 1) + s[i - 1] / static_cast<double>(s[i - 1] - s[i]);
      if (firstCross < 0) firstCross = t;
      lastCross = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(rate) / (lastCross - firstCross);
}

inline double Rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

}  // namespace pelora::stream::testsupport
