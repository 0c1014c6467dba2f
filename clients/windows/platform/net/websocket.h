// A message websocket client (ws:// and wss://) for the live-status feeds.
//
//   auto socket = std::make_shared<MessageWebSocket>();
//   socket->MessageReceived([](const std::string& text) { ... });          // background thread
//   socket->Closed([](uint16_t code, const std::string& reason) { ... });  // background thread
//   socket->SetRequestHeader("X-Pelora-Platform", "windows");
//   co_await socket->ConnectAsync("wss://api.example/v1/workstations/watch?access_token=...");
//   socket->Close(1001, "going away");
//
// Each socket runs its own background thread; message and close events are raised there, one
// at a time, in arrival order. Closed is raised once, when the connection ends: with the peer's
// close code and reason (after our own Close: the code the peer answered with), 1005 when its
// close frame carried none, or 1006 and "" when the connection broke without one. A connect
// that fails raises from Connect/ConnectAsync and raises no Closed event. Certificates are
// checked as the HTTP client checks them (see SetProcessTrustedCertificates).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/async.h"
#include "platform/error.h"

namespace pelora::platform {

class MessageWebSocket {
 public:
  using MessageHandler = std::function<void(const std::string& text)>;
  using ClosedHandler = std::function<void(uint16_t code, const std::string& reason)>;

  MessageWebSocket();
  // Ends the connection without raising events.
  ~MessageWebSocket();
  MessageWebSocket(const MessageWebSocket&) = delete;
  MessageWebSocket& operator=(const MessageWebSocket&) = delete;

  // A header for the opening handshake; before connecting only (hresult_illegal_method_call after).
  void SetRequestHeader(const std::string& name, const std::string& value);
  void SetRequestHeader(const std::wstring& name, const std::wstring& value);
  // Trusts this authority (PEM) for wss:// in place of the system store.
  void AddTrustedCertificate(std::string pem);

  // Registers an event handler; the token removes it. A handler removed while its event is
  // being raised may still finish that one call.
  int64_t MessageReceived(MessageHandler handler);
  void MessageReceived(int64_t token);
  int64_t Closed(ClosedHandler handler);
  void Closed(int64_t token);

  // Connects and completes the handshake. Raises hresult_error: E_INVALIDARG for an address
  // that is not ws:// or wss://, WININET_E_* for resolve, connect, TLS and handshake failures
  // (a refused upgrade included), WININET_E_TIMEOUT after 60 seconds without a connection.
  void Connect(const std::string& uri);
  IAsyncAction ConnectAsync(std::string uri);
  IAsyncAction ConnectAsync(std::wstring uri);

  // Queues a UTF-8 text message; raises hresult_illegal_method_call when not connected.
  void SendMessage(std::string text);
  // Sends a close frame with this code and reason (the reason is cut at 123 bytes); the
  // Closed event follows once the peer answers or the connection ends. Safe to call at any
  // time, more than once, and before connecting (then it only marks the socket closed).
  void Close(uint16_t code = 1000, const std::string& reason = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::platform
