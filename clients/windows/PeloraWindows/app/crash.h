// Crash reporting: started by the App constructor, closed at process exit.
#pragma once

#include <string>

namespace pelora::crash {

// The built-in crash-report address (the service's project address with its
// public key); SENTRY_DSN overrides it.
std::string BuiltInDsn();
// An environment variable read as the program reads it: set, not empty and
// shorter than 2048 characters; else the fallback.
std::string EnvironmentOr(const char* name, const std::string& fallback);
// "pelora-windows@" + the version text, or "prod" when it is empty.
std::string ReleaseText(const std::string& version);
// The folder of the running program; empty when its name cannot be read.
std::wstring HandlerPath();
// <LOCALAPPDATA, or else the user's own data folder>/Pelora/sentry-native.
std::wstring DatabaseDir();

void Start();
void Close();

}  // namespace pelora::crash
