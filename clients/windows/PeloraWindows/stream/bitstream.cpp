/*
 * Cuts H.264 and HEVC Annex B byte streams into NAL units and reads the fields of their parameter
 * sets and slice headers. A whole-unit parser drops the NAL header, removes the emulation
 * prevention bytes, and reads the copy bit by bit in syntax order, since one field's value often
 * decides whether the next is present or how wide it is. A read past the end gives zero bits and
 * sets the reader's overrun flag, which nothing here clears, so one look at it at the end settles
 * whether the result is valid. Slice headers depend on parameter sets parsed earlier, because
 * those give the widths and presence of their fields. Scaling lists stay in scan order, with the
 * fallbacks between sequence, picture and default lists worked out here.
 */
#include "PeloraWindows/stream/bitstream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelora::stream::video {

namespace {

// Limits of the standards for the counts that steer loops. A parameter set
// beyond them is damaged; reading it stops there instead of spending time on a
// count taken from the stream.
constexpr uint32_t kMaxPocCycleLength = 255;  // H.264 num_ref_frames_in_pic_order_cnt_cycle
// Also bounds the inter-predicted sets, whose size grows out of the set before them, so one
// damaged count cannot carry on through later sets.
constexpr uint32_t kMaxDpbPictures = 16;      // H.265 MaxDpbSize: pictures of one short-term set
constexpr uint32_t kMaxShortTermSets = 64;    // H.265 num_short_term_ref_pic_sets
constexpr uint32_t kMaxLongTermSps = 32;      // H.265 num_long_term_ref_pics_sps
// The stream sends the number of columns minus one, so the check against this uses >=: 19 is the
// largest value accepted, for 20 columns. Rows work the same way.
constexpr uint32_t kMaxTileColumns = 20;      // H.265 Table A.8, highest level
constexpr uint32_t kMaxTileRows = 22;
// A value of 12 means a 16-bit field, as 4 is added on use. The same limit serves the picture
// order count field of both codecs.
constexpr uint32_t kMaxLog2Field = 12;  // log2_max_frame_num_minus4, log2_max_pic_order_cnt_lsb_minus4

// Gives the length of the start code that begins exactly at p, 3 or 4, or 0 when there is none. At
// 00 00 00 01 the three-byte test fails on the third zero and the four-byte test matches, so the
// leading zero counts as part of the code and not as the tail of the unit before it.
size_t StartCodeAt(const uint8_t* d, size_t size, size_t p) {
  if (p + 3 > size) return 0;
  if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return 3;
  if (p + 4 <= size && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return 4;
  return 0;
}

// Position of the next start code at or after `from`, or `size`.
size_t FindStartCode(const uint8_t* d, size_t size, size_t from, size_t* length) {
  for (size_t p = from; p + 3 <= size; ++p) {
    if (size_t n = StartCodeAt(d, size, p)) {
      *length = n;
      return p;
    }
  }
  *length = 0;
  return size;
}

// The reader borrows the vector's memory, so the vector must outlive it and must not be resized
// meanwhile. Callers keep the unescaped bytes in a local variable beside the reader for this
// reason.
BitReader ReaderOver(const std::vector<uint8_t>& rbsp) {
  BitReader r;
  r.data = rbsp.data();
  r.size = rbsp.size();
  return r;
}

// Past the end this gives false and sets overrun, so optional parts guarded by a flag are not
// entered on exhausted data.
bool ReadFlag(BitReader& r) { return ReadBits(r, 1) != 0; }

// The standard's default lists, in zig-zag scan order.
constexpr uint8_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr uint8_t kDefault8x8Intra[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                          23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                          27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                          31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr uint8_t kDefault8x8Inter[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                          21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                          24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                          27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// One scaling_list(): 1 when sent, 2 when it asks for the default list.
uint8_t ReadH264ScalingList(BitReader& r, uint8_t* list, int entries) {
  int lastScale = 8;
  int nextScale = 8;
  for (int j = 0; j < entries; ++j) {
    if (nextScale != 0) {
      const int64_t delta = ReadSe(r);
      if (r.overrun) return 1;
      // C++ keeps the sign of the dividend in %, so 256 is added and the remainder taken again to
      // land in 0..255: 8 with a delta of -10 gives -2, then 254.
      nextScale = static_cast<int>(((lastScale + delta) % 256 + 256) % 256);
      // A first delta of -8 brings the value to 0 at once, which is the request for the default
      // list. Nothing has been written to the list then; H264ScalingLists puts the default in from
      // the state 2.
      if (j == 0 && nextScale == 0) return 2;
    }
    list[j] = static_cast<uint8_t>(nextScale == 0 ? lastScale : nextScale);
    lastScale = list[j];
  }
  return 1;
}

// Reads the presence flag of each list and, where it is set, the list itself. A list that is not
// sent keeps its state as it was, and H264ScalingLists then applies the fallback rule to it.
void ReadH264ScalingMatrix(BitReader& r, int lists, H264ScalingMatrix& m) {
  uint8_t scratch[64];
  for (int i = 0; i < lists && !r.overrun; ++i) {
    if (!ReadFlag(r)) continue;
    // Lists past the eighth (4:4:4 chroma 8x8) are read and not kept.
    uint8_t* list = i < 6 ? m.list4x4[i] : i < 8 ? m.list8x8[i - 6] : scratch;
    const uint8_t state = ReadH264ScalingList(r, list, i < 6 ? 16 : 64);
    // The state of a scratch list is dropped, but its bits had to be read all the same, or the
    // fields after the matrix would be taken from the wrong position.
    if (i < 8) m.state[i] = state;
  }
}

// The number of bits needed to number v different things: 1 gives 0, 5 gives 3, 8 gives 3. Zero
// also gives 0. The bound of 63 keeps the shift within the width of the type.
uint32_t CeilLog2(uint64_t v) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < v && bits < 63) ++bits;
  return bits;
}

}  // namespace

// The units point into the caller's buffer and nothing is copied, so that buffer must outlive
// them. Bytes before the first start code are passed over. Each unit starts at its NAL header and
// still holds its emulation prevention bytes.
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size, bool hevc) {
  std::vector<NalUnit> units;
  if (data == nullptr || size < 4) return units;
  size_t length = 0;
  size_t code = FindStartCode(data, size, 0, &length);
  // When no further start code exists, the search gives the buffer's size with length 0. The last
  // unit then runs to the end of the buffer and the loop stops after it.
  while (code < size && length != 0) {
    size_t begin = code + length;
    size_t nextLength = 0;
    size_t next = FindStartCode(data, size, begin, &nextLength);
    // Two start codes in a row, or one at the very end, enclose no bytes. Skipping them also keeps
    // the read of the header byte below inside the buffer.
    if (next > begin) {
      NalUnit unit;
      unit.data = data + begin;
      unit.size = next - begin;
      // H.264 keeps the type in the low five bits, so 0x67 gives 7, a sequence parameter set. HEVC
      // keeps it in the six bits below the top one, so 0x40 gives 32, a video parameter set.
      unit.type = hevc ? (data[begin] >> 1) & 63u : data[begin] & 31u;
      units.push_back(unit);
    }
    code = next;
    length = nextLength;
  }
  return units;
}

// Drops the 03 that an encoder inserts after two zero bytes to keep start codes out of the
// payload: 00 00 03 01 becomes 00 00 01. Bit positions are right only on the result, so it has to
// run before any field is read.
std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (data == nullptr) return out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (b == 3 && zeros >= 2) {
      // The count starts over after a dropped byte, so in 00 00 03 00 00 03 both 03 bytes are
      // removed, each judged by the zeros directly before it.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Reads n bits, most significant first. Past the end each bit counts as 0 and sets overrun, while
// the position still moves on, so a caller may read a run of fields and check once. A count below
// 1 reads nothing and gives 0.
uint32_t ReadBits(BitReader& reader, int n) {
  if (n < 1) return 0;
  if (n > 32) {  // no field is wider; the extra leading bits are read past
    SkipBits(reader, static_cast<size_t>(n - 32));
    n = 32;
  }
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (reader.bitPos < reader.size * 8) {
      // The upper part of the position picks the byte and the low three bits pick the bit from the
      // left: position 10 is byte 1, shifted right by 5.
      bit = (reader.data[reader.bitPos >> 3] >> (7 - (reader.bitPos & 7))) & 1u;
    } else {
      reader.overrun = true;
    }
    ++reader.bitPos;
    value = (value << 1) | bit;
  }
  return static_cast<uint32_t>(value);
}

void SkipBits(BitReader& reader, size_t n) {
  if (n == 0) return;
  size_t end = reader.size * 8;
  // Compares with the bits that are left instead of adding n to the position, so a huge n cannot
  // wrap around. Skipping exactly to the end is allowed and is no overrun.
  if (reader.bitPos >= end || n > end - reader.bitPos) {
    reader.overrun = true;
    reader.bitPos = end + 1;  // past the end; stays there
    return;
  }
  reader.bitPos += n;
}

// Exp-Golomb code: the leading zeros are counted, the 1 bit after them is consumed, and as many
// further bits are added to 2^zeros - 1. For 00101 that is two zeros, then 01, so 3 + 1 = 4.
uint32_t ReadUe(BitReader& reader) {
  int zeros = 0;
  // The limit of 32 zeros keeps the shift and the read below in range and ends the count on long
  // runs of zero bytes.
  while (zeros < 32) {
    if (reader.bitPos >= reader.size * 8) {
      reader.overrun = true;
      break;
    }
    if (ReadBits(reader, 1) != 0) break;
    ++zeros;
  }
  if (zeros == 0) return 0;
  uint64_t value = ((uint64_t{1} << zeros) - 1) + ReadBits(reader, zeros);
  // With 32 leading zeros the sum can exceed 32 bits, so it is built in 64 bits and held at the
  // largest value. The limit checks of the callers then see a huge number, not a small wrapped
  // one.
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. The largest code would give 2^31, one
// more than the type holds, hence the 64-bit arithmetic and the clamp.
int32_t ReadSe(BitReader& reader) {
  uint64_t k = ReadUe(reader);
  int64_t v = (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Tells whether fields remain before the stop bit, which is the last 1 bit of the payload; zero
// bytes after it are ignored. If the last byte that is not zero is 0x80, its lowest set bit is bit
// 7, so the stop bit is that byte's first bit and data remains only if the reader stands before
// the byte.
bool MoreRbspData(const BitReader& reader) {
  if (reader.overrun || reader.bitPos >= reader.size * 8) return false;
  size_t last = reader.size;
  while (last > 0 && reader.data[last - 1] == 0) --last;
  if (last == 0) return false;
  uint8_t b = reader.data[last - 1];
  int lowest = 0;
  while (((b >> lowest) & 1) == 0) ++lowest;
  size_t stopBit = (last - 1) * 8 + static_cast<size_t>(7 - lowest);
  return reader.bitPos < stopBit;
}

// Expects the unit with its one-byte NAL header. Limits are checked while reading, and a count
// beyond them returns at once, before the line that sets valid from the reader's state. Reading
// ends after the cropping fields; the VUI part that may follow is not read.
H264Sps ParseH264Sps(const uint8_t* data, size_t size) {
  H264Sps sps;
  if (data == nullptr || size < 2) return sps;
  std::vector<uint8_t> rbsp = UnescapeRbsp(data + 1, size - 1);
  BitReader r = ReaderOver(rbsp);
  sps.profile_idc = static_cast<uint8_t>(ReadBits(r, 8));
  SkipBits(r, 8);
  sps.level_idc = static_cast<uint8_t>(ReadBits(r, 8));
  sps.seq_parameter_set_id = static_cast<uint8_t>(ReadUe(r));
  // The chroma format, bit depth and scaling fields are in the stream only for these profiles.
  // Reading them for another profile, or missing them for one of these, would shift every field
  // that follows.
  switch (sps.profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      sps.chroma_format_idc = static_cast<uint8_t>(ReadUe(r));
      if (sps.chroma_format_idc == 3) sps.separate_colour_plane_flag = ReadFlag(r);
      sps.bit_depth_luma_minus8 = static_cast<uint8_t>(ReadUe(r));
      sps.bit_depth_chroma_minus8 = static_cast<uint8_t>(ReadUe(r));
      sps.qpprime_y_zero_transform_bypass_flag = ReadFlag(r);
      sps.seq_scaling_matrix_present_flag = ReadFlag(r);
      if (sps.seq_scaling_matrix_present_flag)
        ReadH264ScalingMatrix(r, sps.chroma_format_idc == 3 ? 12 : 8, sps.scaling);
      break;
    default:
      break;
  }
  uint32_t log2FrameNum = ReadUe(r);
  if (log2FrameNum > kMaxLog2Field) return sps;
  sps.log2_max_frame_num_minus4 = static_cast<uint8_t>(log2FrameNum);
  sps.pic_order_cnt_type = static_cast<uint8_t>(ReadUe(r));
  if (sps.pic_order_cnt_type == 0) {
    uint32_t log2Poc = ReadUe(r);
    if (log2Poc > kMaxLog2Field) return sps;
    sps.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(log2Poc);
  } else if (sps.pic_order_cnt_type == 1) {
    sps.delta_pic_order_always_zero_flag = ReadFlag(r);
    ReadSe(r);  // offset_for_non_ref_pic
    ReadSe(r);  // offset_for_top_to_bottom_field
    uint32_t cycle = ReadUe(r);
    if (cycle > kMaxPocCycleLength) return sps;
    // The offsets are not kept, but they must be read because their code lengths vary and the next
    // field starts right after them.
    for (uint32_t i = 0; i < cycle && !r.overrun; ++i) ReadSe(r);
  }
  sps.max_num_ref_frames = static_cast<uint8_t>(ReadUe(r));
  sps.gaps_in_frame_num_value_allowed_flag = ReadFlag(r);
  sps.pic_width_in_mbs_minus1 = ReadUe(r);
  sps.pic_height_in_map_units_minus1 = ReadUe(r);
  sps.frame_mbs_only_flag = ReadFlag(r);
  if (!sps.frame_mbs_only_flag) sps.mb_adaptive_frame_field_flag = ReadFlag(r);
  sps.direct_8x8_inference_flag = ReadFlag(r);
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (ReadFlag(r)) {
    cropLeft = ReadUe(r);
    cropRight = ReadUe(r);
    cropTop = ReadUe(r);
    cropBottom = ReadUe(r);
  }
  // Cropping is sent in units of chroma samples. Separately coded colour planes count as
  // monochrome here, so their unit is one sample.
  uint32_t chromaArrayType = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  uint64_t cropUnitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
  // Without frame_mbs_only_flag a map unit covers two macroblock rows, which doubles both the
  // picture height and the vertical crop unit.
  uint64_t cropUnitY = (chromaArrayType == 1 ? 2 : 1) * (2 - (sps.frame_mbs_only_flag ? 1 : 0));
  int64_t fullW = (static_cast<int64_t>(sps.pic_width_in_mbs_minus1) + 1) * 16;
  int64_t fullH =
      (static_cast<int64_t>(sps.pic_height_in_map_units_minus1) + 1) * (2 - (sps.frame_mbs_only_flag ? 1 : 0)) * 16;
  int64_t w = fullW - static_cast<int64_t>(cropUnitX * (cropLeft + cropRight));
  // For 1080p the stream has 68 rows of 16 lines, 1088 in all; a bottom crop of 4 in units of 2
  // takes off 8 and leaves 1080.
  int64_t h = fullH - static_cast<int64_t>(cropUnitY * (cropTop + cropBottom));
  auto clampU32 = [](int64_t v) {
    return static_cast<uint32_t>(std::min<int64_t>(v, std::numeric_limits<uint32_t>::max()));
  };
  // Cropping that would leave less than one sample is ignored and the full coded size is used
  // instead. The clamp matters because the full size can exceed 32 bits when the macroblock count
  // is very large.
  sps.croppedWidth = clampU32(w < 1 ? fullW : w);
  sps.croppedHeight = clampU32(h < 1 ? fullH : h);
  sps.valid = !r.overrun;
  return sps;
}

H264Pps ParseH264Pps(const uint8_t* data, size_t size) {
  H264Pps pps;
  if (data == nullptr || size < 2) return pps;
  std::vector<uint8_t> rbsp = UnescapeRbsp(data + 1, size - 1);
  BitReader r = ReaderOver(rbsp);
  pps.pic_parameter_set_id = static_cast<uint8_t>(ReadUe(r));
  pps.seq_parameter_set_id = static_cast<uint8_t>(ReadUe(r));
  pps.entropy_coding_mode_flag = ReadFlag(r);
  pps.bottom_field_pic_order_in_frame_present_flag = ReadFlag(r);
  uint32_t sliceGroups = ReadUe(r);
  pps.num_slice_groups_minus1 = static_cast<uint8_t>(std::min<uint32_t>(sliceGroups, 255));
  if (sliceGroups != 0) return pps;  // slice groups are not supported
  pps.num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(ReadUe(r));
  pps.num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(ReadUe(r));
  pps.weighted_pred_flag = ReadFlag(r);
  pps.weighted_bipred_idc = static_cast<uint8_t>(ReadBits(r, 2));
  pps.pic_init_qp_minus26 = static_cast<int8_t>(ReadSe(r));
  pps.pic_init_qs_minus26 = static_cast<int8_t>(ReadSe(r));
  pps.chroma_qp_index_offset = static_cast<int8_t>(ReadSe(r));
  pps.deblocking_filter_control_present_flag = ReadFlag(r);
  pps.constrained_intra_pred_flag = ReadFlag(r);
  pps.redundant_pic_cnt_present_flag = ReadFlag(r);
  // Set before the optional tail is looked at: when the tail is absent, the second chroma offset
  // equals the first.
  pps.second_chroma_qp_index_offset = pps.chroma_qp_index_offset;
  // No flag announces the tail, so its presence shows only in whether payload is left before the
  // stop bit.
  if (MoreRbspData(r)) {
    pps.transform_8x8_mode_flag = ReadFlag(r);
    pps.pic_scaling_matrix_present_flag = ReadFlag(r);
    // (4:4:4 streams send six 8x8 lists here; the reader is made for 4:2:0.)
    if (pps.pic_scaling_matrix_present_flag)
      ReadH264ScalingMatrix(r, 6 + (pps.transform_8x8_mode_flag ? 2 : 0), pps.scaling);
    pps.second_chroma_qp_index_offset = static_cast<int8_t>(ReadSe(r));
  }
  pps.valid = !r.overrun;
  return pps;
}

// Reads the leading fields up to the picture order count. The SPS must be the one the slice refers
// to, since it gives the width of frame_num and of the count: a stored 4 means an 8-bit field. The
// caller passes idr from the NAL type, because idr_pic_id is present only in such slices.
H264SliceHeader ParseH264SliceHeader(const uint8_t* data, size_t size, bool idr, const H264Sps& sps) {
  H264SliceHeader sh;
  sh.idr = idr;
  if (data == nullptr || size < 2) return sh;
  std::vector<uint8_t> rbsp = UnescapeRbsp(data + 1, size - 1);
  BitReader r = ReaderOver(rbsp);
  sh.first_mb_in_slice = ReadUe(r);
  sh.slice_type = ReadUe(r);
  ReadUe(r);  // pic_parameter_set_id
  if (sps.separate_colour_plane_flag) SkipBits(r, 2);
  sh.frame_num = ReadBits(r, sps.log2_max_frame_num_minus4 + 4);
  if (idr) sh.idr_pic_id = ReadUe(r);
  if (sps.pic_order_cnt_type == 0) sh.pic_order_cnt_lsb = ReadBits(r, sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
  sh.valid = !r.overrun;
  return sh;
}

// Works on the caller's reader and leaves it right after the structure, so the SPS fields that
// follow line up. Only the general profile and level are kept; the sub-layer entries are measured
// and skipped.
HevcProfileLevel ParseProfileTierLevel(BitReader& r, uint32_t maxSubLayersMinus1) {
  HevcProfileLevel pl;
  SkipBits(r, 3);  // general_profile_space, general_tier_flag
  pl.general_profile_idc = static_cast<uint8_t>(ReadBits(r, 5));
  // The 32 compatibility flags and the 48 bits of constraint flags and reserved bits.
  SkipBits(r, 32 + 48);
  pl.general_level_idc = static_cast<uint8_t>(ReadBits(r, 8));
  // Keeps the indexes inside the two arrays of eight, whatever a caller passes.
  maxSubLayersMinus1 = std::min<uint32_t>(maxSubLayersMinus1, 7);
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = ReadFlag(r);
    levelPresent[i] = ReadFlag(r);
  }
  // If there are sub-layers, the flag pairs are padded to eight pairs, 16 bits in all: with two
  // sub-layers, 4 bits of flags and 6 × 2 bits of padding. Without sub-layers there is no padding
  // either.
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) SkipBits(r, 2);
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    // All the flags come first and the data after them, which is why they are stored. A
    // sub-layer's profile takes 88 bits, as the general one does, and its level 8.
    if (profilePresent[i]) SkipBits(r, 88);
    if (levelPresent[i]) SkipBits(r, 8);
  }
  return pl;
}

// Steps over the same syntax that ReadScalingListData stores, keeping nothing but the reader's new
// position.
void SkipScalingListData(BitReader& r) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); ++matrixId) {
      if (ReadFlag(r)) {
        if (sizeId > 1) ReadSe(r);  // scaling_list_dc_coef_minus8
        int coefs = std::min(64, 1 << (4 + 2 * sizeId));
        for (int i = 0; i < coefs && !r.overrun; ++i) ReadSe(r);
      } else {
        ReadUe(r);  // scaling_list_pred_matrix_id_delta
      }
      if (r.overrun) return;
    }
  }
}

// Reads one set and records how many pictures it holds, because a later set predicted from it has
// a length that depends on that number. Sets must therefore be read in order with the same vector.
// Returns false for a set larger than the picture buffer allows; running out of data shows in the
// reader instead.
bool ParseShortTermRefPicSet(BitReader& r, uint32_t index, uint32_t count, std::vector<uint32_t>& deltaCounts) {
  (void)count;  // sets of the SPS always predict from the set before them
  if (deltaCounts.size() <= index) deltaCounts.resize(index + 1, 0);
  bool interPrediction = index > 0 && ReadFlag(r);
  uint32_t pictures = 0;
  if (interPrediction) {
    SkipBits(r, 1);  // delta_rps_sign
    ReadUe(r);       // abs_delta_rps_minus1
    uint32_t refPictures = deltaCounts[index - 1];
    // One turn more than the previous set has pictures, as the reference position itself can also
    // become an entry: a set of 3 sends 4 groups of flags.
    for (uint32_t j = 0; j <= refPictures && !r.overrun; ++j) {
      bool used = ReadFlag(r);
      // The second flag is sent only when the first is 0. An entry with both at 0 is dropped from
      // the new set, so a predicted set can be smaller than its source.
      bool useDelta = !used && ReadFlag(r);
      if (used || useDelta) ++pictures;
    }
  } else {
    uint32_t negative = ReadUe(r);
    uint32_t positive = ReadUe(r);
    // Testing the first count before subtracting it keeps the subtraction from wrapping, and two
    // huge counts cannot slip through as a small sum.
    if (negative > kMaxDpbPictures || positive > kMaxDpbPictures - negative) return false;
    for (uint32_t j = 0; j < negative + positive && !r.overrun; ++j) {
      ReadUe(r);  // delta_poc_s0/s1_minus1
      SkipBits(r, 1);
    }
    pictures = negative + positive;
  }
  deltaCounts[index] = pictures;
  return pictures <= kMaxDpbPictures;
}

// Expects the unit with its two-byte NAL header. Reading stops after the smoothing flag, so VUI
// and extensions are not read. As in the H.264 parser, a count over its limit returns before valid
// is set.
HevcSps ParseHevcSps(const uint8_t* data, size_t size) {
  HevcSps sps;
  if (data == nullptr || size < 3) return sps;
  std::vector<uint8_t> rbsp = UnescapeRbsp(data + 2, size - 2);
  BitReader r = ReaderOver(rbsp);
  SkipBits(r, 4);  // sps_video_parameter_set_id
  uint32_t maxSubLayersMinus1 = ReadBits(r, 3);
  SkipBits(r, 1);  // sps_temporal_id_nesting_flag
  HevcProfileLevel pl = ParseProfileTierLevel(r, maxSubLayersMinus1);
  sps.general_profile_idc = pl.general_profile_idc;
  sps.general_level_idc = pl.general_level_idc;
  sps.seq_parameter_set_id = static_cast<uint8_t>(ReadUe(r));
  sps.chroma_format_idc = static_cast<uint8_t>(ReadUe(r));
  if (sps.chroma_format_idc == 3) sps.separate_colour_plane_flag = ReadFlag(r);
  sps.pic_width_in_luma_samples = ReadUe(r);
  sps.pic_height_in_luma_samples = ReadUe(r);
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (ReadFlag(r)) {
    left = ReadUe(r);
    right = ReadUe(r);
    top = ReadUe(r);
    bottom = ReadUe(r);
  }
  uint64_t unitX = (sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2) ? 2 : 1;
  uint64_t unitY = sps.chroma_format_idc == 1 ? 2 : 1;
  int64_t w = static_cast<int64_t>(sps.pic_width_in_luma_samples) - static_cast<int64_t>((left + right) * unitX);
  int64_t h = static_cast<int64_t>(sps.pic_height_in_luma_samples) - static_cast<int64_t>((top + bottom) * unitY);
  sps.croppedWidth = w < 1 ? sps.pic_width_in_luma_samples : static_cast<uint32_t>(w);
  sps.croppedHeight = h < 1 ? sps.pic_height_in_luma_samples : static_cast<uint32_t>(h);
  sps.bit_depth_luma_minus8 = static_cast<uint8_t>(ReadUe(r));
  sps.bit_depth_chroma_minus8 = static_cast<uint8_t>(ReadUe(r));
  uint32_t log2Poc = ReadUe(r);
  if (log2Poc > kMaxLog2Field) return sps;
  sps.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(log2Poc);
  bool orderingInfo = ReadFlag(r);
  // Each turn overwrites the value before it, so the one for the highest sub-layer stays. With the
  // flag at 0 the values are sent once, and starting at the last index gives exactly one turn.
  for (uint32_t i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    sps.sps_max_dec_pic_buffering_minus1 = static_cast<uint8_t>(ReadUe(r));
    ReadUe(r);  // sps_max_num_reorder_pics
    ReadUe(r);  // sps_max_latency_increase_plus1
  }
  sps.log2_min_luma_coding_block_size_minus3 = static_cast<uint8_t>(ReadUe(r));
  sps.log2_diff_max_min_luma_coding_block_size = static_cast<uint8_t>(ReadUe(r));
  sps.log2_min_luma_transform_block_size_minus2 = static_cast<uint8_t>(ReadUe(r));
  sps.log2_diff_max_min_luma_transform_block_size = static_cast<uint8_t>(ReadUe(r));
  sps.max_transform_hierarchy_depth_inter = static_cast<uint8_t>(ReadUe(r));
  sps.max_transform_hierarchy_depth_intra = static_cast<uint8_t>(ReadUe(r));
  sps.scaling_list_enabled_flag = ReadFlag(r);
  if (sps.scaling_list_enabled_flag) {
    // Scaling can be enabled without any lists being sent, and the default lists apply then, so
    // they are filled in first and replaced only if data follows.
    DefaultHevcScalingList(sps.scalingList);
    sps.sps_scaling_list_data_present_flag = ReadFlag(r);
    if (sps.sps_scaling_list_data_present_flag) ReadScalingListData(r, sps.scalingList);
  }
  sps.amp_enabled_flag = ReadFlag(r);
  sps.sample_adaptive_offset_enabled_flag = ReadFlag(r);
  sps.pcm_enabled_flag = ReadFlag(r);
  if (sps.pcm_enabled_flag) {
    sps.pcm_sample_bit_depth_luma_minus1 = static_cast<uint8_t>(ReadBits(r, 4));
    sps.pcm_sample_bit_depth_chroma_minus1 = static_cast<uint8_t>(ReadBits(r, 4));
    sps.log2_min_pcm_luma_coding_block_size_minus3 = static_cast<uint8_t>(ReadUe(r));
    sps.log2_diff_max_min_pcm_luma_coding_block_size = static_cast<uint8_t>(ReadUe(r));
    sps.pcm_loop_filter_disabled_flag = ReadFlag(r);
  }
  uint32_t sets = ReadUe(r);
  if (sets > kMaxShortTermSets) return sps;
  sps.num_short_term_ref_pic_sets = static_cast<uint8_t>(sets);
  std::vector<uint32_t> deltaCounts;
  for (uint32_t i = 0; i < sets && !r.overrun; ++i) {
    if (!ParseShortTermRefPicSet(r, i, sets, deltaCounts)) return sps;
  }
  sps.long_term_ref_pics_present_flag = ReadFlag(r);
  if (sps.long_term_ref_pics_present_flag) {
    uint32_t longTerm = ReadUe(r);
    if (longTerm > kMaxLongTermSps) return sps;
    sps.num_long_term_ref_pics_sps = static_cast<uint8_t>(longTerm);
    // Each entry is a picture order count field and one flag bit. With
    // log2_max_pic_order_cnt_lsb_minus4 at 4 that is 8 + 1 = 9 bits.
    for (uint32_t i = 0; i < longTerm && !r.overrun; ++i) SkipBits(r, sps.log2_max_pic_order_cnt_lsb_minus4 + 4 + 1);
  }
  sps.sps_temporal_mvp_enabled_flag = ReadFlag(r);
  sps.strong_intra_smoothing_enabled_flag = ReadFlag(r);
  sps.valid = !r.overrun;
  return sps;
}

// Can be parsed without the SPS, as no field read here depends on one. A tile grid over the limits
// returns before valid is set.
HevcPps ParseHevcPps(const uint8_t* data, size_t size) {
  HevcPps pps;
  if (data == nullptr || size < 3) return pps;
  std::vector<uint8_t> rbsp = UnescapeRbsp(data + 2, size - 2);
  BitReader r = ReaderOver(rbsp);
  pps.pps_pic_parameter_set_id = static_cast<uint8_t>(ReadUe(r));
  pps.pps_seq_parameter_set_id = static_cast<uint8_t>(ReadUe(r));
  pps.dependent_slice_segments_enabled_flag = ReadFlag(r);
  pps.output_flag_present_flag = ReadFlag(r);
  pps.num_extra_slice_header_bits = static_cast<uint8_t>(ReadBits(r, 3));
  pps.sign_data_hiding_enabled_flag = ReadFlag(r);
  pps.cabac_init_present_flag = ReadFlag(r);
  pps.num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(ReadUe(r));
  pps.num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(ReadUe(r));
  pps.init_qp_minus26 = static_cast<int8_t>(ReadSe(r));
  pps.constrained_intra_pred_flag = ReadFlag(r);
  pps.transform_skip_enabled_flag = ReadFlag(r);
  pps.cu_qp_delta_enabled_flag = ReadFlag(r);
  if (pps.cu_qp_delta_enabled_flag) pps.diff_cu_qp_delta_depth = static_cast<uint8_t>(ReadUe(r));
  pps.pps_cb_qp_offset = static_cast<int8_t>(ReadSe(r));
  pps.pps_cr_qp_offset = static_cast<int8_t>(ReadSe(r));
  pps.pps_slice_chroma_qp_offsets_present_flag = ReadFlag(r);
  pps.weighted_pred_flag = ReadFlag(r);
  pps.weighted_bipred_flag = ReadFlag(r);
  pps.transquant_bypass_enabled_flag = ReadFlag(r);
  pps.tiles_enabled_flag = ReadFlag(r);
  pps.entropy_coding_sync_enabled_flag = ReadFlag(r);
  if (pps.tiles_enabled_flag) {
    uint32_t columns = ReadUe(r);
    uint32_t rows = ReadUe(r);
    if (columns >= kMaxTileColumns || rows >= kMaxTileRows) return pps;
    pps.num_tile_columns_minus1 = static_cast<uint8_t>(columns);
    pps.num_tile_rows_minus1 = static_cast<uint8_t>(rows);
    pps.uniform_spacing_flag = ReadFlag(r);
    // Sizes are sent for every column and row but the last, so the vectors hold one entry fewer
    // than the grid has; the last one takes what remains of the picture. With uniform spacing they
    // stay as they were.
    if (!pps.uniform_spacing_flag) {
      for (uint32_t i = 0; i < columns && !r.overrun; ++i) {
        pps.columnWidths.push_back(static_cast<uint16_t>(ReadUe(r) + 1));
      }
      for (uint32_t i = 0; i < rows && !r.overrun; ++i) {
        pps.rowHeights.push_back(static_cast<uint16_t>(ReadUe(r) + 1));
      }
    }
    pps.loop_filter_across_tiles_enabled_flag = ReadFlag(r);
  }
  pps.pps_loop_filter_across_slices_enabled_flag = ReadFlag(r);
  pps.deblocking_filter_control_present_flag = ReadFlag(r);
  if (pps.deblocking_filter_control_present_flag) {
    pps.deblocking_filter_override_enabled_flag = ReadFlag(r);
    pps.pps_deblocking_filter_disabled_flag = ReadFlag(r);
    if (!pps.pps_deblocking_filter_disabled_flag) {
      pps.pps_beta_offset_div2 = static_cast<int8_t>(ReadSe(r));
      pps.pps_tc_offset_div2 = static_cast<int8_t>(ReadSe(r));
    }
  }
  pps.pps_scaling_list_data_present_flag = ReadFlag(r);
  // No defaults are loaded first, unlike in the SPS: when reading succeeds, each list is either
  // sent, copied from an earlier one or set to its default by the reader itself.
  if (pps.pps_scaling_list_data_present_flag) ReadScalingListData(r, pps.scalingList);
  pps.lists_modification_present_flag = ReadFlag(r);
  pps.log2_parallel_merge_level_minus2 = static_cast<uint8_t>(ReadUe(r));
  pps.slice_segment_header_extension_present_flag = ReadFlag(r);
  pps.valid = !r.overrun;
  return pps;
}

// Reads up to the picture order count. Both parameter sets must be the ones the slice refers to,
// as they decide the length of the address and which optional bits are present. The flags taken
// from the NAL type are set even when the data is too short to read.
HevcSliceHeader ParseHevcSliceHeader(const uint8_t* data, size_t size, uint32_t nalType, const HevcSps& sps,
                                     const HevcPps& pps) {
  HevcSliceHeader sh;
  sh.irap = nalType >= 16 && nalType <= 23;
  sh.idr = nalType == 19 || nalType == 20;
  if (data == nullptr || size < 3) return sh;
  std::vector<uint8_t> rbsp = UnescapeRbsp(data + 2, size - 2);
  BitReader r = ReaderOver(rbsp);
  sh.first_slice_segment_in_pic_flag = ReadFlag(r);
  if (sh.irap) SkipBits(r, 1);  // no_output_of_prior_pics_flag
  ReadUe(r);                    // slice_pic_parameter_set_id
  if (!sh.first_slice_segment_in_pic_flag) {
    if (pps.dependent_slice_segments_enabled_flag) sh.dependent_slice_segment_flag = ReadFlag(r);
    // The address of a later slice segment has just enough bits to number the picture's coding
    // tree blocks. A 1920x1080 picture with blocks of 64 has 30 × 17 = 510 of them, so 9 bits.
    // Sides are rounded up because partly covered blocks count too.
    uint32_t ctbLog2 = std::min<uint32_t>(
        sps.log2_min_luma_coding_block_size_minus3 + 3u + sps.log2_diff_max_min_luma_coding_block_size, 31);
    uint64_t ctb = uint64_t{1} << ctbLog2;
    uint64_t picW = (uint64_t{sps.pic_width_in_luma_samples} + ctb - 1) / ctb;
    uint64_t picH = (uint64_t{sps.pic_height_in_luma_samples} + ctb - 1) / ctb;
    SkipBits(r, CeilLog2(picW * picH));  // slice_segment_address
  }
  // A dependent segment takes these fields from the slice segment before it and does not send
  // them, so here they keep their initial values.
  if (!sh.dependent_slice_segment_flag) {
    SkipBits(r, pps.num_extra_slice_header_bits);
    sh.slice_type = ReadUe(r);
    if (pps.output_flag_present_flag) SkipBits(r, 1);
    if (sps.separate_colour_plane_flag) SkipBits(r, 2);
    // An IDR picture sends no count, since its order count starts again from zero.
    if (!sh.idr) sh.slice_pic_order_cnt_lsb = ReadBits(r, sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
  }
  sh.valid = !r.overrun;
  return sh;
}

// ---- scaling lists ------------------------------------------------------------------

namespace {

// HEVC's default 8x8 lists (also the base of 16x16 and 32x32), diagonal scan order.
constexpr uint8_t kHevcDefaultIntra[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18,
                                           17, 18, 18, 17, 18, 21, 19, 20, 21, 20, 19, 21, 24, 22, 22, 24,
                                           24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29, 31, 35, 35, 31,
                                           29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
constexpr uint8_t kHevcDefaultInter[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18,
                                           18, 18, 18, 18, 18, 20, 20, 20, 20, 20, 20, 20, 24, 24, 24, 24,
                                           24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28, 28, 28, 28, 28,
                                           28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Gives the storage of one list: 16 entries for size 0, and 64 for the others, because 16x16 and
// 32x32 blocks use an 8x8 list that is scaled up.
uint8_t* HevcList(HevcScalingList& l, int sizeId, int matrixId) {
  switch (sizeId) {
    case 0:
      return l.sizeId0[matrixId];
    case 1:
      return l.sizeId1[matrixId];
    case 2:
      return l.sizeId2[matrixId];
    default:
      return l.sizeId3[matrixId];
  }
}

// Only the 16x16 and 32x32 sizes have a separate DC value; for the smaller ones this is null and
// callers test for it.
uint8_t* HevcDc(HevcScalingList& l, int sizeId, int matrixId) {
  return sizeId == 2 ? &l.dc16[matrixId] : sizeId == 3 ? &l.dc32[matrixId] : nullptr;
}

void DefaultHevcList(HevcScalingList& l, int sizeId, int matrixId) {
  uint8_t* list = HevcList(l, sizeId, matrixId);
  if (sizeId == 0) {
    // The default for 4x4 blocks is flat, 16 in each entry, for intra and inter alike.
    std::memset(list, 16, 16);
    return;
  }
  // Of the six matrices of a size the first three are intra and the rest inter. The 32x32 size has
  // just two, one of each.
  const bool intra = sizeId == 3 ? matrixId == 0 : matrixId < 3;
  std::memcpy(list, intra ? kHevcDefaultIntra : kHevcDefaultInter, 64);
  if (uint8_t* dc = HevcDc(l, sizeId, matrixId)) *dc = 16;
}

}  // namespace

void DefaultHevcScalingList(HevcScalingList& lists) {
  for (int sizeId = 0; sizeId < 4; ++sizeId)
    for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); ++matrixId) DefaultHevcList(lists, sizeId, matrixId);
}

// Fills the lists in stream order, which matters because a list can be a copy of an earlier one of
// the same size. On damaged data it sets the reader's overrun flag itself, so the calling parser
// reports the whole set as invalid; lists read up to then stay changed.
void ReadScalingListData(BitReader& r, HevcScalingList& lists) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    const int coefs = std::min(64, 1 << (4 + 2 * sizeId));
    for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); ++matrixId) {
      uint8_t* list = HevcList(lists, sizeId, matrixId);
      uint8_t* dc = HevcDc(lists, sizeId, matrixId);
      if (!ReadFlag(r)) {
        // How far back the list to copy lies. Zero asks for the default list; 2 at matrix 5 copies
        // matrix 3, together with its DC value where the size has one.
        const uint32_t delta = ReadUe(r);
        if (delta > uint32_t(matrixId)) {
          r.overrun = true;  // names a list before the first one
          return;
        }
        if (delta == 0) {
          DefaultHevcList(lists, sizeId, matrixId);
        } else {
          const int ref = matrixId - static_cast<int>(delta);
          std::memcpy(list, HevcList(lists, sizeId, ref), coefs);
          if (dc) *dc = *HevcDc(lists, sizeId, ref);
        }
      } else {
        int64_t next = 8;
        if (dc) {
          // The stream sends the DC value minus 8. It is also the starting point for the first
          // coefficient's difference, so it has to be read and checked before the loop.
          const int64_t dcCoef = int64_t(ReadSe(r)) + 8;
          if (dcCoef < 1 || dcCoef > 255) {
            r.overrun = true;
            return;
          }
          *dc = static_cast<uint8_t>(dcCoef);
          next = dcCoef;
        }
        for (int i = 0; i < coefs && !r.overrun; ++i) {
          // Differences wrap at 256 in both directions: 250 plus 10 gives 4, and 3 minus 5 gives
          // 254.
          next = ((next + ReadSe(r)) % 256 + 256) % 256;
          list[i] = static_cast<uint8_t>(next);
        }
      }
      if (r.overrun) return;
    }
  }
}

// Works out the lists in force for a picture from the lists and states of both parameter sets. The
// sequence's lists are resolved first, since the picture's may fall back to them. The output is in
// the zig-zag order of the stream.
void H264ScalingLists(const H264Sps& sps, const H264Pps& pps, uint8_t out4x4[6][16], uint8_t out8x8[2][64]) {
  // Rule A falls back to the default lists, rule B to the sequence's lists.
  auto resolve = [](const H264ScalingMatrix& m, const uint8_t(*fall4)[16], const uint8_t(*fall8)[64], uint8_t o4[6][16],
                    uint8_t o8[2][64]) {
    // Ascending order is needed: a list that was not sent copies the finished list before it, so
    // one sent list can carry on through several. Lists 0 and 3, the first intra and the first
    // inter one, have no such predecessor and take the fallback.
    for (int i = 0; i < 6; ++i) {
      const bool inter = i >= 3;
      if (m.state[i] == 1)
        std::memcpy(o4[i], m.list4x4[i], 16);
      else if (m.state[i] == 2)
        std::memcpy(o4[i], inter ? kDefault4x4Inter : kDefault4x4Intra, 16);
      else if (i == 0 || i == 3)
        std::memcpy(o4[i], fall4[i], 16);
      else
        std::memcpy(o4[i], o4[i - 1], 16);
    }
    for (int i = 0; i < 2; ++i) {
      if (m.state[6 + i] == 1)
        std::memcpy(o8[i], m.list8x8[i], 64);
      else if (m.state[6 + i] == 2)
        std::memcpy(o8[i], i ? kDefault8x8Inter : kDefault8x8Intra, 64);
      else
        std::memcpy(o8[i], fall8[i], 64);
    }
  };
  uint8_t defaults4[6][16], defaults8[2][64];
  for (int i = 0; i < 6; ++i) std::memcpy(defaults4[i], i >= 3 ? kDefault4x4Inter : kDefault4x4Intra, 16);
  std::memcpy(defaults8[0], kDefault8x8Intra, 64);
  std::memcpy(defaults8[1], kDefault8x8Inter, 64);
  uint8_t seq4[6][16], seq8[2][64];
  if (sps.seq_scaling_matrix_present_flag) {
    resolve(sps.scaling, defaults4, defaults8, seq4, seq8);
  } else {
    // With no matrix in the sequence the lists are flat, 16 in each entry, which weights all
    // coefficients equally.
    std::memset(seq4, 16, sizeof seq4);
    std::memset(seq8, 16, sizeof seq8);
  }
  if (!pps.pic_scaling_matrix_present_flag) {
    // The sizes are taken from the local arrays, because an array parameter is really a pointer
    // and sizeof on it would give the pointer's size.
    std::memcpy(out4x4, seq4, sizeof seq4);
    std::memcpy(out8x8, seq8, sizeof seq8);
  } else if (sps.seq_scaling_matrix_present_flag) {
    resolve(pps.scaling, seq4, seq8, out4x4, out8x8);
  } else {
    // The sequence sent no matrix, so gaps in the picture's lists are filled from the standard's
    // default lists and not from the flat ones above.
    resolve(pps.scaling, defaults4, defaults8, out4x4, out8x8);
  }
}

}  // namespace pelora::stream::video
