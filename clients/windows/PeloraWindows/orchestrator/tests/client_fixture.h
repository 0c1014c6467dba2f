// A desktop API client against the loopback fake, on a test UI thread with
// the manual clock in force.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeloraWindows/orchestrator/detail/text.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "platform/test_pump.h"
#include "testing/fake_service/fake_service.h"

namespace pelora::orchestrator::testing {

class StubTokens : public ITokenSource {
 public:
  std::wstring token = L"token-ada";
  int calls = 0;
  // Reads the token at call time, so a test can switch user or sign out between requests by
  // assigning or clearing it, without making a new client.
  pelora::platform::IAsyncOperation<std::wstring> GetAccessTokenAsync() override {
    ++calls;
    co_return token;
  }
};

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest() : fake_(pelora::testing::FixtureOptions()) {}

  void SetUp() override {
    fake_.Start();
    SetRequestHeadersProvider([] {
      // One of these names holds a blank, which an HTTP header name may not, so the client meets
      // an entry it cannot send as given.
      return HeaderList{{L"X-Pelora-Platform", L"windows"},
                        {L"X-Pelora-Version", L"1.2.3"},
                        {L"Bad Header", L"refused"},
                        {L"X-Pelora-Session", L"run-1"}};
    });
  }
  void TearDown() override {
    fake_.Stop();
    // The provider is set through a free function and outlives the fixture object, so it is reset
    // here to keep it out of later tests.
    SetRequestHeadersProvider(nullptr);
  }

  std::wstring Base() const { return detail::Widen(fake_.DefaultBaseUrl()); }
  std::wstring EuBase() const { return detail::Widen(fake_.EuBaseUrl()); }
  // The client gets a pointer to tokens_, so it must not outlive the fixture.
  std::unique_ptr<OrchestratorClient> Client() { return std::make_unique<OrchestratorClient>(Base(), &tokens_); }

  template <class T>
  T Run(const pelora::platform::IAsyncOperation<T>& op) {
    return pump_.Await(op);
  }

  // The next request (any path) is answered with this status and body.
  void AnswerNext(int status, std::string body = {}) {
    fake_.AddFailure(pelora::testing::Failure::Answer(status, std::move(body)).Times(1));
  }
  void FailNext(pelora::testing::Failure::Kind kind) { fake_.AddFailure(pelora::testing::Failure::Of(kind).Times(1)); }

  pelora::testing::Request LastRequest() {
    auto all = fake_.Requests();
    // EXPECT does not end the test, so the next line still has to avoid calling back() on an empty
    // vector.
    EXPECT_FALSE(all.empty());
    return all.empty() ? pelora::testing::Request{} : all.back();
  }
  std::vector<std::string> HeaderNames(const pelora::testing::Request& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.name);
    return out;
  }

  // Declared first and so destroyed last, after the fake service and the tokens.
  pelora::platform::TestPump pump_;
  pelora::testing::FakeService fake_;
  StubTokens tokens_;
};

}  // namespace pelora::orchestrator::testing
