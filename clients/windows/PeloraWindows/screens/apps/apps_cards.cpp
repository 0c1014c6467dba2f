// The pieces of the apps section: the heading with its "?" button, the
// "not in vN" notice, the app card with its logo tile, and the get-started
// card with its three steps.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/apps/apps_logic.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::apps::AppCatalog;
using pelora::linux_client::apps::Applications;
using pelora::linux_client::apps::CatalogApp;
using pelora::linux_client::apps::StateTone;
using pelora::linux_client::apps::StepState;
using pelora::util::FromUtf8;
using xaml::make;

namespace {

xaml::CornerRadius Radius(double r) { return {r, r, r, r}; }

// Gives the one colour that a state badge uses for its text, its mark and, tinted, its background.
// Neutral shares its case with default, so an unknown tone is shown muted.
Color ToneColor(StateTone tone) {
  switch (tone) {
    case StateTone::Saved:
      return Pick(0x047857, 0x3FB950);
    case StateTone::Busy:
      return Pick(0x0369A1, 0x3ABFF8);
    case StateTone::Unsaved:
      return Pick(0xB45309, 0xE3A821);
    case StateTone::Failed:
      return Pick(0xDC2626, 0xF87272);
    case StateTone::Neutral:
    default:
      return MutedText();
  }
}

// The card actions (the click handler carries one).
enum CardAction : int32_t { kNone = 0, kInstall = 1, kCancel = 2, kUpdate = 3, kViewLog = 4, kCheckAgain = 5 };

}  // namespace

// ---- heading and notice -----------------------------------------------------------

Ref<xaml::FrameworkElement> App::AppsHeading(const std::wstring& workspaceId, bool stepsHidden) {
  // The "?" button exists only while the setup steps are hidden. It is the way back from the hide
  // button of GetStartedCard, and both go through SetAppsSetupHidden, with false here and true
  // there.
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  grid->Padding({0, 8, 0, 0});
  grid->AddColumn(xaml::GridLengthStar());
  grid->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(4);
  texts->Children().Append(Text(L"Apps", 18, TextColor(), xaml::FontWeights::SemiBold));
  auto sub = Text(L"Add what you work with. Save a snapshot afterwards, and every machine you start gets them.", 12,
                  MutedText());
  sub->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(sub);
  grid->Children().Append(texts);
  if (stepsHidden) {
    auto b = make<xaml::Button>();
    b->Content(Text(L"?", 13, TextColor(), xaml::FontWeights::SemiBold));
    b->Width(30);
    b->Height(30);
    // Without padding the glyph has the full 30 x 30 to itself, and the radius of 15, half that
    // size, makes the button a circle.
    b->Padding({});
    b->CornerRadius(Radius(15));
    b->BorderThickness(xaml::ThicknessUniform(1));
    b->VerticalAlignment(xaml::VerticalAlignment::Top);
    SetButtonColors(b, PageBackground(), PageBackground(), LineColor(), TextColor(), LineColor());
    xaml::ToolTipService::SetToolTip(b, std::wstring(L"Show setup steps"));
    // The handler lives as long as the button, so it holds App weakly: a strong reference would
    // let a leftover card keep App alive. The other click handlers of this section do the same.
    std::weak_ptr<App> weak = get_weak();
    b->Click([weak, workspaceId](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto self = weak.lock();
      if (!self) return;
      self->SetAppsSetupHidden(workspaceId, false);
    });
    xaml::Grid::SetColumn(b, 1);
    grid->Children().Append(b);
  }
  return grid;
}

// next is the version number that the button offers: 4 gives "Save as v4". It is used for the
// label alone; the click just asks for a save of the workspace, so the caller must pass the number
// that save will get.
Ref<xaml::FrameworkElement> App::AppsNotice(const std::wstring& workspaceId, const std::string& text, int32_t next) {
  auto border = make<xaml::Border>();
  border->Background(Brush(Pick(0xFEF3C7, 0x2E2305)));
  border->CornerRadius(Radius(12));
  border->Padding({14, 10, 10, 10});
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthStar());
  grid->AddColumn(xaml::GridLengthAuto());
  auto glyph = Icon(L"\uE7BA", 14, Pick(0xB45309, 0xE3A821));
  glyph->VerticalAlignment(xaml::VerticalAlignment::Center);
  grid->Children().Append(glyph);
  auto t = Text(FromUtf8(text), 12, TextColor());
  // The text wraps because it sits in the star column, between the glyph and the button, which
  // take their own widths first.
  t->TextWrapping(xaml::TextWrapping::Wrap);
  t->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(t, 1);
  grid->Children().Append(t);
  auto b = PrimaryButton(L"Save as v" + std::to_wstring(next));
  b->Padding({12, 5, 12, 5});
  b->VerticalAlignment(xaml::VerticalAlignment::Center);
  std::weak_ptr<App> weak = get_weak();
  b->Click([weak, workspaceId](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto self = weak.lock();
    if (!self) return;
    self->RequestEnvSave(workspaceId);
  });
  xaml::Grid::SetColumn(b, 2);
  grid->Children().Append(b);
  border->Child(grid);
  return border;
}

// Returns an empty text when nothing is unsaved or no version exists yet (current_version below
// 1), as there is then no version to be missing from. One unsaved app named A at version 3 gives
// "A is not in v3. Save the workspace so the next machine you start has it."; with two or more the
// wording turns to "are" and "them".
std::string App::UnsavedAppsText(const AppCatalog& catalog, const Applications& apps) {
  if (apps.unsaved.empty() || apps.current_version < 1) return {};
  const bool one = apps.unsaved.size() == 1;
  return pelora::util::JoinAnd(AppNames(catalog, apps.rows, apps.unsaved)) + (one ? " is" : " are") + " not in v" +
         std::to_string(apps.current_version) + ". Save the workspace so the next machine you start has " +
         (one ? "it." : "them.");
}

// ---- the app card --------------------------------------------------------------------

std::wstring App::AppLogoUrl(const std::wstring& workspaceId, const CatalogApp& app) const {
  // A path without its leading "/" would run into the host name and fetch
  // from another host.
  if (app.logo_path.empty() || app.logo_path.front() != '/') return {};
  // The host follows from the workspace's region, so one app can have different logo addresses in
  // different regions. AppLogo keys its caches by the full address and therefore keeps them apart.
  return pelora::orchestrator::ApiBaseForRegion(WorkspaceRegion(workspaceId)) + FromUtf8(app.logo_path);
}

// Draws the logo tile, which passes through three looks. While the image loads, the app's first
// letter stands in the tile; once loaded, the image stands alone; with no address or after a
// failed load, the letter stays. The change happens by rebuilding the cards, not by altering this
// tile.
Ref<xaml::FrameworkElement> App::AppLogo(const std::wstring& workspaceId, const CatalogApp& app) {
  auto tile = make<xaml::Border>();
  tile->Width(40);
  tile->Height(40);
  tile->CornerRadius(Radius(10));
  tile->BorderThickness(xaml::ThicknessUniform(1));
  tile->BorderBrush(Brush(LineColor()));
  tile->Background(Brush(Pick(0x1F1B16, 0x1A1A1A)));
  tile->VerticalAlignment(xaml::VerticalAlignment::Top);
  auto grid = make<xaml::Grid>();
  tile->Child(grid);
  const std::wstring url = AppLogoUrl(workspaceId, app);
  // The letter is left out once the image has loaded, since the logo is drawn over it and the
  // letter would show through its transparent parts.
  if (!AppLogosLoaded.count(url) || url.empty()) {
    const std::wstring name = FromUtf8(app.name);
    auto letter = Text(name.empty() ? std::wstring() : name.substr(0, 1), 14, Pick(0xA39A88, 0xA3A3A3),
                       xaml::FontWeights::SemiBold);
    letter->HorizontalAlignment(xaml::HorizontalAlignment::Center);
    letter->VerticalAlignment(xaml::VerticalAlignment::Center);
    grid->Children().Append(letter);
  }
  // This test comes after the letter, so a failed logo keeps it, and before the map access below,
  // which would otherwise create an entry for an empty address. An address in AppLogosFailed is
  // not requested again here.
  if (url.empty() || AppLogosFailed.count(url)) return tile;
  // One image source per logo address, kept in App and shared by every card
  // that shows it, so the cards a rebuild makes do not fetch it again.
  auto& source = AppLogoSources[url];
  // The map access has just created a null entry if the address is new, and source is a reference
  // into the map, so assigning it here stores the image for later cards.
  if (!source) {
    source = make<xaml::SvgImageSource>();
    // Twice the 20 x 20 at which the image is shown, so the logo stays sharp on a display scaled
    // up to 200 percent.
    source->RasterizePixelWidth = 40;
    source->RasterizePixelHeight = 40;
    std::weak_ptr<App> weak = get_weak();
    source->Opened([weak, url](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto self = weak.lock()) {
        // The address must be recorded before the render: the rebuilt tile looks it up in this set
        // to decide whether the letter is still needed.
        self->AppLogosLoaded.insert(url);
        self->RenderApplications();
      }
    });
    source->OpenFailed([weak, url](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto self = weak.lock()) {
        self->AppLogosFailed.insert(url);
        self->RenderApplications();
      }
    });
    // Setting the address is what starts the load, so it comes after both handlers are attached
    // and neither result can be missed.
    source->UriSource(url);
  }
  auto image = make<xaml::Image>();
  image->Width(20);
  image->Height(20);
  image->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  image->VerticalAlignment(xaml::VerticalAlignment::Center);
  image->Source(source);
  grid->Children().Append(image);
  return tile;
}

// Builds the card of one catalog app: logo and state badge, name and summary, then size and at
// most one action button. An app without a row in apps is not installed, so it gets no badge and
// offers "Install". blockedReason is shown only when the action needs a capability the workspace
// lacks.
Ref<xaml::FrameworkElement> App::AppCard(const std::wstring& workspaceId, const CatalogApp& app,
                                         const Applications& apps, const std::wstring& blockedReason) {
  const auto* row = pelora::linux_client::apps::FindRow(apps, app.id);
  auto card = make<xaml::Border>();
  card->Background(Brush(CardSurface()));
  card->BorderBrush(Brush(LineColor()));
  card->BorderThickness(xaml::ThicknessUniform(1));
  card->CornerRadius(Radius(12));
  card->Padding(xaml::ThicknessUniform(16));
  card->VerticalAlignment(xaml::VerticalAlignment::Top);
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(12);
  card->Child(stack);

  auto header = make<xaml::Grid>();
  header->ColumnSpacing(8);
  header->AddColumn(xaml::GridLengthAuto());
  header->AddColumn(xaml::GridLengthStar());
  header->Children().Append(AppLogo(workspaceId, app));
  if (row) {
    const auto badge = pelora::linux_client::apps::AppStateBadge(AppsCatalog, apps, *row);
    const Color c = ToneColor(badge.tone);
    auto pill = make<xaml::Border>();
    MakePill(pill, 22);
    pill->Padding({10, 0, 10, 0});
    // A neutral badge takes the page background, because a tint of the muted text colour is meant
    // for states that call for notice.
    pill->Background(badge.tone == StateTone::Neutral ? Brush(PageBackground()) : Tint(c, 28));
    pill->HorizontalAlignment(xaml::HorizontalAlignment::Right);
    pill->VerticalAlignment(xaml::VerticalAlignment::Top);
    auto inner = make<xaml::StackPanel>();
    inner->Orientation(xaml::Orientation::Horizontal);
    inner->Spacing(6);
    inner->VerticalAlignment(xaml::VerticalAlignment::Center);
    // Exactly one mark goes before the text. Spinning is tested first, so a badge marked both
    // spinning and failed shows the ring.
    if (badge.spinning) {
      auto ring = make<xaml::ProgressRing>();
      ring->IsActive(true);
      ring->Width(11);
      ring->Height(11);
      ring->Foreground(Brush(c));
      inner->Children().Append(ring);
    } else if (badge.failed) {
      inner->Children().Append(Icon(L"\uE7BA", 11, c));
    } else {
      auto dot = make<xaml::Ellipse>();
      dot->Width(6);
      dot->Height(6);
      dot->Fill(Brush(c));
      dot->VerticalAlignment(xaml::VerticalAlignment::Center);
      inner->Children().Append(dot);
    }
    auto label = Text(FromUtf8(badge.text), 11, c, xaml::FontWeights::Medium);
    label->VerticalAlignment(xaml::VerticalAlignment::Center);
    inner->Children().Append(label);
    pill->Child(inner);
    xaml::Grid::SetColumn(pill, 1);
    header->Children().Append(pill);
  }
  stack->Children().Append(header);

  auto names = make<xaml::StackPanel>();
  names->Spacing(4);
  auto name = Text(FromUtf8(app.name), 14, TextColor(), xaml::FontWeights::SemiBold);
  name->TextTrimming(xaml::TextTrimming::CharacterEllipsis);  // a long name ends in an ellipsis in a narrow card
  names->Children().Append(name);
  auto summary = Text(FromUtf8(app.summary), 12, MutedText());
  summary->TextWrapping(xaml::TextWrapping::Wrap);
  names->Children().Append(summary);
  stack->Children().Append(names);

  auto footer = make<xaml::Border>();
  footer->BorderThickness({0, 1, 0, 0});
  footer->BorderBrush(Brush(LineColor()));
  footer->Padding({0, 12, 0, 0});
  // The top line of 1, the padding of 12 and a button of 30 add up to 43, so a card without a
  // button gets a footer as high as one with a button of that minimum height.
  footer->MinHeight(43);
  auto fgrid = make<xaml::Grid>();
  fgrid->ColumnSpacing(8);
  fgrid->AddColumn(xaml::GridLengthStar());
  fgrid->AddColumn(xaml::GridLengthAuto());
  // Stays null when the app is not among the offers, and AppSizeText is then called with that
  // null. Otherwise it points into apps.offers and is used only while the card is built.
  const pelora::linux_client::apps::AppOffer* offer = nullptr;
  for (const auto& o : apps.offers)
    if (o.id == app.id) {
      offer = &o;
      break;
    }
  auto size = Text(FromUtf8(pelora::linux_client::apps::AppSizeText(AppsCatalog, app, offer)), 11, FaintText());
  size->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  size->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  size->Margin({0, 0, 0, 4});
  fgrid->Children().Append(size);

  // The row's state picks the single action. A state not listed here leaves kNone, and the footer
  // then holds just the size text.
  CardAction action = kNone;
  std::wstring label;
  if (!row) {
    action = kInstall;
    label = L"Install";
  } else if (row->state == "installing") {
    action = kCancel;
    label = L"Cancel";
  } else if (row->state == "update") {
    action = kUpdate;
    label = L"Update";
  } else if (row->state == "failed") {
    action = kViewLog;
    label = L"View log";
  } else if (row->state == "unknown") {
    action = kCheckAgain;
    label = L"Check again";
  }
  if (action != kNone) {
    // Cancel and "View log" are never blocked: they deal with an operation that already exists,
    // while the other three are refused when apps.capable is false.
    const bool blocked = (action == kInstall || action == kUpdate || action == kCheckAgain) && !apps.capable;
    // While this app's own request is pending, the button shows a ring in place of its label and
    // is disabled; the buttons of other apps are not held back by it.
    const bool busy = AppsPendingApp == app.id;
    const Color fg = action == kInstall ? TextColor() : Accent();
    auto b = make<xaml::Button>();
    b->CornerRadius(Radius(8));
    b->Padding({12, 5, 12, 5});
    b->MinHeight(30);
    if (busy) {
      auto ring = make<xaml::ProgressRing>();
      ring->IsActive(true);
      ring->Width(12);
      ring->Height(12);
      ring->Foreground(Brush(fg));
      b->Content(ring);
    } else {
      b->Content(Text(label, 12, fg, xaml::FontWeights::SemiBold));
    }
    if (action == kInstall) {
      SetButtonColors(b, PageBackground(), PageBackground(), LineColor(), fg, LineColor());
      b->BorderThickness(xaml::ThicknessUniform(1));
    } else {
      SetButtonColors(b, Transparent(), LineColor(), LineColor(), fg, Transparent());
      b->BorderThickness({});
    }
    b->IsEnabled(!busy && !blocked);
    if (blocked) b->Opacity(0.5);
    std::weak_ptr<App> weak = get_weak();
    // Captures the ids and the action by value, not the row or apps, because both may have been
    // replaced by the time of the click. The current data is looked up again inside.
    b->Click([weak, workspaceId, appId = app.id, action](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto self = weak.lock();
      if (!self) return;
      // A card left over from a workspace that is no longer selected must not start or cancel
      // anything there.
      if (workspaceId != self->SelectedWorkspaceId) return;
      auto it = self->AppsByWorkspace.find(workspaceId);
      // Null when the workspace has no entry any more; a cancel then does nothing, and "View log"
      // reports that the log is not kept.
      const Applications* e = it == self->AppsByWorkspace.end() ? nullptr : &it->second;
      switch (action) {
        case kInstall:
          self->RunAppOperation(workspaceId, L"install", appId);
          break;
        case kUpdate:
          self->RunAppOperation(workspaceId, L"update", appId);
          break;
        case kCancel:
          // The operation is looked up at the click, so the cancel names the one known now and not
          // the one from when the card was built.
          if (e) self->CancelAppOperation(workspaceId, appId, FromUtf8(OperationToCancel(*e, appId)));
          break;
        case kViewLog: {
          const std::string id = e ? pelora::linux_client::apps::FailedOperationFor(*e, appId) : std::string();
          // Set before the render so that the rebuilt section has the current message; finding a
          // log also clears an older error. The log itself opens after the render.
          self->AppsError = id.empty() ? L"That install's log is no longer kept." : L"";
          self->RenderApplications();
          if (!id.empty()) self->ShowInstallLog(workspaceId, FromUtf8(id));
          break;
        }
        case kCheckAgain:
          self->ProbeApps(workspaceId);
          break;
        default:
          break;
      }
    });
    // A disabled button does not show a tooltip, so the reason for a blocked action is put on this
    // wrapper instead. It needs the transparent brush, since an element without a background gets
    // no pointer events in its empty area.
    auto holder = make<xaml::Border>();
    holder->Background(Brush(Transparent()));
    holder->VerticalAlignment(xaml::VerticalAlignment::Bottom);
    holder->Child(b);
    if (blocked) xaml::ToolTipService::SetToolTip(holder, blockedReason);
    xaml::Grid::SetColumn(holder, 1);
    fgrid->Children().Append(holder);
  }
  footer->Child(fgrid);
  stack->Children().Append(footer);
  return card;
}

// ---- the get-started card -------------------------------------------------------------

Ref<xaml::FrameworkElement> App::GetStartedCard(const std::wstring& workspaceId,
                                                const pelora::linux_client::apps::Checklist& checklist) {
  auto card = make<xaml::Border>();
  card->Background(Brush(CardSurface()));
  card->CornerRadius(Radius(16));
  // There is no padding at the sides, so the dividing lines of the step rows run across the full
  // card; the header and each row bring their own 20.
  card->Padding({0, 20, 0, 8});
  auto stack = make<xaml::StackPanel>();
  card->Child(stack);
  auto header = make<xaml::Grid>();
  header->ColumnSpacing(12);
  header->Padding({20, 0, 20, 16});
  header->AddColumn(xaml::GridLengthStar());
  header->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(4);
  texts->Children().Append(Text(L"Set up here. Render on a machine.", 15, TextColor(), xaml::FontWeights::SemiBold));
  auto sub = Text(
      L"Your workspace is where you install apps and save them. A machine starts from what you saved and "
      L"renders on a bigger GPU.",
      12, FaintText());
  sub->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(sub);
  header->Children().Append(texts);
  auto hide = make<xaml::Button>();
  hide->Width(28);
  hide->Height(28);
  hide->Padding({});
  hide->CornerRadius(Radius(8));
  hide->VerticalAlignment(xaml::VerticalAlignment::Top);
  hide->Content(Icon(L"\uE711", 12, MutedText()));
  SetButtonColors(hide, Transparent(), LineColor(), LineColor(), MutedText(), Transparent());
  xaml::ToolTipService::SetToolTip(hide, std::wstring(L"Hide setup steps"));
  // Shared by the hide button and the actions of steps 2 and 3, each of which captures its own
  // weak copy.
  std::weak_ptr<App> weak = get_weak();
  hide->Click([weak, workspaceId](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto self = weak.lock();
    if (!self) return;
    self->SetAppsSetupHidden(workspaceId, true);
  });
  xaml::Grid::SetColumn(hide, 1);
  header->Children().Append(hide);
  stack->Children().Append(header);
  // The checklist must hold at least three steps, in this order: the actions below are tied to the
  // position and not to the step's content. Step 1 passes an empty action, so it has no button
  // even if its data names one.
  stack->Children().Append(StepRow(1, checklist.steps[0], {}));
  stack->Children().Append(StepRow(2, checklist.steps[1], [weak, workspaceId] {
    if (auto self = weak.lock()) self->RequestEnvSave(workspaceId);
  }));
  stack->Children().Append(StepRow(3, checklist.steps[2], [weak, workspaceId] {
    if (auto self = weak.lock()) self->ShowAttachMachineDialog(workspaceId, 0);
  }));
  return card;
}

// Builds one line of the get-started card: a round badge for the state, the title and body, and a
// button if the step has one. number is what the badge shows for a current or later step; a
// finished step shows a check mark and a working one a ring.
Ref<xaml::FrameworkElement> App::StepRow(int32_t number, const pelora::linux_client::apps::Step& step,
                                         std::function<void()> action) {
  auto row = make<xaml::Border>();
  row->BorderThickness({0, 1, 0, 0});
  row->BorderBrush(Brush(LineColor()));
  row->Padding({20, 14, 20, 14});
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(14);
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthStar());
  grid->AddColumn(xaml::GridLengthAuto());
  auto badge = make<xaml::Border>();
  badge->Width(26);
  badge->Height(26);
  badge->CornerRadius(Radius(13));
  badge->BorderThickness(xaml::ThicknessUniform(1));
  badge->VerticalAlignment(xaml::VerticalAlignment::Center);
  // Centres the element and hands it back, so the icon, text or ring can be placed in the badge
  // within one expression.
  auto centred = [](const Ref<xaml::FrameworkElement>& e) {
    e->HorizontalAlignment(xaml::HorizontalAlignment::Center);
    e->VerticalAlignment(xaml::VerticalAlignment::Center);
    return e;
  };
  switch (step.state) {
    case StepState::Done: {
      const Color green = Pick(0x047857, 0x3FB950);
      badge->Background(Brush(Pick(0xD1FAE5, 0x0D2A1F)));
      badge->BorderBrush(Tint(green, 96));
      badge->Child(centred(Icon(L"\uE73E", 12, green)));
      break;
    }
    case StepState::Current:
      badge->Background(Brush(Accent()));
      badge->BorderBrush(Brush(Accent()));
      badge->Child(centred(Text(std::to_wstring(number), 12, OnAccent(), xaml::FontWeights::SemiBold)));
      break;
    case StepState::Working: {
      const Color blue = Pick(0x0369A1, 0x3ABFF8);
      badge->Background(Brush(Pick(0xE0F2FE, 0x0D2630)));
      badge->BorderBrush(Tint(blue, 80));
      auto ring = make<xaml::ProgressRing>();
      ring->IsActive(true);
      ring->Width(12);
      ring->Height(12);
      ring->Foreground(Brush(blue));
      badge->Child(centred(ring));
      break;
    }
    // A state not known here looks like a later step, with a muted number and no fill. The title
    // below is muted for Later itself and not for an unknown state.
    case StepState::Later:
    default:
      badge->Background(Brush(Transparent()));
      badge->BorderBrush(Brush(LineColor()));
      badge->Child(centred(Text(std::to_wstring(number), 12, MutedText(), xaml::FontWeights::SemiBold)));
      break;
  }
  grid->Children().Append(badge);
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  texts->Children().Append(Text(FromUtf8(step.title), 14, step.state == StepState::Later ? MutedText() : TextColor(),
                                xaml::FontWeights::SemiBold));
  auto body = Text(FromUtf8(step.body), 12, FaintText());
  body->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(body);
  xaml::Grid::SetColumn(texts, 1);
  grid->Children().Append(texts);
  // Both are needed: the label comes from the checklist and the handler from GetStartedCard, and a
  // button with one of them missing would be blank or would throw when clicked.
  if (!step.action.empty() && action) {
    auto b = step.primary ? PrimaryButton(FromUtf8(step.action)) : SecondaryButton(FromUtf8(step.action));
    b->VerticalAlignment(xaml::VerticalAlignment::Center);
    // Dimming only fades the button; it stays enabled, so a click still runs the action.
    if (step.dimmed) b->Opacity(0.5);
    // The action is copied into the handler, because the parameter is gone when StepRow returns.
    b->Click([action](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) { action(); });
    xaml::Grid::SetColumn(b, 2);
    grid->Children().Append(b);
  }
  row->Child(grid);
  return row;
}

}  // namespace PeloraWindows::implementation
