// The Referrals page: the user's link with its copy button, the referral
// credit, and one row per person who signed up with the link.
#include <chrono>
#include <ctime>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clipboard.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::orchestrator::ReferralEntry;
using pelora::orchestrator::ReferralsOverview;
using xaml::make;

namespace {

// Counts a running load in BillingTasks for as long as the object lives, so every way out of the
// coroutine, exceptions included, lowers the count again. It holds a plain reference, so the App
// must outlive it.
struct ReferralTaskCount {
  App& app;
  explicit ReferralTaskCount(App& a) : app(a) { ++app.BillingTasks; }
  ~ReferralTaskCount() { --app.BillingTasks; }
};

}  // namespace

// Lays out the header and an empty ReferralsBody, then starts the load. ReferralsBody has to exist
// before the last two calls: ShowReferralsMessage returns without drawing when it is null, and
// LoadReferrals remembers the panel it was started for.
void App::BuildReferralsPage() {
  Trace.pagesBuilt.push_back(L"referrals");  // the shell's tests follow page builds here
  auto page = make<xaml::StackPanel>();
  page->Orientation(xaml::Orientation::Vertical);
  page->Spacing(24);
  page->Padding(xaml::Thickness{40, 32, 40, 40});
  page->Children().Append(PageHeader(L"Referrals", L"Invite someone, earn boost credit"));
  ReferralsBody = make<xaml::StackPanel>();
  ReferralsBody->Orientation(xaml::Orientation::Vertical);
  ReferralsBody->Spacing(16);
  page->Children().Append(ReferralsBody);
  MountPage(page);
  ShowReferralsMessage(L"Loading referrals\u2026");
  LoadReferrals();
}

// Replaces whatever the body holds with one line of muted text. It serves both the loading line
// and the load error, so neither can pile up on top of older content.
void App::ShowReferralsMessage(const std::wstring& text) {
  if (!ReferralsBody) return;
  ReferralsBody->Children().Clear();
  auto line = Text(text, 14, MutedText());
  line->Margin(xaml::ThicknessUniform(4));
  line->TextWrapping(xaml::TextWrapping::Wrap);
  ReferralsBody->Children().Append(line);
}

// Fetches and parses the referrals, then hands them to RenderReferrals. self keeps the App alive
// across the awaits. counted is declared after self and so is destroyed before it, which keeps its
// reference valid to the end.
fire_and_forget App::LoadReferrals() {
  auto self = get_strong();
  ReferralTaskCount counted(*self);
  try {
    // Only the newest load draws: an older reply landing later is stale.
    const uint64_t generation = ++self->ReferralsGeneration;
    // Holding the panel keeps it alive during the request, so a rebuilt page cannot get a panel at
    // the same address and pass the comparison below by accident.
    auto body = self->ReferralsBody;
    std::wstring reply;
    {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
      reply = co_await client.GetReferralsAsync();
    }
    // The checks and drawing below touch page state and controls, so the coroutine returns to the
    // UI thread before any of them.
    co_await self->ResumeOnUi();
    // The reply is dropped if a newer load began, the page was rebuilt or the user moved to
    // another page. For example, a load numbered 4 that finds the counter at 5 returns without
    // drawing.
    if (generation != self->ReferralsGeneration || !self->ReferralsBody || self->ReferralsBody != body ||
        self->CurrentPage != Page::Referrals)
      co_return;
    // If the session ended while the request ran, the user gets the sign-in screen instead of a
    // load error.
    if (self->Auth && !self->Auth->SignedIn) {
      self->ShowSignIn();
      co_return;
    }
    ReferralsOverview overview;
    bool read = false;
    try {
      // An empty reply is not parsed at all. Empty, rejected and throwing input all end with read
      // false and share one message.
      read = !reply.empty() && pelora::orchestrator::ParseReferrals(reply, overview);
    } catch (const std::exception&) {
      read = false;
    }
    if (!read) {
      self->ShowReferralsMessage(L"Couldn't load referrals. Sign out and back in to retry.");
      co_return;
    }
    self->RenderReferrals(overview);
  } catch (...) {
    pelora::platform::log_current_exception(L"billing: load referrals");
  }
}

// Redraws the whole body from one reply. The link card comes first whether or not there are
// referrals; with none, the empty state takes the place of both the credit card and the list.
void App::RenderReferrals(const ReferralsOverview& overview) {
  if (!ReferralsBody) return;
  ReferralsBody->Children().Clear();
  ReferralsBody->Children().Append(BuildReferralLinkCard(overview));
  if (overview.referrals.empty()) {
    ReferralsBody->Children().Append(BuildReferralsEmptyState(overview));
    return;
  }
  ReferralsBody->Children().Append(BuildReferralCreditCard(overview));
  ReferralsBody->Children().Append(BuildReferralListCard(overview));
}

std::wstring App::StripLinkScheme(const std::wstring& link) {
  if (link.rfind(L"https://", 0) == 0) return link.substr(8);
  if (link.rfind(L"http://", 0) == 0) return link.substr(7);
  return link;
}

// Builds a fresh icon and label on each call. The copy button swaps its whole content between the
// "Copy link" and "Copied" looks, and both come from here so that they keep the same layout.
Ref<xaml::StackPanel> App::CopyButtonContent(const std::wstring& glyph, const std::wstring& label) {
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(8);
  row->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The content sits on the primary button: it takes the button's label colour,
  // as every other primary button's label does.
  row->Children().Append(Icon(glyph, 13, OnAccent()));
  auto text = Text(label, 14, OnAccent(), xaml::FontWeights::SemiBold);
  text->VerticalAlignment(xaml::VerticalAlignment::Center);
  row->Children().Append(text);
  return row;
}

// Whole dollar amounts drop the cents: 1500 gives "$15" and -1500 gives "-$15". An amount with
// cents, such as 1250, goes to MoneyText instead.
std::wstring App::ReferralAmountText(int64_t cents) {
  if (cents % 100 == 0) {
    // The sign goes before the "$".
    const bool negative = cents < 0;
    // The negation is done in unsigned arithmetic, which is defined for every value, while
    // negating a signed minimum would overflow.
    const uint64_t m = negative ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    return (negative ? L"-$" : L"$") + std::to_wstring(m / 100);
  }
  return MoneyText(cents, L"usd");
}

// Gives day and month in UTC with no year, so 86400 becomes "2 Jan". A dash stands for a time that
// is zero, negative or cannot be converted.
std::wstring App::ShortDateText(int64_t seconds) {
  static const wchar_t* kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                     L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  if (seconds <= 0) return L"\u2014";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return L"\u2014";
  return std::to_wstring(tm.tm_mday) + L" " + kMonths[tm.tm_mon];
}

// Folds the service's states into five labels, and a state not named here reads "Waiting".
// ReferralDetailText and ReferralStatusChip compare against these label strings, so a changed word
// must be changed there too, or those rows fall back to their default text and colours.
std::wstring App::ReferralChipLabel(const std::wstring& state) {
  if (state == L"settled" || state == L"clawed_back") return L"Credited";
  if (state == L"qualified" || state == L"review") return L"Clearing";
  if (state == L"tranche_1") return L"Earning";
  if (state == L"expired") return L"Closed";
  return L"Waiting";
}

// Picks the sentence by chip label instead of raw state, so the chip and the text beside it cannot
// disagree. What reaches the last two returns is "Waiting", split by whether any spend has cleared
// yet.
std::wstring App::ReferralDetailText(const ReferralEntry& r, const ReferralsOverview& terms) {
  const std::wstring label = ReferralChipLabel(r.state);
  const std::wstring cleared = ReferralAmountText(r.cleared_cents);
  if (label == L"Credited") return cleared + L" of boost spend \u00b7 window closed";
  if (label == L"Clearing")
    return cleared + L" reached " + ShortDateText(r.qualified_at) + L" \u00b7 credit arrives " +
           ShortDateText(r.credit_at);
  if (label == L"Earning") return cleared + L" of boost spend \u00b7 earning until " + ShortDateText(r.window_ends_at);
  if (label == L"Closed") return L"Signed up " + ShortDateText(r.created_at) + L" \u00b7 window closed";
  if (r.cleared_cents < 1) return L"Signed up " + ShortDateText(r.created_at) + L" \u00b7 no boost yet";
  // The friend has spent, but the state is still a waiting one. The sentence names the user's own
  // minimum, which comes from the overview and not from the entry.
  return cleared + L" of boost spend \u00b7 waiting on " + ReferralAmountText(terms.referrer_min_boost_cents) +
         L" of your own boost";
}

Ref<xaml::Border> App::ReferralStatusChip(const ReferralEntry& r) {
  const std::wstring label = ReferralChipLabel(r.state);
  // These neutral colours stay for "Closed" and "Waiting"; the branches below replace them for the
  // other three labels.
  Color text = Pick(0x5A5247, 0xA3A3A3);
  Color back = Pick(0xF8F4E6, 0x1A1A1A);
  if (label == L"Credited") {
    text = Pick(0x047857, 0x3FB950);
    back = Pick(0xD1FAE5, 0x0D2A1F);
  } else if (label == L"Clearing") {
    text = Pick(0xB45309, 0xE3A821);
    back = Pick(0xFEF3C7, 0x2E2305);
  } else if (label == L"Earning") {
    text = Pick(0x0369A1, 0x3ABFF8);
    back = Pick(0xE0F2FE, 0x06222C);
  }
  auto chip = make<xaml::Border>();
  chip->Background(Brush(back));
  chip->BorderBrush(Tint(text, 77));
  chip->BorderThickness(xaml::ThicknessUniform(1));
  chip->CornerRadius(xaml::CornerRadiusUniform(999));
  chip->Padding(xaml::Thickness{10, 3, 10, 3});
  chip->VerticalAlignment(xaml::VerticalAlignment::Center);
  chip->Child(Text(label, 11, text, xaml::FontWeights::Medium));
  return chip;
}

// Shows the link without its scheme beside a button that copies it in full, with the earning terms
// underneath. The rate and the window length come from the overview, so the sentence follows what
// the service sends.
Ref<xaml::Border> App::BuildReferralLinkCard(const ReferralsOverview& overview) {
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(12);
  auto row = make<xaml::Grid>();
  row->ColumnSpacing(12);
  // The star column gives the link box all the width left over by the button, which keeps its
  // natural size in the auto column.
  row->AddColumn(xaml::GridLengthStar(1));
  row->AddColumn(xaml::GridLengthAuto());
  auto box = make<xaml::Border>();
  box->Background(Brush(SunkenSurface()));
  box->BorderBrush(Brush(LineColor()));
  box->BorderThickness(xaml::ThicknessUniform(1));
  box->CornerRadius(xaml::CornerRadiusUniform(10));
  box->Padding(xaml::Thickness{14, 10, 14, 10});
  auto link = MonoText(StripLinkScheme(overview.link), 14, TextColor());
  link->TextWrapping(xaml::TextWrapping::Wrap);
  box->Child(link);
  row->Children().Append(box);
  auto copy = PrimaryButton(L"Copy link");
  copy->Content(CopyButtonContent(L"\uE8C8", L"Copy link"));
  copy->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The click handler is stored on the button itself, so a strong reference to the button would
  // keep it alive in a cycle. Both pointers are weak, and the handler does nothing once either
  // target is gone.
  std::weak_ptr<App> weak = get_weak();
  std::weak_ptr<xaml::Button> button = copy;
  // Copied by value because overview is a reference and the click comes long after this method has
  // returned.
  const std::wstring full = overview.link;
  copy->Click([weak, button, full](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      auto app = weak.lock();
      auto b = button.lock();
      if (!app || !b) return;
      pelora::platform::DataPackage package;
      package.SetText(full);
      pelora::platform::Clipboard::SetContent(package);
      // The label changes after the clipboard call, so a call that throws leaves "Copy link" in
      // place and never claims a copy.
      b->Content(App::CopyButtonContent(L"\uE73E", L"Copied"));
      auto timer = app->UiDispatcher.CreateTimer();
      timer.Interval(std::chrono::seconds(2));
      // Puts the first label back after two seconds. The tick stops its own timer so that it fires
      // once, and it locks the button again because the page may have gone in the meantime.
      timer.Tick([button](const pelora::platform::DispatcherQueueTimer& fired) {
        try {
          fired.Stop();
          if (auto b = button.lock()) b->Content(App::CopyButtonContent(L"\uE8C8", L"Copy link"));
        } catch (...) {
          pelora::platform::log_current_exception(L"billing: copy reset timer");
        }
      });
      timer.Start();
    } catch (...) {
      pelora::platform::log_current_exception(L"billing: copy link");
      // A clipboard the system would not open: nothing is copied, nothing shown.
    }
  });
  xaml::Grid::SetColumn(copy, 1);
  row->Children().Append(copy);
  body->Children().Append(row);
  auto terms =
      Text(L"You earn " + std::to_wstring(overview.rate_percent) + L"% of what they spend on boost in their first " +
               std::to_wstring(overview.window_days) + L" days. No minimum, no maximum.",
           11, MutedText());
  terms->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(terms);
  return BillingCard(BillingRow(CardTitle(L"Your link"), nullptr, 0), body);
}

// Shows the balance large, with the amount still to come beneath it. That second line is left out
// when pending_cents is zero or less.
Ref<xaml::Border> App::BuildReferralCreditCard(const ReferralsOverview& overview) {
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(6);
  body->Children().Append(MonoText(MoneyText(overview.credit_balance_cents, L"usd"), 28, TextColor()));
  if (overview.pending_cents > 0)
    body->Children().Append(Text(ReferralAmountText(overview.pending_cents) + L" still to come", 13, MutedText()));
  auto note =
      Text(L"Applied to your next invoice automatically. Credit does not raise your spend cap.", 12, MutedText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(note);
  return BillingCard(BillingRow(CardTitle(L"Credit balance"), nullptr, 0), body);
}

// One line of the list: address and detail text on the left, earned amount and chip on the right.
// terms is passed along only for ReferralDetailText.
Ref<xaml::Grid> App::BuildReferralRow(const ReferralEntry& r, const ReferralsOverview& terms) {
  auto left = make<xaml::StackPanel>();
  left->Orientation(xaml::Orientation::Vertical);
  left->Spacing(2);
  auto email = Text(r.masked_email, 14, TextColor(), xaml::FontWeights::Medium);
  email->TextTrimming(xaml::TextTrimming::CharacterEllipsis);  // a long address ends in an ellipsis
  left->Children().Append(email);
  auto detail = Text(ReferralDetailText(r, terms), 12, MutedText());
  detail->TextWrapping(xaml::TextWrapping::Wrap);
  left->Children().Append(detail);
  auto right = make<xaml::StackPanel>();
  right->Orientation(xaml::Orientation::Horizontal);
  right->Spacing(12);
  // Before anything can be earned, and after an expired window, a dash replaces the amount. Any
  // other state shows earned_cents, even when that is zero.
  const bool none = r.state == L"pending" || r.state == L"expired";
  auto amount =
      none ? MonoText(L"\u2014", 14, MutedText()) : MonoText(MoneyText(r.earned_cents, L"usd"), 14, TextColor());
  amount->VerticalAlignment(xaml::VerticalAlignment::Center);
  right->Children().Append(amount);
  right->Children().Append(ReferralStatusChip(r));
  return BillingRow(left, right, 16);
}

// The count in the header comes from the overview's yearly figures and not from the number of
// rows, so the two can differ.
Ref<xaml::Border> App::BuildReferralListCard(const ReferralsOverview& overview) {
  auto count = Text(
      std::to_wstring(overview.qualified_this_year) + L" of " + std::to_wstring(overview.max_per_year) + L" this year",
      12, MutedText());
  std::vector<Ref<xaml::UIElement>> rows;
  for (const auto& r : overview.referrals) rows.push_back(BuildReferralRow(r, overview));
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(8);
  body->Children().Append(DividedRows(rows));
  auto note = Text(L"We show a masked address \u2014 a referral never reveals the other person's identity to you.", 11,
                   MutedText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(note);
  return BillingCard(BillingRow(CardTitle(L"Referrals"), count, 0), body);
}

// Shown in place of the credit and list cards. The parameter is unnamed because the text uses no
// figures from the reply, and the card is built with a null header.
Ref<xaml::Border> App::BuildReferralsEmptyState(const ReferralsOverview& /*terms*/) {
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(10);
  body->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  auto icon = Icon(L"\uE716", 36, MutedText());
  icon->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  body->Children().Append(icon);
  auto title = Text(L"No referrals yet", 16, TextColor(), xaml::FontWeights::SemiBold);
  title->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  body->Children().Append(title);
  auto line =
      Text(L"Send your link to someone who needs a GPU. The moment they boost, you start earning.", 14, MutedText());
  line->TextWrapping(xaml::TextWrapping::Wrap);
  line->TextAlignment(xaml::TextAlignment::Center);
  line->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  body->Children().Append(line);
  return BillingCard(nullptr, body);
}

}  // namespace PeloraWindows::implementation
