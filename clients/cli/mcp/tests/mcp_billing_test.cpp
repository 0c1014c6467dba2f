// pelora_invoices and pelora_set_budget: the owner's and the member's texts,
// the cents of a budget, and which budget the service is asked to change,
// in process against the fake service.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/budget.h"
#include "cli/mcp/tools.h"
#include "cli/tests/helpers.h"

namespace pelora::cli {
namespace {

using nlohmann::json;
using pelora::testing::Failure;
using test::FakeWorld;
using test::TempHome;

// The bill shared by the text checks. The second invoice has no number, month or link, and Storage
// has no quantity, so the renderers must leave those parts out without stray commas, brackets or
// dashes.
McpInvoicesOut ownerBill() {
  McpInvoicesOut b;
  b.workspace = "Design";
  b.split = true;
  b.spent_cents = 3120;
  b.budget_cents = 10000;
  b.lines = {{"Workspace time", "52 h", 3120}, {"Storage", "", 5}};
  b.payer = "Acme Studio";
  b.card = "Visa \u2022\u2022\u2022\u2022 4242";
  // The two amounts are the workspace's part and the invoice's total: 1500 and 2999 read as
  // "$15.00 of $29.99".
  b.invoices = {{"in-1", "ACME-0001", "2025-02", 1500, 2999, "paid", "https://x/pdf"},
                {"in-2", "", "", 10, 20, "open", ""}};
  return b;
}

TEST(McpInvoicesText, OwnerMemberAndNotSplit) {
  McpInvoicesOut b = ownerBill();
  EXPECT_EQ(renderMCPInvoices(b),
            "Design this period: $31.20 so far.\n"
            "  Workspace time \u2014 $31.20 (52 h)\n"
            "  Storage \u2014 $0.05\n"
            "Its budget is $100.00 a month. It emails at 80% and when it is met, and it stops nothing.\n"
            "Billed to Acme Studio (Visa \u2022\u2022\u2022\u2022 4242).\n"
            "Its part of each monthly invoice:\n"
            "  2025-02, invoice ACME-0001, $15.00 of $29.99, paid \u2014 https://x/pdf\n"
            "  $0.10 of $0.20, open\n");
  // A member hears who pays by name only, and no invoices.
  EXPECT_EQ(renderMCPMemberInvoices(b),
            "Design this period: $31.20 so far.\n"
            "  Workspace time \u2014 $31.20 (52 h)\n"
            "  Storage \u2014 $0.05\n"
            "Its budget is $100.00 a month. It emails the owners at 80% and when it is met, and it stops nothing.\n"
            "Paid by Acme Studio. Only an owner sees the card, the invoices and the credit.\n");

  // When the card text equals the payer's name, the name must not be repeated in brackets. A
  // budget of 0 cents reads as no budget at all.
  b.card = b.payer;
  b.budget_cents = 0;
  b.invoices.clear();
  const std::string t = renderMCPInvoices(b);
  EXPECT_NE(t.find("It has no budget set.\nBilled to Acme Studio.\nNo invoice has charged for it yet.\n"),
            std::string::npos)
      << t;

  // split is left at its default here, which selects the explanation in place of a bill. Unlike
  // the other texts it must not end in a newline.
  McpInvoicesOut none;
  none.workspace = "Design";
  const std::string ns = renderMCPInvoices(none);
  EXPECT_EQ(ns.rfind("Invoices are not split by workspace yet: each monthly invoice covers the whole account", 0), 0u);
  EXPECT_NE(ns.find("/dashboard/billing. pelora_spend says"), std::string::npos);
  EXPECT_NE(ns.back(), '\n');
}

TEST(McpBudget, CentsRoundHalfUpAndRefuseNonsense) {
  struct Case {
    double usd;
    bool ok;
    int64_t cents;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Half a cent rounds up: 12.345 is 1234.5 cents and becomes 1235, and 0.005 becomes 1, while
  // 0.004 falls to 0. One million dollars is the highest amount accepted, and a cent more is
  // refused, as are negative, infinite and NaN amounts.
  const Case cases[] = {
      {12.345, true, 1235},     {0.004, true, 0},           {50, true, 5000},  {0, true, 0},
      {0.005, true, 1},         {1000000, true, 100000000}, {-0.01, false, 0}, {-50, false, 0},
      {1000000.01, false, 0},   {1e300, false, 0},          {inf, false, 0},   {-inf, false, 0},
      {std::nan(""), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usd);
    // No case expects -7, so a call that succeeds without writing its result is caught.
    int64_t cents = -7;
    Error e = mcpBudgetCents(c.usd, cents);
    EXPECT_EQ(!e, c.ok) << e.text();
    if (c.ok) {
      EXPECT_EQ(cents, c.cents);
    }
  }
}

// An empty name gives the account-wide wording, and 0 cents means the budget is switched off.
TEST(McpBudget, Messages) {
  EXPECT_EQ(mcpBudgetSet("", 0), "The budget is off. Nothing was stopping anything before, and nothing is now.\n");
  EXPECT_EQ(mcpBudgetSet("Design", 0),
            "The budget for Design is off. Nothing was stopping anything before, and nothing is now.\n");
  EXPECT_EQ(mcpBudgetSet("", 5000),
            "The budget is $50.00 a month. It emails at 80% of that and again when it is met, and it stops "
            "nothing: work in progress keeps running and nothing is refused.\n");
  EXPECT_EQ(mcpBudgetSet("Design", 1235).rfind("The budget for Design is $12.35 a month.", 0), 0u);
}

// Which request a budget call makes, by account shape.
struct BudgetWorld {
  // Declared before world, so the temporary home exists when the fake service is built and is
  // removed after it.
  TempHome home;
  FakeWorld world;
  BudgetWorld() { world.signIn(); }
  pelora::testing::FakeService& fake() { return world.service(); }
  // Makes the service answer like an account whose invoices are not split. The second rule is
  // limited to PUT, so workspace reads do not match it.
  void notSplit() {
    Failure f;
    f.status = 501;
    f.body = R"({"error":"invoices are not split by workspace"})";
    f.path_prefix = "/v1/payers";
    fake().AddFailure(f);
    f.path_prefix = "/v1/workspaces/";
    f.method = "PUT";
    fake().AddFailure(f);
  }
  // Trims the account so that a budget call naming no workspace settles on Design, even though
  // ws-lab stays in the list.
  void onlyDesign() {
    fake().WithState([](json& s) {
      json keep = json::array();
      for (json& ws : s["workstations"]) {
        if (ws["id"] == "ws-design" || ws["id"] == "ws-lab") keep.push_back(ws);
      }
      s["workstations"] = keep;
    });
  }
  // Gives the latest matching request's body, or a null value when there was none, so a missing
  // request shows up as a failed comparison and not as a read from an empty list.
  json body(const std::string& method, const std::string& path) {
    auto reqs = fake().RequestsTo(method, path);
    return reqs.empty() ? json() : json::parse(reqs.back().body);
  }
};

// No workspace is named, yet the budget must land on Design's own endpoint, and the organization's
// cap must not be touched as well.
TEST(McpBudget, WorkspaceBudgetWhenSplit) {
  BudgetWorld w;
  w.onlyDesign();
  McpArgs args;
  args.monthly_usd = 12.345;
  McpCommandResult out;
  ASSERT_FALSE(mcpSetBudget(Context(), args, out));
  EXPECT_EQ(out.workspace, "Design");
  EXPECT_EQ(out.message.rfind("The budget for Design is $12.35 a month.", 0), 0u);
  EXPECT_EQ(w.body("PUT", "/v1/workspaces/ws-design/budget")["cap_cents"], 1235);
  EXPECT_TRUE(w.fake().RequestsTo("PUT", "/v1/billing/spend-cap").empty());
}

TEST(McpBudget, OrganizationBudgetWhenNotSplit) {
  BudgetWorld w;
  w.onlyDesign();
  w.notSplit();
  McpArgs args;
  args.monthly_usd = 50;
  McpCommandResult out;
  ASSERT_FALSE(mcpSetBudget(Context(), args, out));
  // The change covers the whole account, so the result must not claim a workspace.
  EXPECT_EQ(out.workspace, "");
  EXPECT_EQ(out.message.rfind("The budget is $50.00 a month.", 0), 0u);
  auto caps = w.fake().RequestsTo("PUT", "/v1/billing/spend-cap");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].QueryParam("org"), "org-acme");
  EXPECT_EQ(json::parse(caps[0].body)["cap_cents"], 5000);
}

// Both blocks use the same account with several workspaces. Only a split account needs to be told
// which one is meant, because otherwise there is a single cap to change.
TEST(McpBudget, SeveralWorkspaces) {
  {
    BudgetWorld w;  // split: the workspace must be named
    McpArgs args;
    args.monthly_usd = 10;
    McpCommandResult out;
    Error e = mcpSetBudget(Context(), args, out);
    ASSERT_TRUE(e);
    // The search text stops before the closing bracket, so more names may follow these three.
    EXPECT_NE(e.text().find("this account has several workspaces (Design, Render farm, New one"), std::string::npos)
        << e.text();
    EXPECT_TRUE(w.fake().RequestsTo("PUT", "/v1/billing/spend-cap").empty());
  }
  {
    BudgetWorld w;  // not split: the default organization's cap, no id sent
    w.notSplit();
    McpArgs args;
    // Zero is a valid amount: it still sends a request, which switches the cap off.
    args.monthly_usd = 0;
    McpCommandResult out;
    ASSERT_FALSE(mcpSetBudget(Context(), args, out));
    EXPECT_EQ(out.message, mcpBudgetSet("", 0));
    auto caps = w.fake().RequestsTo("PUT", "/v1/billing/spend-cap");
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].QueryParam("org"), "");
  }
}

TEST(McpBudget, RefusedAmountSendsNothing) {
  BudgetWorld w;
  McpArgs args;
  args.workspace = "Design";
  args.monthly_usd = -5;
  McpCommandResult out;
  ASSERT_TRUE(mcpSetBudget(Context(), args, out));
  // Checks for no requests of any kind, so the amount must be refused before the workspace is even
  // looked up.
  EXPECT_TRUE(w.fake().Requests().empty());
}

TEST(McpInvoices, OwnerAndMemberThroughTheService) {
  BudgetWorld w;
  McpArgs args;
  // Lower case on purpose: the name must still find Design, whose own spelling is the one shown.
  args.workspace = "design";
  McpToolResult out;
  ASSERT_FALSE(mcpInvoices(Context(), args, out));
  EXPECT_EQ(out.text.rfind("Design this period: $31.20 so far.\n", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("Billed to Acme Studio (Visa"), std::string::npos) << out.text;
  ASSERT_TRUE(out.structured);

  // The failures are added only after the first call has passed, so the same world serves both a
  // split and an unsplit account. A 501 from the billing read must then become an explanation and
  // not a tool error.
  w.notSplit();
  w.fake().AddFailure([] {
    Failure f;
    f.status = 501;
    f.path_prefix = "/v1/workspaces/ws-design/billing";
    return f;
  }());
  McpToolResult none;
  ASSERT_FALSE(mcpInvoices(Context(), args, none));
  EXPECT_EQ(none.text.rfind("Invoices are not split by workspace yet", 0), 0u) << none.text;
}

}  // namespace
}  // namespace pelora::cli
