// The D3D11 video decoder on the recording device: the buffer sets it
// submits for each picture (checked field by field against the DXVA
// layouts), its choice of profile and configuration, its surfaces, busy
// surfaces, recovery and device loss, and the factory's fall-back.
#include <cstring>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/video_decoder.h"
#include "platform/video/dxva.h"
#include "testing/streamhost/media_fixtures.h"

namespace {

using namespace pelora::stream::video;
namespace dxva = pelora::platform::dxva;
namespace sh = pelora::testing::streamhost;
using pelora::client::VideoDecodeUnit;

// Writes bits from the highest down, for slice headers and scaling lists. Nal and Rbsp both add
// the stop bit to the shared buffer, so one writer serves one call of either.
class BitWriter {
 public:
  void Bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(bool b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  // The value plus one, led by one zero for each bit after its first: 2 becomes 011.
  void Ue(uint64_t v) {
    uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    Bits(0, len);
    Bits(code, len + 1);
  }
  void Se(int64_t v) { Ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  // Header bytes, then the payload with its stop bit (no emulation can arise in these short headers).
  std::vector<uint8_t> Nal(std::vector<uint8_t> header) {
    Bit(true);
    while (bits_ % 8 != 0) Bit(false);
    header.insert(header.end(), bytes_.begin(), bytes_.end());
    return header;
  }
  // The payload without header bytes, for a reader that is started directly on the scaling list
  // data.
  std::vector<uint8_t> Rbsp() {
    Bit(true);
    while (bits_ % 8 != 0) Bit(false);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// The raw value tells which slice control layout a configuration takes: 2 is the short one, 1 the
// long one.
d3d11::D3D11_VIDEO_DECODER_CONFIG Config(uint32_t raw, bool encrypted = false) {
  d3d11::D3D11_VIDEO_DECODER_CONFIG c;
  c.guidConfigBitstreamEncryption = encrypted ? d3d11::D3D11_CRYPTO_TYPE_AES128_CTR : d3d11::DXVA_NoEncrypt;
  c.ConfigBitstreamRaw = raw;
  return c;
}

// Replaces the process-wide driver as a whole, so it also clears failures a test has set. By
// default both raw values are on offer; the ready lines show H.264 taking 2 and HEVC taking 1.
void OfferHardware(std::vector<d3d11::D3D11_VIDEO_DECODER_CONFIG> configs = {Config(2), Config(1)}) {
  d3d11::VideoDriver driver;
  driver.profiles = {d3d11::D3D11_DECODER_PROFILE_H264_VLD_NOFGT, d3d11::D3D11_DECODER_PROFILE_HEVC_VLD_MAIN};
  driver.configs = std::move(configs);
  d3d11::SetVideoDriver(driver);
}

// The first luma byte is read inside the call, while the surface still holds this picture; later
// the slot may be decoded into again.
struct Frames : IDecodedFrameSink {
  std::vector<DecodedFrame> got;
  std::vector<uint8_t> markers;
  void onFrame(const DecodedFrame& f) override {
    got.push_back(f);
    markers.push_back(f.texture->Luma(f.slice)[0]);
    got.back().texture.reset();  // not kept past the call
  }
};

// Keeps a pointer to the bytes and no copy, so the vector must live until Decode returns. The time
// 777 is looked for again in the frames.
VideoDecodeUnit Unit(const std::vector<uint8_t>& bytes, bool idr, uint32_t format = 0) {
  VideoDecodeUnit u;
  u.data = bytes.data();
  u.size = bytes.size();
  u.frameType = idr ? 1 : 0;
  u.videoFormat = format;
  u.presentationTimeUs = 777;
  return u;
}

template <class T>
T Record(const d3d11::RecordedBuffer& b) {
  T t;
  // The size is checked before the bytes are laid over the struct, so a record of another layout
  // shows up here and not as odd field values.
  EXPECT_EQ(b.bytes.size(), sizeof(T));
  std::memcpy(&t, b.bytes.data(), sizeof(T));
  return t;
}

// Offers a working driver, encodes the clip once for the process and collects frames and log
// lines. SetUp skips the test when there is no encoder, so the test bodies can use the clip's
// pictures without checking.
class D3D11Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    OfferHardware();
    clip_ = &Clip();
    if (clip_->empty()) GTEST_SKIP() << "no H.264 encoder";
  }
  // The driver setting is global; an empty one keeps this test's hardware away from the tests
  // after it.
  void TearDown() override { d3d11::SetVideoDriver({}); }
  static const std::vector<sh::H264AccessUnit>& Clip() {
    static const auto clip = sh::makeH264Clip(60, 320, 240, 30);
    return clip;
  }
  // The decoder gets pointers into the fixture for its frames and log. Submissions left from Init
  // are thrown away, so a test sees only those of its own pictures.
  std::unique_ptr<D3D11VideoDecoder> Make(uint32_t codec = 0, uint32_t w = 320, uint32_t h = 240) {
    auto d =
        std::make_unique<D3D11VideoDecoder>(nullptr, &frames_, [this](const std::wstring& l) { log_.push_back(l); });
    EXPECT_TRUE(d->Init(codec, w, h, 60));
    d3d11::TakeSubmissions();
    return d;
  }
  bool Logged(const std::wstring& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

  const std::vector<sh::H264AccessUnit>* clip_ = nullptr;
  Frames frames_;
  std::vector<std::wstring> log_;
};

TEST_F(D3D11Decoder, OneRecordedSetPerPictureOfTheClip) {
  // The driver's 4 MiB buffers, lent zeroed four times a picture, cost most of
  // this test's time; a quarter MiB still holds the clip's largest picture.
  d3d11::VideoDriver driver = d3d11::GetVideoDriver();
  driver.bufferSize = 256 << 10;
  // Half the buffer is kept free, so start codes and padding added to a picture still fit.
  for (const auto& au : *clip_) ASSERT_LT(au.bytes.size(), driver.bufferSize / 2);
  d3d11::SetVideoDriver(driver);
  auto d = Make();
  EXPECT_EQ(log_.front(), L"D3D11VA: H.264 ready (cfgN=2 rawMode=2)");
  for (const auto& au : *clip_) ASSERT_EQ(d->Decode(Unit(au.bytes, au.idr)), 0);
  const auto subs = d3d11::TakeSubmissions();
  ASSERT_EQ(subs.size(), clip_->size());
  ASSERT_EQ(frames_.got.size(), clip_->size());
  // Numbers start at 1 and rise by one for each picture, IDR pictures included.
  uint32_t expectedFeedback = 1;
  for (size_t i = 0; i < subs.size(); ++i) {
    const auto& s = subs[i];
    ASSERT_EQ(s.buffers.size(), 4u);
    EXPECT_EQ(s.buffers[0].type, d3d11::D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS);
    EXPECT_EQ(s.buffers[1].type, d3d11::D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX);
    EXPECT_EQ(s.buffers[2].type, d3d11::D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL);
    EXPECT_EQ(s.buffers[3].type, d3d11::D3D11_VIDEO_DECODER_BUFFER_BITSTREAM);
    EXPECT_EQ(s.buffers[3].size % 128, 0u);
    // 320 x 240 is 20 x 15 macroblocks; the two picture parameters below hold the same sizes less
    // one.
    EXPECT_EQ(s.buffers[3].macroblocks, 20u * 15u);
    const auto pp = Record<dxva::DXVA_PicParams_H264>(s.buffers[0]);
    // The unary plus turns a field into a plain number, so that small fields are compared and
    // printed as integers and not as characters.
    EXPECT_EQ(+pp.wFrameWidthInMbsMinus1, 19);
    EXPECT_EQ(+pp.wFrameHeightInMbsMinus1, 14);
    EXPECT_EQ(+pp.StatusReportFeedbackNumber, expectedFeedback++);
    EXPECT_EQ(+pp.CurrPic.bPicEntry, s.slice);
    EXPECT_EQ(+pp.MbsConsecutiveFlag, 1);
    EXPECT_EQ(+pp.Reserved16Bits, 3);
    EXPECT_EQ(+pp.ContinuationFlag, 1);
    const bool idr = (*clip_)[i].idr;
    EXPECT_EQ(+pp.IntraPicFlag, idr ? 1 : 0) << i;
    // An IDR picture empties the reference slots, so it lands in slot 0 with an empty list, where
    // 0xFF means no entry. The pictures after it have at least one reference.
    if (idr) {
      EXPECT_EQ(s.slice, 0u);
      EXPECT_EQ(+pp.RefFrameList[0].bPicEntry, 0xFF);
    } else {
      EXPECT_NE(+pp.RefFrameList[0].bPicEntry, 0xFF);
    }
    // The clip sends no scaling lists: flat.
    const auto qm = Record<dxva::DXVA_Qmatrix_H264>(s.buffers[1]);
    EXPECT_EQ(qm.bScalingLists4x4[0][0], 16);
    EXPECT_EQ(qm.bScalingLists8x8[1][63], 16);
    // The marker of this picture reached the renderer from its slot.
    EXPECT_EQ(frames_.markers[i], d3d11::MarkerLuma(pp.StatusReportFeedbackNumber, s.slice));
    EXPECT_EQ(frames_.got[i].slice, s.slice);
    EXPECT_EQ(frames_.got[i].presentationTimeUs, 777u);
    EXPECT_EQ(frames_.got[i].colorSpace, 1u);
  }
  // The rest of the line depends on how the encoder was set up, so a line with the right start is
  // enough.
  EXPECT_TRUE(Logged(L"H.264 sets: rawMode=2 prof=66 cabac=0 t8x8=0") ||
              std::any_of(log_.begin(), log_.end(), [](auto& l) { return l.rfind(L"H.264 sets: rawMode=2", 0) == 0; }));
}

// The clip's first IDR unit with its slice cut into NAL units of the given sizes.
std::vector<uint8_t> IdrWithSlices(const std::vector<uint8_t>& idr, std::vector<size_t> sizes) {
  // The units point into the caller's bytes and the slice pointer into this list, so both have to
  // stay alive until the copies below are done.
  const auto nals = SplitAnnexB(idr.data(), idr.size(), false);
  std::vector<uint8_t> out;
  const NalUnit* slice = nullptr;
  for (const auto& n : nals) {
    if (n.type == 7 || n.type == 8) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), n.data, n.data + n.size);
    }
    if (n.type == 5 && !slice) slice = &n;
  }
  for (size_t size : sizes) {
    out.insert(out.end(), {0, 0, 1});
    std::vector<uint8_t> nal(slice->data, slice->data + std::min(size, slice->size));
    // Fills up to the wanted size with a byte that is not zero, so the filling cannot form a start
    // code and split the unit again.
    nal.resize(size, 0x55);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

TEST_F(D3D11Decoder, SliceEntriesAndPaddedBitstream) {
  auto d = Make();
  const auto unit = IdrWithSlices((*clip_)[0].bytes, {1000, 500});
  ASSERT_EQ(d->Decode(Unit(unit, true)), 0);
  const auto subs = d3d11::TakeSubmissions();
  ASSERT_EQ(subs.size(), 1u);
  const auto& ctl = subs[0].buffers[2];
  ASSERT_EQ(ctl.size, 2 * sizeof(dxva::DXVA_Slice_H264_Short));
  dxva::DXVA_Slice_H264_Short e[2];
  std::memcpy(e, ctl.bytes.data(), sizeof e);
  EXPECT_EQ(+e[0].BSNALunitDataLocation, 0u);
  // 1000 bytes and the three of the start code. The second slice has 503, which makes 1506 in all;
  // rounding up to a multiple of 128 gives 1536, and the 30 bytes of padding are charged to the
  // last slice, hence 533.
  EXPECT_EQ(+e[0].SliceBytesInBuffer, 1003u);
  EXPECT_EQ(+e[1].BSNALunitDataLocation, 1003u);
  EXPECT_EQ(+e[1].SliceBytesInBuffer, 533u);
  EXPECT_EQ(subs[0].buffers[3].size, 1536u);
  EXPECT_EQ(subs[0].buffers[3].bytes[1003 + 2], 1);  // the second start code
}

TEST_F(D3D11Decoder, SevenReferencesWhenAllEightSlotsAreInUse) {
  auto d = Make();
  ASSERT_EQ(d->Decode(Unit((*clip_)[0].bytes, true)), 0);
  auto& slots = d->SlotsForTesting();
  // Slots 3 and 5 share the smallest count, 8, to test the tie.
  const int pocs[8] = {40, 12, 30, 8, 50, 8, 60, 70};
  for (int i = 0; i < 8; ++i) {
    slots[i].inUse = true;
    slots[i].pictureOrderCount = pocs[i];
    slots[i].frameNum = 100 + i;
  }
  // Drops the IDR picture's submission, so the first one taken below belongs to the P picture.
  d3d11::TakeSubmissions();
  EXPECT_EQ(d->PickReferenceSlot(), 3);  // smallest count, lowest index on a tie
  ASSERT_EQ(d->Decode(Unit((*clip_)[1].bytes, false)), 0);
  const auto pp = Record<dxva::DXVA_PicParams_H264>(d3d11::TakeSubmissions().at(0).buffers[0]);
  EXPECT_EQ(+pp.CurrPic.bPicEntry, 3);
  // The victim, slot 3, holds the new picture and so cannot be a reference to it; the other seven
  // stay in index order, each with the number and count planted above.
  const uint8_t expected[7] = {0, 1, 2, 4, 5, 6, 7};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(+pp.RefFrameList[k].bPicEntry, expected[k]);
    EXPECT_EQ(+pp.FrameNumList[k], 100 + expected[k]);
    EXPECT_EQ(+pp.FieldOrderCntList[k][0], pocs[expected[k]]);
  }
  EXPECT_EQ(+pp.RefFrameList[7].bPicEntry, 0xFF);
  // Two bits for each reference, one per field: seven references set the low 14 bits.
  EXPECT_EQ(+pp.UsedForReferenceFlags, 0x3FFFu);
}

TEST_F(D3D11Decoder, SurfacesOfFullHd) {
  auto h264 = Make(0, 1920, 1080);
  EXPECT_EQ(h264->Surfaces()->GetDesc().Width, 1920u);
  // H.264 surfaces are rounded up to whole macroblocks, 68 x 16 = 1088, while the HEVC ones below
  // keep 1080.
  EXPECT_EQ(h264->Surfaces()->GetDesc().Height, 1088u);
  EXPECT_EQ(h264->Surfaces()->GetDesc().ArraySize, 8u);
  auto hevc = Make(1, 1920, 1080);
  EXPECT_EQ(hevc->Surfaces()->GetDesc().Height, 1080u);
  EXPECT_EQ(log_.back(), L"D3D11VA: HEVC ready (cfgN=2 rawMode=1)");
  // The clip's 320x240 IDR frame on a decoder made for 1920x1080 resizes it.
  ASSERT_EQ(h264->Decode(Unit((*clip_)[0].bytes, true)), 0);
  // The change is judged by the size the decoder was made for, 1080 lines, and not by the rounded
  // 1088 of its surface.
  EXPECT_TRUE(Logged(L"D3D11VA: resolution change 1920x1080 -> 320x240 \u2014 recreating decoder"));
  EXPECT_EQ(h264->Surfaces()->GetDesc().Height, 240u);
}

TEST_F(D3D11Decoder, BusySurfaceIsWaitedForFiftyTriesAtMost) {
  auto d = Make();
  auto driver = d3d11::GetVideoDriver();
  // 49 refusals leave the fiftieth try to succeed; with 50 the tries are used up and the picture
  // fails.
  driver.beginFramePending = 49;
  d3d11::SetVideoDriver(driver);
  EXPECT_EQ(d->Decode(Unit((*clip_)[0].bytes, true)), 0);
  driver.beginFramePending = 50;
  // GetVideoDriver gave a copy, so a changed count has no effect until it is set again.
  d3d11::SetVideoDriver(driver);
  EXPECT_EQ(d->Decode(Unit((*clip_)[0].bytes, true)), 1);
  EXPECT_TRUE(Logged(L"D3D11VA: DecoderBeginFrame failed"));
  // No end frame without a begun one.
  const auto calls = d3d11::TakeDecoderCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DecoderEndFrame"), 0);
}

TEST_F(D3D11Decoder, FailedPicturesRecoverThenTheDecoderIsRecreated) {
  auto d = Make();
  ASSERT_EQ(d->Decode(Unit((*clip_)[0].bytes, true)), 0);
  auto driver = d3d11::GetVideoDriver();
  driver.failing = {"SubmitDecoderBuffers"};
  d3d11::SetVideoDriver(driver);
  EXPECT_EQ(d->Decode(Unit((*clip_)[1].bytes, false)), 1);
  EXPECT_EQ(log_.back(), L"H264 RunDecode failed");
  // After a failure no slot may stay a reference, or later pictures would be predicted from a
  // damaged one.
  for (const auto& s : d->Slots()) EXPECT_FALSE(s.inUse);
  // The second failure in a row comes on an IDR picture, which needs no references, so emptying
  // the slots was not enough and the decoder is made anew.
  EXPECT_EQ(d->Decode(Unit((*clip_)[0].bytes, true)), 1);
  EXPECT_EQ(log_.back(), L"D3D11VA: recreating decoder (recovery escalation)");
  // Sets a driver without the failure; the next IDR picture then decodes again.
  OfferHardware();
  EXPECT_EQ(d->Decode(Unit((*clip_)[0].bytes, true)), 0);
}

TEST_F(D3D11Decoder, LostDeviceMakesTheDecoderUnusable) {
  const uint32_t levels[] = {d3d11::D3D_FEATURE_LEVEL_11_0};
  d3d11::com_ptr<d3d11::ID3D11Device> device;
  // The test makes its own device, so that it can take it away later. Make passes none.
  ASSERT_EQ(d3d11::D3D11CreateDevice(d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 1, d3d11::D3D11_SDK_VERSION,
                                     &device, nullptr),
            0);
  D3D11VideoDecoder d(device, &frames_, [this](const std::wstring& l) { log_.push_back(l); });
  ASSERT_TRUE(d.Init(0, 320, 240, 60));
  ASSERT_EQ(d.Decode(Unit((*clip_)[0].bytes, true)), 0);
  EXPECT_FALSE(d.DeviceLost());
  device->LoseForTesting();
  // The first picture after the loss only counts as failed (1). The next one leads to the
  // recreation, which fails on the lost device, and from then on the answer is 2.
  EXPECT_EQ(d.Decode(Unit((*clip_)[0].bytes, true)), 1);
  // Cleared so that the list below holds exactly the steps of the second failure, in their order.
  log_.clear();
  EXPECT_EQ(d.Decode(Unit((*clip_)[0].bytes, true)), 2);
  EXPECT_EQ(log_, (std::vector<std::wstring>{L"D3D11VA: DecoderBeginFrame failed", L"H264 RunDecode failed",
                                             L"D3D11VA: recreating decoder (recovery escalation)",
                                             L"D3D11VA: NV12 decode-surface array creation failed",
                                             L"D3D11VA: decoder recreate failed"}));
  EXPECT_TRUE(d.DeviceLost());
  EXPECT_EQ(d.Decode(Unit((*clip_)[0].bytes, true)), 2);
}

// With offerProfiles false the driver stays empty and the configurations are not used.
struct FactoryCase {
  const char* name;
  std::vector<d3d11::D3D11_VIDEO_DECODER_CONFIG> configs;
  bool offerProfiles;
  std::wstring backend;
  std::wstring firstLine;
};

class DecoderFactory : public ::testing::TestWithParam<FactoryCase> {
 protected:
  void TearDown() override { d3d11::SetVideoDriver({}); }
};

TEST_P(DecoderFactory, HardwareFirstElseSoftware) {
  const auto& c = GetParam();
  if (c.offerProfiles)
    OfferHardware(c.configs);
  else
    d3d11::SetVideoDriver({});
  // The log and the frames are declared before the decoder, so they are destroyed after it and its
  // references to them stay good.
  std::vector<std::wstring> log;
  Frames frames;
  auto d = createVideoDecoder(false, 320, 240, 60, nullptr, &frames, [&](const std::wstring& l) { log.push_back(l); });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name(), c.backend);
  ASSERT_FALSE(log.empty());
  // The first line tells how the hardware attempt ended, the last which decoder was chosen; with
  // software the first line gives the reason.
  EXPECT_EQ(log.front(), c.firstLine);
  EXPECT_EQ(log.back(), L"video: backend = " + c.backend);
}

// An encrypted configuration is accepted when there is nothing else. A driver with the long slice
// layout alone has to fall back, because the H.264 path fills in short slice entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderFactory,
    ::testing::Values(
        FactoryCase{"no_profile", {}, false, L"software", L"D3D11VA: H.264 profile not supported by GPU"},
        FactoryCase{"encrypted_only", {Config(2, true)}, true, L"D3D11VA", L"D3D11VA: H.264 ready (cfgN=1 rawMode=2)"},
        FactoryCase{"unencrypted_wins",
                    {Config(2, true), Config(2)},
                    true,
                    L"D3D11VA",
                    L"D3D11VA: H.264 ready (cfgN=2 rawMode=2)"},
        FactoryCase{"long_slices_only",
                    {Config(1)},
                    true,
                    L"software",
                    L"D3D11VA: no ConfigBitstreamRaw==2 config (driver offered 1); short-slice feed unsupported"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- HEVC: order counts across the wrap, the before/after split -----------------------

struct HevcRig {
  // The frames and the log come before the decoder, which holds pointers to both and so has to be
  // destroyed first.
  Frames frames;
  std::vector<std::wstring> log;
  D3D11VideoDecoder d{nullptr, &frames, [this](const std::wstring& l) { log.push_back(l); }};
  HevcRig() {
    OfferHardware();
    EXPECT_TRUE(d.Init(1, 64, 64, 60));
    // The parameter sets are filled in directly, so the test units hold a slice and nothing else.
    // Both must be marked valid before the first Decode.
    d.hevcSps.valid = true;
    d.hevcSps.pic_width_in_luma_samples = d.hevcSps.croppedWidth = 64;
    d.hevcSps.pic_height_in_luma_samples = d.hevcSps.croppedHeight = 64;
    d.hevcSps.log2_max_pic_order_cnt_lsb_minus4 = 0;  // 4 bits: counts wrap at 16
    d.hevcPps.valid = true;
    d3d11::TakeSubmissions();
  }
  ~HevcRig() { d3d11::SetVideoDriver({}); }
  // One slice behind a start code, with just the fields up to the order count. Types from 16 on
  // carry an extra flag, and an IDR slice (19) has slice type 2 and no count at all.
  static std::vector<uint8_t> Slice(uint32_t nalType, uint32_t pocLsb) {
    BitWriter w;
    w.Bit(true);  // first slice segment
    if (nalType >= 16) w.Bit(false);
    w.Ue(0);
    w.Ue(nalType == 19 ? 2 : 1);
    if (nalType != 19) w.Bits(pocLsb, 4);
    // The type sits one bit up in the first header byte: 19 becomes 0x26.
    auto nal = w.Nal({static_cast<uint8_t>(nalType << 1), 0x01});
    std::vector<uint8_t> unit = {0, 0, 0, 1};
    unit.insert(unit.end(), nal.begin(), nal.end());
    return unit;
  }
  dxva::DXVA_PicParams_HEVC Decode(uint32_t nalType, uint32_t pocLsb) {
    const auto bytes = Slice(nalType, pocLsb);
    EXPECT_EQ(d.Decode(Unit(bytes, nalType == 19, 1)), 0);
    // Taking the submissions after each picture empties the list, so the first entry is this
    // picture's.
    return Record<dxva::DXVA_PicParams_HEVC>(d3d11::TakeSubmissions().at(0).buffers[0]);
  }
};

TEST(D3D11DecoderHevc, ReferencesBeforeAndAfterThePicture) {
  HevcRig rig;
  rig.Decode(19, 0);
  auto& slots = rig.d.SlotsForTesting();
  const int pocs[3] = {2, 6, 8};
  // Slots 0 to 2 are planted by hand, slot 0 over the IDR picture, so the next picture goes to
  // slot 3.
  for (int i = 0; i < 3; ++i) {
    slots[i].inUse = true;
    slots[i].pictureOrderCount = pocs[i];
  }
  const auto pp = rig.Decode(1, 6);
  EXPECT_EQ(+pp.CurrPicOrderCntVal, 6);
  EXPECT_EQ(+pp.CurrPic.bPicEntry, 3);
  EXPECT_EQ(+pp.IdrPicFlag, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(+pp.RefPicList[k].bPicEntry, k);
    EXPECT_EQ(+pp.PicOrderCntValList[k], pocs[k]);
  }
  EXPECT_EQ(+pp.RefPicList[3].bPicEntry, 0xFF);
  // The sets hold positions in RefPicList, not counts. Against the current 6, only count 2 lies
  // before; 6 and 8 are not smaller and go to the after set.
  EXPECT_EQ(+pp.RefPicSetStCurrBefore[0], 0);
  EXPECT_EQ(+pp.RefPicSetStCurrBefore[1], 0xFF);
  EXPECT_EQ(+pp.RefPicSetStCurrAfter[0], 1);
  EXPECT_EQ(+pp.RefPicSetStCurrAfter[1], 2);
  EXPECT_EQ(+pp.RefPicSetLtCurr[0], 0xFF);
}

TEST(D3D11DecoderHevc, OrderCountsKeepGrowingAcrossTheWrapSoTheOldestSlotGoes) {
  HevcRig rig;
  const auto idr = rig.Decode(19, 0);
  EXPECT_EQ(idr.IdrPicFlag, 1);
  EXPECT_EQ(idr.StatusReportFeedbackNumber, 1u);
  // Eleven P pictures, two counts apart: 2, 4, ..., 14, then 0, 2, 4 once the four bits wrap.
  std::vector<int32_t> counts;
  // After 14 the coded value falls to 0. A drop of at least half the range of 16 means a wrap, so
  // 16 is added and the count is 16; the last coded 6 becomes 22.
  for (int i = 1; i <= 11; ++i) counts.push_back(rig.Decode(1, (2 * i) % 16).CurrPicOrderCntVal);
  EXPECT_EQ(counts, (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}));
  // Every slot has held pictures since the wrap; the newest ones survived.
  for (const auto& s : rig.d.Slots()) EXPECT_GE(s.pictureOrderCount, 8) << int(s.index);
}

TEST(D3D11DecoderFeedback, StatusReportNumberSkipsZero) {
  D3D11VideoDecoder d(nullptr, nullptr, {});
  d.statusReportCounter = 65535;
  // The number after 65535 would be 0 in 16 bits and is skipped, so 1 comes next. A fresh counter
  // starts at 1 for the same reason.
  EXPECT_EQ(d.NextStatusReportNumber(16), 65535u);
  EXPECT_EQ(d.NextStatusReportNumber(16), 1u);
  d.statusReportCounter = 0;
  EXPECT_EQ(d.NextStatusReportNumber(32), 1u);
}

// ---- scaling lists: explicit lists sent, defaults where the stream asks -------------

TEST(ScalingLists, H264FallBackRulesAndDefaults) {
  H264Sps sps;
  H264Pps pps;
  uint8_t q4[6][16], q8[2][64];
  // Lists 0 to 2 are the intra ones and 3 to 5 the inter ones; each group falls back along its own
  // chain.
  H264ScalingLists(sps, pps, q4, q8);
  EXPECT_EQ(q4[5][15], 16);  // neither sends any: flat
  sps.seq_scaling_matrix_present_flag = true;
  for (int j = 0; j < 16; ++j) sps.scaling.list4x4[0][j] = static_cast<uint8_t>(20 + j);
  // A state left at its initial value means the list was not sent, which is what brings the
  // fall-back rules in.
  sps.scaling.state[0] = 1;  // sent
  sps.scaling.state[4] = 2;  // "use the default"
  H264ScalingLists(sps, pps, q4, q8);
  EXPECT_EQ(q4[0][1], 21);
  EXPECT_EQ(q4[2][1], 21);   // not sent: the list before it
  EXPECT_EQ(q4[3][0], 10);   // not sent, first inter list: the default
  EXPECT_EQ(q4[4][15], 34);  // default inter
  EXPECT_EQ(q8[0][0], 6);    // default 8x8 intra
  pps.pic_scaling_matrix_present_flag = true;
  pps.scaling.state[3] = 1;
  std::memset(pps.scaling.list4x4[3], 50, 16);
  // The picture's lists now come first. It sends only list 3: lists 4 and 5 follow it with 50,
  // while list 0 starts its chain from the sequence's list.
  H264ScalingLists(sps, pps, q4, q8);
  EXPECT_EQ(q4[0][1], 21);  // from the sequence's lists (fall-back rule B)
  EXPECT_EQ(q4[3][0], 50);
  EXPECT_EQ(q4[5][0], 50);
}

TEST(ScalingLists, HevcPredictionAndExplicitLists) {
  BitWriter w;
  for (int sizeId = 0; sizeId < 4; ++sizeId)
    for (int m = 0; m < (sizeId == 3 ? 2 : 6); ++m) {
      if (sizeId == 1 && m == 1) {
        w.Bit(true);  // explicit: 9, 10, 11, ...
        // The running value starts at 8 and each of the 64 steps adds 1, so the list goes from 9
        // to 72.
        for (int i = 0; i < 64; ++i) w.Se(i == 0 ? 1 : 1);
      } else if (sizeId == 1 && m == 2) {
        w.Bit(false);
        // Points one list back, so list 2 has to repeat the 72 at the end of list 1; a distance of
        // 0 asks for the default instead.
        w.Ue(1);  // a copy of the list before
      } else {
        w.Bit(false);
        w.Ue(0);  // the default
      }
    }
  const auto rbsp = w.Rbsp();
  BitReader r;
  r.data = rbsp.data();
  r.size = rbsp.size();
  HevcScalingList l;
  ReadScalingListData(r, l);
  ASSERT_FALSE(r.overrun);
  EXPECT_EQ(l.sizeId0[0][0], 16);
  EXPECT_EQ(l.sizeId1[1][0], 9);
  EXPECT_EQ(l.sizeId1[1][63], 72);
  EXPECT_EQ(l.sizeId1[2][63], 72);
  EXPECT_EQ(l.sizeId1[0][63], 115);  // default intra
  EXPECT_EQ(l.sizeId1[3][63], 91);   // default inter
  EXPECT_EQ(l.dc32[1], 16);
  // A prediction from a list before the first is damage.
  BitWriter bad;
  bad.Bit(false);
  // The first list has nothing before it, so a distance of 1 leads outside the table. The reader
  // reports this through the same flag as running out of data.
  bad.Ue(1);
  const auto badRbsp = bad.Rbsp();
  BitReader br;
  br.data = badRbsp.data();
  br.size = badRbsp.size();
  ReadScalingListData(br, l);
  EXPECT_TRUE(br.overrun);
}

}  // namespace
