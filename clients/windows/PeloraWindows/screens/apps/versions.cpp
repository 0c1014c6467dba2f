// The versions card column of the Snapshots page: the save note, the
// snapshot being taken, the current version with its figures, the earlier
// versions with their actions, the explainer, and the describe dialog.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clock.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::orchestrator::EnvVersion;
using xaml::make;

namespace {

xaml::CornerRadius Radius(double r) { return {r, r, r, r}; }

Ref<xaml::TextBlock> Wrapped(const std::wstring& text, double size, Color color,
                             xaml::FontWeight weight = xaml::FontWeights::Normal) {
  auto t = Text(text, size, color, weight);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

// Takes the present time from the platform clock, so a test that replaces the clock also decides
// the age shown.
std::wstring AgeOf(const std::wstring& createdAt) {
  return pelora::util::FormatAgo(pelora::util::ParseTimestamp(createdAt),
                                 pelora::platform::current_clock()->unix_seconds());
}

// One colour drives the whole pill: the fill and border are tints of it, and the icon and label
// use it as it is.
Ref<xaml::FrameworkElement> VersionStatusPill(const std::wstring& label, const std::wstring& glyph, Color color) {
  auto b = make<xaml::Border>();
  b->Background(Tint(color, 28));
  b->BorderBrush(Tint(color, 90));
  b->BorderThickness(xaml::ThicknessUniform(1));
  b->CornerRadius(Radius(11));
  b->Padding({9, 3, 11, 3});
  b->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto s = make<xaml::StackPanel>();
  s->Orientation(xaml::Orientation::Horizontal);
  s->Spacing(6);
  s->VerticalAlignment(xaml::VerticalAlignment::Center);
  s->Children().Append(Icon(glyph, 11, color));
  s->Children().Append(Text(label, 12, color, xaml::FontWeights::SemiBold));
  b->Child(s);
  return b;
}

}  // namespace

// Counts the machines on the entry's current version, not on a version of the caller's choice.
// With current 2 and machines on versions 2, 2 and 1 the result is 2. The early return matters
// when nothing is current: without it, a machine whose env_version is 0 would match a current of
// 0.
int32_t App::MachinesOnVersion(const EnvEntry& entry) {
  if (entry.current < 1) return 0;
  return static_cast<int32_t>(std::count_if(entry.machines.begin(), entry.machines.end(),
                                            [&](const auto& m) { return m.machine.env_version == entry.current; }));
}

// A limit below 1 is taken as no limit. Otherwise the whole machine list counts, whatever state a
// machine is in: with a limit of 3, the third machine already makes this true.
bool App::MachineLimitReached(const EnvEntry& entry) {
  return entry.machine_limit >= 1 && static_cast<int64_t>(entry.machines.size()) >= entry.machine_limit;
}

// Count is the number of finished versions including the current one, not the length of the
// earlier list. With a retention of 5, a count of 2 gives the "Up to 5" text, while a count of 5
// with lowestEarlier 1 gives "Saving another drops v1."
std::wstring App::RetentionFooterText(uint32_t count, int32_t retention, int32_t lowestEarlier) {
  // A reply without a retention says nothing about what is kept.
  if (retention <= 0) return {};
  // The count is widened to a signed type before it is compared with the signed retention. At
  // exactly the retention the next save already drops a version, hence the >=.
  if (static_cast<int64_t>(count) >= retention)
    return std::to_wstring(retention) + L" versions are kept. Saving another drops v" + std::to_wstring(lowestEarlier) +
           L".";
  return L"Up to " + std::to_wstring(retention) + L" versions are kept. The oldest goes when you save one past that.";
}

// Builds the column from the top: the save note, the snapshot under way, the current version or
// the empty text, then the earlier versions with the explainers. It reads the entry and
// EnvSaveNotes and sends no request, so it can be run again whenever either changes.
Ref<xaml::FrameworkElement> App::BuildEnvironmentCard(const EnvEntry& entry) {
  auto column = make<xaml::StackPanel>();
  column->Spacing(16);
  // Uses find because operator[] would add a blank note for a workspace that has none.
  if (auto note = EnvSaveNotes.find(entry.workspace_id); note != EnvSaveNotes.end())
    column->Children().Append(EnvNoteCard(note->second.text, note->second.failed ? Danger() : TextColor()));
  const EnvVersion* pending = nullptr;
  // The first unfinished version is the one drawn; a second one would get no card.
  for (const auto& v : entry.versions)
    if (!v.completed) {
      pending = &v;
      break;
    }
  if (pending) column->Children().Append(EnvPendingCard(entry, *pending));
  // The current pointer set below points into this list, so the list has to live until the cards
  // are built.
  const auto finished = CompletedVersions(entry);
  std::vector<EnvVersion> earlier;
  const EnvVersion* current = nullptr;
  for (const auto& v : finished) {
    // With current 2 and finished versions 1 and 2, v2 goes to the current card and v1 to the
    // earlier list. A repeat of the current number matches neither branch, so it never appears
    // among the earlier versions.
    if (v.version == entry.current && !current)
      current = &v;
    else if (v.version != entry.current)
      earlier.push_back(v);
  }
  // During a first snapshot neither card is added: nothing is current yet, and "Nothing saved yet"
  // would contradict the pending card above.
  if (current)
    column->Children().Append(EnvCurrentCard(entry, *current, finished.size()));
  else if (!pending)
    column->Children().Append(EnvEmptyCard());
  // With no list to stand beside, the explainers take the full width in two columns.
  if (earlier.empty()) {
    column->Children().Append(EnvExplainer(true));
  } else {
    // The explainers stand beside the earlier versions where the list keeps
    // room for a row's texts and actions, and below it in a narrow window.
    auto pair = make<BesideOrBelow>();
    pair->MinFirst = 460;
    pair->SecondWidth = 340;
    pair->Gap = 16;
    pair->LineGap = 16;
    pair->StretchBelow = true;
    auto left = EnvEarlierCard(entry, earlier, static_cast<uint32_t>(finished.size()));
    // Aligned to the top, as is the explainer, so that the shorter of the two is not stretched to
    // the height of the other.
    left->VerticalAlignment(xaml::VerticalAlignment::Top);
    pair->Children().Append(left);
    auto right = EnvExplainer(false);
    right->VerticalAlignment(xaml::VerticalAlignment::Top);
    pair->Children().Append(right);
    column->Children().Append(pair);
  }
  return column;
}

Ref<xaml::FrameworkElement> App::EnvNoteCard(const std::wstring& text, Color color) {
  auto card = Card();
  card->Padding({16, 12, 16, 12});
  card->Child(Wrapped(text, 13, color));
  return card;
}

// Expects an unfinished version of the same entry. The entry is needed as well, because the text
// says what machines get until this snapshot becomes current.
Ref<xaml::FrameworkElement> App::EnvPendingCard(const EnvEntry& entry, const EnvVersion& pending) {
  auto card = Card();
  card->Background(Brush(Pick(0xFEF3C7, 0x2E2305)));
  card->Padding({20, 16, 20, 16});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(8);
  auto head = make<xaml::StackPanel>();
  head->Orientation(xaml::Orientation::Horizontal);
  head->Spacing(8);
  auto ring = make<xaml::ProgressRing>();
  ring->IsActive(true);
  ring->Width(16);
  ring->Height(16);
  head->Children().Append(ring);
  head->Children().Append(Text(L"v" + std::to_wstring(pending.version) + L" \u00B7 taking the snapshot", 14,
                               Pick(0xB45309, 0xE3A821), xaml::FontWeights::SemiBold));
  stack->Children().Append(head);
  auto bar = make<xaml::ProgressBar>();
  // No progress figure is read from the version, so the bar just shows that work is going on.
  bar->IsIndeterminate(true);
  stack->Children().Append(bar);
  std::wstring text = L"It becomes current when it finishes \u2014 about three minutes. ";
  // With current 2 the sentence ends in "get v2."; with no current version, such as during a first
  // snapshot, a machine has only the software of its image.
  text += entry.current >= 1 ? L"Machines started before then get v" + std::to_wstring(entry.current) + L"."
                             : std::wstring(L"Machines started before then start on the image's own software.");
  stack->Children().Append(Wrapped(text, 12, MutedText()));
  card->Child(stack);
  return card;
}

// Version has to be the entry's current one, as BuildEnvironmentCard picks it, because the machine
// figure is counted from entry.current and not from version. Finished includes this version, so
// one with two earlier ones and a retention of 5 reads "3 of 5".
Ref<xaml::FrameworkElement> App::EnvCurrentCard(const EnvEntry& entry, const EnvVersion& version, uint64_t finished) {
  auto card = Card();
  card->BorderBrush(Brush(Accent()));
  card->Padding({20, 16, 20, 16});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(12);
  auto head = make<xaml::StackPanel>();
  head->Orientation(xaml::Orientation::Horizontal);
  head->Spacing(8);
  head->Children().Append(Text(L"v" + std::to_wstring(version.version), 20, TextColor(), xaml::FontWeights::SemiBold));
  head->Children().Append(VersionStatusPill(L"Current", L"\uE73E", Pick(0x047857, 0x3FB950)));
  stack->Children().Append(head);
  // An empty description is left out altogether; an empty block would still take the stack's
  // spacing.
  if (!version.description.empty()) stack->Children().Append(Wrapped(version.description, 13, TextColor()));
  stack->Children().Append(
      Text(L"Promoted " + AgeOf(version.created_at) + L" \u00B7 the newest snapshot that finished", 13, MutedText()));
  auto stats = make<xaml::Border>();
  stats->Background(Brush(PageBackground()));
  stats->BorderBrush(Brush(LineColor()));
  stats->BorderThickness(xaml::ThicknessUniform(1));
  stats->CornerRadius(Radius(10));
  auto grid = make<xaml::Grid>();
  // Five columns for three cells: 0, 2 and 4 share the width equally, and 1 and 3 are as wide as
  // the rules between them.
  for (int i = 0; i < 5; ++i) grid->AddColumn(i % 2 ? xaml::GridLengthAuto() : xaml::GridLengthStar());
  // This text can be empty, in which case the cell shows a dash instead of a blank.
  const std::wstring size = pelora::util::GbText(version.used_gb);
  // The figures are the machine card's caption-over-value cells.
  const std::vector<Ref<xaml::Border>> cells = {
      StatCell(L"Machines on it",
               entry.machines.empty() ? std::wstring(L"None") : std::to_wstring(MachinesOnVersion(entry))),
      StatCell(L"Size", size.empty() ? std::wstring(L"\u2014") : size),
      StatCell(L"Kept", std::to_wstring(finished) + L" of " + std::to_wstring(entry.retention))};
  // Cell i goes to column 2i and the rule after it to 2i + 1, so the cells land in 0, 2 and 4 and
  // the rules in 1 and 3. The last cell has no rule. A fourth cell would need two more columns
  // above.
  for (size_t i = 0; i < cells.size(); ++i) {
    xaml::Grid::SetColumn(cells[i], static_cast<int32_t>(i * 2));
    grid->Children().Append(cells[i]);
    if (i + 1 < cells.size()) {
      auto rule = VerticalRule();
      xaml::Grid::SetColumn(rule, static_cast<int32_t>(i * 2 + 1));
      grid->Children().Append(rule);
    }
  }
  stats->Child(grid);
  stack->Children().Append(stats);
  card->Child(stack);
  return card;
}

Ref<xaml::FrameworkElement> App::EnvEmptyCard() {
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(24));
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(4);
  stack->Children().Append(Text(L"Nothing saved yet", 14, TextColor(), xaml::FontWeights::SemiBold));
  stack->Children().Append(
      Wrapped(L"What you install in your workspace reaches a machine only after you save it here. "
              L"Save it once, and every machine you attach afterwards starts from it.",
              13, MutedText()));
  card->Child(stack);
  return card;
}

// Builds the same two cards for both layouts: side by side when wide, stacked when they stand next
// to the earlier versions. The first card needs no placing, since a grid puts a child in row 0 and
// column 0 by default.
Ref<xaml::FrameworkElement> App::EnvExplainer(bool wide) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(16);
  grid->RowSpacing(16);
  auto first = ExplainerCard(
      L"What is in a version",
      {{L"Programs", L"what you installed \u2014 the venv, micromamba, the tools on your PATH"},
       {L"Dotfiles", L".bashrc, .gitconfig, your editor settings"}},
      L"It is the same on every machine you start. A job runs in a login shell, so put PATH and conda setup in "
      L"~/.profile if you want a job to see it as well as an SSH session.");
  auto second =
      ExplainerCard(L"What is not",
                    {{L"~/shared", L"models, datasets, checkpoints, outputs \u2014 shared between your machines, live"},
                     {L"A machine", L"what you install on a machine stays on that machine"}},
                    L"A change travels from your workspace to a machine, never back.");
  if (wide) {
    grid->AddColumn(xaml::GridLengthStar());
    grid->AddColumn(xaml::GridLengthStar());
    xaml::Grid::SetColumn(second, 1);
  } else {
    grid->AddColumn(xaml::GridLengthStar());
    grid->AddRow(xaml::GridLengthAuto());
    grid->AddRow(xaml::GridLengthAuto());
    xaml::Grid::SetRow(second, 1);
  }
  grid->Children().Append(first);
  grid->Children().Append(second);
  return grid;
}

// Lays out a title, the rows of label and text, and a footnote in fainter type. The rows keep the
// order in which they are passed.
Ref<xaml::FrameworkElement> App::ExplainerCard(const std::wstring& title,
                                               const std::vector<std::pair<std::wstring, std::wstring>>& rows,
                                               const std::wstring& footnote) {
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(20));
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(12);
  stack->Children().Append(Text(title, 14, TextColor(), xaml::FontWeights::SemiBold));
  for (const auto& [label, text] : rows) {
    auto g = make<xaml::Grid>();
    g->ColumnSpacing(16);
    // Each row is a grid of its own, so a fixed label width is what lines the texts up from row to
    // row.
    g->AddColumn(xaml::GridLengthPixels(76));
    g->AddColumn(xaml::GridLengthStar());
    g->Children().Append(Text(label, 12, MutedText()));
    auto t = Wrapped(text, 12, MutedText());
    xaml::Grid::SetColumn(t, 1);
    g->Children().Append(t);
    stack->Children().Append(g);
  }
  stack->Children().Append(Wrapped(footnote, 11, FaintText()));
  card->Child(stack);
  return card;
}

// Lists the earlier versions in the order given, with their actions. Count covers the current
// version too and is used just for the footer, so it is normally one more than the rows shown.
Ref<xaml::FrameworkElement> App::EnvEarlierCard(const EnvEntry& entry, const std::vector<EnvVersion>& earlier,
                                                uint32_t count) {
  auto card = Card();
  auto stack = make<xaml::StackPanel>();
  auto header = make<xaml::Grid>();
  header->Padding({20, 12, 20, 12});
  // The title keeps its width; the note takes what is left, right-aligned,
  // and wraps in a narrow card instead of pushing into the title.
  header->ColumnSpacing(12);
  header->AddColumn(xaml::GridLengthAuto());
  header->AddColumn(xaml::GridLengthStar());
  header->Children().Append(Text(L"Earlier versions", 14, TextColor(), xaml::FontWeights::SemiBold));
  auto note = Text(L"Every one of them can start a machine", 11, FaintText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  note->TextAlignment(xaml::TextAlignment::Right);
  note->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(note, 1);
  header->Children().Append(note);
  stack->Children().Append(header);
  // Read once before the loop, so the ages in the rows are all measured from the same moment.
  const int64_t now = pelora::platform::current_clock()->unix_seconds();
  // The limit belongs to the workspace and not to a version, so it disables the start button in
  // all the rows together.
  const bool full = MachineLimitReached(entry);
  // The click handlers are kept by buttons inside the app's own page. Strong references there
  // could keep the app alive through its own elements, so the handlers hold a weak one and do
  // nothing once the app is gone.
  std::weak_ptr<App> weak = get_weak();
  for (const auto& v : earlier) {
    stack->Children().Append(HorizontalRule());
    auto row = make<xaml::Grid>();
    row->Padding({20, 11, 20, 11});
    // A fixed width for the number, so the descriptions start at the same place in each row.
    row->AddColumn(xaml::GridLengthPixels(44));
    row->AddColumn(xaml::GridLengthStar());
    auto number = Text(L"v" + std::to_wstring(v.version), 13, TextColor());
    number->FontFamily(kMonoFont);
    number->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(number);
    auto texts = make<xaml::StackPanel>();
    texts->Spacing(2);
    texts->VerticalAlignment(xaml::VerticalAlignment::Center);
    if (!v.description.empty()) texts->Children().Append(Wrapped(v.description, 13, TextColor()));
    std::wstring detail = pelora::util::FormatAgo(pelora::util::ParseTimestamp(v.created_at), now);
    // A size of zero or less is taken as unknown, and the separator is dropped along with it.
    if (v.used_gb > 0) detail += L" \u00B7 " + pelora::util::GbText(v.used_gb);
    texts->Children().Append(Wrapped(detail, 11, FaintText()));
    auto body = make<BesideOrBelow>();
    body->Children().Append(texts);
    auto actions = make<xaml::StackPanel>();
    actions->Orientation(xaml::Orientation::Horizontal);
    actions->Spacing(8);
    actions->VerticalAlignment(xaml::VerticalAlignment::Center);
    body->Children().Append(actions);
    xaml::Grid::SetColumn(body, 1);
    row->Children().Append(body);
    auto start = SecondaryButton(L"Start a machine from it");
    start->IsEnabled(!full);
    // Copied for the handlers below, which run long after entry and v, both references, may have
    // gone.
    const std::wstring ws = entry.workspace_id;
    const int32_t number_ = v.version;
    // Passes the row's version number on, so the attach dialog is opened for this version and not
    // for the current one.
    start->Click([weak, ws, number_](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto self = weak.lock();
      if (!self) return;
      self->ShowAttachMachineDialog(ws, number_);
    });
    // A disabled button shows no tooltip: the reason sits on a border around it.
    auto holder = make<xaml::Border>();
    // The transparent brush is needed: in XAML a border without a background takes no pointer
    // input, so the tooltip would not open over it.
    holder->Background(Brush(Transparent()));
    holder->VerticalAlignment(xaml::VerticalAlignment::Center);
    holder->Child(start);
    // Set only when the limit is reached; an enabled start button gets no tooltip here.
    if (full)
      xaml::ToolTipService::SetToolTip(holder, L"This workspace already runs " + std::to_wstring(entry.machine_limit) +
                                                   L" machines. Delete one to start another.");
    actions->Children().Append(holder);
    auto menu = make<xaml::Button>();
    menu->Content(Icon(L"\uE712", 14, MutedText()));
    menu->Padding(xaml::ThicknessUniform(6));
    menu->CornerRadius(Radius(8));
    menu->BorderThickness(xaml::ThicknessUniform(1));
    menu->VerticalAlignment(xaml::VerticalAlignment::Center);
    SetButtonColors(menu, Transparent(), LineColor(), LineColor(), MutedText(), LineColor());
    auto flyout = make<xaml::MenuFlyout>();
    auto item = make<xaml::MenuFlyoutItem>();
    item->Text(L"Describe");
    item->Icon(Icon(L"\uE70F", 14, MutedText()));
    // The text as it was when the row was drawn, which the dialog offers for editing. A successful
    // save reloads the environment, and the new rows then carry the new text.
    const std::wstring description = v.description;
    item->Click([weak, ws, number_, description](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto self = weak.lock();
      if (!self) return;
      self->DescribeEnvVersion(ws, number_, description);
    });
    flyout->Items().Append(item);
    menu->Flyout(flyout);
    actions->Children().Append(menu);
    stack->Children().Append(row);
  }
  stack->Children().Append(HorizontalRule());
  // The last row's version is named as the one to be dropped, so the list has to come with the
  // highest version first. The zero for an empty list just avoids calling back() on it.
  const std::wstring footer = RetentionFooterText(count, entry.retention, earlier.empty() ? 0 : earlier.back().version);
  if (!footer.empty()) {
    auto t = Wrapped(footer, 11, MutedText());
    t->Margin({20, 12, 20, 12});
    stack->Children().Append(t);
  }
  card->Child(stack);
  return card;
}

// Runs as a coroutine across the dialog and the request, so it takes its arguments by value: the
// caller's strings may be gone after the first wait. The dialog is built once and shown in a loop
// until the save succeeds or the user gives up.
fire_and_forget App::DescribeEnvVersion(std::wstring workspaceId, int32_t version, std::wstring description) {
  // A strong reference keeps the app alive until the coroutine ends, even if its window closes
  // during a wait.
  auto self = get_strong();
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(12);
  stack->Width(400);
  stack->Children().Append(
      Wrapped(L"Say what is in this version, so you can tell it from the others.", 13, MutedText()));
  // Made outside the loop, so what the user typed is still there when the dialog opens again after
  // a failure.
  auto box = self->MakeTextBox(description, false);
  box->IsSpellCheckEnabled(true);
  stack->Children().Append(self->Field(L"What changed", box));
  stack->Children().Append(
      Wrapped(L"Leave it empty and the row shows only when the version was saved.", 11, FaintText()));
  auto error = DialogError();
  stack->Children().Append(error);
  auto dialog = make<xaml::ContentDialog>();
  // WinUI needs a XamlRoot to know which window a dialog belongs to; the check covers a root grid
  // that does not exist.
  if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
  dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  dialog->Title(L"Describe v" + std::to_wstring(version));
  dialog->Content(stack);
  dialog->PrimaryButtonText(L"Save");
  dialog->CloseButtonText(L"Cancel");
  dialog->DefaultButton(xaml::ContentDialogButton::Primary);
  StyleAccentButton(dialog);
  while (true) {
    xaml::ContentDialogResult result = xaml::ContentDialogResult::None;
    // A dialog that cannot be shown ends the flow without a message. The exception must not leave
    // here, because nobody awaits a fire-and-forget coroutine.
    try {
      result = co_await ShowDialogAsync(dialog);
    } catch (const std::exception&) {
      co_return;
    }
    // Any answer but Save, Cancel included, ends the flow before a request is made.
    if (result != xaml::ContentDialogResult::Primary) co_return;
    // Trims a copy and leaves the box as typed. Three blanks become an empty string, which is
    // still sent, and that is how a description is removed.
    const std::wstring text = pelora::util::TrimMove(box->Text());
    pelora::orchestrator::ApiResult outcome = pelora::orchestrator::Failed;
    {
      // The workspace's region picks the host, so an edit goes to the place that holds the
      // environment. The client lives just for this block and is gone before the flow returns to
      // the UI thread.
      pelora::orchestrator::OrchestratorClient client(
          pelora::orchestrator::ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
      // An exception counts the same as a refused request, so both lead to the message and another
      // try.
      try {
        outcome = co_await client.UpdateEnvVersionAsync(workspaceId, version, text);
      } catch (const std::exception&) {
        outcome = pelora::orchestrator::Failed;
      }
    }
    // The reply may arrive on another thread, and both ways on from here touch the page or the
    // dialog, so the flow must first return to the UI thread.
    co_await self->ResumeOnUi();
    if (outcome == pelora::orchestrator::Ok) {
      // The page is read again from the service instead of changing the row in place, so it shows
      // what was really stored.
      self->LoadEnvironment();
      co_return;
    }
    // The dialog is closed at this point; the message becomes visible when the next pass of the
    // loop shows it again.
    error->Text(L"Couldn't save the description. Try again.");
    error->Visibility(xaml::Visibility::Visible);
  }
}

}  // namespace PeloraWindows::implementation
