// The Billing page: its frame, the load that decides which view it shows,
// and the organization, member and workspace views built from the card kit.
#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/orchestrator/credit_records.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/wsbill_records.h"
#include "PeloraWindows/screens/billing/billing_dates.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace pelora::orchestrator {

// An empty text, which FetchOrgCredit returns when it has no usable reply, and a text that makes
// the parser throw both come out as no credit. The page then draws its version without credit
// instead of failing the whole load.
std::optional<pelora::linux_client::credit::Credit> ParseCreditReply(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  try {
    return pelora::linux_client::credit::ParseCredit(pelora::util::ToUtf8(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pelora::orchestrator

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {

// Only owners come to see this text, since LoadBilling draws the member view for everyone else
// before it looks at a failure.
constexpr const wchar_t* kLoadFailed = L"Couldn't load billing. Sign out and back in to retry.";

// The "org" object of an overview reply; none when the reply has none.
std::optional<pelora::linux_client::wsbill::Payer> ReadBillingOrg(const std::wstring& reply) {
  // The whole reply is parsed here just for the payer. A reply that makes the parser throw costs
  // only the card reminder, and the rest of the page is still drawn.
  try {
    return pelora::linux_client::wsbill::ParsePayer(pelora::platform::ParseOutsideJson(ToUtf8(reply)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Counts a load while it runs, so tests and ui_dump can wait for it.
struct BillingTaskCount {
  App& app;
  // The count goes up here and down in the destructor, so every way out of the load, an early
  // co_return or an exception included, brings it back. The object holds a plain reference and
  // must not outlive the App.
  explicit BillingTaskCount(App& a) : app(a) { ++app.BillingTasks; }
  ~BillingTaskCount() { --app.BillingTasks; }
};

// A small wrapping note under a card.
Ref<xaml::TextBlock> BillingNote(const std::wstring& text) {
  auto note = Text(text, 12, FaintText(), xaml::FontWeights::Normal);
  note->TextWrapping(xaml::TextWrapping::Wrap);
  return note;
}
// Shown under the member view and under the workspace view without credit. With credit, the
// workspace view ends in a note about how the invoice is paid instead.
const wchar_t* const kLineNote =
    L"The workspace and each machine have a line of their own, for the hours they ran. Storage bills around the "
    L"clock, whether anything is running or not.";
}  // namespace

// ---- card kit --------------------------------------------------------------

Ref<xaml::Border> App::BillingCard(const Ref<xaml::UIElement>& header, const Ref<xaml::UIElement>& body) {
  // Either part may be null. A null one is simply not added, so the stack's spacing leaves no gap
  // for it.
  auto card = Card();
  card->CornerRadius(xaml::CornerRadiusUniform(16));
  card->Padding(xaml::Thickness{24, 20, 24, 20});
  auto stack = make<xaml::StackPanel>();
  stack->Orientation(xaml::Orientation::Vertical);
  stack->Spacing(16);
  if (header) stack->Children().Append(header);
  if (body) stack->Children().Append(body);
  card->Child(stack);
  return card;
}

// Lays out one line of a card: the left part takes all spare width, and the right part is as wide
// as its content and sits at the edge. Both sides may be null.
Ref<xaml::Grid> App::BillingRow(const Ref<xaml::UIElement>& left, const Ref<xaml::UIElement>& right, double padding) {
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  grid->Padding(xaml::Thickness{0, padding, 0, padding});
  if (left) {
    // Alignment belongs to FrameworkElement, so an element that isn't one is still added, just
    // without being centred.
    if (auto fe = xaml::as<xaml::FrameworkElement>(left)) fe->VerticalAlignment(xaml::VerticalAlignment::Center);
    grid->Children().Append(left);
  }
  if (right) {
    if (auto fe = xaml::as<xaml::FrameworkElement>(right)) {
      fe->VerticalAlignment(xaml::VerticalAlignment::Center);
      fe->HorizontalAlignment(xaml::HorizontalAlignment::Right);
    }
    // Without this the right part would land in column 0, on top of the left one.
    xaml::Grid::SetColumn(right, 1);
    grid->Children().Append(right);
  }
  return grid;
}

Ref<xaml::TextBlock> App::CardTitle(const std::wstring& text) {
  return Text(text, 16, TextColor(), xaml::FontWeights::SemiBold);
}

Ref<xaml::TextBlock> App::MonoText(const std::wstring& text, double size, Color color) {
  auto t = Text(text, size, color, xaml::FontWeights::Normal);
  t->FontFamily(kMonoFont);
  return t;
}

// A card whose header is its title alone.
Ref<xaml::Border> App::SectionCard(const std::wstring& title, const Ref<xaml::UIElement>& body) {
  return BillingCard(BillingRow(CardTitle(title), nullptr, 0), body);
}

// Drops the cents only when there are none to lose: 2000 gives 20 * 100 == 2000 and reads "$20",
// while 2050 also divides to 20 but fails the comparison and goes to MoneyText with its cents.
std::wstring App::WholeDollarsText(int64_t cents) {
  const int64_t dollars = cents / 100;
  if (dollars * 100 == cents) return L"$" + FromUtf8(pelora::util::GroupThousands(dollars));
  return MoneyText(cents, L"usd");
}

// Names a card for use in a sentence or row: "visa" and "4242" give "Visa •••• 4242". Without the
// last four digits the brand is ignored and the text is "your card"; with digits but no brand it
// starts with "Card".
std::string App::CardLabel(std::string brand, std::string last4) {
  if (last4.empty()) return "your card";
  std::string name;
  std::string lower = brand;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "amex") {
    name = "American Express";
  } else if (brand.empty()) {
    name = "Card";
  } else {
    name = brand;
    // Safe to index, since the empty brand was handled in the branch above. Only the first letter
    // changes; the rest keeps the case it came in.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  return name + " \u2022\u2022\u2022\u2022 " + last4;
}

// Turns each top-up of the credit into a history row, in the order they come. The callers add
// invoice rows behind these and then call SortHistoryRows on the lot.
std::vector<pelora::linux_client::credit::HistoryRow> App::TopUpRows(const pelora::linux_client::credit::Credit& credit,
                                                                     const std::string& cardLabel) {
  std::vector<pelora::linux_client::credit::HistoryRow> rows;
  for (const auto& t : credit.top_ups) {
    pelora::linux_client::credit::HistoryRow row;
    row.id = t.id;
    row.at = t.created;
    row.kind = "Top-up";
    // The card on file now need not be the one charged then, and a top-up
    // names none of its own: the card is left out.
    row.details = std::string(t.source == "auto" ? "Auto-recharge" : "Added by hand");
    (void)cardLabel;  // a top-up names no card of its own
    row.details += " \u00b7 " + pelora::util::DollarsText(t.total_cents) + " with tax";
    row.status = "paid";
    // The two amounts differ by the tax. A top-up with a total of 1080 cents and a credit of 1000
    // shows 1080 as charged and 1000 as the amount.
    row.charged_cents = t.total_cents;
    row.amount_cents = t.credit_cents;
    row.currency = "usd";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Newest first. Times below zero count as zero, so rows without a usable time gather at the end,
// and the stable sort keeps rows of equal time in the order they were added, top-ups before
// invoices.
void App::SortHistoryRows(std::vector<pelora::linux_client::credit::HistoryRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::max<int64_t>(a.at, 0) > std::max<int64_t>(b.at, 0);
  });
}

// Gives a day on the user's clock, such as "Mar 3, 2025". Zero, a negative time or one that can't
// be converted reads as a dash, so a missing date never shows up as a day in 1970.
std::wstring App::DateShortText(int64_t seconds) {
  static const wchar_t* kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                     L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  if (seconds <= 0) return L"\u2014";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return L"\u2014";
  const int m = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
  return std::wstring(kMonths[m]) + L" " + std::to_wstring(tm.tm_mday) + L", " + std::to_wstring(tm.tm_year + 1900);
}

// ---- page and load -----------------------------------------------------------

void App::BuildBillingPage() {
  Trace.pagesBuilt.push_back(L"billing");  // the shell's tests follow page builds here
  auto page = make<xaml::StackPanel>();
  page->Orientation(xaml::Orientation::Vertical);
  page->Spacing(24);
  page->Padding(xaml::Thickness{40, 32, 40, 40});
  auto header = PageHeader(L"Billing", L"Payment settings and invoices");
  // Cleared first so that a header of another shape leaves no pointer to the previous page's
  // subtitle. The lookup below relies on PageHeader putting a panel first, with the subtitle as
  // that panel's second child; the views check for null before they write to it.
  BillingSubtitle = nullptr;
  if (auto titles = xaml::as<xaml::Panel>(header->Children().GetAt(0)))
    BillingSubtitle = xaml::as<xaml::TextBlock>(titles->Children().GetAt(1));
  page->Children().Append(header);
  // Everything below the header lives in this panel. The views and ShowBillingMessage clear and
  // refill it, so it has to exist before the message and the load that follow.
  BillingBody = make<xaml::StackPanel>();
  BillingBody->Orientation(xaml::Orientation::Vertical);
  BillingBody->Spacing(16);
  page->Children().Append(BillingBody);
  MountPage(page);
  // Put up before the load starts, so the page has something to show until one of the views or the
  // failure text replaces it.
  ShowBillingMessage(L"Loading billing\u2026");
  LoadBilling();
}

void App::ShowBillingMessage(const std::wstring& text) {
  // The body is null when no billing page has been built, and then there is nowhere to write.
  if (!BillingBody) return;
  BillingBody->Children().Clear();
  auto line = Text(text, 14, MutedText());
  line->Margin(xaml::ThicknessUniform(4));
  line->TextWrapping(xaml::TextWrapping::Wrap);
  BillingBody->Children().Append(line);
}

// Gives the reply's text only for status 200. Any other status, or an exception, gives an empty
// string, which ParseCreditReply reads as no credit, so a failure here never stops the load around
// it.
IAsyncOperation<std::wstring> App::FetchOrgCredit(std::wstring orgId) {
  try {
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    std::wstring body = co_await client.GetOrgCreditAsync(orgId);
    if (client.last_status == 200) co_return body;
  } catch (const std::exception&) {
  }
  co_return std::wstring();
}

// A result is dropped when a newer load started, the page is gone or left,
// or another organization became current meanwhile.
bool App::BillingLoadStale(uint64_t generation, const std::wstring& orgId) const {
  // Compares with the App's present state, so it belongs after ResumeOnUi and before anything is
  // drawn. It doesn't look at the selected workspace; the workspace branch of LoadBilling checks
  // that itself.
  return generation != BillingGeneration || !BillingBody || CurrentPage != Page::Billing || CurrentOrgId != orgId;
}

// Picks one of three views. A selected workspace that is found in the list gets its own bill, or
// the member view if the user isn't an owner. With no such workspace, or when the server answers
// 501 for it, owners get the organization view and others the member view without figures.
fire_and_forget App::LoadBilling() {
  // Other areas' screen tests read the call record.
  Trace.calls.push_back(L"LoadBilling");
  // Nothing awaits this coroutine, so it holds its own reference to keep the App alive across the
  // requests. It is declared before the counter, which is therefore destroyed first, while the App
  // still exists.
  auto self = get_strong();
  BillingTaskCount counted(*this);
  try {
    // Only the newest load may draw: an older one that lands later would
    // show a state the user has already left.
    const uint64_t generation = ++BillingGeneration;
    // The pointer is null both when nothing is selected and when the selected id isn't in the
    // list. BillingAwaitsWorkspaces records either case.
    const auto* ws = SelectedWorkspaceId.empty() ? nullptr : FindWorkstation(SelectedWorkspaceId);
    BillingAwaitsWorkspaces = ws == nullptr;
    // From here to wsListName the state is copied before the first co_await. The selection, the
    // organization and the list can change while a request runs, so neither ws nor these members
    // are read as the load's inputs afterwards.
    const std::wstring orgId = CurrentOrgId;
    const std::wstring orgName = CurrentOrgDisplayName();
    const bool owner = CurrentOrgIsOwner();
    const bool listLoaded = OrgList.loaded;
    const std::wstring wsId = ws ? ws->id : std::wstring();
    const std::wstring wsRegion = ws ? ws->region : std::wstring();
    const std::wstring wsListName = ws ? ws->name : std::wstring();

    bool orgView = ws == nullptr;
    if (ws) {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::ApiBaseForRegion(wsRegion),
                                                      ApiTokenSource());
      const std::wstring reply = co_await client.GetWorkspaceBillingAsync(wsId);
      // Read right after the call, as last_status describes the client's latest request. The
      // organization calls below use clients of their own and leave it alone.
      const int32_t status = client.last_status;
      std::optional<pelora::linux_client::credit::Credit> credit;
      std::optional<pelora::linux_client::wsbill::Payer> billingOrg;
      const bool ok = status >= 200 && status <= 299;
      // The payer and credit are asked for only when the view will use them: for an owner, with a
      // known organization and a bill that arrived. Otherwise both stay empty.
      if (owner && listLoaded && ok) {
        pelora::orchestrator::OrchestratorClient org(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
        // Of the overview only its "org" object (the card reminder) is used here.
        billingOrg = ReadBillingOrg(co_await org.GetBillingOverviewAsync(orgId));
        const std::wstring creditReply = co_await FetchOrgCredit(orgId);
        credit = pelora::orchestrator::ParseCreditReply(creditReply);
      }
      // The requests may finish on another thread, while the state checks and drawing below need
      // the UI thread.
      co_await ResumeOnUi();
      // On top of the common check, the reply is dropped when another workspace was selected
      // meanwhile or this one has left the list, since its figures would appear under the wrong
      // selection.
      if (BillingLoadStale(generation, orgId) || SelectedWorkspaceId != wsId || !FindWorkstation(wsId)) co_return;
      // The session can end while the requests run. Sign-in is then shown in place of a load
      // failure.
      if (Auth && !Auth->SignedIn) {
        ShowSignIn();
        co_return;
      }
      // Stays empty for a failed status, for a body ParseBilling refuses and for one that throws,
      // so the code below has a single case to test.
      std::optional<pelora::linux_client::wsbill::Billing> billing;
      if (ok) {
        try {
          pelora::linux_client::wsbill::Billing b;
          if (pelora::linux_client::wsbill::ParseBilling(pelora::platform::ParseOutsideJson(ToUtf8(reply)), b))
            billing = std::move(b);
        } catch (const std::exception&) {
        }
      }
      // Comes before the failure checks on purpose of order: a member without a readable bill
      // still sees who pays, not the failure text.
      if (!owner) {
        RenderMemberBilling(billing, wsListName, orgName);
        co_return;
      }
      // A 501 isn't treated as a failure; it sends the owner on to the organization view below.
      if (status == 501) {
        orgView = true;
      } else if (!billing) {
        ShowBillingMessage(kLoadFailed);
        co_return;
      } else {
        // Must be set before the render call, which takes the workspace's name from here. The name
        // in the bill wins, and the list's name stands in when that is empty.
        BillingWorkspace = {wsId, wsRegion, billing->workspace.empty() ? wsListName : FromUtf8(billing->workspace)};
        RenderWorkspaceBilling(*billing, orgName, billingOrg, credit);
        co_return;
      }
    }
    if (orgView) {
      if (!owner) {
        RenderMemberBilling(std::nullopt, L"", orgName);
        co_return;
      }
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
      // Until the organization list has loaded, CurrentOrgId isn't relied on: the overview is
      // requested with an empty id and the credit isn't requested at all.
      const std::wstring overviewOrg = listLoaded ? orgId : std::wstring();
      const std::wstring reply = co_await client.GetBillingOverviewAsync(overviewOrg);
      std::optional<pelora::linux_client::credit::Credit> credit;
      if (listLoaded && !orgId.empty()) {
        const std::wstring creditReply = co_await FetchOrgCredit(orgId);
        credit = pelora::orchestrator::ParseCreditReply(creditReply);
      }
      co_await ResumeOnUi();
      if (BillingLoadStale(generation, orgId)) co_return;
      if (Auth && !Auth->SignedIn) {
        ShowSignIn();
        co_return;
      }
      // The status isn't consulted here. Whether the reply can be read as an overview alone
      // decides between the view and the failure text.
      pelora::orchestrator::BillingOverview overview;
      bool read = false;
      try {
        read = pelora::orchestrator::ParseBillingOverview(reply, overview);
      } catch (const std::exception&) {
      }
      if (!read) {
        ShowBillingMessage(kLoadFailed);
        co_return;
      }
      RenderBilling(overview, ReadBillingOrg(reply), credit, orgName);
    }
  } catch (...) {
    // The last stop for exceptions: this is a fire-and-forget coroutine, so no caller could catch
    // them.
    pelora::platform::log_current_exception(L"billing: load");
  }
}

// ---- views -------------------------------------------------------------------

void App::RenderBilling(const pelora::orchestrator::BillingOverview& overview,
                        const std::optional<pelora::linux_client::wsbill::Payer>& org,
                        const std::optional<pelora::linux_client::credit::Credit>& credit,
                        const std::wstring& orgName) {
  // Draws the organization view from data already loaded; it makes no requests. The order of the
  // Append calls is the order of the cards on the page.
  if (!BillingBody) return;
  BillingBody->Children().Clear();
  if (BillingSubtitle) BillingSubtitle->Text(L"Payment settings and invoices");
  AppendCardReminder(org);
  // An account without billing gets this one card, under the reminder if there is one, and none of
  // the cards for usage, payment or invoices.
  if (!overview.configured) {
    auto body = make<xaml::StackPanel>();
    body->Orientation(xaml::Orientation::Vertical);
    body->Spacing(8);
    body->Children().Append(Text(L"Billing isn't set up for this account yet.", 14, MutedText()));
    BillingBody->Children().Append(SectionCard(L"Billing", body));
    return;
  }
  std::string cardLabel = "your card";
  if (overview.payment_method)
    cardLabel = CardLabel(ToUtf8(overview.payment_method->brand), ToUtf8(overview.payment_method->last4));
  if (credit) {
    AppendCreditCard(*credit, OrgNameOrDefault(orgName), cardLabel);
    TierCard(*credit);
  }
  // A cap fixed by the credit is the credit's own business, not a setting.
  if (overview.spend_cap && (!credit || !overview.spend_cap->fixed))
    BillingBody->Children().Append(BuildSpendCapCard(*overview.spend_cap));
  BillingBody->Children().Append(BuildUsageCard(overview.usage, L""));
  BillingBody->Children().Append(BuildPaymentMethodCard(overview.payment_method));
  // Without credit the page ends with the invoice credit, shown only above zero, and the plain
  // invoices card. The merged history below is for credit only.
  if (!credit) {
    if (overview.credit_balance_cents > 0)
      BillingBody->Children().Append(InvoiceCreditCard(overview.credit_balance_cents));
    BillingBody->Children().Append(BuildInvoicesCard(overview.invoices));
    return;
  }
  // With credit the history, top-ups and invoices together, replaces the invoices card.
  auto rows = TopUpRows(*credit, cardLabel);
  for (const auto& inv : overview.invoices) {
    pelora::linux_client::credit::HistoryRow row;
    row.id = ToUtf8(inv.id);
    row.at = inv.period_label;
    row.kind = "Invoice";
    std::vector<std::string> parts;
    if (inv.period_label > 0) parts.push_back(pelora::util::DateText(inv.period_label));
    if (!inv.number.empty()) parts.push_back(ToUtf8(inv.number));
    if (!inv.summary.empty()) parts.push_back(ToUtf8(inv.summary));
    // The separator goes before every part but the first. As empty parts were never added, an
    // invoice without a number reads "date · summary" with no doubled dot.
    for (size_t i = 0; i < parts.size(); ++i) row.details += (i ? " \u00b7 " : "") + parts[i];
    row.status = ToUtf8(inv.status);
    // An invoice row has one figure for both columns, unlike a top-up, whose charge includes tax.
    row.charged_cents = row.amount_cents = inv.amount_due;
    row.currency = inv.currency.empty() ? "usd" : ToUtf8(inv.currency);
    // The PDF is preferred; the hosted page is the link when there is no PDF, and with neither the
    // link stays empty.
    row.url = ToUtf8(inv.pdf_url.empty() ? inv.hosted_invoice_url : inv.pdf_url);
    rows.push_back(std::move(row));
  }
  SortHistoryRows(rows);
  BillingBody->Children().Append(BuildHistoryCard(std::move(rows)));
}

// Also serves when there is no bill to show: it then stops after the "Paid by" card. An empty
// workspace name blanks the subtitle, so the owner's wording from BuildBillingPage doesn't stay.
void App::RenderMemberBilling(const std::optional<pelora::linux_client::wsbill::Billing>& billing,
                              const std::wstring& workspaceName, const std::wstring& orgName) {
  if (!BillingBody) return;
  BillingBody->Children().Clear();
  if (BillingSubtitle)
    BillingSubtitle->Text(workspaceName.empty() ? L"" : L"What " + workspaceName + L" ran this month.");
  // The organization's name comes first, and the bill's payer label is used only when that is
  // empty. With neither, the name is left blank.
  std::wstring payer = orgName;
  if (payer.empty() && billing && billing->payer) payer = FromUtf8(billing->payer->label);
  // The payer, and the note in what is left beside it, where it wraps.
  auto row = make<xaml::Grid>();
  row->ColumnSpacing(10);
  row->AddColumn(xaml::GridLengthAuto());
  row->AddColumn(xaml::GridLengthStar());
  auto name = Text(payer, 20, TextColor(), xaml::FontWeights::SemiBold);
  name->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  row->Children().Append(name);
  auto note = Text(L"Only an owner sees the card, the invoices and the credit.", 12, MutedText());
  note->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  note->Margin(xaml::Thickness{0, 0, 0, 3});
  note->TextWrapping(xaml::TextWrapping::Wrap);
  xaml::Grid::SetColumn(note, 1);
  row->Children().Append(note);
  BillingBody->Children().Append(SectionCard(L"Paid by", row));
  if (!billing) return;
  BillingBody->Children().Append(BuildWorkspaceBudgetCard(*billing, true));
  BillingBody->Children().Append(BuildUsageCard(
      WorkspaceUsage(*billing), FromUtf8(pelora::util::PeriodRangeText(billing->period_start, billing->period_end))));
  BillingBody->Children().Append(BillingNote(kLineNote));
}

// Recasts a workspace's bill in the form BuildUsageCard takes, so the member and workspace views
// share that card with the organization view.
pelora::orchestrator::BillingUsage App::WorkspaceUsage(const pelora::linux_client::wsbill::Billing& billing) {
  pelora::orchestrator::BillingUsage u;
  u.period_start = billing.period_start;
  u.period_end = billing.period_end;
  u.currency = L"usd";
  for (const auto& l : billing.lines)
    u.line_items.push_back({FromUtf8(l.key), FromUtf8(l.label), FromUtf8(l.sublabel), l.cents});
  // The total is the bill's own spent figure and isn't added up from the lines, so the two needn't
  // agree to the cent.
  u.estimated_total = billing.spent_cents;
  return u;
}

// The owner's view of one workspace. Whether there is credit decides the subtitle, the credit
// cards at the top, and whether the page ends in the merged history or the workspace's invoices.
// LoadBilling must have filled BillingWorkspace first.
void App::RenderWorkspaceBilling(const pelora::linux_client::wsbill::Billing& billing, const std::wstring& orgName,
                                 const std::optional<pelora::linux_client::wsbill::Payer>& org,
                                 const std::optional<pelora::linux_client::credit::Credit>& credit) {
  if (!BillingBody) return;
  BillingBody->Children().Clear();
  // The billing's own name can be empty; the recorded one never is.
  const std::wstring wsName = BillingWorkspace.name;
  if (BillingSubtitle && credit) {
    // On credit the workspace has no section of its own on an invoice.
    BillingSubtitle->Text(OrgNameOrDefault(orgName) + L"'s credit, and what " + wsName + L" ran this month.");
  } else if (BillingSubtitle) {
    BillingSubtitle->Text(orgName.empty() ? L"What " + wsName +
                                                L" ran this month. It is a section of its own on the monthly invoice."
                                          : L"What " + wsName + L" ran this month. It is a section of its own on " +
                                                orgName + L"'s monthly invoice.");
  }
  AppendCardReminder(org);
  // Stays at this wording when the bill has no payer or the payer has no card; CardLabel gives the
  // same words for a card without its last digits.
  std::string cardLabel = "your card";
  if (billing.payer && billing.payer->card)
    cardLabel = CardLabel(billing.payer->card->brand, billing.payer->card->last4);
  if (credit) {
    AppendCreditCard(*credit, OrgNameOrDefault(orgName), cardLabel);
    TierCard(*credit);
  }
  // A fixed cap above zero takes the place of the workspace's budget card, so the page shows one
  // limit and not both. With no cap, a cap that isn't fixed, or one of zero, the budget card is
  // shown.
  if (SpendCapState && SpendCapState->fixed && SpendCapState->cap_cents > 0)
    BillingBody->Children().Append(BuildSpendCapCard(*SpendCapState));
  else
    BillingBody->Children().Append(BuildWorkspaceBudgetCard(billing, false));
  BillingBody->Children().Append(BuildUsageCard(
      WorkspaceUsage(billing), FromUtf8(pelora::util::PeriodRangeText(billing.period_start, billing.period_end))));
  if (billing.payer)
    BillingBody->Children().Append(BuildBilledToCard(*billing.payer, billing.workspace_id, credit.has_value()));
  if (credit) {
    // As in the organization view, top-ups go in first and the sort then mixes in the invoices by
    // date; here the invoice rows are those of this workspace's bill.
    auto rows = TopUpRows(*credit, cardLabel);
    for (const auto& invoice : billing.invoices) rows.push_back(WorkspaceInvoiceRow(invoice, billing.workspace));
    SortHistoryRows(rows);
    BillingBody->Children().Append(BuildHistoryCard(std::move(rows)));
    BillingBody->Children().Append(
        BillingNote(L"The monthly invoice is paid from the credit, not your card. Top-ups are charged with tax when "
                    L"you make them."));
  } else {
    BillingBody->Children().Append(BuildWorkspaceInvoicesCard(billing));
    BillingBody->Children().Append(BillingNote(kLineNote));
  }
}

}  // namespace PeloraWindows::implementation
