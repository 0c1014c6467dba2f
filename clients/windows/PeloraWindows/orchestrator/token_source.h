#pragma once
// Where the API client gets its access tokens and client headers from. The
// sign-in session implements ITokenSource; usage analytics installs the
// header provider. Both are plugged in by the application at start-up.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async.h"

namespace pelora::orchestrator {

class ITokenSource {
 public:
  virtual ~ITokenSource() = default;
  // A valid access token, or an empty text when nobody is signed in (or a
  // refresh failed); callers then send nothing.
  virtual pelora::platform::IAsyncOperation<std::wstring> GetAccessTokenAsync() = 0;
};

// Adapts any object with GetAccessTokenAsync() (the sign-in session) without
// this component depending on it:
//   pelora::orchestrator::TokenSourceOf<pelora::auth::AuthSession> tokens(&session);
//   OrchestratorClient client(ApiBaseForRegion(region), &tokens);
// The adapter holds a pointer; the session must outlive it.
template <class Session>
class TokenSourceOf final : public ITokenSource {
 public:
  explicit TokenSourceOf(Session* session) : session_(session) {}
  pelora::platform::IAsyncOperation<std::wstring> GetAccessTokenAsync() override {
    return session_->GetAccessTokenAsync();
  }

 private:
  Session* session_;
};

// The ordered client headers every service request and live-status socket
// carries ("X-Pelora-Platform", "X-Pelora-Version", ...).
using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;
using RequestHeadersProvider = std::function<HeaderList()>;

// Installs the provider for this process (usage analytics'
// RequestHeaders); an empty function sends no analytics headers.
void SetRequestHeadersProvider(RequestHeadersProvider provider);
HeaderList CurrentRequestHeaders();

}  // namespace pelora::orchestrator
