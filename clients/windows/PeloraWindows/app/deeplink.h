// Activations handed to the main instance (a link, or a plain second start)
// are carried to the UI thread and given to the App's deep-link handler.
#pragma once

#include <functional>
#include <string>

#include "platform/app_instance.h"
#include "platform/dispatcher.h"

namespace pelora::deeplink {

inline constexpr const wchar_t* kScheme = L"net.pelora";

// The main instance's Activated handler: delivers every activation.
void OnActivated(const platform::AppActivationArguments& args);
// The link of a protocol activation (a single argument that is a link of the
// program's scheme), or empty text.
std::wstring ProtocolUri(const platform::AppActivationArguments& args);
// Posts the handler with the link to the UI queue; dropped until both are set.
void Deliver(std::wstring link);
// Set once by the launch (UI thread).
void SetDelivery(platform::DispatcherQueue queue, std::function<void(const std::wstring&)> handler);
// Called on the UI thread after each delivered activation (the headless run
// and tests watch it).
void SetDeliveredObserver(std::function<void(const std::wstring&)> observer);
void ResetForTesting();

}  // namespace pelora::deeplink
