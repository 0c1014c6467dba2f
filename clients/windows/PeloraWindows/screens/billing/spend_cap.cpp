// The organization's monthly spend cap: its card, the notice that opens the
// cap-reached dialog once per moment the cap was reached, and the dialog
// itself (change the cap, cap reached, creation refused, or the credit form).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {

// The reached_at of the last cap-reached notice shown; 0 for a missing,
// empty or unreadable file.
int64_t ReadSeenMoment(const std::wstring& path) {
  // Every failure gives 0, which is older than any real moment, so an unreadable file leads to
  // showing the notice again instead of hiding it.
  try {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) return 0;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const char* p = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise make a good number look out of range.
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    // end equal to p means no digits were found. Text after the number is ignored, so a trailing
    // line break does no harm.
    if (end == p || errno == ERANGE) return 0;
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    return 0;
  }
}

// Replaces the file with the single number that ReadSeenMoment parses. The folder is created first
// because opening an output stream does not create missing parents.
void WriteSeenMoment(const std::wstring& path, int64_t moment) {
  try {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out << moment;
  } catch (const std::exception&) {
    // A failed write only means the notice may show once more.
  }
}

// Strips spaces, tabs and line breaks from both ends. Text made only of those gives an empty
// string, and the early return keeps npos out of the substr arithmetic.
std::wstring Trimmed(const std::wstring& s) {
  const wchar_t* ws = L" \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::wstring::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

// Adds a separator only when the folder does not already end in one of either kind. An empty
// folder gives a bare relative file name.
std::wstring App::SpendCapSeenPath() {
  std::wstring dir = pelora::util::AppDataDir().wstring();
  if (!dir.empty() && dir.back() != L'/' && dir.back() != L'\\') dir += L'/';
  return dir + L"spend-cap-seen";
}

// Shows cents only when there are some: 20000 gives "$200", 12350 gives "$123.50" and -5 gives
// "-$0.05".
std::wstring App::SpendCapDollarsText(int64_t cents) {
  // The sign goes before the "$"; the magnitude is taken unsigned so the
  // smallest number has one too.
  const bool negative = cents < 0;
  const uint64_t magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::wstring out = negative ? L"-$" : L"$";
  out += std::to_wstring(magnitude / 100);
  // A remainder below 10 needs its own zero, or 12305 cents would read "$123.5" instead of
  // "$123.05".
  if (const uint64_t rest = magnitude % 100) out += (rest < 10 ? L".0" : L".") + std::to_wstring(rest);
  return out;
}

// Gives the dialog's first line. Mode 1 is the cap-reached notice, mode 2 a refused creation, and
// any other value the plain form for changing the cap. Modes 1 and 2 quote amounts from state, so
// those must be filled in beforehand.
std::wstring App::SpendCapNoteText(const pelora::orchestrator::BillingSpendCap& state, int32_t mode) {
  if (mode == 1)
    return SpendCapDollarsText(state.spent_cents) + L" of " + SpendCapDollarsText(state.cap_cents) +
           L" this month. Anything already running keeps going \u2014 starting something new needs a higher cap.";
  if (mode == 2)
    return L"This month's " + SpendCapDollarsText(state.cap_cents) +
           L" cap is spent. Raise it or turn it off to create one.";
  return L"The most this account can spend in a month";
}

// Returns spent over cap held within 0 to 1, so 5000 of 20000 gives 0.25 and spending past the cap
// gives 1. A cap below 1 means no cap and gives 0, which also avoids dividing by zero.
double App::UsedShare(int64_t spent, int64_t cap) {
  if (cap < 1) return 0;
  const double r = static_cast<double>(spent) / static_cast<double>(cap);
  // A refund can make the spend negative; a share outside [0, 1] would give
  // the bar a negative column.
  return r < 0 ? 0 : r > 1 ? 1 : r;
}

// Adding 0.5 before the cast rounds to the nearest whole percent: 0.256 becomes 26.1 and then 26.
// This holds for shares that are not negative, as UsedShare returns.
int32_t App::UsedPercent(double share) { return static_cast<int32_t>(share * 100 + 0.5); }

// Draws the bar with two star columns in the ratio share to 1 - share, so it scales with the card
// without measuring anything. A share of 0.25 fills a quarter of the width.
Ref<xaml::Grid> App::UsageBar(double share, Color fill) {
  share = share < 0 ? 0 : share > 1 ? 1 : share;
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(share));
  grid->AddColumn(xaml::GridLengthStar(1 - share));
  auto track = make<xaml::Border>();
  track->Height(6);
  track->CornerRadius(xaml::CornerRadiusUniform(3));
  track->Background(Brush(LineColor()));
  // The track spans both columns and is added first, so the filled part, which stays in the first
  // column, is drawn over it.
  xaml::Grid::SetColumnSpan(track, 2);
  grid->Children().Append(track);
  auto bar = make<xaml::Border>();
  bar->Height(6);
  bar->CornerRadius(xaml::CornerRadiusUniform(3));
  bar->Background(Brush(fill));
  grid->Children().Append(bar);
  return grid;
}

// Shows this month's spend, and with a cap also the share used and the bar. A cap of zero or less
// means there is none; the same zero is what the dialog saves for "Turn the cap off".
Ref<xaml::Border> App::BuildSpendCapCard(const pelora::orchestrator::BillingSpendCap& cap) {
  std::weak_ptr<App> weak = get_weak();
  const int64_t capCents = cap.cap_cents;
  auto change = SecondaryButton(L"Change");
  // The handler keeps the cap by value and the App weakly, since the card reference is gone by the
  // time of a click. Mode 0 quotes no spend, so the cap is the only amount the dialog needs here.
  change->Click([weak, capCents](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto app = weak.lock()) {
        pelora::orchestrator::BillingSpendCap s;
        s.cap_cents = capCents;
        app->ShowSpendCapDialog(s, 0, {});
      }
    } catch (...) {
      pelora::platform::log_current_exception(L"billing: change spend cap");
    }
  });
  const bool capped = cap.cap_cents > 0;
  const double share = UsedShare(cap.spent_cents, cap.cap_cents);

  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(10);
  auto amount = make<xaml::StackPanel>();
  amount->Orientation(xaml::Orientation::Horizontal);
  amount->Spacing(8);
  auto spent = MonoText(MoneyText(cap.spent_cents, L"usd"), 22, TextColor());
  spent->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  amount->Children().Append(spent);
  auto line = Text(capped ? L"of " + WholeDollarsText(cap.cap_cents) + L" this month" : L"this month \u00b7 no cap", 12,
                   MutedText());
  line->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  line->Margin(xaml::Thickness{0, 0, 0, 3});
  amount->Children().Append(line);
  // Stays null without a cap, and BillingRow is then given no right-hand part.
  Ref<xaml::TextBlock> percent;
  if (capped) {
    percent = Text(std::to_wstring(UsedPercent(share)) + L"%", 12, MutedText());
    percent->VerticalAlignment(xaml::VerticalAlignment::Bottom);
    percent->Margin(xaml::Thickness{0, 0, 0, 3});
  }
  body->Children().Append(BillingRow(amount, percent, 0));
  if (capped) body->Children().Append(UsageBar(share, cap.reached ? Pick(0xB45309, 0xE3A821) : Hex(0xD7263D)));
  auto note = Text(capped ? L"We warn you before the cap is reached, and never stop a running job without telling you. "
                            L"Raise it at any time."
                          : L"With no cap, nothing stops a new workspace or a machine. Set one at any time.",
                   11, MutedText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(note);
  return BillingCard(BillingRow(CardTitle(L"Spend cap"), change, 0), body);
}

// Takes the raw text of a reply and passes on what it says about the cap. An unreadable reply is
// passed on as no state, which clears SpendCapState instead of leaving old figures there.
void App::NoteSpendCapState(const std::wstring& replyText) {
  try {
    pelora::orchestrator::BillingSpendCap cap;
    bool read = false;
    try {
      read = pelora::orchestrator::ParseSpendCap(replyText, cap);
    } catch (const std::exception&) {
      read = false;
    }
    NoteSpendCap(read ? std::optional(cap) : std::nullopt);
  } catch (const std::exception&) {
  }
}

// Stores the latest state, then opens the notice if the cap was reached at a moment not yet
// handled. After a notice for moment 1700, another update with 1700 returns early, while 1800
// opens a new one.
void App::NoteSpendCap(std::optional<pelora::orchestrator::BillingSpendCap> state) {
  SpendCapState = state;
  if (!state || !state->reached || state->reached_at <= 0) return;
  // A notice already waiting behind another dialog counts as shown for this
  // moment: live list updates must not queue it twice.
  const int64_t seen = std::max(ReadSeenMoment(SpendCapSeenPath()), SpendCapNoticeQueued);
  if (state->reached_at <= seen) return;
  // Set before the dialog call, because the seen file is written only when the dialog opens. If
  // the App goes away before that, the file is still unwritten and the next run can show the
  // notice.
  SpendCapNoticeQueued = state->reached_at;
  ShowSpendCapDialog(*state, 1, {});
}

// Shows one of the spend cap dialogs and, for the form, saves the new cap. The arguments are taken
// by value because the coroutine goes on after its caller has returned. retry runs only after a
// successful save.
fire_and_forget App::ShowSpendCapDialog(pelora::orchestrator::BillingSpendCap state, int32_t mode,
                                        std::function<void()> retry) {
  auto self = get_strong();
  // The workspace screens' tests read this record and the retry they gave.
  Trace.calls.push_back(L"ShowSpendCapDialog " + std::to_wstring(mode) + L" " + std::to_wstring(state.cap_cents) +
                        (state.reached ? L" reached" : L"") + (state.fixed ? L" fixed" : L""));
  Trace.spendCapRetry = retry;
  try {
    // Read before the first await, so the save and the billing link go to the organization that
    // was current when the dialog was asked for. It is empty until the organization list has
    // loaded.
    const std::wstring orgId = self->OrgList.loaded ? self->CurrentOrgId : std::wstring();
    auto newDialog = [&](const std::wstring& title) {
      auto d = make<xaml::ContentDialog>();
      if (self->RootGrid) d->XamlRoot(self->RootGrid->XamlRoot());
      d->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
      d->Title(xaml::box_value(title));
      // The seen file is written when the cap-reached notice really shows,
      // not while it waits behind another dialog.
      if (mode == 1 && state.reached_at > 0) {
        const int64_t moment = state.reached_at;
        // The moment is captured by value and compared with the file again on opening, so an older
        // notice that opens late cannot overwrite a newer moment.
        d->Opened([moment](const Ref<xaml::ContentDialog>&, const xaml::RoutedEventArgs&) {
          const std::wstring path = App::SpendCapSeenPath();
          if (moment > ReadSeenMoment(path)) WriteSeenMoment(path, moment);
        });
      }
      return d;
    };

    // An account with a fixed cap has nothing to edit, so this is tested before the mode and
    // returns without the form and without calling retry.
    if (state.fixed) {
      auto text = Text(SpendCapDollarsText(state.spent_cents) + L" of the " + SpendCapDollarsText(state.cap_cents) +
                           L" on this account is spent. Add a payment method to keep going \u2014 everything on your "
                           L"disk is kept.",
                       13, MutedText());
      text->TextWrapping(xaml::TextWrapping::Wrap);
      auto dialog = newDialog(L"This account runs on credit");
      dialog->Content(text);
      dialog->PrimaryButtonText(L"Billing");
      dialog->CloseButtonText(L"Close");
      if (co_await ShowDialogAsync(dialog) == xaml::ContentDialogResult::Primary) self->OpenOrgBillingPage(orgId);
      co_return;
    }

    if (mode == 2 && !self->SpendCapState) {
      // No list reply named the cap: ask the overview, so the line does not
      // speak of a $0 cap.
      std::wstring reply;
      {
        pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
        reply = co_await client.GetBillingOverviewAsync(orgId);
      }
      co_await self->ResumeOnUi();
      pelora::orchestrator::BillingOverview overview;
      try {
        // Only the two amounts are taken over. If the reply cannot be read or names no cap, the
        // dialog goes on with the state it was given.
        if (pelora::orchestrator::ParseBillingOverview(reply, overview) && overview.spend_cap) {
          state.cap_cents = overview.spend_cap->cap_cents;
          state.spent_cents = overview.spend_cap->spent_cents;
        }
      } catch (const std::exception&) {
      }
    }

    auto content = make<xaml::StackPanel>();
    content->Orientation(xaml::Orientation::Vertical);
    content->Spacing(12);
    // At least 360 wide, and as wide as the dialog its three buttons widen,
    // so the note and the field line up with the command row.
    content->MinWidth(360);
    content->Children().Append(DialogNote(SpendCapNoteText(state, mode)));
    // Rounds to the nearest dollar, so 12349 cents gives "123" and 12350 gives "124". Without a
    // cap the box starts empty and shows its placeholder.
    const std::wstring prefilled = state.cap_cents > 0 ? std::to_wstring((state.cap_cents + 50) / 100) : L"";
    auto box = self->MakeTextBox(prefilled, false);
    box->PlaceholderText(L"200");
    box->MaxLength(6);
    content->Children().Append(self->Field(L"Dollars per month", box));
    content->Children().Append(
        DialogFinePrint("We email you at 80% and again when you reach it. Nothing is stopped or refused."));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = newDialog(mode == 1   ? L"You've reached your spend cap"
                            : mode == 2 ? L"A new workspace needs a higher cap"
                                        : L"Monthly spend cap");
    dialog->Content(content);
    dialog->PrimaryButtonText(L"Save");
    // Offered only when a cap exists, since there is otherwise nothing to turn off.
    if (state.cap_cents > 0) dialog->SecondaryButtonText(L"Turn the cap off");
    dialog->CloseButtonText(mode == 0 ? L"Cancel" : L"Not now");
    dialog->DefaultButton(xaml::ContentDialogButton::Primary);
    StyleAccentButton(dialog);
    auto fail = [&](const wchar_t* message) {
      error->Text(message);
      error->Visibility(xaml::Visibility::Visible);
    };
    // Shows the same dialog again after a rejected entry or a failed save, so the typed text is
    // kept and the error line is visible. Closing, an unchanged amount and a successful save are
    // the ways out.
    for (;;) {
      const auto result = co_await ShowDialogAsync(dialog);
      int64_t cents = 0;
      if (result == xaml::ContentDialogResult::Secondary) {
        // Zero is the value that means no cap, and this button is the only way to send it.
        cents = 0;
      } else if (result == xaml::ContentDialogResult::Primary) {
        const std::wstring text = Trimmed(box->Text());
        // The box shows the cap rounded to whole dollars: saving it as it
        // stands would move the cap (12350 cents would become 12400).
        if (!prefilled.empty() && text == prefilled) co_return;
        // Plain digits only: "12.5", "-5" and "1,000" are all refused here, before any number is
        // parsed.
        const bool digits = !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
        const size_t first = digits ? text.find_first_not_of(L'0') : std::wstring::npos;
        // An entry made only of zeros is refused as well, so typing 0 cannot turn the cap off by
        // accident.
        if (!digits || first == std::wstring::npos) {
          fail(L"Enter an amount, or turn the cap off.");
          continue;
        }
        const std::wstring significant = text.substr(first);
        // The length is tested first, so stoll sees at most five digits and cannot overflow.
        // "000250" is cut to "250" and accepted; 10001 passes the length test and fails the value
        // test.
        if (significant.size() > 5 || std::stoll(significant) > 10000) {
          fail(L"Enter an amount between $1 and $10,000.");
          continue;
        }
        cents = std::stoll(significant) * 100;
      } else {
        co_return;
      }
      pelora::orchestrator::ApiResult saved = 4;
      {
        pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
        saved = co_await client.SetSpendCapAsync(cents, orgId);
      }
      // The error line, retry and the page reload all belong to the UI thread, so the coroutine
      // returns there before looking at the result.
      co_await self->ResumeOnUi();
      if (saved == 0) {
        // Carries on with what the cap had blocked, if the caller gave an action. A standard
        // exception from it is swallowed so that the billing page below is still refreshed.
        if (retry) {
          try {
            retry();
          } catch (const std::exception&) {
          }
        }
        // Reloads only if the billing page is showing now, as the user may have changed pages
        // during the request.
        if (self->CurrentPage == Page::Billing) self->LoadBilling();
        co_return;
      }
      fail(L"Couldn't change the cap. Please try again.");
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"billing: spend cap dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation
