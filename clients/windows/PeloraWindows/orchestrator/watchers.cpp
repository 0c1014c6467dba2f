#include "PeloraWindows/orchestrator/watchers.h"

#include "PeloraWindows/orchestrator/detail/http.h"
#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/detail/text.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "platform/error.h"
#include "platform/net/websocket.h"

namespace pelora::orchestrator {

using pelora::platform::MessageWebSocket;

std::wstring WatchBase(std::wstring_view base) {
  if (base.substr(0, 8) == L"https://") return L"wss://" + std::wstring(base.substr(8));
  if (base.substr(0, 7) == L"http://") return L"ws://" + std::wstring(base.substr(7));
  return std::wstring(base);
}

std::wstring PercentEncodeToken(std::wstring_view token) {
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (wchar_t c : token) {
    const bool keep = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                      c == L'.' || c == L'_' || c == L'~' || static_cast<uint32_t>(c) >= 0x80;
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back(L'%');
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::wstring WatchUrl(std::wstring_view base, std::wstring_view token) {
  return WatchBase(base) + L"/v1/workstations/watch?access_token=" + PercentEncodeToken(token);
}

std::wstring WatchUrl(std::wstring_view base, std::wstring_view workspace_id, std::wstring_view token) {
  return WatchBase(base) + L"/v1/workstations/" + EscapeId(workspace_id) + L"/watch?access_token=" +
         PercentEncodeToken(token);
}

std::optional<WatchStatus> ParseWatchStatus(const std::string& message) {
  detail::Json doc = detail::ParseBody(message);
  if (!doc.is_object()) return std::nullopt;
  WatchStatus s;
  s.status = detail::TText(doc, "status").value_or(L"");
  if (const detail::Json* runtime = detail::TObject(doc, "runtime")) {
    s.stage = detail::TText(*runtime, "stage").value_or(L"");
  }
  if (s.status.empty() || s.status == L"unknown") return std::nullopt;
  return s;
}

void ApplySocketHeaders(MessageWebSocket& socket) {
  try {
    for (const auto& [name, value] : CurrentRequestHeaders()) {
      // A header the handshake could not carry would fail the whole
      // connection; like a refused one, it ends the list instead.
      if (!detail::IsValidHeader(detail::Narrow(name), detail::Narrow(value))) break;
      socket.SetRequestHeader(name, value);
    }
  } catch (const platform::hresult_error&) {
    // A refused header ends the list; the feed works without the rest.
  }
}

namespace {

void Connect(const std::shared_ptr<MessageWebSocket>& socket, const std::wstring& url) {
  // Started, not awaited: the outcome shows as messages or as a close. The
  // operation keeps the socket alive until the attempt has ended.
  try {
    auto op = socket->ConnectAsync(url);
    op.Completed([socket](const auto&, auto) {});
  } catch (const pelora::platform::hresult_error& e) {
    // The address holds the access token: raise without it.
    throw pelora::platform::hresult_error(e.code(), L"The live-status address could not be used.");
  }
}

}  // namespace

WorkstationWatcher::~WorkstationWatcher() { Stop(); }

void WorkstationWatcher::Start(const std::wstring& base, const std::wstring& workspace_id, const std::wstring& token,
                               StatusCallback on_status, CloseCallback on_close) {
  Stop();
  on_status_ = std::move(on_status);
  socket_ = std::make_shared<MessageWebSocket>();
  // What a callback raises ends at the socket, which logs it and goes on.
  message_token_ = socket_->MessageReceived([cb = on_status_](const std::string& text) {
    if (auto s = ParseWatchStatus(text); s && cb) cb(s->status, s->stage);
  });
  if (on_close) {
    closed_token_ = socket_->Closed([cb = std::move(on_close)](uint16_t code, const std::string&) { cb(code); });
  }
  ApplySocketHeaders(*socket_);
  Connect(socket_, WatchUrl(base, workspace_id, token));
}

void WorkstationWatcher::Stop() {
  if (socket_) {
    if (message_token_ != 0) socket_->MessageReceived(message_token_);
    if (closed_token_ != 0) socket_->Closed(closed_token_);
    message_token_ = closed_token_ = 0;
    try {
      socket_->Close(1001, "going away");
    } catch (const platform::hresult_error&) {
      // Closing is best effort: the socket is dropped either way.
    }
    socket_.reset();
  }
  on_status_ = nullptr;
}

WorkstationsListWatcher::~WorkstationsListWatcher() { Stop(); }

void WorkstationsListWatcher::Start(const std::wstring& base, const std::wstring& token, MessageCallback on_message) {
  Stop();
  on_message_ = std::move(on_message);
  socket_ = std::make_shared<MessageWebSocket>();
  // What the callback raises ends at the socket, which logs it and goes on.
  message_token_ = socket_->MessageReceived([cb = on_message_](const std::string& text) {
    if (cb) cb(detail::Widen(text));
  });
  ApplySocketHeaders(*socket_);
  Connect(socket_, WatchUrl(base, token));
}

void WorkstationsListWatcher::Stop() {
  if (socket_) {
    if (message_token_ != 0) socket_->MessageReceived(message_token_);
    message_token_ = 0;
    try {
      socket_->Close(1001, "going away");
    } catch (const platform::hresult_error&) {
      // Closing is best effort: the socket is dropped either way.
    }
    socket_.reset();
  }
  on_message_ = nullptr;
}

}  // namespace pelora::orchestrator
