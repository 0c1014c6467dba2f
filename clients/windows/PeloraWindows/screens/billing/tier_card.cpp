// The credit tier card: the organization's tier and what it allows, and,
// while there is a next tier, what that one still needs and the ladder.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/screens/billing/tier_ladder.h"
#include "platform/clock.h"

namespace pelora::ui {

namespace {

using pelora::linux_client::credit::Credit;
using xaml::make;

// Builds the credit tier card and appends it to the billing page's body. The header comes from the
// current tier; when there is a next tier, the body adds a headline, an unlock note and the
// ladder. The ladder draws one segment between each pair of neighbouring tiers, filled from the
// share TierProgress returns, with marks and labels laid over the same boundaries. The bar follows
// the paid cents, while the marks follow the tier level. Tiers are taken in the order the ladder
// holds them, lowest first.
constexpr uint32_t kCrimson = 0xD7263D;

// A radius of 8 on a 16 by 16 border makes a circle. TierLadder relies on this width: its margin
// of -8 is half of it.
xaml::Ref<xaml::Border> Mark(bool reached) {
  auto mark = make<xaml::Border>();
  mark->Width(16);
  mark->Height(16);
  mark->CornerRadius(xaml::CornerRadiusUniform(8));
  if (reached) {
    mark->Background(Brush(Hex(kCrimson)));
    auto check = Text(L"\u2713", 9, Pick(0xFFFFFF, 0xF5F5F5), xaml::FontWeights::Bold);
    check->HorizontalAlignment(xaml::HorizontalAlignment::Center);
    check->VerticalAlignment(xaml::VerticalAlignment::Center);
    mark->Child(check);
  } else {
    mark->Background(Brush(Pick(0xF8F4E6, 0x1A1A1A)));
    mark->BorderBrush(Brush(Pick(0xE6DFCC, 0x383838)));
    mark->BorderThickness(xaml::ThicknessUniform(2));
  }
  return mark;
}

}  // namespace

// Returns an empty stack for fewer than two tiers, which also keeps s at 1 or more below.
xaml::Ref<xaml::StackPanel> TierLadder(const Credit& credit) {
  using App = PeloraWindows::implementation::App;
  const auto& ladder = credit.ladder;
  auto root = make<xaml::StackPanel>();
  root->Orientation(xaml::Orientation::Vertical);
  root->Spacing(10);
  root->Margin(xaml::Thickness{0, 4, 0, 0});
  if (ladder.size() < 2) return root;  // no segment to draw
  const int s = static_cast<int>(ladder.size()) - 1;
  // Multiplying by s undoes the division in TierProgress and gives the position in segments. With
  // four tiers, s is 3; a share of 0.5 becomes p = 1.5, halfway through the second segment.
  const double p = App::TierProgress(credit) * s;
  const int32_t current = credit.tier.level;

  auto track = make<xaml::Grid>();
  track->Height(16);
  for (int i = 0; i < s; ++i) track->AddColumn(xaml::GridLengthStar(1));
  for (int i = 0; i < s; ++i) {
    // The part of segment i that is filled. For p = 1.5 the three segments get 1, 0.5 and, clamped
    // up from -0.5, 0.
    const double f = std::clamp(p - i, 0.0, 1.0);
    auto segment = make<xaml::Grid>();
    segment->Height(6);
    segment->VerticalAlignment(xaml::VerticalAlignment::Center);
    segment->Background(Brush(Pick(0xE6DFCC, 0x383838)));
    // The two star widths add up to 1, so the fill takes exactly the share f of the segment. The
    // filled border stays in column 0, the default.
    segment->AddColumn(xaml::GridLengthStar(f));
    segment->AddColumn(xaml::GridLengthStar(1 - f));
    auto filled = make<xaml::Border>();
    filled->Background(Brush(Hex(kCrimson)));
    segment->Children().Append(filled);
    xaml::Grid::SetColumn(segment, i);
    track->Children().Append(segment);
  }
  // The marks come after the segments, so they lie on top of the bar.
  for (int j = 0; j <= s; ++j) {
    auto mark = Mark(ladder[j].level <= current);
    if (j == 0) {
      mark->HorizontalAlignment(xaml::HorizontalAlignment::Left);
    } else if (j == s) {
      mark->HorizontalAlignment(xaml::HorizontalAlignment::Right);
      // There are s columns for s + 1 marks, so the last one shares the final column and sits at
      // its right edge.
      xaml::Grid::SetColumn(mark, s - 1);
    } else {
      // Its centre on the boundary between columns j - 1 and j.
      mark->HorizontalAlignment(xaml::HorizontalAlignment::Left);
      mark->Margin(xaml::Thickness{-8, 0, 0, 0});
      xaml::Grid::SetColumn(mark, j);
    }
    track->Children().Append(mark);
  }
  root->Children().Append(track);

  auto labels = make<xaml::Grid>();
  // Two half columns per segment let an inner label span both sides of its boundary. With s = 3,
  // label 1 covers columns 1 and 2 of six and is centred at 2/6, the same third where the track's
  // column 1 begins.
  for (int i = 0; i < 2 * s; ++i) labels->AddColumn(xaml::GridLengthStar(1));
  for (int j = 0; j <= s; ++j) {
    const auto& tier = ladder[j];
    const bool strong = tier.level == current || (credit.next && tier.level == credit.next->level);
    const auto align = j == 0   ? xaml::HorizontalAlignment::Left
                       : j == s ? xaml::HorizontalAlignment::Right
                                : xaml::HorizontalAlignment::Center;
    auto stack = make<xaml::StackPanel>();
    stack->Orientation(xaml::Orientation::Vertical);
    stack->Spacing(2);
    stack->HorizontalAlignment(align);
    auto name = Text(L"Tier " + std::to_wstring(tier.level), 13, strong ? TextColor() : Pick(0x5A5247, 0xA3A3A3),
                     strong ? xaml::FontWeights::SemiBold : xaml::FontWeights::Medium);
    name->HorizontalAlignment(align);
    stack->Children().Append(name);
    auto paid = Text(pelora::util::FromUtf8(App::TierPaidText(credit, tier)), 11, Pick(0x7A7163, 0x717171));
    paid->FontFamily(kMonoFont);
    paid->HorizontalAlignment(align);
    stack->Children().Append(paid);
    if (j == 0) {
      xaml::Grid::SetColumn(stack, 0);
    } else if (j == s) {
      xaml::Grid::SetColumn(stack, 2 * s - 1);
    } else {
      xaml::Grid::SetColumn(stack, 2 * j - 1);
      xaml::Grid::SetColumnSpan(stack, 2);
    }
    labels->Children().Append(stack);
  }
  root->Children().Append(labels);
  return root;
}

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::credit::Credit;
using pelora::linux_client::credit::Tier;
using pelora::util::FromUtf8;
using xaml::make;

// Progress along the whole ladder from 0 to 1, each step counting the same however much money it
// takes. It is 0 when there are fewer than two tiers or the current level is not in the ladder,
// and 1 at the last tier.
double App::TierProgress(const Credit& credit) {
  const auto& ladder = credit.ladder;
  const int n = static_cast<int>(ladder.size());
  const int last = n - 1;
  int index = -1;
  for (int i = 0; i < n; ++i)
    if (ladder[i].level == credit.tier.level) index = i;
  if (last < 1 || index < 0) return 0;
  if (index == last) return 1;
  const int64_t lo = ladder[index].need_paid_cents;
  const int64_t hi = ladder[index + 1].need_paid_cents;
  double f = 0;
  // For thresholds 0, 500 and 2500 with the middle tier current and 1500 paid, f is 1000 / 2000 =
  // 0.5 and the result (1 + 0.5) / 2 = 0.75. The clamp keeps the bar from falling short of the
  // current tier or running past the next one. Equal thresholds leave f at 0 instead of dividing
  // by zero.
  if (hi - lo > 0) f = std::clamp(static_cast<double>(credit.paid_cents - lo) / static_cast<double>(hi - lo), 0.0, 1.0);
  return (index + f) / last;
}

// The current tier shows what has actually been paid, other tiers their threshold. Level 0 is left
// out of the first rule, so it goes by its threshold even while current.
std::string App::TierPaidText(const Credit& credit, const Tier& tier) {
  if (tier.level == credit.tier.level && tier.level >= 1)
    return pelora::util::DollarsShortText(credit.paid_cents) + " paid";
  if (tier.need_paid_cents < 2) return "First top-up";
  return pelora::util::DollarsShortText(tier.need_paid_cents) + " paid";
}

// Does nothing until the billing body exists. Each call appends another card, so the order of
// calls sets the card's place on the page.
void App::TierCard(const Credit& credit) {
  if (!BillingBody) return;
  const Color heading = TextColor();
  auto titleRow = make<xaml::StackPanel>();
  titleRow->Orientation(xaml::Orientation::Horizontal);
  titleRow->Spacing(8);
  titleRow->Children().Append(
      Text(L"Tier " + std::to_wstring(credit.tier.level), 16, heading, xaml::FontWeights::SemiBold));
  titleRow->Children().Append(StatusBadge(L"Current", MutedText(), LineColor()));
  auto summary = Text(FromUtf8(TierLineText(credit.tier)), 12, MutedText());
  summary->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto header = BillingRow(titleRow, summary, 0);

  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(12);
  // At the top tier the body stays an empty stack and the card is its header alone.
  if (credit.next) {
    auto divider = make<xaml::Border>();
    divider->Height(1);
    divider->Background(Brush(LineColor()));
    body->Children().Append(divider);
    auto next = make<xaml::StackPanel>();
    next->Orientation(xaml::Orientation::Vertical);
    next->Spacing(2);
    const int64_t now = pelora::platform::current_clock()->unix_seconds();
    auto headline = Text(FromUtf8(TierProgressText(credit, *credit.next, now)), 13, heading, xaml::FontWeights::Medium);
    headline->TextWrapping(xaml::TextWrapping::Wrap);
    next->Children().Append(headline);
    next->Children().Append(NoteText(TierUnlockText(*credit.next)));
    body->Children().Append(next);
    if (credit.ladder.size() > 1) body->Children().Append(TierLadder(credit));
  }
  BillingBody->Children().Append(BillingCard(header, body));
}

}  // namespace PeloraWindows::implementation
