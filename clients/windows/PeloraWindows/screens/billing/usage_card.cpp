// The "Usage this period" card: the period's cost lines and its estimated
// total, with the period's days in the header.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/text_blocks.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

Ref<xaml::Border> App::BuildUsageCard(const std::optional<pelora::orchestrator::BillingUsage>& usage,
                                      const std::wstring& periodText) {
  // A given text (the workspace view's UTC period) stands; otherwise the
  // overview's own period in local time, when both of its ends are known.
  std::wstring period = periodText;
  if (period.empty() && usage && usage->period_start > 0 && usage->period_end > 0)
    period = PeriodText(usage->period_start, usage->period_end);
  Ref<xaml::TextBlock> periodLine;
  if (!period.empty()) periodLine = Text(period, 12, MutedText());
  auto header = BillingRow(CardTitle(L"Usage this period"), periodLine, 0);

  if (!usage || usage->line_items.empty()) return BillingCard(header, Text(L"No usage this period.", 13, MutedText()));

  std::vector<Ref<xaml::UIElement>> rows;
  for (const auto& li : usage->line_items) {
    auto left = make<xaml::StackPanel>();
    left->Orientation(xaml::Orientation::Vertical);
    left->Spacing(2);
    left->Children().Append(Text(li.label, 13, TextColor(), xaml::FontWeights::Medium));
    if (!li.sublabel.empty()) left->Children().Append(Text(li.sublabel, 11, MutedText()));
    rows.push_back(BillingRow(left, MonoText(MoneyText(li.amount, usage->currency), 13, TextColor()), 14));
  }
  auto total = MonoText(MoneyText(usage->estimated_total, usage->currency), 14, TextColor());
  total->FontWeight(xaml::FontWeights::SemiBold);
  rows.push_back(BillingRow(Text(L"Estimated total", 14, TextColor(), xaml::FontWeights::SemiBold), total, 14));
  return BillingCard(header, DividedRows(rows));
}

}  // namespace PeloraWindows::implementation
