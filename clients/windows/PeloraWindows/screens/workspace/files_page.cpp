// The Files page: what ~/shared holds, what it costs, and how to reach it.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/screens/workspace/card_data.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

// Lays out the page frame and creates PageContent, the panel for the changing part, before
// RenderWorkspacePages runs. BuildFilesCard makes the content for one workspace: a strip with
// amount, cost and rate, then a card whose title, text and button follow the workspace status. The
// amounts come from SharedBytes and the catalog, and a workspace without a byte count shows dashes
// instead of zero. In the stopped states a Resume button passes the workspace id to
// RunWorkstationAction.
void App::BuildFilesPage() {
  Trace.pagesBuilt.push_back(L"files");  // the shell's page record, which its tests read
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(PageHeader(L"Files", L"~/shared \u2014 the same bytes on every machine, at once"));
  PageContent = make<xaml::StackPanel>();
  PageContent->Spacing(16);
  page->Children().Append(PageContent);
  auto explainer = WrapText(
      L"There is no disk size to pick and nothing to resize. You pay for what is written. A "
      L"machine's own disk is separate, and ~/shared does not count towards it.",
      MutedText());
  page->Children().Append(explainer);
  MountPage(page);
  RenderWorkspacePages();
}

Ref<xaml::FrameworkElement> App::BuildFilesCard(const pelora::orchestrator::Workstation& ws) {
  auto result = make<xaml::StackPanel>();
  result->Spacing(16);

  const double rate = Catalog.shared_cents_per_gb_month;
  std::wstring cost = L"\u2014";
  if (auto it = SharedBytes.find(ws.id); it != SharedBytes.end()) {
    const double gb = static_cast<double>(it->second) / (1024.0 * 1024.0 * 1024.0);
    // Adding 0.5 before the cast rounds to the nearest cent: 2.5 GB at a rate of 7 cents is 17.5,
    // shown as 18 cents.
    cost = MoneyText(static_cast<int32_t>(gb * rate + 0.5), L"usd");
  }
  // The cost uses the exact rate and only the rate tile rounds it: at 2.4 cents, 10 GB cost 24
  // cents while the tile shows 2.
  const std::pair<std::wstring, std::wstring> pairs[] = {
      {L"Written", SharedStorageText(ws.id)},
      {L"Cost", cost},
      {L"Rate", MoneyText(static_cast<int32_t>(rate + 0.5), L"usd") + L" per GB-month"},
  };
  auto grid = make<xaml::Grid>();
  int32_t column = 0;
  // The counter runs over tiles and rules together, so three tiles take columns 0, 2 and 4 with
  // rules in 1 and 3. Star columns share the width evenly, and the auto columns take just the
  // width of the rule.
  for (size_t i = 0; i < std::size(pairs); ++i) {
    if (i > 0) {
      grid->AddColumn(xaml::GridLengthAuto());
      auto rule = VerticalRule();
      xaml::Grid::SetColumn(rule, column++);
      grid->Children().Append(rule);
    }
    grid->AddColumn(xaml::GridLengthStar(1));
    Ref<xaml::TextBlock> value;
    auto tile = InfoTile(pairs[i].first, pairs[i].second, value);
    xaml::Grid::SetColumn(tile, column++);
    grid->Children().Append(tile);
  }
  auto frame = make<xaml::Border>();
  frame->Background(Brush(Pick(0xF8F4E6, 0x1A1A1A)));
  frame->BorderBrush(Brush(LineColor()));
  frame->BorderThickness(xaml::ThicknessUniform(1));
  frame->CornerRadius(xaml::CornerRadiusUniform(12));
  frame->Child(grid);
  result->Children().Append(frame);

  const int32_t kind = StatusKindOf(ws.status);
  // Both stopped kinds share the title and the Resume button; a status that is neither running nor
  // stopped gets the texts for a workspace on its way up.
  const bool stopped = kind == kPaused || kind == kNoGpus;
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(20));
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(8);
  const wchar_t* title = kind == kRunning ? L"Open it from a terminal"
                         : stopped        ? L"Your workspace is stopped"
                                          : L"The folder appears when the workspace is up";
  stack->Children().Append(Text(title, 15, TextColor(), xaml::FontWeights::SemiBold));
  std::wstring body;
  if (kind == kRunning) {
    body = L"It is at ~/shared on your workspace, and on every machine attached to it at the same time.";
    // The ssh command is added only when a host is known; without one the sentence stands alone.
    if (auto host = SshHosts.find(ws.id); host != SshHosts.end()) body += L" ssh " + host->second;
  } else if (stopped) {
    auto credit = MachineCredits.find(ws.id);
    // The credit text needs the organization's name, so a credit stop without a credit record
    // falls back to the general resume text.
    if (ws.stop_reason == L"credit" && credit != MachineCredits.end())
      body = pelora::util::FromUtf8(OutOfCreditText(pelora::util::ToUtf8(credit->second.orgName)));
    else
      body = L"The files are there. Resume the workspace to look inside.";
  } else {
    body = L"The files are kept while it starts, and it is reached over SSH as soon as it is up.";
  }
  auto text = Text(body, 13, MutedText());
  text->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(text);
  if (stopped) {
    auto resume = PrimaryButton(L"Resume");
    resume->HorizontalAlignment(xaml::HorizontalAlignment::Left);
    resume->Margin({0, 4, 0, 0});
    // The workspace's own wake: it reports its failures and reloads the list.
    std::weak_ptr<App> weak = get_weak();
    // The id is copied because the click comes long after this call, when the ws reference may no
    // longer be valid. With the weak pointer the button does not keep App alive, and a click after
    // App is gone does nothing.
    const std::wstring id = ws.id;
    resume->Click([weak, id](const auto&, const auto&) {
      if (auto self = weak.lock()) self->RunWorkstationAction(id, kWake);
    });
    stack->Children().Append(resume);
  }
  card->Child(stack);
  result->Children().Append(card);
  return result;
}

}  // namespace PeloraWindows::implementation
