/*
 * Runs the encrypted control connection to the host. Callers on other threads only record what
 * they want, an IDR request, input packets or clipboard text, under separate mutexes; flush(),
 * scheduled once connected, takes it all out and sends it through sendMessage(), which numbers,
 * seals and frames each message. Incoming frames go the other way through dispatch(), which opens
 * them, drops old sequence numbers and passes the content to the listener. init() must succeed
 * before start(), since it checks the key and host and creates the transport.
 */
#include "core/client/control_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/client/crypto.h"
#include "core/client/enet_transport.h"
#include "core/client/input_stream.h"
#include "core/client/util.h"

namespace pelora::client::control {
namespace {

using input::appendLe16;
using input::appendLe32;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift: a top byte of 0x80 or more shifted by 24
// would otherwise run into the sign bit of int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// The value passes through uint16_t so that the top bit becomes the sign: bytes FF FE give -2, not
// 65534.
int16_t be16s(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }
void putBe16(uint8_t* p, int16_t v) {
  p[0] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  p[1] = static_cast<uint8_t>(v);
}

std::string hexType(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

bool isPointer(uint32_t type) {
  return type == input::kMouseMove || type == input::kMousePosition || type == input::kScroll ||
         type == input::kHScroll;
}

// Merges `next` into `into` (same pointer type and channel). False when the
// sum would not fit in 16 bits, so both are kept.
bool mergePointer(std::vector<uint8_t>& into, const std::vector<uint8_t>& next) {
  const uint32_t type = input::packetType(next);
  // A position is absolute, so the newer one replaces the older; the other pointer types carry
  // amounts that have to be added.
  if (type == input::kMousePosition) {
    into = next;
    return true;
  }
  if (into.size() < 12 || next.size() < 12) return false;
  const int a0 = be16s(&into[8]) + be16s(&next[8]);
  const int a1 = be16s(&into[10]) + be16s(&next[10]);
  // Both sums are checked before either is written, so a refused merge leaves the queued packet as
  // it was. For example, 30000 + 5000 = 35000 exceeds 32767, and the caller then queues the second
  // packet separately.
  if (a0 < INT16_MIN || a0 > INT16_MAX || a1 < INT16_MIN || a1 > INT16_MAX) return false;
  putBe16(&into[8], static_cast<int16_t>(a0));
  putBe16(&into[10], static_cast<int16_t>(a1));
  return true;
}

}  // namespace

// Splits text into chunks with an 8-byte header: flags, a zero byte, a zero 16-bit field and the
// total text length, repeated in each chunk. Flag 1 marks the first chunk and 2 the last, so a
// text that fits one chunk carries 3, and one of kClipboardChunk + 1 bytes gives a full chunk with
// 1 and a one-byte chunk with 2. Empty or oversized text gives no chunks, which sendClipboard()
// reports as failure.
std::vector<std::vector<uint8_t>> clipboardChunks(const std::string& text) {
  std::vector<std::vector<uint8_t>> chunks;
  const size_t n = text.size();
  if (n == 0 || n > kClipboardMaxText) return chunks;
  for (size_t pos = 0; pos < n; pos += kClipboardChunk) {
    const size_t len = std::min(kClipboardChunk, n - pos);
    uint8_t flags = 0;
    if (pos == 0) flags |= 1;
    if (pos + len == n) flags |= 2;
    std::vector<uint8_t> c{flags, 0};
    appendLe16(c, 0);
    appendLe32(c, static_cast<uint32_t>(n));
    c.insert(c.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
             text.begin() + static_cast<std::ptrdiff_t>(pos + len));
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Turns a window's loss ratio into a status change: 1 for poor, 0 for good, -1 for nothing to
// report. Poor takes one window at 0.3 or two in a row at 0.15; good takes one at 0.05 or less.
// Windows of 0.2 and 0.2 therefore report 1 on the second, while 0.2, 0.1, 0.2 reports nothing.
// Values between the limits keep the present status, which stops it from flickering.
int QualityCheck::evaluate(double r) {
  const bool highNow = r >= 0.15;
  // The first window only sets high_ and is never reported, however bad it is.
  if (first_) {
    first_ = false;
    high_ = highNow;
    return -1;
  }
  int candidate = -1;
  if (r >= 0.3 || (r >= 0.15 && high_))
    candidate = 1;
  else if (r <= 0.05)
    candidate = 0;
  high_ = highNow;
  if (candidate < 0 || candidate == status_) return -1;
  status_ = candidate;
  return candidate;
}

void ClipboardReassembly::reset() {
  text_.clear();
  expected_ = 0;
  active_ = false;
}

// Takes one chunk and returns 1 when the text is complete, 0 when more is needed and -1 when it is
// rejected. A first chunk drops any transfer in progress; a later one is accepted only while a
// transfer is active and its total matches the first one's.
int ClipboardReassembly::add(const uint8_t* data, size_t size) {
  if (size < 8) return -1;
  const uint8_t flags = data[0];
  const uint32_t total = le32(data + 4);
  if (flags & 1) {
    reset();
    if (data[1] != 0 || total == 0 || total > kClipboardMaxText) return -1;
    expected_ = total;
    active_ = true;
  }
  if (!active_) return -1;
  const size_t len = size - 8;
  // Checked before appending, so the collected text cannot grow beyond the announced total, itself
  // limited to kClipboardMaxText.
  if (total != expected_ || text_.size() + len > expected_) {
    reset();
    return -1;
  }
  text_.append(reinterpret_cast<const char*>(data + 8), len);
  if (flags & 2) {
    const bool whole = text_.size() == expected_;
    // The finished text is copied out first because reset() clears text_.
    if (whole) delivered_ = text_;
    reset();
    return whole ? 1 : -1;
  }
  return 0;
}

void InputQueue::clearSlots() {
  for (auto& slot : slots_) slot = kNone;
}

// Queues a packet in order, and at kInputQueueLimit entries starts merging pointer packets into an
// earlier one of their type. slots_ holds, for each pointer type, the index of the entry that may
// still absorb more. Returns false once the queue has overflowed; that state stays, so later
// packets are refused too.
bool InputQueue::push(std::vector<uint8_t> packet, uint8_t channel) {
  if (packet.empty()) return true;
  std::lock_guard lock(mutex_);
  if (overflowed_) return false;
  const uint32_t type = input::packetType(packet);
  if (!isPointer(type)) {
    // A key, button, text or gamepad packet: nothing merges across it.
    clearSlots();
  } else {
    const size_t kind = type == input::kMouseMove       ? 0
                        : type == input::kMousePosition ? 1
                        : type == input::kScroll        ? 2
                                                        : 3;
    const size_t slot = slots_[kind];
    if (entries_.size() >= kInputQueueLimit && slot != kNone && entries_[slot].channel == channel &&
        entries_[slot].packet.size() == packet.size() && mergePointer(entries_[slot].packet, packet))
      return true;
    // Recorded even below the limit, so that a merge target is known when the limit is reached. It
    // also applies after a failed merge, making the new entry the target.
    slots_[kind] = entries_.size();
    // Moves and positions do not commute: neither merges across the other.
    if (kind == 0) slots_[1] = kNone;
    if (kind == 1) slots_[0] = kNone;
  }
  bytes_ += packet.size();
  entries_.push_back({channel, std::move(packet)});
  if (entries_.size() > kInputQueueMaxEntries || bytes_ > kInputQueueMaxBytes) {
    overflowed_ = true;
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<Entry>().swap(entries_);
    bytes_ = 0;
    clearSlots();
    return false;
  }
  return true;
}

std::vector<InputQueue::Entry> InputQueue::take() {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  out.swap(entries_);
  bytes_ = 0;
  // The slots are indexes into the vector just handed out; left in place, they would point past
  // the end of the new, empty one.
  clearSlots();
  return out;
}

bool InputQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

size_t InputQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ControlStream::ControlStream(ControlStreamConfig&& config, IStreamListener* listener)
    : config_(std::move(config)), listener_(listener) {}

ControlStream::~ControlStream() { stop(); }

void ControlStream::log(const std::string& line) {
  if (listener_) listener_->onLogMessage(line);
}

// qualityTick() calls the source with the same mutex held, so once this returns the previous
// source is no longer running and will not be called again.
void ControlStream::setFrameCountSource(std::function<FrameCounts()> source) {
  std::lock_guard lock(sourceMutex_);
  frameCounts_ = std::move(source);
}

bool ControlStream::init() {
  if (config_.key.size() != 16) {
    log("control: rikey != 16 bytes");
    return false;
  }
  if (config_.host.find(':') != std::string::npos) {
    // The control transport speaks IPv4 only; fail here, clearly, rather
    // than with a bare address-lookup error at connect time.
    log("control: host " + config_.host + " is an IPv6 address; the control transport supports IPv4 hosts only");
    return false;
  }
  if (!transport_) {
    auto onLine = [this](const std::string& line) { log(line); };
    if (factory_)
      transport_ = factory_(onLine);
    else
      transport_ = std::make_unique<net::EnetControlTransport>("control", onLine, 48, config_.peerTimeoutMs);
  }
  return transport_ != nullptr;
}

bool ControlStream::start() {
  if (!transport_) return false;
  // The callbacks and the cancel flag are set before connect(), so that nothing arriving during
  // the connection attempt finds them missing.
  transport_->setOnReceive([this](uint8_t ch, const uint8_t* d, uint64_t n) { dispatch(ch, d, n); });
  transport_->setOnConnected([this] { onConnected(); });
  transport_->setOnDisconnected([this] { onDisconnected(); });
  transport_->setCancelFlag(stopFlag_);
  return transport_->connect(config_.host, config_.port, config_.connectData, config_.connectTimeoutMs);
}

void ControlStream::stop() {
  // The exchange lets one caller through, so an explicit stop() followed by the destructor
  // disconnects once.
  if (stopped_.exchange(true)) return;
  if (transport_) transport_->disconnect();
}

uint32_t ControlStream::roundTripTimeMs() const { return transport_ ? transport_->roundTripTimeMs() : 0; }
uint32_t ControlStream::roundTripTimeVarianceMs() const {
  return transport_ ? transport_->roundTripTimeVarianceMs() : 0;
}

void ControlStream::requestIdr() {
  std::lock_guard lock(stateMutex_);
  idrRequested_ = true;
}

// Any key frame settles a pending request, whether or not it was sent for that request. If one was
// sent by flush(), its answer time enters a running average with weight one quarter: 40 ms
// followed by 80 ms gives 50.
void ControlStream::keyFrameArrived() {
  std::lock_guard lock(stateMutex_);
  if (idrSentAtMs_ >= 0) {
    // How long the host took to answer, as this stream sees it: the round
    // trip, the wait for the host's next frame and the frame's own time on
    // the link.
    const double took = static_cast<double>(std::max<int64_t>(0, nowMsLocked() - idrSentAtMs_));
    idrAnswerMs_ = idrAnswerMs_ < 0 ? took : idrAnswerMs_ * 0.75 + took * 0.25;
  }
  idrRequested_ = false;
  idrSentAtMs_ = -1;
}

// Uses nowMs_ as the clock when it is set, else the steady clock. The callers hold stateMutex_.
int64_t ControlStream::nowMsLocked() const {
  return nowMs_ ? nowMs_()
                : std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
}

// How long to wait before a sent IDR request counts as unanswered: the expected answer time,
// capped at kIdrRequestSpacingMs, plus one frame period of slack. At 60 frames per second the
// period is 16 ms; with no answer seen yet and a measured round trip of 500 ms, the expectation is
// min(500, 32) + 16 = 48 and, if below the cap, the wait is 64 ms.
int64_t ControlStream::idrAnswerWaitMs() const {
  const int64_t period = 1000 / std::max<int64_t>(1, config_.frameRate);
  // Before any answer: the round trip as the transport measures it (bounded,
  // since its first estimate is far too high) and the host's next frame.
  const double expected =
      idrAnswerMs_ >= 0
          ? idrAnswerMs_
          : static_cast<double>(std::min<int64_t>(transport_ ? transport_->roundTripTimeMs() : 0, 2 * period) + period);
  return static_cast<int64_t>(std::min<double>(expected, kIdrRequestSpacingMs)) + period;
}

// The result of push() is not needed here: flush() notices the overflow and ends the stream.
void ControlStream::queueInput(const std::vector<uint8_t>& packet, uint8_t channel) { input_.push(packet, channel); }

bool ControlStream::sendClipboard(const std::string& text) {
  auto chunks = clipboardChunks(text);
  if (chunks.empty()) return false;
  std::lock_guard lock(clipboardMutex_);
  // The room is checked for the whole text, so it is queued completely or not at all; a partial
  // one could never be reassembled.
  if (clipboardQueue_.size() + chunks.size() > kClipboardMaxQueued) return false;
  for (auto& c : chunks) clipboardQueue_.push_back(std::move(c));
  return true;
}

bool ControlStream::sendMessage(uint16_t type, const std::vector<uint8_t>& payload, uint8_t channel) {
  // The number is taken before any check, so a refused message leaves a gap and its number is not
  // used again. The nonce is built from it, and AES-GCM must never see the same nonce twice under
  // one key.
  const uint32_t sequence = sendSequence_++;
  // A payload whose length does not fit the 16-bit fields would be framed
  // with a wrapped length: refuse it instead.
  if (config_.key.size() != 16 || payload.size() > kMaxPayload) return false;
  std::vector<uint8_t> plain;
  plain.reserve(4 + payload.size());
  appendLe16(plain, type);
  appendLe16(plain, static_cast<uint16_t>(payload.size()));
  plain.insert(plain.end(), payload.begin(), payload.end());
  const auto nonce = crypto::makeGcmNonce(sequence, crypto::kFromClient, crypto::kChannelControl);
  const auto sealed = crypto::aesGcmSeal(plain, config_.key, nonce);
  if (!sealed.ok || sealed.tag.size() != 16) return false;
  // The ciphertext starts at byte 24, after two 16-bit fields, the 32-bit sequence number and the
  // 16-byte tag. dispatch() reads the same layout.
  std::vector<uint8_t> frame;
  frame.reserve(24 + sealed.ciphertext.size());
  appendLe16(frame, 1);
  appendLe16(frame, static_cast<uint16_t>(16 + sealed.ciphertext.size()));
  appendLe32(frame, sequence);
  frame.insert(frame.end(), sealed.tag.begin(), sealed.tag.end());
  frame.insert(frame.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  if (!transport_) return false;
  return transport_->send(channel, frame);
}

void ControlStream::onConnected() {
  // This first request bypasses flush(), so it uses no allowance and leaves idrSentAtMs_ unset;
  // the key frame that answers it is not timed.
  sendMessage(kIdrRequest, {}, 0);
  sendMessage(kStartB, std::vector<uint8_t>(14, 0), 0);
  transport_->schedule(100, [this] {
    std::vector<uint8_t> p;
    appendLe16(p, 4);
    appendLe32(p, 0);
    sendMessage(kPeriodicA, p, 0);
  });
  transport_->schedule(50, [this] {
    std::vector<uint8_t> p;
    for (uint32_t v : {0u, 1000u, 0u, 0u, 0u}) appendLe32(p, v);
    p.push_back(20);
    p.resize(32, 0);
    sendMessage(kPeriodicB, p, 0);
  });
  if (config_.qualityCheckMs > 0)
    transport_->schedule(static_cast<uint32_t>(config_.qualityCheckMs), [this] { qualityTick(); });
  transport_->schedule(2, [this] { flush(); });
}

// Returns the loss between two counter readings as a ratio from 0 to 1, the worse of frame loss
// and time without a new picture. With 90 completed, 10 lost and 5 discarded the first is 15 / 100
// = 0.15; if 20 of 100 due frames went unshown, the result is 0.2. A window without any frames
// counts as no loss.
double windowLoss(const FrameCounts& before, const FrameCounts& now) {
  // A counter that went back started again (a new run): its window is all of it.
  const auto delta = [](uint64_t a, uint64_t b) { return b >= a ? b - a : b; };
  const double completed = static_cast<double>(delta(before.completed, now.completed));
  const double lost = static_cast<double>(delta(before.lost, now.lost));
  const double discarded = static_cast<double>(delta(before.discarded, now.discarded));
  const double due = static_cast<double>(delta(before.dueFrames, now.dueFrames));
  const double unshown = static_cast<double>(delta(before.unshownFrames, now.unshownFrames));
  double r = 0;
  if (completed + lost > 0) r = (lost + discarded) / (completed + lost);
  if (due > 0) r = std::max(r, unshown / due);
  return std::clamp(r, 0.0, 1.0);
}

void ControlStream::qualityTick() {
  // The loss of this window as the user sees it: frames that never became a
  // picture, and time in which the picture stood still.
  FrameCounts now;
  {
    std::lock_guard lock(sourceMutex_);
    if (frameCounts_) now = frameCounts_();
  }
  const double r = windowLoss(haveLastCounts_ ? lastCounts_ : FrameCounts{}, now);
  lastCounts_ = now;
  haveLastCounts_ = true;
  const int status = quality_.evaluate(r);
  if (status >= 0 && listener_) listener_->onConnectionStatusUpdate(status);
}

void ControlStream::flush() {
  {
    std::lock_guard lock(stateMutex_);
    if (idrRequested_) {
      // A failing stream asks on every frame; the host answers each request
      // with an IDR frame, which would load the failing link further.
      const int64_t now = nowMsLocked();
      // The allowance grows by one per kIdrRequestSpacingMs up to kIdrRequestBurst, and each
      // request costs one. At 0.4, half a spacing later it is 0.9, still too little. A request
      // held back stays set and is tried again at the next flush.
      if (idrAllowanceAtMs_ >= 0)
        idrAllowance_ = std::min<double>(
            kIdrRequestBurst, idrAllowance_ + double(now - idrAllowanceAtMs_) / double(kIdrRequestSpacingMs));
      idrAllowanceAtMs_ = now;
      // A loss seen while the answer to the last request may still come is
      // answered by it; once that answer is overdue it was lost too.
      const bool answerOverdue = idrSentAtMs_ < 0 || now - idrSentAtMs_ >= idrAnswerWaitMs();
      if (answerOverdue && idrAllowance_ >= 1) {
        idrAllowance_ -= 1;
        idrRequested_ = false;
        idrSentAtMs_ = now;
        sendMessage(kIdrRequest, {}, 1);
      }
    }
  }
  std::vector<std::vector<uint8_t>> chunks;
  {
    std::lock_guard lock(clipboardMutex_);
    // Swapped out under the lock and sent after it is released, so sendClipboard() does not wait
    // for encryption and sending.
    chunks.swap(clipboardQueue_);
  }
  for (const auto& c : chunks) sendMessage(kClipboard, c, 2);
  for (const auto& e : input_.take()) sendMessage(kInput, e.packet, e.channel);
  if (!inputOverflowReported_ && input_.overflowed()) {
    // Dropping input would lose a key press or release: the stream ends instead.
    inputOverflowReported_ = true;
    log("control: input could not be delivered: more than " + std::to_string(kInputQueueMaxEntries) + " packets (or " +
        std::to_string(kInputQueueMaxBytes >> 20) + " MiB) waited for the control connection; ending the stream");
    terminateOnce(static_cast<int>(0x80030023u));
  }
}

void ControlStream::terminateOnce(int code) {
  // The first reason wins: when the host sends a termination message and the connection then
  // drops, the listener hears only the message's code.
  if (!terminationReported_.exchange(true) && listener_) listener_->onConnectionTerminated(code);
}

void ControlStream::onDisconnected() { terminateOnce(static_cast<int>(0x80030023u)); }

void ControlStream::dispatch(uint8_t channel, const uint8_t* data, uint64_t size) {
  crypto::Bytes plain;
  uint32_t sequence = 0;
  // The tag at bytes 8 to 23 is checked against a nonce made from the received sequence number and
  // the host's direction, so a frame altered in either fails to open. Frames that are too short or
  // of another type leave plain empty and end in the same log line.
  if (size >= 24 && le16(data) == 1 && config_.key.size() == 16) {
    sequence = le32(data + 4);
    const auto nonce = crypto::makeGcmNonce(sequence, crypto::kFromHost, crypto::kChannelControl);
    plain =
        crypto::aesGcmOpen(crypto::ByteView(data + 24, size - 24), crypto::ByteView(data + 8, 16), config_.key, nonce);
  }
  if (plain.size() < 4) {
    log("control: control-v2 GCM verify failed / corrupt frame");
    return;
  }
  // Comes after decryption so that only an authenticated frame can advance lastReceived_. Repeated
  // or older frames are dropped silently.
  if (received_ && sequence <= lastReceived_) return;
  received_ = true;
  lastReceived_ = sequence;

  const uint16_t type = le16(plain.data());
  // The declared length is limited to what was decrypted: 10 bytes of plaintext declaring 50 give
  // 6. The cases below can therefore rely on length alone for their bounds.
  const size_t length = std::min<size_t>(le16(plain.data() + 2), plain.size() - 4);
  const uint8_t* p = plain.data() + 4;

  switch (type) {
    case kTermination: {
      uint32_t code = 0x80030023u;
      if (length >= 4) {
        // The four-byte form is big-endian, unlike the two-byte form and the other fields read
        // here.
        code = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
      } else if (length >= 2) {
        code = le16(p);
        if (code == 0x0100) code = 0x80030023u;
      }
      log("control: TERMINATION code=0x" + util::HexEncode({p, length}));
      terminateOnce(static_cast<int>(code));
      break;
    }
    case kRumble:
      if (length >= 10 && listener_) listener_->onRumble(le16(p + 4), le16(p + 6), le16(p + 8));
      break;
    case kCursor: {
      if (length < 10 || !listener_) break;
      CursorShape shape;
      shape.hasImage = (p[0] & 1) != 0;
      shape.hotX = le16(p + 6);
      shape.hotY = le16(p + 8);
      if (shape.hasImage) {
        shape.width = le16(p + 2);
        shape.height = le16(p + 4);
        // Computed in 64 bits, since two 16-bit sides times 4 can exceed 32 bits. A 32 by 32 image
        // needs 4096 bytes, so length must be at least 4106.
        const uint64_t bytes = static_cast<uint64_t>(shape.width) * shape.height * 4;
        if (bytes == 0 || length < 10 + bytes) break;
        // Points into the local plaintext buffer, so the pixels are valid only during the listener
        // call.
        shape.pixels = p + 10;
      }
      listener_->onCursorShape(shape);
      break;
    }
    case kClipboard: {
      const int r = reassembly_.add(p, length);
      if (r > 0 && listener_) listener_->onClipboardText(reassembly_.text());
      if (r < 0) log("control: clipboard transfer rejected (format/size/order)");
      break;
    }
    case kHdrMode:
      log("control: HDR-mode (setHdrMode — M4)");
      break;
    default:
      if (type >= 0x5500 && type <= 0x5503)
        log("control: feedback type=0x" + hexType(type) + " (M6+)");
      else
        log("control: incoming type=0x" + hexType(type) + " channel=" + std::to_string(channel));
  }
}

}  // namespace pelora::client::control
