// The stream preferences the user changes in the stream's settings: one
// record for the process, at its defaults in every run and never stored.
// UI thread only.
#pragma once

#include <cstdint>

namespace pelora::stream {

struct StreamPreferences {
  int32_t surround = 0;  // 0 stereo, 1 5.1, 2 7.1
  bool statsOverlayOnStart = false;
  bool swapAB = false;  // the gamepad's A and B buttons trade places
};

inline StreamPreferences& CurrentStreamPreferences() {
  static StreamPreferences preferences;
  return preferences;
}

}  // namespace pelora::stream
