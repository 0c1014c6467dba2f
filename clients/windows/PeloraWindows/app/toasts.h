// Toast notifications: registered at launch, one kind (title and body),
// unregistered at process exit. Every platform error is swallowed.
#pragma once

#include <string>

namespace pelora::notify {

void RegisterToasts();
void ShowToast(const std::wstring& title, const std::wstring& body);
void Unregister();
bool RegisteredForTesting();

}  // namespace pelora::notify
