// One picture of H.264 or HEVC for the D3D11 video decoder: the stored
// parameter sets, the IDR restart or the reference slot, the DXVA picture
// parameters, the quantisation matrices, the short slice control and the
// bitstream buffer.
//
// Reference handling is made for what streaming hosts send: P pictures that
// each refer to the picture before them. Every decoded picture stays a
// short-term reference until its slot is reused (the free slot first, else
// the one with the lowest order count); marking commands, long-term
// references and B pictures are not followed.
#include <cstring>

#include "PeloraWindows/stream/video_decoder.h"
#include "platform/video/dxva.h"

namespace pelora::stream::video {

namespace dxva = pelora::platform::dxva;

namespace {

// Types 10 to 15 and 22 and up are not taken as slices, so reserved types, parameter sets and
// other side data never reach the bitstream buffer.
bool IsHevcSlice(uint32_t type) { return type <= 9 || (type >= 16 && type <= 21); }

// The bitstream buffer and its slice entries: each slice NAL unit behind a
// three-byte start code; zero padding to a multiple of 128 bytes, counted in
// the last entry.
template <class Slice>
void BuildSlices(const std::vector<NalUnit>& nals, bool (*isSlice)(uint32_t), std::vector<uint8_t>& bits,
                 std::vector<Slice>& slices) {
  // With slices of 100 and 50 bytes, the entries become offset 0 with 103 bytes and offset 103
  // with 53. The 156 bytes in all are padded to 256, and the last entry grows by those 100 to 153.
  for (const auto& n : nals) {
    if (!isSlice(n.type)) continue;
    Slice s{};
    // Taken before the start code is appended, so the location points at the start code and not at
    // the NAL header behind it; the 3 added to the size below counts the same bytes.
    s.BSNALunitDataLocation = static_cast<uint32_t>(bits.size());
    s.SliceBytesInBuffer = static_cast<uint32_t>(n.size + 3);
    s.wBadSliceChopping = 0;
    bits.insert(bits.end(), {0, 0, 1});
    bits.insert(bits.end(), n.data, n.data + n.size);
    slices.push_back(s);
  }
  const size_t padded = (bits.size() + 127) / 128 * 128;
  // Must run before the resize, while bits.size() is still the unpadded length. With no slices
  // there is no last entry to extend, and the buffer stays empty.
  if (!slices.empty()) slices.back().SliceBytesInBuffer += static_cast<uint32_t>(padded - bits.size());
  bits.resize(padded, 0);
}

// Only whole slices count: 1 is a non-IDR slice and 5 an IDR slice. Data partitions (2 to 4) are
// left out.
bool IsH264Slice(uint32_t type) { return type == 1 || type == 5; }

// An order count from its least significant bits and the previous picture's,
// as the standards derive it (the most significant part follows the wraps).
int32_t OrderCount(uint32_t lsb, uint32_t log2MaxLsb, int32_t& prevMsb, uint32_t& prevLsb) {
  // Example with log2MaxLsb 4, so a range of 16: after lsb 14, an lsb of 2 is a drop of 12, at
  // least half the range, so msb rises by 16 and the count is 18. If lsb 15 follows, the jump of
  // 13 is over half, msb falls back to 0 and the count is 15. The 64-bit arithmetic keeps the
  // differences of unsigned values from wrapping.
  const int64_t maxLsb = int64_t{1} << log2MaxLsb;
  int64_t msb = prevMsb;
  if (lsb < prevLsb && int64_t(prevLsb) - lsb >= maxLsb / 2)
    msb += maxLsb;
  else if (lsb > prevLsb && int64_t(lsb) - prevLsb > maxLsb / 2)
    msb -= maxLsb;
  // Both values are written back for the next picture, so this has to be called exactly once for
  // each picture, in decoding order.
  prevMsb = static_cast<int32_t>(msb);
  prevLsb = lsb;
  return static_cast<int32_t>(msb + lsb);
}

}  // namespace

// Returns 0 once the picture is submitted and delivered, 1 when a valid parameter set or slice
// header is lacking, 2 when the surfaces cannot be resized, and otherwise what Recover gives after
// a failed submit. The parameter sets stay in members between calls, so a unit that holds only
// slices is decoded with the sets of an earlier one.
int D3D11VideoDecoder::DecodeH264(const pelora::client::VideoDecodeUnit& unit, const std::vector<NalUnit>& nals) {
  const NalUnit* first = nullptr;
  bool idrSlice = false;
  for (const auto& n : nals) {
    if (n.type == 7) {
      auto sps = ParseH264Sps(n.data, n.size);
      // A set that fails to parse is dropped and the one already stored stays in use.
      if (sps.valid) h264Sps = sps;
    } else if (n.type == 8) {
      auto pps = ParseH264Pps(n.data, n.size);
      if (pps.valid) h264Pps = pps;
    } else if ((n.type == 1 || n.type == 5) && !first) {
      // Only the first slice's header is read; it supplies the frame number, order count and slice
      // type for the whole picture. It is parsed after the loop, so it is read with the newest
      // sets of this unit.
      first = &n;
      idrSlice = n.type == 5;
    }
  }
  if (!h264Sps.valid || !h264Pps.valid) return 1;
  if (!h264SetsLogged_) {
    h264SetsLogged_ = true;
    wchar_t line[128];
    std::swprintf(line, 128, L"H.264 sets: rawMode=%u prof=%u cabac=%u t8x8=%u", ConfigBitstreamRaw(),
                  unsigned(h264Sps.profile_idc), unsigned(h264Pps.entropy_coding_mode_flag),
                  unsigned(h264Pps.transform_8x8_mode_flag));
    Log(line);
  }
  if (!first) return 1;
  const auto slice = ParseH264SliceHeader(first->data, first->size, idrSlice, h264Sps);
  if (!slice.valid) return 1;

  int slot = 0;
  int32_t poc = 0;
  const uint32_t maxFrameNum = 1u << (h264Sps.log2_max_frame_num_minus4 + 4);
  // A restart comes from an IDR slice or from the unit's own frame type. It uses slot 0 and frees
  // every slot, so the reference list built below stays empty.
  if (idrSlice || unit.frameType == 1) {
    const auto cw = h264Sps.croppedWidth, ch = h264Sps.croppedHeight;
    // The size is compared only at a restart, because later pictures still need the surfaces that
    // hold their references. An empty cropped size leaves the surfaces as they are. A failed
    // resize returns before any slot or counter is touched.
    if (cw >= 1 && ch >= 1 && (cw != Width() || ch != Height()) && !ResizeSurfaces(cw, ch)) return 2;
    for (auto& s : SlotsForTesting()) s.inUse = false;
    prevPocMsb = 0;
    prevPocLsb = 0;
    prevFrameNum = slice.frame_num;
    frameNumOffset = 0;
    if (h264Sps.pic_order_cnt_type == 2) poc = 2 * static_cast<int32_t>(slice.frame_num);
  } else {
    // The slot chosen here may still hold an old picture; the reference loop below skips it, since
    // the new picture is about to overwrite it.
    slot = PickReferenceSlot();
    if (h264Sps.pic_order_cnt_type == 0) {
      poc = OrderCount(slice.pic_order_cnt_lsb, h264Sps.log2_max_pic_order_cnt_lsb_minus4 + 4u, prevPocMsb, prevPocLsb);
    } else if (h264Sps.pic_order_cnt_type == 2) {
      // Output order is decoding order: the count follows frame_num across its wraps.
      if (slice.frame_num < prevFrameNum) frameNumOffset += maxFrameNum;
      // Stored only after the wrap test above, which needs the previous value. Example with
      // maxFrameNum 16: frame_num 15 at offset 0 gives 30; the next frame_num, 0, is smaller, so
      // the offset becomes 16 and the count 32.
      prevFrameNum = slice.frame_num;
      poc = static_cast<int32_t>(2 * (frameNumOffset + slice.frame_num));
    }
  }

  dxva::DXVA_PicParams_H264 pp;
  // Fields not set below go to the driver as zero.
  std::memset(&pp, 0, sizeof pp);
  pp.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(h264Sps.pic_width_in_mbs_minus1);
  pp.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(h264Sps.pic_height_in_map_units_minus1);
  pp.CurrPic.bPicEntry = static_cast<uint8_t>(slot & 0x7f);
  pp.num_ref_frames = h264Sps.max_num_ref_frames;
  pp.residual_colour_transform_flag = h264Sps.separate_colour_plane_flag;
  pp.chroma_format_idc = h264Sps.chroma_format_idc & 3;
  pp.constrained_intra_pred_flag = h264Pps.constrained_intra_pred_flag;
  pp.weighted_pred_flag = h264Pps.weighted_pred_flag;
  pp.weighted_bipred_idc = h264Pps.weighted_bipred_idc & 3;
  // Macroblocks follow each other in raster order, in keeping with the zero slice group fields set
  // below.
  pp.MbsConsecutiveFlag = 1;
  pp.frame_mbs_only_flag = h264Sps.frame_mbs_only_flag;
  pp.transform_8x8_mode_flag = h264Pps.transform_8x8_mode_flag;
  // level_idc is ten times the level, so 31 stands for level 3.1, from which the standard limits
  // small bi-predicted blocks.
  pp.MinLumaBipredSize8x8Flag = h264Sps.level_idc >= 31;
  pp.IntraPicFlag = slice.slice_type % 5 == 2;
  pp.bit_depth_luma_minus8 = h264Sps.bit_depth_luma_minus8;
  pp.bit_depth_chroma_minus8 = h264Sps.bit_depth_chroma_minus8;
  pp.Reserved16Bits = 3;
  pp.StatusReportFeedbackNumber = NextStatusReportNumber(16);
  pp.CurrFieldOrderCnt[0] = pp.CurrFieldOrderCnt[1] = poc;
  // 0xFF marks an entry as unused. Zero would not do, as it is a valid entry that names surface 0.
  std::memset(pp.RefFrameList, 0xFF, sizeof pp.RefFrameList);
  int k = 0;
  for (const auto& s : Slots()) {
    // References are packed from entry 0 without gaps, so k differs from the slot number as soon
    // as a slot is skipped. The list holds 16 entries.
    if (s.index == slot || !s.inUse || k >= 16) continue;
    // The low seven bits are the surface index and the top bit marks a long-term reference. Slots
    // recorded below are short-term, so for them that bit stays clear.
    pp.RefFrameList[k].bPicEntry = static_cast<uint8_t>((s.index & 0x7f) | (s.longTerm ? 0x80 : 0));
    pp.FieldOrderCntList[k][0] = pp.FieldOrderCntList[k][1] = s.pictureOrderCount;
    pp.FrameNumList[k] = static_cast<uint16_t>(s.frameNum);
    // Two bits for each entry, one per field, both set because whole frames are referenced: entry
    // 2 sets 0x30.
    pp.UsedForReferenceFlags |= 3u << (2 * k);
    ++k;
  }
  pp.pic_init_qs_minus26 = h264Pps.pic_init_qs_minus26;
  pp.chroma_qp_index_offset = h264Pps.chroma_qp_index_offset;
  pp.second_chroma_qp_index_offset = h264Pps.second_chroma_qp_index_offset;
  // Tells the driver that the fields after this one in the structure are filled in too.
  pp.ContinuationFlag = 1;
  pp.pic_init_qp_minus26 = h264Pps.pic_init_qp_minus26;
  pp.num_ref_idx_l0_active_minus1 = h264Pps.num_ref_idx_l0_default_active_minus1;
  pp.num_ref_idx_l1_active_minus1 = h264Pps.num_ref_idx_l1_default_active_minus1;
  pp.frame_num = static_cast<uint16_t>(slice.frame_num);
  pp.log2_max_frame_num_minus4 = h264Sps.log2_max_frame_num_minus4;
  pp.pic_order_cnt_type = h264Sps.pic_order_cnt_type;
  pp.log2_max_pic_order_cnt_lsb_minus4 = h264Sps.log2_max_pic_order_cnt_lsb_minus4;
  pp.delta_pic_order_always_zero_flag = h264Sps.delta_pic_order_always_zero_flag;
  pp.direct_8x8_inference_flag = h264Sps.direct_8x8_inference_flag;
  pp.entropy_coding_mode_flag = h264Pps.entropy_coding_mode_flag;
  pp.pic_order_present_flag = h264Pps.bottom_field_pic_order_in_frame_present_flag;
  pp.num_slice_groups_minus1 = 0;
  pp.slice_group_map_type = 0;
  pp.deblocking_filter_control_present_flag = h264Pps.deblocking_filter_control_present_flag;
  pp.redundant_pic_cnt_present_flag = h264Pps.redundant_pic_cnt_present_flag;

  // Not cleared first, unlike the picture parameters: the call below has to fill both sets of
  // lists.
  dxva::DXVA_Qmatrix_H264 qm;
  H264ScalingLists(h264Sps, h264Pps, qm.bScalingLists4x4, qm.bScalingLists8x8);

  std::vector<uint8_t> bits;
  std::vector<dxva::DXVA_Slice_H264_Short> slices;
  BuildSlices(nals, IsH264Slice, bits, slices);
  // The macroblock count goes with the bitstream buffer. For 1920x1088 it is (119 + 1) * (67 + 1)
  // = 8160.
  const uint32_t mbs = (h264Sps.pic_width_in_mbs_minus1 + 1) * (h264Sps.pic_height_in_map_units_minus1 + 1);
  // The entries point into pp, qm, slices and bits, so these must stay alive and unchanged until
  // SubmitPicture returns.
  const std::vector<PictureBuffer> buffers = {
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, &pp, sizeof pp, 0},
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX, &qm, sizeof qm, 0},
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL, slices.data(),
       static_cast<uint32_t>(slices.size() * sizeof(slices[0])), 0},
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bits.data(), static_cast<uint32_t>(bits.size()), mbs},
  };
  // Leaves before the slot is recorded, so a picture that failed is not listed as a reference for
  // later ones.
  if (!SubmitPicture(slot, buffers)) return Recover(L"H264 RunDecode failed");
  auto& s = SlotsForTesting()[slot];
  // Recorded only now, after the reference list was built from the older pictures; from the next
  // picture on, this slot is offered as a reference.
  s.inUse = true;
  s.longTerm = false;
  s.pictureOrderCount = poc;
  s.frameNum = slice.frame_num;
  s.index = static_cast<uint8_t>(slot);
  DeliverFrame(slot, unit);
  return 0;
}

// Takes the same path and gives the same return values as DecodeH264, but order counts come only
// from the slice's low bits, and the references are also sorted into those before and after the
// picture.
int D3D11VideoDecoder::DecodeHevc(const pelora::client::VideoDecodeUnit& unit, const std::vector<NalUnit>& nals) {
  const NalUnit* first = nullptr;
  for (const auto& n : nals) {
    // 33 is the SPS and 34 the PPS. The video parameter set (32) matches no branch and is passed
    // over.
    if (n.type == 33) {
      auto sps = ParseHevcSps(n.data, n.size);
      if (sps.valid) hevcSps = sps;
    } else if (n.type == 34) {
      auto pps = ParseHevcPps(n.data, n.size);
      if (pps.valid) hevcPps = pps;
    } else if (IsHevcSlice(n.type) && !first) {
      first = &n;
    }
  }
  if (!hevcSps.valid || !hevcPps.valid || !first) return 1;
  const auto slice = ParseHevcSliceHeader(first->data, first->size, first->type, hevcSps, hevcPps);
  if (!slice.valid) return 1;

  int slot = 0;
  int32_t poc = 0;
  // Also passed to the driver as IdrPicFlag, so a unit whose frame type forces a restart is
  // submitted as an IDR picture.
  const bool idr = slice.idr || unit.frameType == 1;
  if (idr) {
    const auto cw = hevcSps.croppedWidth, ch = hevcSps.croppedHeight;
    if (cw >= 1 && ch >= 1 && (cw != Width() || ch != Height()) && !ResizeSurfaces(cw, ch)) return 2;
    for (auto& s : SlotsForTesting()) s.inUse = false;
    prevPocMsb = 0;
    prevPocLsb = 0;
  } else {
    slot = PickReferenceSlot();
    // The stored field is the log2 less 4: a value of 4 gives a range of 256, so lsb 0 after lsb
    // 255 counts as 256.
    poc = OrderCount(slice.slice_pic_order_cnt_lsb, hevcSps.log2_max_pic_order_cnt_lsb_minus4 + 4u, prevPocMsb,
                     prevPocLsb);
  }

  dxva::DXVA_PicParams_HEVC pp;
  std::memset(&pp, 0, sizeof pp);
  // The picture size is given in smallest coding blocks. With a stored value of 0 the block is 8
  // samples wide, and 1920x1080 becomes 240 by 135.
  const uint32_t minCb = hevcSps.log2_min_luma_coding_block_size_minus3 + 3u;
  pp.PicWidthInMinCbsY = static_cast<uint16_t>(hevcSps.pic_width_in_luma_samples >> minCb);
  pp.PicHeightInMinCbsY = static_cast<uint16_t>(hevcSps.pic_height_in_luma_samples >> minCb);
  pp.chroma_format_idc = hevcSps.chroma_format_idc & 3;
  pp.separate_colour_plane_flag = hevcSps.separate_colour_plane_flag;
  pp.bit_depth_luma_minus8 = hevcSps.bit_depth_luma_minus8 & 7;
  pp.bit_depth_chroma_minus8 = hevcSps.bit_depth_chroma_minus8 & 7;
  pp.log2_max_pic_order_cnt_lsb_minus4 = hevcSps.log2_max_pic_order_cnt_lsb_minus4 & 15;
  pp.CurrPic.bPicEntry = static_cast<uint8_t>(slot & 0x7f);
  pp.sps_max_dec_pic_buffering_minus1 = hevcSps.sps_max_dec_pic_buffering_minus1;
  pp.log2_min_luma_coding_block_size_minus3 = hevcSps.log2_min_luma_coding_block_size_minus3;
  pp.log2_diff_max_min_luma_coding_block_size = hevcSps.log2_diff_max_min_luma_coding_block_size;
  pp.log2_min_transform_block_size_minus2 = hevcSps.log2_min_luma_transform_block_size_minus2;
  pp.log2_diff_max_min_transform_block_size = hevcSps.log2_diff_max_min_luma_transform_block_size;
  pp.max_transform_hierarchy_depth_inter = hevcSps.max_transform_hierarchy_depth_inter;
  pp.max_transform_hierarchy_depth_intra = hevcSps.max_transform_hierarchy_depth_intra;
  pp.num_short_term_ref_pic_sets = hevcSps.num_short_term_ref_pic_sets;
  pp.num_long_term_ref_pics_sps = hevcSps.num_long_term_ref_pics_sps;
  pp.num_ref_idx_l0_default_active_minus1 = hevcPps.num_ref_idx_l0_default_active_minus1;
  pp.num_ref_idx_l1_default_active_minus1 = hevcPps.num_ref_idx_l1_default_active_minus1;
  pp.init_qp_minus26 = hevcPps.init_qp_minus26;
  pp.scaling_list_enabled_flag = hevcSps.scaling_list_enabled_flag;
  pp.amp_enabled_flag = hevcSps.amp_enabled_flag;
  pp.sample_adaptive_offset_enabled_flag = hevcSps.sample_adaptive_offset_enabled_flag;
  pp.pcm_enabled_flag = hevcSps.pcm_enabled_flag;
  // Without PCM these fields keep the zeros from the memset.
  if (hevcSps.pcm_enabled_flag) {
    pp.pcm_sample_bit_depth_luma_minus1 = hevcSps.pcm_sample_bit_depth_luma_minus1 & 15;
    pp.pcm_sample_bit_depth_chroma_minus1 = hevcSps.pcm_sample_bit_depth_chroma_minus1 & 15;
    pp.log2_min_pcm_luma_coding_block_size_minus3 = hevcSps.log2_min_pcm_luma_coding_block_size_minus3 & 3;
    pp.log2_diff_max_min_pcm_luma_coding_block_size = hevcSps.log2_diff_max_min_pcm_luma_coding_block_size & 3;
    pp.pcm_loop_filter_disabled_flag = hevcSps.pcm_loop_filter_disabled_flag;
  }
  pp.long_term_ref_pics_present_flag = hevcSps.long_term_ref_pics_present_flag;
  pp.sps_temporal_mvp_enabled_flag = hevcSps.sps_temporal_mvp_enabled_flag;
  pp.strong_intra_smoothing_enabled_flag = hevcSps.strong_intra_smoothing_enabled_flag;
  pp.dependent_slice_segments_enabled_flag = hevcPps.dependent_slice_segments_enabled_flag;
  pp.output_flag_present_flag = hevcPps.output_flag_present_flag;
  pp.num_extra_slice_header_bits = hevcPps.num_extra_slice_header_bits & 7;
  pp.sign_data_hiding_enabled_flag = hevcPps.sign_data_hiding_enabled_flag;
  pp.cabac_init_present_flag = hevcPps.cabac_init_present_flag;
  pp.constrained_intra_pred_flag = hevcPps.constrained_intra_pred_flag;
  pp.transform_skip_enabled_flag = hevcPps.transform_skip_enabled_flag;
  pp.cu_qp_delta_enabled_flag = hevcPps.cu_qp_delta_enabled_flag;
  pp.pps_slice_chroma_qp_offsets_present_flag = hevcPps.pps_slice_chroma_qp_offsets_present_flag;
  pp.weighted_pred_flag = hevcPps.weighted_pred_flag;
  pp.weighted_bipred_flag = hevcPps.weighted_bipred_flag;
  pp.transquant_bypass_enabled_flag = hevcPps.transquant_bypass_enabled_flag;
  pp.tiles_enabled_flag = hevcPps.tiles_enabled_flag;
  pp.entropy_coding_sync_enabled_flag = hevcPps.entropy_coding_sync_enabled_flag;
  pp.uniform_spacing_flag = hevcPps.uniform_spacing_flag;
  pp.loop_filter_across_tiles_enabled_flag = hevcPps.loop_filter_across_tiles_enabled_flag;
  pp.pps_loop_filter_across_slices_enabled_flag = hevcPps.pps_loop_filter_across_slices_enabled_flag;
  pp.deblocking_filter_override_enabled_flag = hevcPps.deblocking_filter_override_enabled_flag;
  pp.pps_deblocking_filter_disabled_flag = hevcPps.pps_deblocking_filter_disabled_flag;
  pp.lists_modification_present_flag = hevcPps.lists_modification_present_flag;
  pp.slice_segment_header_extension_present_flag = hevcPps.slice_segment_header_extension_present_flag;
  pp.IrapPicFlag = first->type >= 16 && first->type <= 23;
  pp.IdrPicFlag = idr;
  // HEVC has just three slice types, with 2 for I, so no modulo is needed as in H.264.
  pp.IntraPicFlag = slice.slice_type == 2;
  pp.pps_cb_qp_offset = hevcPps.pps_cb_qp_offset;
  pp.pps_cr_qp_offset = hevcPps.pps_cr_qp_offset;
  if (hevcPps.tiles_enabled_flag) {
    pp.num_tile_columns_minus1 = hevcPps.num_tile_columns_minus1;
    pp.num_tile_rows_minus1 = hevcPps.num_tile_rows_minus1;
    // Sizes are stored less one, so a column 30 blocks wide is written as 29. The limits of 19
    // columns and 21 rows keep the writes inside the fixed arrays.
    for (size_t i = 0; i < hevcPps.columnWidths.size() && i < 19; ++i)
      pp.column_width_minus1[i] = static_cast<uint16_t>(hevcPps.columnWidths[i] - 1);
    for (size_t i = 0; i < hevcPps.rowHeights.size() && i < 21; ++i)
      pp.row_height_minus1[i] = static_cast<uint16_t>(hevcPps.rowHeights[i] - 1);
  }
  pp.diff_cu_qp_delta_depth = hevcPps.diff_cu_qp_delta_depth;
  pp.pps_beta_offset_div2 = hevcPps.pps_beta_offset_div2;
  pp.pps_tc_offset_div2 = hevcPps.pps_tc_offset_div2;
  pp.log2_parallel_merge_level_minus2 = hevcPps.log2_parallel_merge_level_minus2;
  pp.CurrPicOrderCntVal = poc;
  // As for H.264, 0xFF marks unused entries, here in the picture list and in the three sets that
  // index it. After a restart all four stay that way.
  std::memset(pp.RefPicList, 0xFF, sizeof pp.RefPicList);
  std::memset(pp.RefPicSetStCurrBefore, 0xFF, sizeof pp.RefPicSetStCurrBefore);
  std::memset(pp.RefPicSetStCurrAfter, 0xFF, sizeof pp.RefPicSetStCurrAfter);
  std::memset(pp.RefPicSetLtCurr, 0xFF, sizeof pp.RefPicSetLtCurr);
  int k = 0;
  for (const auto& s : Slots()) {
    // At most 15 references fit here, one fewer than for H.264.
    if (s.index == slot || !s.inUse || k >= 15) continue;
    pp.RefPicList[k].bPicEntry = static_cast<uint8_t>((s.index & 0x7f) | (s.longTerm ? 0x80 : 0));
    pp.PicOrderCntValList[k] = s.pictureOrderCount;
    ++k;
  }
  int before = 0, after = 0;
  for (int i = 0; i < k; ++i) {
    // The sets hold positions in RefPicList, not slot numbers. If the current picture has count 8
    // in slot 1, and slots 0 and 2 hold counts 6 and 7, RefPicList names 0 and 2 while the
    // "before" set holds 0 and 1. Each set takes up to 8 entries.
    if (pp.PicOrderCntValList[i] < poc) {
      if (before < 8) pp.RefPicSetStCurrBefore[before++] = static_cast<uint8_t>(i);
    } else if (after < 8) {
      pp.RefPicSetStCurrAfter[after++] = static_cast<uint8_t>(i);
    }
  }
  pp.StatusReportFeedbackNumber = NextStatusReportNumber(32);

  // The lists the picture uses: the PPS's, else the SPS's (its own or the
  // defaults); flat when scaling lists are off.
  dxva::DXVA_Qmatrix_HEVC qm;
  // Sets every byte, DC entries included, to 16, the neutral weight.
  std::memset(&qm, 16, sizeof qm);
  if (hevcSps.scaling_list_enabled_flag) {
    const auto& l = hevcPps.pps_scaling_list_data_present_flag ? hevcPps.scalingList : hevcSps.scalingList;
    // Each copy takes its length from the destination, so the parsed lists must be at least as
    // large and in the same order.
    std::memcpy(qm.ucScalingLists0, l.sizeId0, sizeof qm.ucScalingLists0);
    std::memcpy(qm.ucScalingLists1, l.sizeId1, sizeof qm.ucScalingLists1);
    std::memcpy(qm.ucScalingLists2, l.sizeId2, sizeof qm.ucScalingLists2);
    std::memcpy(qm.ucScalingLists3, l.sizeId3, sizeof qm.ucScalingLists3);
    std::memcpy(qm.ucScalingListDCCoefSizeID2, l.dc16, sizeof qm.ucScalingListDCCoefSizeID2);
    std::memcpy(qm.ucScalingListDCCoefSizeID3, l.dc32, sizeof qm.ucScalingListDCCoefSizeID3);
  }

  std::vector<uint8_t> bits;
  std::vector<dxva::DXVA_Slice_HEVC_Short> slices;
  BuildSlices(nals, IsHevcSlice, bits, slices);
  const std::vector<PictureBuffer> buffers = {
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, &pp, sizeof pp, 0},
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX, &qm, sizeof qm, 0},
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL, slices.data(),
       static_cast<uint32_t>(slices.size() * sizeof(slices[0])), 0},
      {d3d11::D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bits.data(), static_cast<uint32_t>(bits.size()), 0},
  };
  if (!SubmitPicture(slot, buffers)) return Recover(L"HEVC RunDecode failed");
  // frameNum is left alone, as HEVC has no frame number; its references are told apart by order
  // count.
  auto& s = SlotsForTesting()[slot];
  s.inUse = true;
  s.longTerm = false;
  s.pictureOrderCount = poc;
  s.index = static_cast<uint8_t>(slot);
  DeliverFrame(slot, unit);
  return 0;
}

}  // namespace pelora::stream::video
