// Fuzz target for the byte-stream reader: every unit of an arbitrary buffer
// goes through the parsers of both codecs, the way a damaged stream would.
#include <cstddef>
#include <cstdint>

#include "PeloraWindows/stream/bitstream.h"

using namespace pelora::stream::video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool hevc : {false, true}) {
    H264Sps sps;
    HevcSps hsps;
    HevcPps hpps;
    for (const NalUnit& u : SplitAnnexB(data, size, hevc)) {
      if (hevc) {
        if (u.type == 33) hsps = ParseHevcSps(u.data, u.size);
        if (u.type == 34) hpps = ParseHevcPps(u.data, u.size);
        if (u.type < 32) ParseHevcSliceHeader(u.data, u.size, u.type, hsps, hpps);
      } else {
        if (u.type == 7) sps = ParseH264Sps(u.data, u.size);
        if (u.type == 8) {
          // The lists a picture would use, with the fall-back rules.
          uint8_t q4[6][16], q8[2][64];
          H264ScalingLists(sps, ParseH264Pps(u.data, u.size), q4, q8);
        }
        if (u.type == 1 || u.type == 5) ParseH264SliceHeader(u.data, u.size, u.type == 5, sps);
      }
    }
  }
  // The parsers also take a bare unit.
  ParseH264Sps(data, size);
  ParseHevcSps(data, size);
  ParseHevcPps(data, size);
  return 0;
}
