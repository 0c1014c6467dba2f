// The fake on its own: the executable starts from the fixture and answers
// over real sockets; the library's model, auth and watch rules.
#include "testing/fake_service/fake_service.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <qrencode.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/fake_service/qr_png.h"

extern char** environ;

namespace pelora::testing {
namespace {

struct Reply {
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Fetch(const std::string& method, const std::string& url, const std::string& token = {},
            const std::string& body = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

TEST(FakeServiceTool, StartsFromTheFixtureAndStopsOnSigterm) {
  const std::string tool = PELORA_FAKE_SERVICE_TOOL;
  const auto dir = std::filesystem::temp_directory_path() / ("pelora-fake-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ports = (dir / "ports.json").string();
  std::vector<std::string> args = {tool, "--fixture", DefaultFixturePath(), "--port-file", ports};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::ifstream in(ports);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(text.empty()) << "no port file";
  auto urls = nlohmann::json::parse(text);
  const std::string base = urls["default"], eu = urls["eu"];

  Reply list = Fetch("GET", base + "/v1/workstations", "token-ada");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(nlohmann::json::parse(list.body)["workstations"].size(), 3u);
  EXPECT_EQ(Fetch("GET", eu + "/v1/workstations/ws-render", "token-ada").status, 200);
  EXPECT_EQ(Fetch("GET", base + "/v1/workstations").status, 401);
  EXPECT_EQ(Fetch("GET", base + "/v1/nothing-here", "token-ada").status, 404);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(dir);
}

class FakeModel : public ::testing::Test {
 protected:
  void SetUp() override { fake_.Start(); }
  FakeService fake_{FixtureOptions()};
};

TEST_F(FakeModel, VisibilityFollowsRolesAndGrants) {
  auto names = [&](const std::string& token) {
    std::vector<std::string> out;
    auto doc = nlohmann::json::parse(Fetch("GET", fake_.DefaultBaseUrl() + "/v1/workstations", token).body);
    for (auto& w : doc["workstations"]) out.push_back(w["id"]);
    return out;
  };
  EXPECT_EQ(names("token-ada"), (std::vector<std::string>{"ws-design", "ws-render", "ws-unpaid"}));
  EXPECT_EQ(names("token-bob"), (std::vector<std::string>{"ws-design", "ws-lab"}));
  EXPECT_TRUE(names("token-eve").empty());
  EXPECT_EQ(Fetch("GET", fake_.DefaultBaseUrl() + "/v1/workstations/ws-render", "token-bob").status, 404);
  EXPECT_EQ(Fetch("DELETE", fake_.DefaultBaseUrl() + "/v1/workstations/ws-design", "token-bob").status, 403);
}

TEST_F(FakeModel, FailureSwitchesAndRecordedRequests) {
  Failure f;
  f.kind = Failure::Kind::Status;
  f.status = 503;
  f.body = R"({"error":"down"})";
  f.path_prefix = "/v1/catalog";
  f.times = 1;
  fake_.AddFailure(f);
  EXPECT_EQ(Fetch("GET", fake_.EuBaseUrl() + "/v1/catalog", "token-ada").status, 503);
  EXPECT_EQ(Fetch("GET", fake_.EuBaseUrl() + "/v1/catalog", "token-ada").status, 200);
  EXPECT_EQ(fake_.RequestsTo("GET", "/v1/catalog").size(), 2u);
  EXPECT_EQ(fake_.EuHost().RequestsTo("GET", "/v1/catalog").size(), 2u);
  EXPECT_EQ(fake_.DefaultHost().RequestsTo("GET", "/v1/catalog").size(), 0u);
}

TEST_F(FakeModel, RoutesAddedLaterWinAndSeeTheModel) {
  fake_.Route("GET", "/v1/catalog", [](const Request&, Call& c) {
    return JsonReply({{"users", c.state["users"].size()}, {"who", c.sub}});
  });
  auto r = Fetch("GET", fake_.DefaultBaseUrl() + "/v1/catalog", "token-bob");
  EXPECT_EQ(nlohmann::json::parse(r.body)["who"], "user-bob");
  EXPECT_EQ(fake_.TokenFor("user-bob"), "token-bob");
}

// The two-factor set-up's picture is a real QR code: the reply decodes as a
// PNG whose modules are the URI's code as the encoder lays it out, inside a
// white quiet zone; an address that is not an authenticator's is refused.
TEST_F(FakeModel, TheTwoFactorPictureIsTheUrisQrCode) {
  const std::string uri = "otpauth://totp/Pelora:ada%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Pelora";
  const nlohmann::json body = {{"uri", uri}};
  Reply r = Fetch("POST", fake_.DefaultBaseUrl() + "/v1/account/totp-qr", "token-ada", body.dump());
  ASSERT_EQ(r.status, 200);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, r.body.data(), r.body.size())) << image.message;
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;

  QRcode* code = QRcode_encodeString(uri.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  const int side = (code->width + 2 * fake::kQrQuietModules) * fake::kQrModulePixels;
  ASSERT_EQ(image.width, static_cast<unsigned>(side));
  ASSERT_EQ(image.height, static_cast<unsigned>(side));
  int wrong = 0, dark = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int mx = x / fake::kQrModulePixels - fake::kQrQuietModules;
      const int my = y / fake::kQrModulePixels - fake::kQrQuietModules;
      const bool inside = mx >= 0 && my >= 0 && mx < code->width && my < code->width;
      const bool want = inside && (code->data[my * code->width + mx] & 1);
      const bool is = pixels[static_cast<size_t>(y) * side + x] < 128;
      dark += is;
      wrong += want != is;
    }
  QRcode_free(code);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(dark, side * side / 5);  // a code, not a blank square

  const nlohmann::json other = {{"uri", "https://example.com/"}};
  EXPECT_EQ(Fetch("POST", fake_.DefaultBaseUrl() + "/v1/account/totp-qr", "token-ada", other.dump()).status, 400);
}

// The default fixture as JSON, and its times ("2026-05-01T12:00:00Z") as Unix seconds.
nlohmann::json ReadFixture() {
  std::ifstream in(DefaultFixturePath());
  return nlohmann::json::parse(in);
}
int64_t UnixSeconds(const std::string& text) {
  std::tm tm{};
  EXPECT_TRUE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << text;
  return static_cast<int64_t>(::timegm(&tm));
}

// The fixture is what the pictures of the desktop program show: it reads as
// of its own "now". A month's invoices share one currency and are dated, the
// card's detail does not restate the card, and what runs started hours, not
// months, before that moment.
TEST(Fixture, ReadsAsOfItsOwnNow) {
  const auto fixture = ReadFixture();
  const int64_t now = UnixSeconds(fixture.value("now", ""));
  for (const auto& org : fixture["orgs"]) {
    if (!org.contains("billing_overview")) continue;
    const auto& overview = org["billing_overview"];
    std::set<std::string> currencies;
    for (const auto& invoice : overview.value("invoices", nlohmann::json::array())) {
      currencies.insert(invoice.value("currency", ""));
      const int64_t period = invoice.value("period_label", int64_t{0});
      EXPECT_GT(period, now - 120 * 86400) << invoice.dump();
      EXPECT_LT(period, now) << invoice.dump();
    }
    EXPECT_LE(currencies.size(), 1u) << org["id"];
    if (overview.contains("payment_method")) {
      const auto& pm = overview["payment_method"];
      EXPECT_EQ(pm.value("detail", "").find(pm.value("last4", "-")), std::string::npos) << pm.dump();
    }
  }
  // What a page shows as "… ago" or as an added date happened days before.
  auto recent = [&](const std::string& text, const std::string& what) {
    EXPECT_LE(UnixSeconds(text), now) << what;
    EXPECT_GT(UnixSeconds(text), now - 14 * 86400) << what;
  };
  for (const auto& [sub, sessions] : fixture["sessions"].items())
    for (const auto& session : sessions) recent(session["last_seen"], session.dump());
  for (const auto& [sub, keys] : fixture["ssh_keys"].items())
    for (const auto& key : keys) recent(key["created_at"], key.dump());
  for (const auto& [ws, env] : fixture["environments"].items())
    for (const auto& version : env["versions"]) recent(version["created_at"], version.dump());
  for (const auto& org : fixture["orgs"])
    for (const auto& invitation : org["invitations"]) recent(invitation["created_at"], invitation.dump());
  for (const auto& ws : fixture["workstations"])
    if (ws.contains("running_since")) {
      EXPECT_LT(UnixSeconds(ws["running_since"]), now) << ws["id"];
      EXPECT_GT(UnixSeconds(ws["running_since"]), now - 86400) << ws["id"];
    }
}

// Whoever signs in to the desktop program against the fixture is signed in on
// this PC: the service lists that session among the account's own, marked as
// the current one, and only that one.
TEST(Fixture, EveryUserHasTheSessionOfThisPc) {
  std::ifstream in(DefaultFixturePath());
  const auto fixture = nlohmann::json::parse(in);
  for (const auto& user : fixture["users"]) {
    const std::string sub = user.value("sub", "");
    ASSERT_TRUE(fixture["sessions"].contains(sub)) << sub;
    int current = 0;
    for (const auto& session : fixture["sessions"][sub]) current += session.value("current", false) ? 1 : 0;
    EXPECT_EQ(current, 1) << sub;
  }
}

// The fixture is one account: every figure a page derives from it agrees
// with the others, as the service's own would. A job's time is the clock
// since it started, an hour of workspace time costs the catalog's price, what
// the tiers count as paid is the top-ups, one price holds for every GB
// written, both credit balances are one balance, the device in use is active
// now, and an invitation lives the 7 days the People page says.
TEST(Fixture, IsOneCoherentAccount) {
  const auto fixture = ReadFixture();
  const int64_t now = UnixSeconds(fixture.value("now", ""));
  constexpr int64_t kDay = 86400;
  const auto& catalog = fixture["catalog"];

  // Jobs: the running time the Jobs page shows is the time since the start
  // the machine card counts from; a job runs on a machine that runs.
  for (const auto& [ws, jobs] : fixture["jobs"].items())
    for (const auto& job : jobs) {
      SCOPED_TRACE(job.value("id", ""));
      const int64_t started = UnixSeconds(job.value("started_at", ""));
      const int64_t end = job.value("status", "") == "running" ? now : UnixSeconds(job.value("ended_at", ""));
      EXPECT_EQ(job.value("running_seconds", int64_t{-1}), end - started);
      for (const auto& m : fixture["machines"][ws])
        if (m["machine"].value("id", "") == job.value("machine_id", "") && job.value("status", "") == "running") {
          EXPECT_EQ(m["machine"].value("status", ""), "running");
          EXPECT_LE(UnixSeconds(m["machine"].value("running_since", "")), started);
        }
    }
  // Machines: a paused machine's disk holds what was written on it (its
  // monthly cost is that at the storage price), and a workspace holds no
  // more machines than its organization's limit.
  for (const auto& [ws, machines] : fixture["machines"].items()) {
    for (const auto& m : machines) {
      if (m["machine"].value("status", "") == "paused") {
        EXPECT_GT(m["machine"].value("home_used_gb", 0), 0) << m["machine"].value("id", "");
      }
    }
    EXPECT_LE(machines.size(), fixture["machine_limits"].value(ws, 0)) << ws;
  }

  // One price per GB written, on a machine's disk and in ~/shared.
  EXPECT_EQ(catalog.value("shared_cents_per_gb_month", 0.0), catalog.value("storage_cents_per_gb_month", -1.0));

  // Workspace time: hours at the workspace's hourly price; the lines make the
  // budget's spend, and the organization's usage is its workspaces' spend.
  const int64_t hourly = catalog["base"].value("hourly_cents", int64_t{0});
  std::map<std::string, int64_t> spentByOrg;
  for (const auto& [ws, bill] : fixture["workspace_billing"].items()) {
    SCOPED_TRACE(ws);
    int64_t sum = 0;
    for (const auto& line : bill["lines"]) {
      sum += line.value("cents", int64_t{0});
      if (line.value("key", "") != "compute") continue;
      const int64_t hours = line.value("units", int64_t{0});
      EXPECT_EQ(hours * hourly, line.value("cents", int64_t{0}));
      EXPECT_EQ(line.value("sublabel", ""), std::to_string(hours) + " h");
    }
    EXPECT_EQ(sum, bill.value("spent_cents", int64_t{0}));
    EXPECT_EQ(sum, bill["budget"].value("spent_cents", int64_t{0}));
    for (const auto& w : fixture["workstations"])
      if (w.value("id", "") == ws) spentByOrg[w.value("org_id", "")] += sum;
  }

  for (const auto& org : fixture["orgs"]) {
    SCOPED_TRACE(org.value("id", ""));
    if (org.contains("billing_overview")) {
      const auto& usage = org["billing_overview"]["usage"];
      int64_t items = 0;
      for (const auto& item : usage["line_items"]) items += item.value("amount", int64_t{0});
      EXPECT_EQ(items, usage.value("estimated_total", int64_t{0}));
      EXPECT_EQ(items, spentByOrg[org.value("id", "")]);
    }
    for (const auto& invitation : org["invitations"])
      EXPECT_EQ(UnixSeconds(invitation.value("expires_at", "")) - UnixSeconds(invitation.value("created_at", "")),
                7 * kDay);
    if (!org.contains("credit") || !org["credit"].contains("top_ups")) continue;
    const auto& credit = org["credit"];
    // What the tiers count as paid is the top-ups the history lists; the first
    // of them is when paying began, and those of the last 30 days fill the month.
    int64_t paid = 0, recent = 0, first = now;
    const int64_t autoAmount = credit.contains("auto_recharge") ? credit["auto_recharge"].value("amount_cents", 0) : 0;
    for (const auto& t : credit["top_ups"]) {
      const int64_t at = UnixSeconds(t.value("created", ""));
      paid += t.value("credit_cents", int64_t{0});
      if (at > now - 30 * kDay) recent += t.value("credit_cents", int64_t{0});
      first = std::min(first, at);
      EXPECT_GE(t.value("total_cents", int64_t{0}), t.value("credit_cents", int64_t{0})) << t.dump();
      if (t.value("source", "") == "auto") {
        EXPECT_EQ(t.value("credit_cents", int64_t{0}), autoAmount) << t.dump();
      }
    }
    EXPECT_EQ(credit.value("paid_cents", int64_t{0}), paid);
    EXPECT_EQ(UnixSeconds(credit.value("first_paid_at", "")), first);
    EXPECT_EQ(credit.value("added_30_days_cents", int64_t{0}), recent);
    EXPECT_EQ(credit.value("room_cents", int64_t{0}), credit["tier"].value("credit_per_30_days_cents", 0) - recent);
    EXPECT_EQ(credit.value("available_cents", int64_t{0}),
              credit.value("credit_cents", int64_t{0}) - credit.value("drawn_cents", int64_t{0}));
    // The tier is the highest one whose payment and age the account has.
    int level = 0;
    for (const auto& tier : credit["ladder"])
      if (paid >= tier.value("need_paid_cents", 0) && now - first >= tier.value("need_days", 0) * kDay)
        level = std::max(level, tier.value("level", 0));
    EXPECT_EQ(credit["tier"].value("level", -1), level);
    EXPECT_EQ(credit["next"].value("level", -1), level + 1);
    EXPECT_EQ(org.value("machine_limit", 0), credit["tier"].value("machines_at_once", -1));
    EXPECT_EQ(org["next_limit"].value("limit", 0), credit["next"].value("machines_at_once", -1));
    EXPECT_EQ(org["next_limit"].value("paid_cents", 0), credit["next"].value("need_paid_cents", -1));
  }

  // The credit the Referrals page shows is the one the invoices draw on.
  const std::string defaultOrg = fixture.value("default_org_id", "");
  for (const auto& org : fixture["orgs"]) {
    if (org.value("id", "") == defaultOrg) {
      EXPECT_EQ(fixture["referrals"]["user-ada"].value("credit_balance_cents", -1),
                org["billing_overview"].value("credit_balance_cents", -2));
    }
  }

  // The session of this PC is in use now.
  for (const auto& [sub, sessions] : fixture["sessions"].items()) {
    for (const auto& session : sessions) {
      if (session.value("current", false)) {
        EXPECT_EQ(UnixSeconds(session.value("last_seen", "")), now) << sub;
      }
    }
  }
}

}  // namespace
}  // namespace pelora::testing
