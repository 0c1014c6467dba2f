/*
 * Checks the functions that take H.264 and HEVC streams apart, from cutting a byte stream into NAL
 * units down to the fields of slice headers. Byte tables written by hand cover splitting,
 * unescaping and Exp-Golomb codes. For parameter sets a bit writer lays out the fields in syntax
 * order, and the parser has to give the same values back. Slice headers need a parsed sequence
 * parameter set first, since it fixes the width of some of their fields. Cut-off data and absurd
 * counts have to come back as not valid. The last test runs the same functions over an encoded
 * clip.
 */
#include "PeloraWindows/stream/bitstream.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/streamhost/media_fixtures.h"

namespace pelora::stream::video {
namespace {

// Writes fields most significant bit first, the way the parsers read them, and
// wraps the result as a NAL unit (header byte(s) first, emulation prevention
// inserted) so the tests exercise the parsers' whole path.
class BitWriter {
 public:
  // Appends the low n bits of the value, highest first: Bits(9, 4) gives 1001. With n = 0 it
  // appends nothing, which Ue relies on for the value 0.
  void Bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(bool b) {
    // A fresh zero byte is opened at each multiple of eight bits, so a false bit needs no write
    // and only moves the count on.
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  // Exp-Golomb: v + 1 in binary, with one zero in front for each bit after its leading one. For v
  // = 7 the code is 8 (1000), len is 3, and 0001000 goes out.
  void Ue(uint64_t v) {
    uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    Bits(0, len);
    Bits(code, len + 1);
  }
  // Folds signed values into unsigned ones, positive to odd and the rest to even: 1 becomes 1, -1
  // becomes 2, 2 becomes 3 and -3 becomes 6.
  void Se(int64_t v) { Ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  // Closes the payload with the stop bit and zero padding, then escapes it behind the header. The
  // stop bit goes into the writer's own buffer, so a writer makes one unit and is then used up.
  std::vector<uint8_t> Nal(std::vector<uint8_t> header, bool stopBit = true) {
    if (stopBit) {
      Bit(true);
      while (bits_ % 8 != 0) Bit(false);
    }
    std::vector<uint8_t> out = std::move(header);
    int zeros = 0;
    for (uint8_t b : bytes_) {
      // After two zero bytes a byte of 0 to 3 gets a 3 in front, so no start code can arise inside
      // the payload: 0 0 1 becomes 0 0 3 1. The zero count restarts before the byte itself is
      // counted, so four zeros become 0 0 3 0 0.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// The defaults make a 1080p picture: 120 x 16 = 1920 wide and 68 x 16 = 1088 high, less 4 crop
// units of 2 lines. The test table fills this struct by position, so the order of the fields
// matters.
struct SpsShape {
  uint32_t widthMbs = 120;
  uint32_t heightMapUnits = 68;
  uint32_t cropBottom = 4;
  uint32_t pocType = 0;
  uint64_t pocCycle = 0;
  uint32_t profile = 100;
};

// Writes the fields in the order of the H.264 syntax. Nothing in the stream marks where a field
// starts, so one field too many or too few shifts the meaning of everything after it.
std::vector<uint8_t> H264SpsBytes(const SpsShape& s) {
  BitWriter w;
  w.Bits(s.profile, 8);
  w.Bits(0, 8);
  w.Bits(40, 8);
  w.Ue(0);  // seq_parameter_set_id
  // High profile carries the chroma and scaling fields here and Baseline (66) does not, so the
  // parser has to branch on the profile to stay in step.
  if (s.profile == 100) {
    w.Ue(1);  // chroma_format_idc
    w.Ue(0);
    w.Ue(0);
    w.Bit(false);
    w.Bit(false);  // no scaling matrix
  }
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(s.pocType);
  // 2 + 4 = 6 bits for the picture order count; the slice header test writes its count with that
  // width.
  if (s.pocType == 0) w.Ue(2);
  if (s.pocType == 1) {
    w.Bit(false);
    w.Se(0);
    w.Se(0);
    w.Ue(s.pocCycle);
    // At most four offsets are written however many the count claims. This keeps the builder
    // finite for the huge count, whose stream then ends long before its promised entries.
    for (uint64_t i = 0; i < s.pocCycle && i < 4; ++i) w.Se(1);
  }
  w.Ue(1);  // max_num_ref_frames
  w.Bit(false);
  // Sizes are coded less one, so both must be at least 1; a 0 would wrap around in 32 bits.
  w.Ue(s.widthMbs - 1);
  w.Ue(s.heightMapUnits - 1);
  w.Bit(true);  // frame_mbs_only_flag
  w.Bit(true);  // direct_8x8_inference_flag
  // Without cropping the four offsets are left out altogether, not written as zeros.
  w.Bit(s.cropBottom != 0);
  if (s.cropBottom != 0) {
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(s.cropBottom);
  }
  w.Bit(false);  // no VUI
  return w.Nal({0x67});
}

// Sizes count the header bytes but not the start code. The type sits in the low five bits of an
// H.264 header (0x65 gives 5) and in bits 1 to 6 of the first HEVC byte (0x26 gives 19).
struct SplitCase {
  std::string name;
  std::vector<uint8_t> bytes;
  bool hevc;
  std::vector<std::pair<uint32_t, size_t>> units;  // type, size
};

class SplitAnnexBTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAnnexBTest, FindsUnitsBetweenStartCodes) {
  const SplitCase& c = GetParam();
  auto units = SplitAnnexB(c.bytes.data(), c.bytes.size(), c.hevc);
  ASSERT_EQ(units.size(), c.units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].type, c.units[i].first) << i;
    EXPECT_EQ(units[i].size, c.units[i].second) << i;
    EXPECT_GE(units[i].data, c.bytes.data());
  }
}

// In the first case the unit 65 AA must come out with size 2: the third zero before the next 1
// belongs to the four-byte start code. A start code followed directly by another, or by the end of
// the data, yields no unit.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitAnnexBTest,
    ::testing::Values(
        SplitCase{"ThreeThenFourByteCodes", {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB}, false, {{5, 2}, {1, 2}}},
        SplitCase{"HevcTypes", {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF}, true, {{32, 2}, {19, 3}}},
        SplitCase{"LeadingBytesIgnored", {9, 9, 0, 0, 1, 0x67, 0x42}, false, {{7, 2}}},
        SplitCase{"NoStartCode", {1, 2, 3, 4, 5, 6}, false, {}}, SplitCase{"TooShort", {0, 0, 1}, false, {}},
        SplitCase{"EmptyUnitDropped", {0, 0, 1, 0, 0, 1, 0x41, 0x11}, false, {{1, 2}}},
        SplitCase{"StartCodeAtEnd", {0, 0, 1, 0x65, 0x88, 0, 0, 1}, false, {{5, 2}}}),
    [](const auto& info) { return info.param.name; });

struct UnescapeCase {
  std::string name;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
};

class UnescapeRbspTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeRbspTest, DropsEmulationPrevention) {
  const auto& c = GetParam();
  EXPECT_EQ(UnescapeRbsp(c.in.data(), c.in.size()), c.out);
}

// Two or more zeros make a following 3 removable, and the count restarts after each removal, so
// "Twice" loses both of its threes, the one at the very end included. After a single zero, or once
// another byte has broken the run, the 3 is data and stays.
INSTANTIATE_TEST_SUITE_P(Table, UnescapeRbspTest,
                         ::testing::Values(UnescapeCase{"BeforeOne", {0, 0, 3, 1}, {0, 0, 1}},
                                           UnescapeCase{"Twice", {0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
                                           UnescapeCase{"AfterOneZeroKept", {0, 3, 1}, {0, 3, 1}},
                                           UnescapeCase{"ThreeZerosThenThree", {0, 0, 0, 3, 7}, {0, 0, 0, 7}},
                                           UnescapeCase{"NonZeroResetsCount", {0, 5, 0, 3}, {0, 5, 0, 3}}),
                         [](const auto& info) { return info.param.name; });

// The value is 64 bits wide so that one table can hold negative codes as well as the largest
// unsigned 32-bit result.
struct GolombCase {
  std::string name;
  std::vector<uint8_t> bytes;
  bool signedCode;
  int64_t value;
  size_t bitsUsed;
};

class ExpGolombTest : public ::testing::TestWithParam<GolombCase> {};

TEST_P(ExpGolombTest, Reads) {
  const auto& c = GetParam();
  BitReader r{c.bytes.data(), c.bytes.size()};
  int64_t v = c.signedCode ? ReadSe(r) : static_cast<int64_t>(ReadUe(r));
  EXPECT_EQ(v, c.value);
  EXPECT_EQ(r.bitPos, c.bitsUsed);
  EXPECT_FALSE(r.overrun);
}

// 0x38 starts with 00111: two zeros, then 111 = 7, less one is 6, five bits in all. Read as
// signed, 011 is code 2 and so -1, while 00100 is code 3 and so +2. The last case has 32 zero bits
// before its ones, the longest prefix in the table.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpGolombTest,
    ::testing::Values(GolombCase{"Ue1", {0x80}, false, 0, 1}, GolombCase{"Ue010", {0x40}, false, 1, 3},
                      GolombCase{"Ue00111", {0x38}, false, 6, 5}, GolombCase{"Se010", {0x40}, true, 1, 3},
                      GolombCase{"Se011", {0x60}, true, -1, 3}, GolombCase{"Se00100", {0x20}, true, 2, 5},
                      GolombCase{"UeMax", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, 4294967295LL, 64}),
    [](const auto& info) { return info.param.name; });

TEST(BitReaderTest, PastTheEndReadsZeroAndFlagsOverrun) {
  uint8_t byte = 0xFF;
  BitReader r{&byte, 1};
  EXPECT_EQ(ReadBits(r, 0), 0u);
  // Eight ones from the byte, then four zeros from beyond it, give 1111 1111 0000.
  EXPECT_EQ(ReadBits(r, 12), 0xFF0u);
  EXPECT_TRUE(r.overrun);
  // Past the end there are only zeros, so a search for the leading one must stop by itself and
  // give 0.
  EXPECT_EQ(ReadUe(r), 0u);
  EXPECT_FALSE(MoreRbspData(r));
}

TEST(BitReaderTest, MoreRbspDataStopsAtTheStopBit) {
  const uint8_t bytes[] = {0xA0, 0x80, 0x00};  // data 101, stop bit at bit 8
  BitReader r{bytes, sizeof bytes};
  EXPECT_TRUE(MoreRbspData(r));
  // The last one bit in the data is the stop bit. After eight bits the reader stands right on it,
  // and the zero byte behind it does not count as more data.
  SkipBits(r, 8);
  EXPECT_FALSE(MoreRbspData(r));
  // Without any one bit there is no stop bit to find, which also has to mean that no data is left.
  const uint8_t zeros[] = {0, 0};
  BitReader z{zeros, sizeof zeros};
  EXPECT_FALSE(MoreRbspData(z));
}

struct H264SpsCase {
  std::string name;
  SpsShape shape;
  bool valid;
  uint32_t width;
  uint32_t height;
};

class H264SpsTest : public ::testing::TestWithParam<H264SpsCase> {};

TEST_P(H264SpsTest, ParsesSizeAndValidity) {
  const auto& c = GetParam();
  auto bytes = H264SpsBytes(c.shape);
  H264Sps sps = ParseH264Sps(bytes.data(), bytes.size());
  EXPECT_EQ(sps.valid, c.valid);
  if (c.valid) {
    EXPECT_EQ(sps.croppedWidth, c.width);
    EXPECT_EQ(sps.croppedHeight, c.height);
    // The macroblock count is kept as coded, less one, and cropping must not change it.
    EXPECT_EQ(sps.pic_width_in_mbs_minus1 + 1, c.shape.widthMbs);
  }
}

// A crop of 100 units is 200 lines, more than the 16-line picture has, so the crop is dropped and
// the set stays valid. The huge cycle claims 4294967294 offsets and has to be refused, not looped
// over; its zero sizes are not compared.
INSTANTIATE_TEST_SUITE_P(
    Table, H264SpsTest,
    ::testing::Values(H264SpsCase{"FullHdHigh", {120, 68, 4, 0, 0, 100}, true, 1920, 1080},
                      H264SpsCase{"BaselineNoCrop", {20, 15, 0, 0, 0, 66}, true, 320, 240},
                      H264SpsCase{"CropBeyondPictureKeepsFull", {1, 1, 100, 0, 0, 66}, true, 16, 16},
                      H264SpsCase{"PocCycleWithinLimit", {80, 45, 0, 1, 3, 100}, true, 1280, 720},
                      H264SpsCase{"HugePocCycleIsBounded", {80, 45, 0, 1, 0xFFFFFFFEull, 100}, false, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(H264SpsTest, TruncatedIsInvalidAtEveryLength) {
  auto bytes = H264SpsBytes({});
  ASSERT_TRUE(ParseH264Sps(bytes.data(), bytes.size()).valid);
  // The lengths run from 0 to size - 2, and each cut has to be noticed by running out of bits.
  for (size_t n = 0; n + 1 < bytes.size(); ++n) {
    EXPECT_FALSE(ParseH264Sps(bytes.data(), n).valid) << n;
  }
}

TEST(H264PpsTest, ReadsOptionalTailOnlyWhenPresent) {
  auto make = [](bool tail) {
    BitWriter w;
    w.Ue(0);
    w.Ue(0);
    w.Bit(true);  // CABAC
    w.Bit(false);
    w.Ue(0);  // one slice group
    w.Ue(2);
    w.Ue(0);
    w.Bit(false);
    w.Bits(0, 2);
    w.Se(-3);
    w.Se(0);
    w.Se(-2);  // chroma_qp_index_offset
    w.Bit(true);
    w.Bit(false);
    w.Bit(false);
    // No flag announces these fields; the parser has to see from the data left before the stop bit
    // whether they follow.
    if (tail) {
      w.Bit(true);   // transform_8x8_mode_flag
      w.Bit(false);  // no scaling matrix
      w.Se(5);
    }
    return w.Nal({0x68});
  };
  auto shortPps = make(false);
  H264Pps a = ParseH264Pps(shortPps.data(), shortPps.size());
  EXPECT_TRUE(a.valid);
  EXPECT_TRUE(a.entropy_coding_mode_flag);
  EXPECT_EQ(a.num_ref_idx_l0_default_active_minus1, 2);
  EXPECT_EQ(a.pic_init_qp_minus26, -3);
  EXPECT_FALSE(a.transform_8x8_mode_flag);
  // Without the tail the second chroma offset takes the value of the first, -2; with it, the coded
  // 5 counts.
  EXPECT_EQ(a.second_chroma_qp_index_offset, -2);
  auto longPps = make(true);
  H264Pps b = ParseH264Pps(longPps.data(), longPps.size());
  EXPECT_TRUE(b.valid);
  EXPECT_TRUE(b.transform_8x8_mode_flag);
  EXPECT_EQ(b.second_chroma_qp_index_offset, 5);
}

TEST(H264SliceHeaderTest, ReadsFrameNumberAndOrderCount) {
  auto spsBytes = H264SpsBytes({});
  H264Sps sps = ParseH264Sps(spsBytes.data(), spsBytes.size());
  BitWriter w;
  w.Ue(0);
  w.Ue(7);  // I slice
  w.Ue(0);
  // The widths come from the SPS built above: 0 + 4 bits for this number and 2 + 4 bits for the
  // order count. A parser using other widths would misread both.
  w.Bits(9, 4);   // frame_num, 4 bits
  w.Ue(3);        // idr_pic_id
  w.Bits(22, 6);  // pic_order_cnt_lsb, 6 bits
  auto bytes = w.Nal({0x65});
  H264SliceHeader sh = ParseH264SliceHeader(bytes.data(), bytes.size(), true, sps);
  EXPECT_TRUE(sh.valid);
  EXPECT_EQ(sh.slice_type, 7u);
  EXPECT_EQ(sh.frame_num, 9u);
  EXPECT_EQ(sh.idr_pic_id, 3u);
  EXPECT_EQ(sh.pic_order_cnt_lsb, 22u);
}

// Filled by position in the tests. The picture count is 64 bits wide, so a value near the 32-bit
// limit goes through Ue without wrapping.
struct HevcSpsShape {
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t cropBottom = 0;  // in chroma units of 2 lines
  uint64_t negativePics = 1;
};

std::vector<uint8_t> HevcSpsBytes(const HevcSpsShape& s) {
  BitWriter w;
  w.Bits(0, 4);
  w.Bits(0, 3);  // one sub-layer
  w.Bit(true);
  w.Bits(0, 3);
  w.Bits(1, 5);  // Main
  w.Bits(0x60000000, 32);
  // These zeros and the 29 before them make nine zero bytes after 0x60, so Nal inserts four threes
  // here. The parser reads the level that follows correctly only if it unescapes first.
  w.Bits(0, 48);
  w.Bits(120, 8);
  w.Ue(0);
  w.Ue(1);
  // Unlike the H.264 set, sizes are coded directly in luma samples, neither in blocks nor less
  // one.
  w.Ue(s.width);
  w.Ue(s.height);
  w.Bit(s.cropBottom != 0);
  if (s.cropBottom != 0) {
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(s.cropBottom);
  }
  w.Ue(0);
  w.Ue(0);
  w.Ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.Bit(true);
  w.Ue(4);
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);  // min CB 8
  w.Ue(3);  // CTB 64
  w.Ue(0);
  w.Ue(3);
  w.Ue(1);
  w.Ue(1);
  w.Bit(false);  // scaling lists
  w.Bit(true);   // amp
  w.Bit(true);   // SAO
  w.Bit(false);  // PCM
  w.Ue(2);       // two short-term sets
  w.Ue(s.negativePics);
  w.Ue(0);
  // The entries stop at four for the same reason as the offsets in H264SpsBytes: a huge count must
  // not make the builder run on.
  for (uint64_t i = 0; i < s.negativePics && i < 4; ++i) {
    w.Ue(0);
    w.Bit(true);
  }
  w.Bit(true);  // second set predicted from the first
  w.Bit(false);
  w.Ue(0);
  // A predicted set has one entry for each picture of the set before it, plus one. With the
  // default single picture that is two: the first is used, the second is not and therefore carries
  // the extra flag.
  w.Bit(true);
  w.Bit(false);
  w.Bit(true);   // use_delta_flag
  w.Bit(false);  // no long-term
  w.Bit(true);
  w.Bit(true);
  w.Bit(false);  // no VUI
  return w.Nal({0x42, 0x01});
}

TEST(HevcSpsTest, ReadsFieldsThroughShortTermSets) {
  auto bytes = HevcSpsBytes({});
  HevcSps sps = ParseHevcSps(bytes.data(), bytes.size());
  ASSERT_TRUE(sps.valid);
  EXPECT_EQ(sps.general_profile_idc, 1);
  EXPECT_EQ(sps.general_level_idc, 120);
  EXPECT_EQ(sps.croppedWidth, 1920u);
  EXPECT_EQ(sps.croppedHeight, 1080u);
  EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb_minus4, 4);
  EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1, 4);
  EXPECT_EQ(sps.num_short_term_ref_pic_sets, 2);
  EXPECT_TRUE(sps.sample_adaptive_offset_enabled_flag);
  // This flag and the next lie behind the short-term sets, so they come out right only if the
  // predicted set was read to its exact length.
  EXPECT_TRUE(sps.sps_temporal_mvp_enabled_flag);
  EXPECT_TRUE(sps.strong_intra_smoothing_enabled_flag);
}

TEST(HevcSpsTest, CroppingAndDamage) {
  // 4 units of 2 lines take 8 from 1088. The 600 units below would take 1200 lines from 1080, so
  // there the crop is ignored and the full height stays.
  auto cropped = HevcSpsBytes({1920, 1088, 4, 1});
  EXPECT_EQ(ParseHevcSps(cropped.data(), cropped.size()).croppedHeight, 1080u);
  auto tooMuch = HevcSpsBytes({1920, 1080, 600, 1});
  HevcSps full = ParseHevcSps(tooMuch.data(), tooMuch.size());
  EXPECT_TRUE(full.valid);
  EXPECT_EQ(full.croppedHeight, 1080u);
  auto huge = HevcSpsBytes({1920, 1080, 0, 0xFFFFFFF0ull});
  EXPECT_FALSE(ParseHevcSps(huge.data(), huge.size()).valid);
  auto good = HevcSpsBytes({});
  for (size_t n = 0; n + 1 < good.size(); ++n) EXPECT_FALSE(ParseHevcSps(good.data(), n).valid) << n;
}

TEST(HevcPpsAndSliceTest, ReadsTilesAndSliceOrderCount) {
  BitWriter w;
  w.Ue(0);
  w.Ue(0);
  w.Bit(false);
  w.Bit(false);
  w.Bits(0, 3);
  w.Bit(true);
  w.Bit(false);
  w.Ue(0);
  w.Ue(0);
  w.Se(4);  // init_qp_minus26
  w.Bit(false);
  w.Bit(false);
  w.Bit(true);
  w.Ue(1);
  w.Se(-1);
  w.Se(1);
  w.Bit(false);
  w.Bit(false);
  w.Bit(false);
  w.Bit(false);
  w.Bit(true);  // tiles
  w.Bit(false);
  w.Ue(1);
  w.Ue(1);
  // With explicit spacing each size but the last is coded, less one: two columns need the single
  // value 9 for a width of 10, and two rows the 4 for a height of 5.
  w.Bit(false);  // explicit spacing
  w.Ue(9);
  w.Ue(4);
  w.Bit(true);
  w.Bit(true);
  w.Bit(false);  // no deblocking control
  w.Bit(false);
  w.Bit(false);
  w.Ue(0);
  w.Bit(false);
  auto ppsBytes = w.Nal({0x44, 0x01});
  HevcPps pps = ParseHevcPps(ppsBytes.data(), ppsBytes.size());
  ASSERT_TRUE(pps.valid);
  EXPECT_EQ(pps.init_qp_minus26, 4);
  EXPECT_EQ(pps.diff_cu_qp_delta_depth, 1);
  EXPECT_EQ(pps.pps_cb_qp_offset, -1);
  EXPECT_EQ(pps.columnWidths, std::vector<uint16_t>{10});
  EXPECT_EQ(pps.rowHeights, std::vector<uint16_t>{5});

  auto spsBytes = HevcSpsBytes({});
  HevcSps sps = ParseHevcSps(spsBytes.data(), spsBytes.size());
  BitWriter s;
  s.Bit(true);  // first segment
  s.Ue(0);
  s.Ue(1);        // P
  s.Bits(37, 8);  // slice_pic_order_cnt_lsb
  auto sliceBytes = s.Nal({0x02, 0x01});
  HevcSliceHeader sh = ParseHevcSliceHeader(sliceBytes.data(), sliceBytes.size(), 1, sps, pps);
  EXPECT_TRUE(sh.valid);
  EXPECT_FALSE(sh.irap);
  EXPECT_EQ(sh.slice_type, 1u);
  EXPECT_EQ(sh.slice_pic_order_cnt_lsb, 37u);
  // The type comes from the argument, not from the header bytes. An IRAP slice has one more flag
  // after the first bit, which shifts the later fields of these bytes, so just the kind and the
  // order count, 0 for an IDR picture, are compared.
  HevcSliceHeader idr = ParseHevcSliceHeader(sliceBytes.data(), sliceBytes.size(), 19, sps, pps);
  EXPECT_TRUE(idr.irap && idr.idr);
  EXPECT_EQ(idr.slice_pic_order_cnt_lsb, 0u);
}

}  // namespace
}  // namespace pelora::stream::video

namespace pelora::stream::video {
namespace {

// The test host's real clip, encoded by libx264: every access unit splits into
// units the parsers read, the SPS gives the encoded size, and the slice headers
// count frames the way the encoder numbered them.
TEST(RealClipTest, ParsesTheHostsEncodedClip) {
  auto clip = testing::streamhost::makeH264Clip(12, 1280, 720, 6);
  if (clip.empty()) GTEST_SKIP() << "no H.264 encoder";
  // Kept across access units, because a slice may rely on parameter sets that came with an earlier
  // picture.
  H264Sps sps;
  H264Pps pps;
  int idrs = 0;
  int slices = 0;
  for (const auto& au : clip) {
    auto units = SplitAnnexB(au.bytes.data(), au.bytes.size(), false);
    ASSERT_FALSE(units.empty());
    for (const NalUnit& u : units) {
      if (u.type == 7) {
        sps = ParseH264Sps(u.data, u.size);
        ASSERT_TRUE(sps.valid);
      } else if (u.type == 8) {
        pps = ParseH264Pps(u.data, u.size);
        ASSERT_TRUE(pps.valid);
      } else if (u.type == 1 || u.type == 5) {
        ASSERT_TRUE(sps.valid);
        H264SliceHeader sh = ParseH264SliceHeader(u.data, u.size, u.type == 5, sps);
        ASSERT_TRUE(sh.valid);
        // A picture may be cut into several slices; only the one starting at macroblock 0 is
        // counted, so the total is the number of pictures.
        if (sh.first_mb_in_slice == 0) {
          ++slices;
          if (u.type == 5) {
            ++idrs;
            EXPECT_EQ(sh.frame_num, 0u);
          }
        }
      }
    }
  }
  EXPECT_EQ(sps.croppedWidth, 1280u);
  EXPECT_EQ(sps.croppedHeight, 720u);
  // Twelve pictures with an IDR picture every six give two.
  EXPECT_EQ(idrs, 2);
  EXPECT_EQ(slices, 12);
}

}  // namespace
}  // namespace pelora::stream::video
