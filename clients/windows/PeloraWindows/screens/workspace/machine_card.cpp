// The machine card: status chip, hardware strip, running job and its cost,
// app strip, notes, unfinished jobs, in-use badge and actions; the rules
// behind the chip, the notes and the hold; the Starting button.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/screens/workspace/card_data.h"
#include "PeloraWindows/screens/workspace/machines_kit.h"
#include "platform/clock.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::orchestrator::EnvState;
using pelora::orchestrator::MachineEntry;
using xaml::make;

namespace {

// Builds the card of one machine from its entry and the workspace slice around it. The rule
// methods turn status words, times and sessions into labels, notes and a hold without making
// elements; the element methods put these into chips, strips and rows, and MachineCard joins them.
// Building a card also registers its text blocks in CountdownLabels and RunningJobLines and its
// app panel in AppStripPanels, so they can change after the card is shown. Status tests look for
// parts of the lower-cased word and try "capacity" first.
int64_t UnixNow() { return pelora::platform::current_clock()->unix_seconds(); }

Color Amber() { return Pick(0xB45309, 0xE3A821); }

Ref<xaml::TextBlock> Wrapped(const std::wstring& text, Color color) { return WrapText(text, color); }

}  // namespace

// ---- rules -----------------------------------------------------------------------

std::optional<int64_t> App::RetryDeadline(const std::wstring& status, const std::wstring& noCapacityReason,
                                          const std::wstring& nextAttemptAt) {
  // A quota refusal has no countdown even if a time came with it. A time that cannot be parsed
  // also gives no value, and the callers then show a fixed label.
  if (!Has(pelora::util::Lower(status), L"capacity") || noCapacityReason == L"quota") return std::nullopt;
  return pelora::util::ParseTimestamp(nextAttemptAt);
}

// This reads wait_until, not the next_attempt_at that RetryDeadline uses, so a card can have a
// chip countdown without being in this waiting state, and the other way round.
bool App::WaitingForCapacity(const MachineEntry& entry) {
  return Has(pelora::util::Lower(entry.machine.status), L"capacity") &&
         pelora::util::ParseTimestamp(entry.wait_until).has_value();
}

std::wstring App::CapacityWaitText(int64_t time) {
  std::wstring clock;
  std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  // The time is shown in the user's own time zone as a 24-hour clock without a date, for example
  // "09:05". localtime_r fills the local struct, not a buffer shared with other callers.
  if (::localtime_r(&t, &local)) {
    wchar_t buf[16];
    std::swprintf(buf, 16, L"%02d:%02d", local.tm_hour, local.tm_min);
    clock = buf;
  }
  return L"No machine of this size is free right now. Pelora keeps trying until " + clock +
         L". Billing starts only when the machine does.";
}

std::wstring App::CapacityWaitNote(const std::wstring& waitUntil) {
  auto t = pelora::util::ParseTimestamp(waitUntil);
  // An unreadable time gives an empty note. MachineCard asks WaitingForCapacity first, which has
  // already parsed the same text.
  return t ? CapacityWaitText(*t) : std::wstring();
}

std::wstring App::MachineStateNote(const MachineEntry& entry) const {
  const std::wstring s = pelora::util::Lower(entry.machine.status);
  if (Has(s, L"capacity")) {
    // Quota means the service's own limit, so its text suggests a smaller size or a pause; the
    // other capacity text is about the chosen size having no free machine.
    if (entry.machine.no_capacity_reason == L"quota")
      return L"Pelora is at its limit for machines running at once. Nothing was started and nothing was charged. A "
             L"smaller size may fit, and pausing a machine frees room.";
    return L"There was no machine of this size free. Nothing was started and nothing was charged \u2014 try again, "
           L"or attach a different size.";
  }
  if (Has(s, L"paus") || Has(s, L"stop")) {
    // A negative size counts as 0 GB, so the note cannot show a negative price.
    const int32_t gb = std::max(0, entry.machine.home_used_gb);
    // Rounded to whole cents before formatting: 33 GB at 12.5 cents is 412.5, which becomes 413
    // and prints as $4.13.
    const auto cents = static_cast<int64_t>(gb * Catalog.storage_cents_per_gb_month + 0.5);
    wchar_t amount[64];
    std::swprintf(amount, 64, L"$%.2f", static_cast<double>(cents) / 100.0);
    return L"Its disk is kept as a snapshot and comes back with it, so what is installed here is still here "
           L"tomorrow. What is on it keeps billing at " +
           std::wstring(amount) + L"/mo; deleting the machine is what ends that.";
  }
  // A running machine needs no note, and the empty text makes MachineCard leave the line out. Any
  // status not matched so far is read as starting.
  if (Has(s, L"run")) return {};
  return L"Getting ready \u00b7 driver loading, Shared mounting, environment mounting.";
}

std::wstring App::VersionNote(const MachineEntry& entry, int32_t currentVersion) {
  // Versions count from 1, so a lower number means unknown and prints as "?" instead of "v0".
  auto v = [](int32_t n) { return n < 1 ? std::wstring(L"?") : std::to_wstring(n); };
  const std::wstring m = v(entry.machine.env_version), c = v(currentVersion);
  // The state arrives already decided in env_state; the two numbers are only printed, not
  // compared. States other than Stale and Diverged give no note.
  if (entry.env_state == EnvState::Stale)
    return L"This machine runs v" + m + L"; v" + c +
           L" is current. A machine keeps the version it started with \u2014 attach a new one to run the newest.";
  if (entry.env_state == EnvState::Diverged)
    return L"This machine runs v" + m + L", and it was promoted from here. The workspace has published v" + c +
           L" since, so this machine's own layer is no longer what other machines clone. It keeps running v" + m +
           L"; a new machine gets the current one.";
  return {};
}

// Kind 0 means nobody else is in the way, 1 another person and 2 another device of the same user.
// Title and detail stay empty for kind 0, so test the kind before showing them.
App::MachineHold App::MachineHoldOf(const std::optional<pelora::orchestrator::MachineHold>& activeSession,
                                    const std::wstring& deviceId) {
  MachineHold hold;
  if (!activeSession || activeSession->device_id.empty()) return hold;
  // Only this install's device id says "here"; the pairing certificate's
  // fingerprint is another identity and never matches.
  if (activeSession->device_id != L"another-person" && activeSession->held_by.empty()) {
    // When this install has no device id, its own session cannot be told from one on another
    // device, and the result is no hold.
    if (deviceId.empty() || deviceId == activeSession->device_id) return hold;
    hold.kind = 2;
    hold.title = L"In use on your other device";
    hold.detail = L"Disconnect there first.";
    return hold;
  }
  hold.kind = 1;
  // Only the first word of the holder's name is shown. The marker without a name leaves this empty
  // and gives the "someone else" wording.
  hold.holder = pelora::util::FirstWord(activeSession->held_by);
  if (hold.holder.empty()) {
    hold.title = L"In use by someone else";
    hold.detail = L"Ask them to disconnect first.";
  } else {
    hold.title = L"In use by " + hold.holder;
    hold.detail = L"Ask " + hold.holder + L" to disconnect first.";
  }
  return hold;
}

// The caller passes the current time, so the method reads no clock and gives the same label for
// the same input.
std::wstring App::MachineStatusLabel(const std::wstring& status, const std::wstring& noCapacityReason,
                                     const std::wstring& runningSince, const std::wstring& nextAttemptAt, int64_t now) {
  const std::wstring s = pelora::util::Lower(status);
  if (Has(s, L"capacity")) {
    // With a usable retry time the label counts down; otherwise the reason decides between the two
    // fixed labels.
    if (auto t = RetryDeadline(status, noCapacityReason, nextAttemptAt))
      return L"No GPUs \u00b7 " + pelora::util::FormatCountdown(*t, now);
    return noCapacityReason == L"quota" ? L"At our limit" : L"No GPUs";
  }
  if (Has(s, L"run")) {
    auto since = pelora::util::ParseTimestamp(runningSince);
    // Without a readable start time the label is just "Running", with no duration.
    return since ? L"Running \u00b7 " + pelora::util::FormatDuration(*since, now) : std::wstring(L"Running");
  }
  if (Has(s, L"paus") || Has(s, L"stop")) return L"Paused";
  return L"Starting";
}

// Rewrites the texts of one registered line for the given time, so it can be called again with a
// later one. Each block may be null and is then skipped: a machine of unknown size has only the
// chip.
void App::RunningJobText(RunningJobLine& line, int64_t now) {
  if (line.chipText) line.chipText->Text(L"Running \u00b7 " + pelora::util::FormatDuration(line.start, now));
  if (line.jobText) {
    if (line.jobCommand.empty()) {
      line.jobText->Text(L"No running jobs");
    } else {
      std::wstring t = L"Job \u00b7 " + line.jobCommand;
      // The duration is left out when the job's start time could not be parsed, but the command
      // still shows.
      if (line.jobStart) t += L" \u2014 " + pelora::util::FormatDuration(*line.jobStart, now);
      line.jobText->Text(t);
    }
  }
  if (line.costText) {
    // Only full minutes count, and a start time ahead of this computer's clock gives 0 instead of
    // a negative cost.
    const int64_t minutes = now > line.start ? (now - line.start) / 60 : 0;
    // The rate is in cents per hour, and the added 30 rounds to the nearest cent: 25 minutes at
    // 150 give (3750 + 30) / 60 = 63, shown as $0.63.
    const int64_t cents = (minutes * line.rate + 30) / 60;
    wchar_t buf[64];
    std::swprintf(buf, 64, L"$%.2f", static_cast<double>(cents) / 100.0);
    line.costText->Text(buf);
  }
}

// ---- elements --------------------------------------------------------------------

Ref<xaml::Border> App::MachineStatusChip(const std::wstring& status, const std::wstring& noCapacityReason,
                                         const std::wstring& runningSince, const std::wstring& nextAttemptAt,
                                         Ref<xaml::TextBlock>& label) {
  // These branches follow the same order as MachineStatusLabel, which supplies the words. Change
  // both together, or the colour and the text of a chip will disagree.
  const std::wstring s = pelora::util::Lower(status);
  Color fg, bg;
  if (Has(s, L"capacity")) {
    fg = Amber();
    bg = Pick(0xFFEDD5, 0x2A1505);
  } else if (Has(s, L"run")) {
    fg = Pick(0x047857, 0x3FB950);
    bg = Pick(0xD1FAE5, 0x0D2A1F);
  } else if (Has(s, L"paus") || Has(s, L"stop")) {
    fg = Amber();
    bg = Pick(0xFEF3C7, 0x2E2305);
  } else {
    fg = Pick(0x0369A1, 0x3ABFF8);
    bg = Pick(0xE0F2FE, 0x0D2630);
  }
  auto chip = make<xaml::Border>();
  chip->Background(Brush(bg));
  chip->BorderBrush(Tint(fg, 64));
  chip->BorderThickness(xaml::ThicknessUniform(1));
  MakePill(chip, 24);
  chip->Padding({10, 0, 10, 0});
  chip->VerticalAlignment(xaml::VerticalAlignment::Top);
  // The text block goes back to the caller through the reference, because MachineCard registers it
  // for the countdown or the running time.
  label = Text(MachineStatusLabel(status, noCapacityReason, runningSince, nextAttemptAt, UnixNow()), 11, fg,
               xaml::FontWeights::Medium);
  label->VerticalAlignment(xaml::VerticalAlignment::Center);
  chip->Child(label);
  return chip;
}

Ref<xaml::Border> App::StatCell(const std::wstring& caption, const std::wstring& value) {
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(4);
  stack->VerticalAlignment(xaml::VerticalAlignment::Center);
  stack->Children().Append(Text(caption, 11, FaintText(), xaml::FontWeights::Medium));
  auto text = Text(value, 14, TextColor(), xaml::FontWeights::SemiBold);
  // A value wider than the whole strip ends in an ellipsis instead of being
  // cut: it sits straight in the vertical stack, which gives it the cell's width.
  text->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  stack->Children().Append(text);
  auto cell = make<xaml::Border>();
  cell->Padding({12, 10, 12, 10});
  cell->Child(stack);
  return cell;
}

// Makes an empty row and hands its three text blocks back through the references. The caller fills
// them and makes the row visible.
Ref<xaml::Border> App::RunningJobRow(Ref<xaml::TextBlock>& jobText, Ref<xaml::TextBlock>& costText,
                                     Ref<xaml::TextBlock>& rateText, Color foreground, Color background) {
  auto row = make<xaml::Border>();
  row->Background(Brush(background));
  row->CornerRadius(xaml::CornerRadiusUniform(12));
  row->Padding({14, 9, 14, 9});
  // Hidden at first, so an unfilled row takes no space in the card.
  row->Visibility(xaml::Visibility::Collapsed);
  // The command tells which job runs: it keeps its whole width, and where
  // the card is too narrow for it and the cost side by side, the cost moves
  // to the line below.
  auto grid = make<BesideOrBelow>();
  grid->FirstWhole = true;
  grid->MinFirst = 0;
  grid->LineGap = 4;
  jobText = Text(std::wstring(), 12, foreground, xaml::FontWeights::Medium);
  jobText->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  jobText->VerticalAlignment(xaml::VerticalAlignment::Center);
  grid->Children().Append(jobText);
  auto right = make<xaml::StackPanel>();
  right->Orientation(xaml::Orientation::Horizontal);
  right->Spacing(6);
  right->VerticalAlignment(xaml::VerticalAlignment::Center);
  costText = Text(std::wstring(), 13, TextColor());
  costText->FontFamily(kMonoFont);
  rateText = Text(std::wstring(), 11, MutedText());
  rateText->VerticalAlignment(xaml::VerticalAlignment::Center);
  right->Children().Append(costText);
  right->Children().Append(rateText);
  grid->Children().Append(right);
  row->Child(grid);
  return row;
}

// Shows the texts from MachineHoldOf as they are, so it suits only a hold whose kind is not 0.
Ref<xaml::Border> App::InUseBadge(const MachineHold& hold) {
  auto badge = make<xaml::Border>();
  badge->Background(Brush(Pick(0xFEF3C7, 0x2E2305)));
  badge->CornerRadius(xaml::CornerRadiusUniform(12));
  badge->Padding({16, 12, 16, 12});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(2);
  // "In use by" and the holder's name, which reads whole.
  auto title = Text(hold.title, 13, Pick(0xB45309, 0xFBBD23), xaml::FontWeights::Medium);
  title->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(title);
  stack->Children().Append(WrapText(hold.detail, MutedText()));
  badge->Child(stack);
  return badge;
}

Ref<xaml::Border> App::MachineLimitNote(const pelora::linux_client::Capacity& capacity, bool forThisMachine,
                                        const std::wstring& workspaceId) {
  auto note = make<xaml::Border>();
  note->Background(Brush(Pick(0xFFEDD5, 0x2A1505)));
  note->CornerRadius(xaml::CornerRadiusUniform(12));
  note->Padding({16, 12, 16, 12});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(2);
  auto head = Text(MachinesAtOnceText(capacity), 13, Pick(0xC2410C, 0xFB923C), xaml::FontWeights::Medium);
  head->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(head);
  stack->Children().Append(
      WrapText(pelora::util::FromUtf8(MachineLimitText(capacity, forThisMachine, pelora::util::ToUtf8(workspaceId))),
               MutedText()));
  note->Child(stack);
  return note;
}

// Each call adds entries to the lists of live elements and removes none, so entries of an earlier
// card for the same machine are not replaced here.
Ref<xaml::Border> App::MachineCard(const std::wstring& workspaceId, const MachineEntry& entry,
                                   const MachineSlice& slice) {
  const auto& m = entry.machine;
  const int64_t now = UnixNow();
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(20));
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(14);
  card->Child(stack);

  // Header: name, and the status chip on the right. The name is the
  // machine's address and is shown whole: where the card is too narrow for
  // it beside the chip, the chip moves under it, and what still does not fit
  // wraps, so two names that differ only at the end never read alike.
  auto header = make<BesideOrBelow>();
  header->FirstWhole = true;
  header->MinFirst = 0;
  auto title = make<xaml::StackPanel>();
  title->Spacing(4);
  title->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto name = Text(m.name, 16, TextColor(), xaml::FontWeights::SemiBold);
  name->TextWrapping(xaml::TextWrapping::Wrap);
  title->Children().Append(name);
  header->Children().Append(title);
  Ref<xaml::TextBlock> chipText;
  auto chip = MachineStatusChip(m.status, m.no_capacity_reason, m.running_since, m.next_attempt_at, chipText);
  header->Children().Append(chip);
  stack->Children().Append(header);
  // Only a chip with a retry time is registered for the countdown, and the timer is asked for at
  // that point, so a card without live text does not request it.
  if (auto retry = RetryDeadline(m.status, m.no_capacity_reason, m.next_attempt_at)) {
    CountdownLabels.emplace_back(chipText, *retry);
    EnsureSessionTimer();
  }

  // Hardware strip.
  const auto* size = FindSizeOption(m.size_id);
  const std::wstring dash = L"\u2014";
  // The cells share the card's width and wrap onto a second line where the
  // card is too narrow for five, so no value is cut.
  auto strip = make<FlowPanel>();
  strip->Fill = true;
  strip->RuleBrush = Brush(LineColor());
  const std::pair<std::wstring, std::wstring> cells[] = {
      {L"GPU", size ? size->gpu : dash},
      {L"VRAM", size ? size->vram_label : dash},
      {L"RAM", size ? size->ram_label : dash},
      {L"Disk", pelora::util::StorageSizeText(m.home_used_gb)},
      {L"Env", m.env_version >= 1 ? L"v" + std::to_wstring(m.env_version) : dash},
  };
  for (const auto& [caption, value] : cells) strip->Children().Append(StatCell(caption, value));
  auto stripFrame = make<xaml::Border>();
  stripFrame->Background(Brush(Pick(0xF8F4E6, 0x1A1A1A)));
  stripFrame->BorderBrush(Brush(LineColor()));
  stripFrame->BorderThickness(xaml::ThicknessUniform(1));
  stripFrame->CornerRadius(xaml::CornerRadiusUniform(10));
  stripFrame->Child(strip);
  stack->Children().Append(stripFrame);

  // The running job and what the machine has cost since it started.
  const std::wstring lowered = pelora::util::Lower(m.status);
  if (Has(lowered, L"run")) {
    // Without a readable start time neither duration nor cost can be worked out, so no line is
    // registered and the chip keeps its plain label.
    if (auto since = pelora::util::ParseTimestamp(m.running_since)) {
      RunningJobLine line;
      line.chipText = chipText;
      line.start = *since;
      // The cost needs the size's hourly price. For an unknown size the line holds only the chip,
      // whose running time is still updated.
      if (size) {
        const pelora::orchestrator::Job* job = nullptr;
        // Picks the running job of this machine that started last. The start times are compared as
        // they came, before parsing, and on a tie the first one listed stays.
        for (const auto& j : slice.jobs)
          if (j.machine_id == m.id && j.status == L"running" && (!job || j.started_at > job->started_at)) job = &j;
        Ref<xaml::TextBlock> jobText, costText, rateText;
        auto row = RunningJobRow(jobText, costText, rateText, Pick(0x047857, 0x3FB950), Pick(0xD1FAE5, 0x0D2A1F));
        if (job) {
          line.jobCommand = job->command;
          line.jobStart = pelora::util::ParseTimestamp(job->started_at);
        }
        // Cents per hour, the unit that the rounding in RunningJobText is built on.
        line.rate = size->hourly_cents;
        line.jobText = jobText;
        line.costText = costText;
        rateText->Text(L"so far \u00b7 " + HourlyPriceText(HourlyUsd(*size)));
        row->Visibility(xaml::Visibility::Visible);
        stack->Children().Append(row);
      }
      // The texts are filled once here, so the row is not blank until the first update. This has
      // to come before the next line, which moves the line's contents away.
      RunningJobText(line, now);
      RunningJobLines.push_back(std::move(line));
      EnsureSessionTimer();
    }
  }

  // The application tunnels open on it, refilled when the tunnels change.
  auto apps = make<xaml::StackPanel>();
  apps->Spacing(8);
  // The list and the card share the same panel, so a later refill of the registered panel shows up
  // in this card.
  AppStripPanels.push_back({workspaceId, m.name, apps});
  FillAppStrip(workspaceId, m.name, apps);
  stack->Children().Append(apps);

  // A waiting machine gets the wait note in place of the state note, which would say that nothing
  // was started and ask the user to try again while attempts still go on.
  const bool waiting = WaitingForCapacity(entry);
  if (waiting) {
    stack->Children().Append(Wrapped(CapacityWaitNote(entry.wait_until), MutedText()));
  } else if (auto note = MachineStateNote(entry); !note.empty()) {
    stack->Children().Append(Wrapped(note, MutedText()));
  }
  // This note is separate from the one above, so a card can show both. Amber marks only the
  // diverged state; a stale version keeps the muted colour.
  if (auto note = VersionNote(entry, slice.currentEnv); !note.empty())
    stack->Children().Append(Wrapped(note, entry.env_state == EnvState::Diverged ? Amber() : MutedText()));

  int unfinished = 0;
  // Everything except the three final states counts, including jobs that have not begun: with one
  // succeeded, one running and one queued job the result is 2. A count of 0 adds no line.
  for (const auto& j : slice.jobs)
    if (j.machine_id == m.id && j.status != L"succeeded" && j.status != L"failed" && j.status != L"canceled")
      ++unfinished;
  if (unfinished == 1)
    stack->Children().Append(Wrapped(L"1 job is still running on this machine. Pausing it ends them.", MutedText()));
  else if (unfinished > 1)
    stack->Children().Append(Wrapped(
        std::to_wstring(unfinished) + L" jobs are still running on this machine. Pausing it ends them.", MutedText()));

  const MachineHold hold = MachineHoldOf(m.active_session, pelora::orchestrator::GetDeviceId());
  // The badge appears only while the machine runs, but the hold itself is passed to the actions in
  // any state.
  if (Has(lowered, L"run") && hold.kind != 0) stack->Children().Append(InUseBadge(hold));

  stack->Children().Append(MachineActions(workspaceId, m, waiting, hold));
  return card;
}

// Makes a button that reads "Starting" with a spinner and turns into a red "Cancel" under the
// pointer. No click handler is attached here.
Ref<xaml::Button> App::StartingButton() {
  auto b = make<xaml::Button>();
  b->CornerRadius(xaml::CornerRadiusUniform(8));
  b->Padding({14, 8, 14, 8});
  b->VerticalAlignment(xaml::VerticalAlignment::Center);
  b->BorderThickness(xaml::ThicknessUniform(1));
  SetButtonColors(b, RaisedControl(), LineColor(), PressedNeutral(), TextColor(), LineColor());
  const Color red = Pick(0xDC2626, 0xF87272);
  // The button template looks these keys up for its hover and pressed borders, so setting
  // BorderBrush alone would not change them. An alpha of 153 out of 255 is 60 percent.
  MakeBrushResource(b->Resources(), L"ButtonBorderBrushPointerOver", Rgba(red.R, red.G, red.B, 153));
  MakeBrushResource(b->Resources(), L"ButtonBorderBrushPressed", Rgba(red.R, red.G, red.B, 153));

  // The grid has no rows or columns, so both stacks lie in the same cell and can trade places
  // without moving.
  auto grid = make<xaml::Grid>();
  auto starting = make<xaml::StackPanel>();
  starting->Orientation(xaml::Orientation::Horizontal);
  starting->Spacing(8);
  auto ring = make<xaml::ProgressRing>();
  ring->Width(13);
  ring->Height(13);
  ring->IsActive(true);
  ring->Foreground(Brush(MutedText()));
  ring->VerticalAlignment(xaml::VerticalAlignment::Center);
  starting->Children().Append(ring);
  auto startingText = Text(L"Starting", 14, MutedText(), xaml::FontWeights::SemiBold);
  startingText->VerticalAlignment(xaml::VerticalAlignment::Center);
  starting->Children().Append(startingText);
  grid->Children().Append(starting);

  auto cancel = make<xaml::StackPanel>();
  cancel->Orientation(xaml::Orientation::Horizontal);
  cancel->Spacing(8);
  cancel->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  cancel->Visibility(xaml::Visibility::Collapsed);
  auto glyph = Icon(L"\uE711", 12, red);
  glyph->VerticalAlignment(xaml::VerticalAlignment::Center);
  cancel->Children().Append(glyph);
  auto cancelText = Text(L"Cancel", 14, red, xaml::FontWeights::SemiBold);
  cancelText->VerticalAlignment(xaml::VerticalAlignment::Center);
  cancel->Children().Append(cancelText);
  grid->Children().Append(cancel);
  b->Content(grid);

  // The starting stack keeps its place while hidden, so the button keeps its size.
  b->PointerEntered([starting, cancel](const auto&, const auto&) {
    // The handlers hold the two stacks and not the button, so the button does not keep itself
    // alive through its own events.
    starting->Opacity(0);
    cancel->Visibility(xaml::Visibility::Visible);
  });
  b->PointerExited([starting, cancel](const auto&, const auto&) {
    // Undoes both changes made on entry; resetting only one would leave the two labels on top of
    // each other or the button blank.
    starting->Opacity(1);
    cancel->Visibility(xaml::Visibility::Collapsed);
  });
  xaml::ToolTipService::SetToolTip(b, std::wstring(L"Cancel the start"));
  return b;
}

}  // namespace PeloraWindows::implementation
