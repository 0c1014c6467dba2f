// STAND-IN for the audio output, the input router and the gamepad poller:
// no-op bodies with their final surface, so the controller builds and runs.
// This file goes when the real ones land.
#include "PeloraWindows/stream/audio_output.h"
#include "PeloraWindows/stream/gamepad_input.h"
#include "PeloraWindows/stream/input_router.h"

namespace pelora::stream::audio {
AudioOutput::AudioOutput(std::function<void(const std::string&)>) {}
AudioOutput::~AudioOutput() = default;
void AudioOutput::Push(const pelora::client::AudioFrame&) {}
uint32_t AudioOutput::DroppedCount() const { return 0; }
void AudioOutput::Stop() {}
}  // namespace pelora::stream::audio

namespace pelora::stream::input {
InputRouter::InputRouter(pelora::client::StreamSession*, InputActions) {}
InputRouter::~InputRouter() = default;
void InputRouter::Attach(const pelora::platform::xaml::Ref<pelora::platform::xaml::UIElement>&) {}
void InputRouter::Detach() {}
void InputRouter::HandleEscHold(bool) {}

GamepadInput::GamepadInput(pelora::client::StreamSession*, pelora::platform::DispatcherQueue*) {}
GamepadInput::~GamepadInput() = default;
void GamepadInput::Start() {}
void GamepadInput::Stop() {}
void GamepadInput::SetRumble(uint16_t, uint16_t) {}
}  // namespace pelora::stream::input
