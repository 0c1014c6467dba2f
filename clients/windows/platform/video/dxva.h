// The DXVA records that carry one picture to a D3D11 video decoder: H.264 and
// HEVC picture parameters, inverse-quantisation matrices and short-format
// slice control, in the published layouts (byte-packed, bit fields allocated
// from the least significant bit, little-endian). The sizes and offsets below
// are checked at compile time, so a record built here is byte for byte what a
// driver reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelora::platform::dxva {

#pragma pack(push, 1)

// A picture entry: a 7-bit surface index and one flag bit (long-term for
// H.264 references, bottom field for the current picture).
struct DXVA_PicEntry_H264 {
  // The index fills the low seven bits and the flag is the top bit: surface 5 with the flag set is
  // 0x85. Indices therefore end at 127.
  uint8_t bPicEntry;
};
// Same single byte as the H.264 entry, but a separate type, so the compiler rejects assigning one
// codec's entry to the other's.
struct DXVA_PicEntry_HEVC {
  uint8_t bPicEntry;
};

struct DXVA_PicParams_H264 {
  // Sizes count 16x16 macroblocks, less one: 1920x1088 is 120 by 68 macroblocks, stored as 119 and
  // 67.
  uint16_t wFrameWidthInMbsMinus1;
  uint16_t wFrameHeightInMbsMinus1;
  DXVA_PicEntry_H264 CurrPic;
  uint8_t num_ref_frames;
  // The struct and wBitFields are two views of the same 16 bits, so writing 0 to wBitFields clears
  // every flag at once. Adding, widening or reordering a field moves all those after it, which the
  // size check cannot notice as long as the total stays 16 bits.
  union {
    struct {
      uint16_t field_pic_flag : 1;
      uint16_t MbaffFrameFlag : 1;
      uint16_t residual_colour_transform_flag : 1;
      uint16_t sp_for_switch_flag : 1;
      // Takes bits 4 and 5, so the value 1 (4:2:0) appears in wBitFields as 0x10.
      uint16_t chroma_format_idc : 2;
      uint16_t RefPicFlag : 1;
      uint16_t constrained_intra_pred_flag : 1;
      uint16_t weighted_pred_flag : 1;
      uint16_t weighted_bipred_idc : 2;
      uint16_t MbsConsecutiveFlag : 1;
      uint16_t frame_mbs_only_flag : 1;
      uint16_t transform_8x8_mode_flag : 1;
      uint16_t MinLumaBipredSize8x8Flag : 1;
      uint16_t IntraPicFlag : 1;
    };
    uint16_t wBitFields;
  };
  uint8_t bit_depth_luma_minus8;
  uint8_t bit_depth_chroma_minus8;
  uint16_t Reserved16Bits;
  uint32_t StatusReportFeedbackNumber;
  // FieldOrderCntList and FrameNumList run parallel to this list: entry i of each describes the
  // same reference picture.
  DXVA_PicEntry_H264 RefFrameList[16];
  int32_t CurrFieldOrderCnt[2];
  // The second index picks the field: 0 for top, 1 for bottom.
  int32_t FieldOrderCntList[16][2];
  // Signed, as are the other offsets from 26: a QP of 20 is stored as -6.
  int8_t pic_init_qs_minus26;
  int8_t chroma_qp_index_offset;
  int8_t second_chroma_qp_index_offset;
  uint8_t ContinuationFlag;
  int8_t pic_init_qp_minus26;
  uint8_t num_ref_idx_l0_active_minus1;
  uint8_t num_ref_idx_l1_active_minus1;
  uint8_t Reserved8BitsA;
  uint16_t FrameNumList[16];
  // Two bits for each of the 16 references, one per field, which fills the 32 bits.
  // NonExistingFrameFlags needs just one bit per entry, so 16 bits do.
  uint32_t UsedForReferenceFlags;
  uint16_t NonExistingFrameFlags;
  uint16_t frame_num;
  uint8_t log2_max_frame_num_minus4;
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_pic_order_cnt_lsb_minus4;
  uint8_t delta_pic_order_always_zero_flag;
  uint8_t direct_8x8_inference_flag;
  uint8_t entropy_coding_mode_flag;
  uint8_t pic_order_present_flag;
  uint8_t num_slice_groups_minus1;
  uint8_t slice_group_map_type;
  uint8_t deblocking_filter_control_present_flag;
  uint8_t redundant_pic_cnt_present_flag;
  uint8_t Reserved8BitsB;
  uint16_t slice_group_change_rate_minus1;
  uint8_t SliceGroupMap[810];
};

// Six 4x4 lists of 16 bytes, then two 8x8 lists of 64, make 96 + 128 = 224 bytes.
struct DXVA_Qmatrix_H264 {
  uint8_t bScalingLists4x4[6][16];
  uint8_t bScalingLists8x8[2][64];
};

// Locates one slice in the bitstream buffer by byte offset and length. Packing matters here: with
// default alignment the size would round up from 10 to 12, and every record after the first in an
// array would be misplaced.
struct DXVA_Slice_H264_Short {
  uint32_t BSNALunitDataLocation;
  uint32_t SliceBytesInBuffer;
  uint16_t wBadSliceChopping;
};

struct DXVA_PicParams_HEVC {
  // Counted in minimum-size coding blocks and, unlike the H.264 sizes, not reduced by one: 1920
  // wide with 8-pixel blocks is 240.
  uint16_t PicWidthInMinCbsY;
  uint16_t PicHeightInMinCbsY;
  union {
    struct {
      uint16_t chroma_format_idc : 2;
      uint16_t separate_colour_plane_flag : 1;
      uint16_t bit_depth_luma_minus8 : 3;
      uint16_t bit_depth_chroma_minus8 : 3;
      // Starts at bit 9, after fields of 2, 1, 3 and 3 bits, so a value of 4 reads as 4 << 9 in
      // the combined word.
      uint16_t log2_max_pic_order_cnt_lsb_minus4 : 4;
      uint16_t NoPicReorderingFlag : 1;
      uint16_t NoBiPredFlag : 1;
      uint16_t ReservedBits1 : 1;
    };
    uint16_t wFormatAndSequenceInfoFlags;
  };
  DXVA_PicEntry_HEVC CurrPic;
  uint8_t sps_max_dec_pic_buffering_minus1;
  // Log2 less 3, so 0 means 8x8 blocks. This sets the unit for the picture width and height above.
  uint8_t log2_min_luma_coding_block_size_minus3;
  uint8_t log2_diff_max_min_luma_coding_block_size;
  uint8_t log2_min_transform_block_size_minus2;
  uint8_t log2_diff_max_min_transform_block_size;
  uint8_t max_transform_hierarchy_depth_inter;
  uint8_t max_transform_hierarchy_depth_intra;
  uint8_t num_short_term_ref_pic_sets;
  uint8_t num_long_term_ref_pics_sps;
  uint8_t num_ref_idx_l0_default_active_minus1;
  uint8_t num_ref_idx_l1_default_active_minus1;
  int8_t init_qp_minus26;
  uint8_t ucNumDeltaPocsOfRefRpsIdx;
  uint16_t wNumBitsForShortTermRPSInSlice;
  uint16_t ReservedBits2;
  // The fields fill all 32 bits, reserved ones included. Keep ReservedBits3 in step when changing
  // a width, or the struct outgrows the word it shares.
  union {
    struct {
      uint32_t scaling_list_enabled_flag : 1;
      uint32_t amp_enabled_flag : 1;
      uint32_t sample_adaptive_offset_enabled_flag : 1;
      uint32_t pcm_enabled_flag : 1;
      uint32_t pcm_sample_bit_depth_luma_minus1 : 4;
      uint32_t pcm_sample_bit_depth_chroma_minus1 : 4;
      uint32_t log2_min_pcm_luma_coding_block_size_minus3 : 2;
      uint32_t log2_diff_max_min_pcm_luma_coding_block_size : 2;
      uint32_t pcm_loop_filter_disabled_flag : 1;
      uint32_t long_term_ref_pics_present_flag : 1;
      uint32_t sps_temporal_mvp_enabled_flag : 1;
      uint32_t strong_intra_smoothing_enabled_flag : 1;
      uint32_t dependent_slice_segments_enabled_flag : 1;
      uint32_t output_flag_present_flag : 1;
      uint32_t num_extra_slice_header_bits : 3;
      uint32_t sign_data_hiding_enabled_flag : 1;
      uint32_t cabac_init_present_flag : 1;
      uint32_t ReservedBits3 : 5;
    };
    uint32_t dwCodingParamToolFlags;
  };
  union {
    struct {
      uint32_t constrained_intra_pred_flag : 1;
      uint32_t transform_skip_enabled_flag : 1;
      uint32_t cu_qp_delta_enabled_flag : 1;
      uint32_t pps_slice_chroma_qp_offsets_present_flag : 1;
      uint32_t weighted_pred_flag : 1;
      uint32_t weighted_bipred_flag : 1;
      uint32_t transquant_bypass_enabled_flag : 1;
      uint32_t tiles_enabled_flag : 1;
      uint32_t entropy_coding_sync_enabled_flag : 1;
      uint32_t uniform_spacing_flag : 1;
      uint32_t loop_filter_across_tiles_enabled_flag : 1;
      uint32_t pps_loop_filter_across_slices_enabled_flag : 1;
      uint32_t deblocking_filter_override_enabled_flag : 1;
      uint32_t pps_deblocking_filter_disabled_flag : 1;
      uint32_t lists_modification_present_flag : 1;
      uint32_t slice_segment_header_extension_present_flag : 1;
      // Bits 16 to 18 describe the current picture, while the flags below them come from the
      // picture parameter set.
      uint32_t IrapPicFlag : 1;
      uint32_t IdrPicFlag : 1;
      uint32_t IntraPicFlag : 1;
      uint32_t ReservedBits4 : 13;
    };
    uint32_t dwCodingSettingPicturePropertyFlags;
  };
  int8_t pps_cb_qp_offset;
  int8_t pps_cr_qp_offset;
  uint8_t num_tile_columns_minus1;
  uint8_t num_tile_rows_minus1;
  // One entry fewer than the largest tile grid of 20 columns by 22 rows, since the last column and
  // row take whatever remains.
  uint16_t column_width_minus1[19];
  uint16_t row_height_minus1[21];
  uint8_t diff_cu_qp_delta_depth;
  int8_t pps_beta_offset_div2;
  int8_t pps_tc_offset_div2;
  uint8_t log2_parallel_merge_level_minus2;
  int32_t CurrPicOrderCntVal;
  // Parallel to PicOrderCntValList: entry i of both describes the same reference.
  DXVA_PicEntry_HEVC RefPicList[15];
  // Fills the byte after the 15 one-byte entries, so the 32-bit list that follows starts at 140
  // and not 139.
  uint8_t ReservedBits5;
  int32_t PicOrderCntValList[15];
  // This and the next two arrays hold positions in RefPicList, not surface indices.
  uint8_t RefPicSetStCurrBefore[8];
  uint8_t RefPicSetStCurrAfter[8];
  uint8_t RefPicSetLtCurr[8];
  uint16_t ReservedBits6;
  uint16_t ReservedBits7;
  uint32_t StatusReportFeedbackNumber;
};

struct DXVA_Qmatrix_HEVC {
  uint8_t ucScalingLists0[6][16];
  uint8_t ucScalingLists1[6][64];
  uint8_t ucScalingLists2[6][64];
  // Only two 32x32 matrices, where the smaller sizes have six.
  uint8_t ucScalingLists3[2][64];
  // The 16x16 and 32x32 matrices are sent as 64 coefficients and scaled up, so their DC values
  // travel separately, here and in the next array.
  uint8_t ucScalingListDCCoefSizeID2[6];
  uint8_t ucScalingListDCCoefSizeID3[2];
};

struct DXVA_Slice_HEVC_Short {
  uint32_t BSNALunitDataLocation;
  uint32_t SliceBytesInBuffer;
  uint16_t wBadSliceChopping;
};

#pragma pack(pop)

// The total alone would miss two swapped fields of equal size, so the offsets below pin the start
// of each group as well.
static_assert(sizeof(DXVA_PicParams_H264) == 1040);
static_assert(offsetof(DXVA_PicParams_H264, wBitFields) == 6);
static_assert(offsetof(DXVA_PicParams_H264, StatusReportFeedbackNumber) == 12);
static_assert(offsetof(DXVA_PicParams_H264, RefFrameList) == 16);
static_assert(offsetof(DXVA_PicParams_H264, CurrFieldOrderCnt) == 32);
static_assert(offsetof(DXVA_PicParams_H264, FieldOrderCntList) == 40);
// 16 references of two 4-byte counts take 128 bytes: 40 + 128 = 168.
static_assert(offsetof(DXVA_PicParams_H264, pic_init_qs_minus26) == 168);
static_assert(offsetof(DXVA_PicParams_H264, FrameNumList) == 176);
static_assert(offsetof(DXVA_PicParams_H264, UsedForReferenceFlags) == 208);
static_assert(offsetof(DXVA_PicParams_H264, frame_num) == 214);
static_assert(offsetof(DXVA_PicParams_H264, log2_max_frame_num_minus4) == 216);
static_assert(offsetof(DXVA_PicParams_H264, slice_group_change_rate_minus1) == 228);
// The map runs to the end of the record: 230 + 810 = 1040.
static_assert(offsetof(DXVA_PicParams_H264, SliceGroupMap) == 230);
static_assert(sizeof(DXVA_Qmatrix_H264) == 224);
static_assert(sizeof(DXVA_Slice_H264_Short) == 10);

static_assert(sizeof(DXVA_PicParams_HEVC) == 232);
static_assert(offsetof(DXVA_PicParams_HEVC, wFormatAndSequenceInfoFlags) == 4);
static_assert(offsetof(DXVA_PicParams_HEVC, CurrPic) == 6);
static_assert(offsetof(DXVA_PicParams_HEVC, init_qp_minus26) == 18);
static_assert(offsetof(DXVA_PicParams_HEVC, wNumBitsForShortTermRPSInSlice) == 20);
static_assert(offsetof(DXVA_PicParams_HEVC, dwCodingParamToolFlags) == 24);
static_assert(offsetof(DXVA_PicParams_HEVC, dwCodingSettingPicturePropertyFlags) == 28);
static_assert(offsetof(DXVA_PicParams_HEVC, column_width_minus1) == 36);
// 19 two-byte widths follow offset 36, giving 36 + 38 = 74.
static_assert(offsetof(DXVA_PicParams_HEVC, row_height_minus1) == 74);
static_assert(offsetof(DXVA_PicParams_HEVC, diff_cu_qp_delta_depth) == 116);
static_assert(offsetof(DXVA_PicParams_HEVC, CurrPicOrderCntVal) == 120);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicList) == 124);
static_assert(offsetof(DXVA_PicParams_HEVC, PicOrderCntValList) == 140);
// 15 four-byte counts from 140 end at 200, where the three 8-byte index arrays begin.
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicSetStCurrBefore) == 200);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicSetLtCurr) == 216);
static_assert(offsetof(DXVA_PicParams_HEVC, StatusReportFeedbackNumber) == 228);
// 96 + 384 + 384 + 128 bytes of lists, plus 6 + 2 DC values, make 1000.
static_assert(sizeof(DXVA_Qmatrix_HEVC) == 1000);
static_assert(sizeof(DXVA_Slice_HEVC_Short) == 10);

}  // namespace pelora::platform::dxva
