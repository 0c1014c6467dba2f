// Single-instance keys and activation hand-off. The first process of the
// user to register a key holds it for its life (a lock file in the per-user
// data folder); a later process finds the key held and hands its activation
// (its command-line arguments) to the holder over a local socket, whose peer
// must be the same user. The holder raises Activated on a thread of its own.
// A holder's socket name is visible to every user: another user's socket at
// it, bound after the holder quit, is no holder, and a start that meets it
// waits for the key (a few seconds at most) and takes it under a fresh name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async.h"

namespace pelora::platform {

struct AppActivationArguments {
  std::vector<std::wstring> arguments;  // the command line after the program name
};

class AppInstance {
 public:
  using ActivatedHandler = std::function<void(const AppActivationArguments&)>;
  AppInstance(std::nullptr_t = nullptr) noexcept {}

  // This process's instance (no key until one is registered).
  static AppInstance GetCurrent();
  // The holder of key: this process's instance when it now holds it (or
  // already did), else an instance standing for the process that holds it.
  static AppInstance FindOrRegisterForKey(const std::wstring& key);
  // The arguments this process was started with (see SetCommandLineArguments).
  static void SetCommandLineArguments(std::vector<std::wstring> arguments);
  AppActivationArguments GetActivatedEventArgs() const;

  bool IsCurrent() const;
  std::wstring Key() const;
  // Sends args to the holder of this instance's key and completes once it
  // has taken them. Raises hresult_error when no holder takes them in time:
  // E_NOT_FOUND when the holder quit meanwhile and the key is free, so the
  // caller may register for it again.
  IAsyncAction RedirectActivationToAsync(AppActivationArguments args) const;
  // Handlers of activations handed to this (current) instance. Activations
  // that arrive before the first handler wait for it.
  int64_t Activated(ActivatedHandler handler) const;
  void Activated(int64_t token) const;

  // A registration attempt of its own, as another process would make it
  // (tests: two instances in one process).
  static AppInstance RegisterForTesting(const std::wstring& key);

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  struct Impl;

 private:
  explicit AppInstance(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::platform
