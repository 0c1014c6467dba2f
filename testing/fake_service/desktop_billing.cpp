// Billing: the overview, credit, a workspace's bill and budget, referrals, payers and the spend cap.
#include "testing/fake_service/desktop_routes.h"

namespace pelora::testing::fake::desktop {

// Registers the billing handlers on the service. They work straight on c.state: credit and the
// stored overview sit inside the organization object, bills and budgets under "workspace_billing"
// by workspace id, and payers and the spend cap at the top level. The cap written by the last
// route is the one the overview returns.
void BillingRoutes(FakeService& s) {
  s.Route("GET", "/v1/billing/overview", [](const Request& r, Call& c) {
    // A named organization must exist and the caller must have a role in it; both failures give
    // the same 404. With no name, the first organization in stored order that lists the caller is
    // taken. If there is none, org stays null and the reply still goes out, without an "org" part.
    std::string org_id = r.QueryParam("org");
    Json* org = nullptr;
    if (!org_id.empty()) {
      org = FindOrg(c.state, org_id);
      if (org == nullptr || RoleIn(c.state, org_id, c.sub).empty()) return NotFound("organization");
    } else {
      for (Json& o : c.state["orgs"]) {
        if (FindMember(o, c.sub)) {
          org = &o;
          break;
        }
      }
    }
    // value() returns a copy, so the fields added below reach the reply and not the stored
    // overview.
    Json reply = org ? org->value("billing_overview", Json::object()) : Json::object();
    if (!reply.contains("configured")) reply["configured"] = false;
    if (c.state.contains("spend_cap")) reply["spend_cap"] = c.state["spend_cap"];
    if (org) {
      // OrgView works out the role for this caller. Its owner list and counts are left out of the
      // reply.
      Json view = OrgView(c, *org);
      reply["org"] = {{"id", view["id"]},
                      {"name", view["name"]},
                      {"role", view["role"]},
                      {"signup", view["signup"]},
                      {"your_customer", view["your_customer"]}};
      // A stored card_added_by_you survives only when card_added_by has no sub to compare;
      // otherwise the check below replaces it.
      for (const char* k : {"card_added_by", "card_added_by_you", "card_holder"}) {
        if (org->contains(k)) reply["org"][k] = (*org)[k];
      }
      // Whose card it is depends on who asks.
      if (org->contains("card_added_by") && (*org)["card_added_by"].is_object() &&
          (*org)["card_added_by"].contains("sub"))
        reply["org"]["card_added_by_you"] = (*org)["card_added_by"].value("sub", "") == c.sub;
    }
    return JsonReply(reply);
  });
  s.Route("GET", "/v1/orgs/{org}/credit", [](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    if (org == nullptr || RoleIn(c.state, r.Param("org"), c.sub).empty()) return NotFound("organization");
    if (!org->contains("credit")) return NotFound("credit");
    return JsonReply((*org)["credit"]);
  });
  s.Route("GET", "/v1/workspaces/{ws}/billing", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    // This is a copy, so the name and the caller's role added next are not saved. Slot itself does
    // leave an empty bill in the state when there was none.
    Json bill = Slot(c.state, "workspace_billing", r.Param("ws"), Json::object());
    bill["workspace_id"] = r.Param("ws");
    bill["workspace"] = ws->value("name", "");
    bill["role"] = RoleIn(c.state, ws->value("org_id", ""), c.sub);
    return JsonReply(bill);
  });
  s.Route("PUT", "/v1/workspaces/{ws}/budget", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json b = Body(r);
    // is_number must come before get<double>, which throws on a string. Zero and fractions pass
    // and are stored as sent; -1 gets the 400.
    if (!b.contains("cap_cents") || !b["cap_cents"].is_number() || b["cap_cents"].get<double>() < 0) {
      return ErrorReply(400, "cap_cents must be a number of cents");
    }
    // A reference here, unlike in the GET above: the budget has to land in the stored bill so that
    // the next read shows it.
    Json& bill = Slot(c.state, "workspace_billing", r.Param("ws"), Json::object());
    bill["budget"]["cap_cents"] = b["cap_cents"];
    return JsonReply(bill["budget"]);
  });
  // Each user has a referral link and referrals of their own.
  s.Route("GET", "/v1/referrals",
          [](const Request&, Call& c) { return JsonReply(Slot(c.state, "referrals", c.sub, Json::object())); });
  s.Route("GET", "/v1/payers", [](const Request&, Call& c) {
    if (!c.state.contains("payers")) return ErrorReply(501, "payers are not offered");
    return JsonReply({{"payers", c.state["payers"]}});
  });
  s.Route("PUT", "/v1/payers/{id}/details", [](const Request& r, Call& c) {
    // The contains check also keeps [] from inserting a null "payers", which would turn the 501 of
    // the route above into a 200.
    Json* payer = c.state.contains("payers") ? FindById(c.state["payers"], r.Param("id")) : nullptr;
    if (payer == nullptr) return NotFound("payer");
    Json b = Body(r);
    // Text gives an empty string for a missing or non-string email, so those fail here too. The
    // body then replaces the old details whole; a field left out is dropped, not merged.
    if (Text(b, "email").find('@') == std::string::npos) return ErrorReply(400, "an email for invoices is needed");
    (*payer)["details"] = b;
    return JsonReply(*payer);
  });
  s.Route("PUT", "/v1/billing/spend-cap", [](const Request& r, Call& c) {
    Json b = Body(r);
    if (!b.contains("cap_cents") || !b["cap_cents"].is_number()) return ErrorReply(400, "cap_cents must be a number");
    if (!r.QueryParam("org").empty() && !IsOwner(c, r.QueryParam("org")))
      return ErrorReply(404, "organization not found");
    Json& cap = c.state["spend_cap"];
    // The defaults are for the first cap only. Later calls keep the stored spent_cents, which the
    // comparison below needs.
    if (!cap.is_object()) cap = {{"spent_cents", 0}, {"reached", false}, {"reached_at", 0}, {"fixed", false}};
    cap["cap_cents"] = b["cap_cents"];
    const double limit = b["cap_cents"].get<double>();
    // Reached means spent up to the cap, not past it: with 5000 spent, a cap of 5000 gives true
    // and 5001 gives false. A cap of zero or less counts as no limit and gives false.
    cap["reached"] = limit > 0 && cap.value("spent_cents", 0) >= limit;
    return JsonReply(cap);
  });
}

}  // namespace pelora::testing::fake::desktop
