// The cards of how an organization pays: the replace-card reminder, the
// prepaid credit card with its auto-recharge strip, the credit balance of an
// organization paying by card, and the payment method on file.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {

// The strip's accent (dot and badge text) and tint (badge background) by state.
Color StripAccent(int32_t state) {
  // States 0 and 2 have colors of their own; every other value, 1 included, ends at the last line.
  // A new state needs a case both here and in StripTint, or its badge text and background won't
  // match.
  if (state == 0) return Pick(0x047857, 0x3FB950);
  if (state == 2) return Pick(0xB45309, 0xE3A821);
  return Pick(0xDC2626, 0xF87272);
}

// Splits the states exactly as StripAccent does, because the badge draws one color on top of the
// other.
Color StripTint(int32_t state) {
  if (state == 0) return Pick(0xD1FAE5, 0x0D2A1F);
  if (state == 2) return Pick(0xFEF3C7, 0x2E2305);
  return Pick(0xFEE2E2, 0x2A0F0F);
}

// A line of the payment method card; letters a to z upper-cased as asked.
std::wstring UpperAscii(std::wstring s, bool firstOnly) {
  // With firstOnly the loop stops after index 0: "visa" becomes "Visa", and without it "VISA".
  // Other characters, accented letters included, pass through unchanged, and an empty string stays
  // empty.
  for (size_t i = 0; i < s.size() && (!firstOnly || i == 0); ++i)
    if (s[i] >= L'a' && s[i] <= L'z') s[i] = static_cast<wchar_t>(s[i] - L'a' + L'A');
  return s;
}

// Wires a button so that no exception from its handler leaves the click event. The handler is
// copied into the event's closure, so it must own what it captures or hold it weakly; a reference
// to a local of the building method would be dead by the time of the click.
template <typename Handler>
void OnClick(const Ref<xaml::Button>& button, Handler handler) {
  button->Click([handler](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      handler();
    } catch (...) {
      pelora::platform::log_current_exception(L"billing: card button", pelora::platform::ErrorDetail::CodeOnly);
      // A click that cannot open its page shows nothing.
    }
  });
}

}  // namespace

// Adds the banner to the billing body, or does nothing when one of the conditions below fails. The
// same check makes it valid to read the name of the person who added the card further down.
void App::AppendCardReminder(const std::optional<pelora::linux_client::wsbill::Payer>& org) {
  // Only someone else's card needs replacing: the one who added it is not asked to.
  if (!BillingBody || !org || !org->card_added_by || org->card_added_by_you) return;
  auto banner = make<xaml::Border>();
  banner->Background(Brush(Pick(0xFEF3C7, 0x2E2305)));
  banner->CornerRadius(xaml::CornerRadiusUniform(12));
  banner->Padding(xaml::Thickness{14, 10, 10, 10});
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  // Icon and button take the width they need and the message gets the rest, so a long text wraps
  // between them.
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto icon = Icon(L"\uE7BA", 14, Pick(0xB45309, 0xE3A821));
  icon->VerticalAlignment(xaml::VerticalAlignment::Center);
  grid->Children().Append(icon);
  auto message = Text(FromUtf8(CardReminderText(org->name, *org->card_added_by)), 12, TextColor());
  message->TextWrapping(xaml::TextWrapping::Wrap);
  message->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(message, 1);
  grid->Children().Append(message);
  auto replace = PrimaryButton(L"Replace card");
  replace->Padding(xaml::Thickness{12, 5, 12, 5});
  replace->VerticalAlignment(xaml::VerticalAlignment::Center);
  std::weak_ptr<App> weak = get_weak();
  // Taken from the organization the banner names, not from CurrentOrgId, so the button opens the
  // card page of that same organization even if the current one changes before the click.
  const std::wstring orgId = FromUtf8(org->id);
  OnClick(replace, [weak, orgId] {
    if (auto app = weak.lock()) app->OpenCardPage(orgId);
  });
  xaml::Grid::SetColumn(replace, 2);
  grid->Children().Append(replace);
  banner->Child(grid);
  BillingBody->Children().Append(banner);
}

// Builds the prepaid card from top to bottom: heading with the add button, available amount, a
// note on what the credit pays, and the auto-recharge strip. It appends the result to the billing
// body itself, so the order of calls decides where the card stands.
void App::AppendCreditCard(const pelora::linux_client::credit::Credit& credit, const std::wstring& orgLabel,
                           const std::string& cardLabel) {
  // The body can be absent, and then there is no place to put the card, so nothing is built.
  if (!BillingBody) return;
  std::weak_ptr<App> weak = get_weak();
  auto add = PrimaryButton(L"Add credit");
  // The organization current at the time of the click.
  OnClick(add, [weak] {
    if (auto app = weak.lock()) app->OpenBillingPage();
  });
  auto header = BillingRow(CardTitle(L"Credit"), add, 0);

  auto amount = make<xaml::StackPanel>();
  amount->Orientation(xaml::Orientation::Horizontal);
  amount->Spacing(8);
  // Zero counts as used up: at 0 cents or below the amount is drawn in the danger color, from 1
  // cent on in the normal text color.
  auto available = MonoText(FromUtf8(pelora::util::DollarsText(credit.available_cents)), 22,
                            credit.available_cents <= 0 ? Danger() : TextColor());
  available->FontWeight(xaml::FontWeights::SemiBold);
  available->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  amount->Children().Append(available);
  auto word = Text(L"available", 13, MutedText());
  word->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  word->Margin(xaml::Thickness{0, 0, 0, 3});
  amount->Children().Append(word);

  // All wording and the choice of action come from this one view; the code below only lays it out.
  // The state picks the colors of dot and badge, and the action picks what the button does.
  const AutoRechargeView view = AutoRechargeText(credit, cardLabel);
  const Color accent = StripAccent(view.state);
  auto strip = make<xaml::Grid>();
  strip->Background(Brush(Pick(0xF8F4E6, 0x1A1A1A)));
  strip->BorderBrush(Brush(LineColor()));
  strip->BorderThickness(xaml::ThicknessUniform(1));
  strip->CornerRadius(xaml::CornerRadiusUniform(12));
  strip->Padding(xaml::Thickness{14, 12, 12, 12});
  strip->Margin(xaml::Thickness{0, 4, 0, 0});
  strip->ColumnSpacing(14);
  // Three columns: the dot, the texts that take the spare width, and the button. Children without
  // an explicit column land in column 0, which is why the dot sets none.
  strip->AddColumn(xaml::GridLengthAuto());
  strip->AddColumn(xaml::GridLengthStar(1));
  strip->AddColumn(xaml::GridLengthAuto());
  auto dot = make<xaml::Ellipse>();
  dot->Width(8);
  dot->Height(8);
  dot->Fill(Brush(accent));
  dot->VerticalAlignment(xaml::VerticalAlignment::Center);
  strip->Children().Append(dot);
  auto texts = make<xaml::StackPanel>();
  texts->Orientation(xaml::Orientation::Vertical);
  texts->Spacing(2);
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The title, then its badge right after it; a title too long for the
  // line wraps before the badge instead of pushing it out.
  auto titleRow = make<xaml::Grid>();
  titleRow->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  titleRow->ColumnSpacing(8);
  titleRow->AddColumn(xaml::GridLengthStar());
  titleRow->AddColumn(xaml::GridLengthAuto());
  auto title = Text(FromUtf8(view.title), 13, TextColor(), xaml::FontWeights::SemiBold);
  title->TextWrapping(xaml::TextWrapping::Wrap);
  titleRow->Children().Append(title);
  auto badge = StatusBadge(FromUtf8(view.badge), accent, StripTint(view.state));
  xaml::Grid::SetColumn(badge, 1);
  titleRow->Children().Append(badge);
  texts->Children().Append(titleRow);
  texts->Children().Append(NoteText(view.body));
  xaml::Grid::SetColumn(texts, 1);
  strip->Children().Append(texts);
  auto action = SecondaryButton(FromUtf8(view.button));
  action->VerticalAlignment(xaml::VerticalAlignment::Center);
  // What the button does is fixed when the card is built.
  const int32_t kind = view.action;
  // These copies let the button work after the credit data passed in is gone. The payment id is
  // used only by action 2.
  const std::string paymentId = view.payment_id;
  const std::wstring orgId = CurrentOrgId;
  // Action 1 opens the card page and action 2 the web page that confirms the waiting payment; any
  // other value falls back to the billing page. The first two use the organization copied above,
  // while the billing page is opened without one, as with the add button.
  OnClick(action, [weak, kind, paymentId, orgId] {
    auto app = weak.lock();
    if (!app) return;
    if (kind == 1)
      app->OpenCardPage(orgId);
    else if (kind == 2)
      pelora::util::OpenWebsite(ConfirmPaymentPath(pelora::util::EscapeUriComponent(orgId), paymentId));
    else
      app->OpenBillingPage();
  });
  xaml::Grid::SetColumn(action, 2);
  strip->Children().Append(action);

  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(10);
  // The children stack in the order they are added: amount, note, strip.
  body->Children().Append(amount);
  body->Children().Append(NoteText(CreditPaysText(ToUtf8(orgLabel))));
  body->Children().Append(strip);
  BillingBody->Children().Append(BillingCard(header, body));
}

// Unlike AppendCreditCard this returns the card and leaves placing it to the caller. The balance
// comes off invoices and isn't topped up from here, so the card has no button, and the note keeps
// readers from taking the balance for extra spending room.
Ref<xaml::Border> App::InvoiceCreditCard(int64_t balanceCents) {
  auto amount = make<xaml::StackPanel>();
  amount->Orientation(xaml::Orientation::Horizontal);
  amount->Spacing(8);
  auto balance = MonoText(MoneyText(balanceCents, L"usd"), 22, TextColor());
  balance->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  amount->Children().Append(balance);
  auto where = Text(L"comes off your next invoice", 12, MutedText());
  where->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  where->Margin(xaml::Thickness{0, 0, 0, 3});
  amount->Children().Append(where);
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(10);
  body->Children().Append(amount);
  auto note = Text(L"Credit does not raise your spend cap.", 11, MutedText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(note);
  return BillingCard(CardTitle(L"Credit"), body);
}

// Builds the card for both cases: with no method on file the left side is one line of text and the
// button adds a card; otherwise it shows a brand chip with up to two lines beside it and the
// button manages the card. Both buttons lead to the same page.
Ref<xaml::Border> App::BuildPaymentMethodCard(const std::optional<pelora::orchestrator::BillingPaymentMethod>& pm) {
  std::weak_ptr<App> weak = get_weak();
  // Copied now, so the button keeps to the organization this card was drawn for, even if the user
  // switches to another one before clicking.
  const std::wstring orgId = CurrentOrgId;
  auto action = SecondaryButton(pm ? L"Manage" : L"Add card");
  OnClick(action, [weak, orgId] {
    if (auto app = weak.lock()) app->OpenCardPageForOrg(orgId);
  });
  // Holds either the plain text or the row built below; the base element type lets both go through
  // the same BillingRow call.
  Ref<xaml::UIElement> left;
  if (!pm) {
    left = Text(L"No card on file.", 14, MutedText());
  } else {
    auto chip = make<xaml::Border>();
    chip->Background(Brush(Pick(0xF8F4E6, 0x1A1A1A)));
    chip->BorderBrush(Brush(LineColor()));
    chip->BorderThickness(xaml::ThicknessUniform(1));
    chip->CornerRadius(xaml::CornerRadiusUniform(6));
    chip->Padding(xaml::Thickness{8, 4, 8, 4});
    chip->VerticalAlignment(xaml::VerticalAlignment::Center);
    // The brand appears twice in different forms: "visa" gives "VISA" in the chip and "Visa" at
    // the start of the first line.
    auto chipText = MonoText(UpperAscii(pm->brand, false), 11, TextColor());
    chipText->FontWeight(xaml::FontWeights::Medium);
    chip->Child(chipText);

    std::wstring line1 = UpperAscii(pm->brand, true);
    // Without last digits the line is the brand alone, so no "ending in" is left hanging.
    if (!pm->last4.empty()) line1 += L" ending in " + pm->last4;
    std::wstring line2;
    if (!pm->last4.empty()) {
      // Both parts of the date must be positive, or the expiry is left out. The test also keeps a
      // negative month from turning into a huge number in the unsigned cast.
      if (pm->exp_month > 0 && pm->exp_year > 0)
        line2 = L"Expires " + pelora::util::TwoDigits(static_cast<uint32_t>(pm->exp_month)) + L" / " +
                std::to_wstring(pm->exp_year);
      // The separator is added only when an expiry stands before it: "Expires 12 / 2030 · " and
      // then the detail, or the detail alone.
      if (!pm->detail.empty()) line2 += (line2.empty() ? L"" : L" \u00b7 ") + pm->detail;
    } else {
      // A method without last digits shows just its detail; an expiry date is not looked at here.
      line2 = pm->detail;
    }
    auto lines = make<xaml::StackPanel>();
    lines->Orientation(xaml::Orientation::Vertical);
    lines->Spacing(2);
    lines->VerticalAlignment(xaml::VerticalAlignment::Center);
    lines->Children().Append(Text(line1, 14, TextColor(), xaml::FontWeights::Medium));
    // An empty second line isn't added at all, since an empty element would still take up the
    // panel's spacing and push the first line off center.
    if (!line2.empty()) lines->Children().Append(Text(line2, 12, MutedText()));

    auto row = make<xaml::StackPanel>();
    row->Orientation(xaml::Orientation::Horizontal);
    row->Spacing(12);
    row->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(chip);
    row->Children().Append(lines);
    left = row;
  }
  return BillingCard(CardTitle(L"Payment method"), BillingRow(left, action, 0));
}

}  // namespace PeloraWindows::implementation
