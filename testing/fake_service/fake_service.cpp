/*
 * Runs two servers over one JSON model and keeps them alike: routes, watches, failures and
 * recorded requests are handled for both. The constructor loads the fixture, makes the certificate
 * if TLS is on, builds the hosts and registers everything before Start is called. A request passes
 * through the wrapper made by Route, which locks the model, turns the bearer token into a user and
 * hands both to the handler in a Call. Handlers that change a workspace call PublishWorkspace,
 * which takes the same lock again and sends each open watch what its own user may see.
 */
#include "testing/fake_service/fake_service.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "testing/fake_service/model.h"
#include "testing/kit/certificate.h"

namespace pelora::testing {

using fake::Json;

struct FakeService::Impl {
  FakeServiceOptions options;
  CertificateAndKey cert;
  std::unique_ptr<Server> default_host;
  std::unique_ptr<Server> eu_host;
  mutable std::recursive_mutex mu;  // the model; handlers may publish while holding it
  // Starts as an object, not null, because value() throws on null; a fake without a fixture can
  // then still answer requests.
  Json state = Json::object();
  FakeService::PairHook pair_hook;

  // Reads the model, so the caller must hold mu. The early return for an empty token matters: a
  // user stored without a token reads as "" below and would otherwise match a request that carries
  // none.
  std::string SubForToken(const std::string& token) {
    if (token.empty()) return {};
    for (const Json& u : state.value("users", Json::array())) {
      if (u.value("token", "") == token) return u.value("sub", "");
    }
    return {};
  }
};

namespace {

// "Bearer abc" gives "abc". A missing header or another scheme gives an empty string, which
// SubForToken maps to no user and Route answers with 401.
std::string BearerToken(const Request& r) {
  std::string auth = r.HeaderValue("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth.rfind(kPrefix, 0) != 0) return {};
  return auth.substr(kPrefix.size());
}

ServerOptions HostOptions(const FakeServiceOptions& o, const CertificateAndKey& cert, uint16_t port) {
  ServerOptions s;
  s.tls = o.tls;
  s.port = port;
  if (o.tls) {
    s.certificate_pem = cert.certificate_pem;
    s.private_key_pem = cert.private_key_pem;
  }
  return s;
}

}  // namespace

// The replace handler puts a replacement character where a string isn't valid UTF-8. With the
// default handler dump would throw, and a reply that echoes a path parameter could fail that way.
Response JsonReply(const nlohmann::json& body, int status) {
  return Response::Json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

// The code key is left out when empty, so clients see either a real code or no key.
Response ErrorReply(int status, std::string_view error, std::string_view code) {
  Json body = {{"error", std::string(error)}};
  if (!code.empty()) body["code"] = std::string(code);
  return JsonReply(body, status);
}

// A build can set the path by macro; the fallback is relative, so it works only when the program
// runs from the directory that contains testing/.
std::string DefaultFixturePath() {
#ifdef PELORA_FAKE_SERVICE_FIXTURE
  return PELORA_FAKE_SERVICE_FIXTURE;
#else
  return "testing/fake_service/fixture.json";
#endif
}

#ifndef PELORA_FAKE_SERVICE_HAS_CLI_ROUTES
// Until the command-line program's route file exists, it adds nothing.
void RegisterCliRoutes(FakeService&) {}
#endif

// Throws std::runtime_error when the fixture can't be read or isn't a JSON object. A fixture_path
// takes precedence over fixture_json; with both empty the model stays an empty object.
FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::string text = impl_->options.fixture_json;
  if (!impl_->options.fixture_path.empty()) {
    std::ifstream in(impl_->options.fixture_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read fixture " + impl_->options.fixture_path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (!text.empty()) {
    // Parsing without exceptions yields a discarded value for malformed text. That isn't an object
    // either, so the next line catches bad syntax and a wrong top-level type, such as an array,
    // alike.
    impl_->state = Json::parse(text, nullptr, false);
    if (!impl_->state.is_object()) throw std::runtime_error("the fixture is not a JSON object");
  }
  // Must come before the hosts are built, since HostOptions copies the PEM texts into their
  // options.
  if (impl_->options.tls) impl_->cert = MakeSelfSignedCertificate();
  impl_->default_host = std::make_unique<Server>(HostOptions(impl_->options, impl_->cert, impl_->options.default_port));
  impl_->eu_host = std::make_unique<Server>(HostOptions(impl_->options, impl_->cert, impl_->options.eu_port));

  // Unknown paths answer like the service: a JSON 404.
  for (Server* host : {impl_->default_host.get(), impl_->eu_host.get()}) {
    host->Fallback([](const Request&) { return ErrorReply(404, "not found"); });
  }

  // Live-status websockets; the token travels in the query.
  auto accept_list = [this](const Request& r) -> std::optional<Response> {
    std::lock_guard lock(impl_->mu);
    if (impl_->SubForToken(r.QueryParam("access_token")).empty()) return ErrorReply(401, "unauthorized");
    return std::nullopt;
  };
  auto accept_one = [this](const Request& r) -> std::optional<Response> {
    std::lock_guard lock(impl_->mu);
    if (impl_->SubForToken(r.QueryParam("access_token")).empty()) return ErrorReply(401, "unauthorized");
    // Only existence is checked here. A user who may not see the workspace gets past this point
    // and is closed with 1008 in on_open, so the client sees a close code instead of an HTTP
    // error.
    if (fake::FindWorkspace(impl_->state, r.Param("id")) == nullptr) return ErrorReply(404, "workspace not found");
    return std::nullopt;
  };
  WebSocketHandlers list_handlers;
  list_handlers.accept = accept_list;
  // Sends the list at once, so a new watch has a starting state and needn't wait for the next
  // change.
  list_handlers.on_open = [this](WebSocketPeer& peer) {
    std::lock_guard lock(impl_->mu);
    std::string sub = impl_->SubForToken(peer.Handshake().QueryParam("access_token"));
    peer.Send(fake::WorkspaceListView(impl_->state, sub).dump());
  };
  WebSocketHandlers one_handlers;
  one_handlers.accept = accept_one;
  one_handlers.on_open = [this](WebSocketPeer& peer) {
    std::lock_guard lock(impl_->mu);
    std::string sub = impl_->SubForToken(peer.Handshake().QueryParam("access_token"));
    Json* ws = fake::FindWorkspace(impl_->state, peer.Handshake().Param("id"));
    // The workspace is looked up again because the lock was released after accept_one; it may have
    // been deleted in between.
    if (ws == nullptr || !fake::CanSee(impl_->state, *ws, sub)) {
      peer.Close(1008, "forbidden");
      return;
    }
    peer.Send(fake::WorkspaceStatusMessage(impl_->state, *ws).dump());
  };
  for (Server* host : {impl_->default_host.get(), impl_->eu_host.get()}) {
    host->WebSocket("/v1/workstations/watch", list_handlers);
    host->WebSocket("/v1/workstations/{id}/watch", one_handlers);
  }

  fake::RegisterDesktopRoutes(*this);
  RegisterCliRoutes(*this);
}

// Members are destroyed in reverse order, so the model and its mutex go before the servers whose
// handlers use them. The hosts therefore have to be stopped first.
FakeService::~FakeService() { Stop(); }

void FakeService::Start() {
  impl_->default_host->Start();
  impl_->eu_host->Start();
}

void FakeService::Stop() {
  impl_->default_host->Stop();
  impl_->eu_host->Stop();
}

Server& FakeService::DefaultHost() { return *impl_->default_host; }
Server& FakeService::EuHost() { return *impl_->eu_host; }
std::string FakeService::DefaultBaseUrl() const { return impl_->default_host->BaseUrl(); }
std::string FakeService::EuBaseUrl() const { return impl_->eu_host->BaseUrl(); }
std::string FakeService::CertificatePem() const { return impl_->cert.certificate_pem; }

void FakeService::AnswerHostile(std::string method, std::string pattern, Hostile behaviour) {
  Route(std::move(method), std::move(pattern), [behaviour](const Request&, Call&) { return HostileAnswer(behaviour); });
}

void FakeService::Route(std::string method, std::string pattern, ApiHandler handler, bool auth) {
  // Both hosts call the same handler object, so anything a handler keeps in its captures is shared
  // between them. Only the eu flag differs per host.
  auto shared = std::make_shared<ApiHandler>(std::move(handler));
  for (bool eu : {false, true}) {
    Server& host = eu ? *impl_->eu_host : *impl_->default_host;
    host.Route(method, pattern, [this, shared, auth, eu](const Request& r) {
      // Held until the handler returns, so handlers on both hosts run one at a time and the
      // pointers they take into the model aren't disturbed by other requests.
      std::lock_guard lock(impl_->mu);
      std::string sub;
      if (auth) {
        sub = impl_->SubForToken(BearerToken(r));
        if (sub.empty()) return ErrorReply(401, "unauthorized");
      }
      Call call{*this, impl_->state, sub, eu};
      // The JSON library throws when a stored or sent value has the wrong type, for example a
      // number where a string is read. That becomes a 500 with the message; changes the handler
      // made before the throw stay in the model.
      try {
        return (*shared)(r, call);
      } catch (const std::exception& e) {
        return ErrorReply(500, std::string("fake service: ") + e.what());
      }
    });
  }
}

// The reference is valid under the lock only, so fn must not keep it. Watches hear nothing of the
// change until PublishWorkspace is called.
void FakeService::WithState(const std::function<void(nlohmann::json&)>& fn) {
  std::lock_guard lock(impl_->mu);
  fn(impl_->state);
}

std::string FakeService::StateJson() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.dump(2);
}

// An unknown sub gives an empty string, which authenticated routes answer with 401.
std::string FakeService::TokenFor(std::string_view sub) const {
  std::lock_guard lock(impl_->mu);
  for (const Json& u : impl_->state.value("users", Json::array())) {
    if (sub.empty() || u.value("sub", "") == sub) return u.value("token", "");
  }
  return {};
}

// The two lists are joined, not merged by time: a request that reached the EU host first still
// comes after those of the default host.
std::vector<Request> FakeService::Requests() const {
  std::vector<Request> all = impl_->default_host->Requests();
  for (Request& r : impl_->eu_host->Requests()) all.push_back(std::move(r));
  return all;
}

std::vector<Request> FakeService::RequestsTo(std::string_view method, std::string_view path) const {
  std::vector<Request> all = impl_->default_host->RequestsTo(method, path);
  for (Request& r : impl_->eu_host->RequestsTo(method, path)) all.push_back(std::move(r));
  return all;
}

void FakeService::ClearRequests() {
  impl_->default_host->ClearRequests();
  impl_->eu_host->ClearRequests();
}

void FakeService::AddFailure(const Failure& failure) {
  impl_->default_host->AddFailure(failure);
  impl_->eu_host->AddFailure(failure);
}

void FakeService::ClearFailures() {
  impl_->default_host->ClearFailures();
  impl_->eu_host->ClearFailures();
}

// Every open list watch gets its user's whole list, whichever workspace changed. The workspace may
// already be gone: ws is then null, list watches still get the shorter list, and single watches
// are left alone for CloseWorkspaceWatches.
void FakeService::PublishWorkspace(const std::string& workspace_id) {
  std::lock_guard lock(impl_->mu);
  Json* ws = fake::FindWorkspace(impl_->state, workspace_id);
  for (Server* host : {impl_->default_host.get(), impl_->eu_host.get()}) {
    for (const auto& peer : host->WebSockets()) {
      if (!peer->IsOpen()) continue;
      const Request& hs = peer->Handshake();
      // The user is resolved from the token on each publish, and visibility is tested again below,
      // so a watch opened while the user had access is closed with 1008 once that access is taken
      // away.
      const std::string sub = impl_->SubForToken(hs.QueryParam("access_token"));
      if (hs.path == "/v1/workstations/watch") {
        peer->Send(fake::WorkspaceListView(impl_->state, sub).dump());
      } else if (ws != nullptr && hs.Param("id") == workspace_id) {
        if (fake::CanSee(impl_->state, *ws, sub)) {
          peer->Send(fake::WorkspaceStatusMessage(impl_->state, *ws).dump());
        } else {
          peer->Close(1008, "access removed");
        }
      }
    }
  }
}

// Matches on the handshake path alone, for example "/v1/workstations/ws-1/watch", and never
// consults the model, so it also works after the workspace was erased.
void FakeService::CloseWorkspaceWatches(const std::string& workspace_id, uint16_t code, const std::string& reason) {
  for (Server* host : {impl_->default_host.get(), impl_->eu_host.get()}) {
    for (const auto& peer : host->WebSockets()) {
      if (peer->IsOpen() && peer->Handshake().path == "/v1/workstations/" + workspace_id + "/watch") {
        peer->Close(code, reason);
      }
    }
  }
}

void FakeService::SetPairHook(PairHook hook) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->pair_hook = std::move(hook);
}

// Returns a copy, so replacing the hook doesn't destroy one that a caller is still running.
FakeService::PairHook FakeService::GetPairHook() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return impl_->pair_hook;
}

}  // namespace pelora::testing
