// Reader of H.264 and HEVC byte streams: Annex-B splitting, emulation-prevention
// removal, bit and Exp-Golomb reading, and the parameter-set and slice-header
// fields the decoder needs. Nothing here fails loudly: reading past the end
// sets an overrun flag and the record comes back with `valid` false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelora::stream::video {

struct NalUnit {
  uint32_t type = 0;
  const uint8_t* data = nullptr;  // the NAL header's first byte, inside the caller's buffer
  size_t size = 0;
};

struct BitReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t bitPos = 0;
  bool overrun = false;
};

// H.264 scaling lists as the stream sends them (zig-zag scan order): six 4x4
// lists and two 8x8 lists, each with how it was given (0 not sent: the
// fall-back rule applies; 1 sent; 2 "use the default list").
struct H264ScalingMatrix {
  uint8_t list4x4[6][16] = {};
  uint8_t list8x8[2][64] = {};
  uint8_t state[8] = {};
};

// HEVC scaling lists resolved from scaling_list_data (up-right diagonal scan
// order): sizes 4x4, 8x8, 16x16 and 32x32 (the last two as 8x8 with a DC value).
struct HevcScalingList {
  uint8_t sizeId0[6][16] = {};
  uint8_t sizeId1[6][64] = {};
  uint8_t sizeId2[6][64] = {};
  uint8_t sizeId3[2][64] = {};
  uint8_t dc16[6] = {};
  uint8_t dc32[2] = {};
};

struct H264Sps {
  bool valid = false;
  uint8_t profile_idc = 0;
  uint8_t level_idc = 0;
  uint8_t seq_parameter_set_id = 0;
  uint8_t chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  H264ScalingMatrix scaling;
  uint8_t log2_max_frame_num_minus4 = 0;
  uint8_t pic_order_cnt_type = 0;
  uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool delta_pic_order_always_zero_flag = false;
  uint8_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;
  uint32_t croppedWidth = 0;
  uint32_t croppedHeight = 0;
};

struct H264Pps {
  bool valid = false;
  uint8_t pic_parameter_set_id = 0;
  uint8_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  uint8_t num_slice_groups_minus1 = 0;
  uint8_t num_ref_idx_l0_default_active_minus1 = 0;
  uint8_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  uint8_t weighted_bipred_idc = 0;
  int8_t pic_init_qp_minus26 = 0;
  int8_t pic_init_qs_minus26 = 0;
  int8_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  H264ScalingMatrix scaling;
  int8_t second_chroma_qp_index_offset = 0;
};

struct H264SliceHeader {
  bool valid = false;
  bool idr = false;
  uint32_t slice_type = 0;
  uint32_t first_mb_in_slice = 0;
  uint32_t frame_num = 0;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
};

struct HevcSps {
  bool valid = false;
  uint8_t seq_parameter_set_id = 0;
  uint8_t chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  uint32_t croppedWidth = 0;
  uint32_t croppedHeight = 0;
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
  uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t sps_max_dec_pic_buffering_minus1 = 0;
  uint8_t log2_min_luma_coding_block_size_minus3 = 0;
  uint8_t log2_diff_max_min_luma_coding_block_size = 0;
  uint8_t log2_min_luma_transform_block_size_minus2 = 0;
  uint8_t log2_diff_max_min_luma_transform_block_size = 0;
  uint8_t max_transform_hierarchy_depth_inter = 0;
  uint8_t max_transform_hierarchy_depth_intra = 0;
  bool scaling_list_enabled_flag = false;
  bool sps_scaling_list_data_present_flag = false;
  HevcScalingList scalingList;  // the default lists unless the SPS sends its own
  bool amp_enabled_flag = false;
  bool sample_adaptive_offset_enabled_flag = false;
  bool pcm_enabled_flag = false;
  uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
  uint8_t pcm_sample_bit_depth_chroma_minus1 = 0;
  uint8_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  uint8_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  bool pcm_loop_filter_disabled_flag = false;
  uint8_t num_short_term_ref_pic_sets = 0;
  bool long_term_ref_pics_present_flag = false;
  uint8_t num_long_term_ref_pics_sps = 0;
  bool sps_temporal_mvp_enabled_flag = false;
  bool strong_intra_smoothing_enabled_flag = false;
  uint8_t general_profile_idc = 0;
  uint8_t general_level_idc = 0;
};

struct HevcPps {
  bool valid = false;
  uint8_t pps_pic_parameter_set_id = 0;
  uint8_t pps_seq_parameter_set_id = 0;
  bool dependent_slice_segments_enabled_flag = false;
  bool output_flag_present_flag = false;
  uint8_t num_extra_slice_header_bits = 0;
  bool sign_data_hiding_enabled_flag = false;
  bool cabac_init_present_flag = false;
  uint8_t num_ref_idx_l0_default_active_minus1 = 0;
  uint8_t num_ref_idx_l1_default_active_minus1 = 0;
  int8_t init_qp_minus26 = 0;
  bool constrained_intra_pred_flag = false;
  bool transform_skip_enabled_flag = false;
  bool cu_qp_delta_enabled_flag = false;
  uint8_t diff_cu_qp_delta_depth = 0;
  int8_t pps_cb_qp_offset = 0;
  int8_t pps_cr_qp_offset = 0;
  bool pps_slice_chroma_qp_offsets_present_flag = false;
  bool weighted_pred_flag = false;
  bool weighted_bipred_flag = false;
  bool transquant_bypass_enabled_flag = false;
  bool tiles_enabled_flag = false;
  bool entropy_coding_sync_enabled_flag = false;
  uint8_t num_tile_columns_minus1 = 0;
  uint8_t num_tile_rows_minus1 = 0;
  bool uniform_spacing_flag = true;
  bool loop_filter_across_tiles_enabled_flag = true;
  bool pps_loop_filter_across_slices_enabled_flag = false;
  bool deblocking_filter_control_present_flag = false;
  bool deblocking_filter_override_enabled_flag = false;
  bool pps_deblocking_filter_disabled_flag = false;
  int8_t pps_beta_offset_div2 = 0;
  int8_t pps_tc_offset_div2 = 0;
  bool pps_scaling_list_data_present_flag = false;
  HevcScalingList scalingList;  // read only when pps_scaling_list_data_present_flag
  bool lists_modification_present_flag = false;
  uint8_t log2_parallel_merge_level_minus2 = 0;
  bool slice_segment_header_extension_present_flag = false;
  std::vector<uint16_t> columnWidths;  // each column_width_minus1 + 1
  std::vector<uint16_t> rowHeights;    // each row_height_minus1 + 1
};

struct HevcSliceHeader {
  bool valid = false;
  bool first_slice_segment_in_pic_flag = false;
  bool dependent_slice_segment_flag = false;
  uint32_t slice_type = 2;
  uint32_t slice_pic_order_cnt_lsb = 0;
  bool irap = false;  // NAL type 16 to 23
  bool idr = false;   // NAL type 19 or 20
};

std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size, bool hevc);
std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size);

uint32_t ReadBits(BitReader& reader, int n);
void SkipBits(BitReader& reader, size_t n);
uint32_t ReadUe(BitReader& reader);
int32_t ReadSe(BitReader& reader);
bool MoreRbspData(const BitReader& reader);

H264Sps ParseH264Sps(const uint8_t* data, size_t size);
H264Pps ParseH264Pps(const uint8_t* data, size_t size);
H264SliceHeader ParseH264SliceHeader(const uint8_t* data, size_t size, bool idr, const H264Sps& sps);

HevcSps ParseHevcSps(const uint8_t* data, size_t size);
HevcPps ParseHevcPps(const uint8_t* data, size_t size);
HevcSliceHeader ParseHevcSliceHeader(const uint8_t* data, size_t size, uint32_t nalType, const HevcSps& sps,
                                     const HevcPps& pps);

// Pieces of the HEVC parameter-set syntax, shared by the parsers above.
struct HevcProfileLevel {
  uint8_t general_profile_idc = 0;
  uint8_t general_level_idc = 0;
};
HevcProfileLevel ParseProfileTierLevel(BitReader& reader, uint32_t maxSubLayersMinus1);
void SkipScalingListData(BitReader& reader);
// Reads scaling_list_data, resolving predictions from earlier lists and
// default lists. A prediction from a list that does not exist sets the
// reader's overrun flag (the set is damaged).
void ReadScalingListData(BitReader& reader, HevcScalingList& lists);
void DefaultHevcScalingList(HevcScalingList& lists);
// The 4x4 and 8x8 lists a picture uses: the SPS's and the PPS's lists with
// the standard's fall-back rules, flat 16 when neither sends any.
void H264ScalingLists(const H264Sps& sps, const H264Pps& pps, uint8_t out4x4[6][16], uint8_t out8x8[2][64]);
// Reads set `index` of `count`; `deltaCounts` holds the delta-picture count of
// every set read so far and gains this one's. False when the set names more
// pictures than a decoded picture buffer can hold (a damaged set).
bool ParseShortTermRefPicSet(BitReader& reader, uint32_t index, uint32_t count, std::vector<uint32_t>& deltaCounts);

}  // namespace pelora::stream::video
