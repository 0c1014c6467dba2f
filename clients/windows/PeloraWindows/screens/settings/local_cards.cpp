// The cards about this PC's copy of the program: the theme, the assistant
// connection snippets and the usage analytics switch.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics_state.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/clipboard.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {
// Where assistants that take a connector by address reach the product, and
// the product's page in the assistant vendor's connector directory.
constexpr const wchar_t* kAssistantServer = L"https://mcp.pelora.net/mcp";
// Opened by the link in the browser block, while the address above is what that block displays and
// copies.
constexpr const wchar_t* kConnectorDirectory = L"https://claude.ai/directory/pelora";
// A raw string, so the JSON quotes need no escapes. AssistantBlock uses the same text for display
// and for the clipboard, so what is pasted matches what is shown.
constexpr const wchar_t* kDesktopSnippet =
    LR"({ "mcpServers": { "pelora": { "command": "pelora", "args": ["mcp"] } } })";
}  // namespace

// ---- appearance ---------------------------------------------------------------

Ref<xaml::UIElement> App::BuildAppearanceCard() {
  return SettingsBox(SettingsCard(L"Theme", L"System follows the setting on this computer.", AppearanceControl()));
}

// Builds three buttons that act as one segmented control. They are created with neutral colours,
// and StyleAppearanceButtons then marks the one that matches ThemePreference.
Ref<xaml::UIElement> App::AppearanceControl() {
  auto border = make<xaml::Border>();
  border->Background(Brush(PageBackground()));
  border->BorderBrush(Brush(LineColor()));
  border->BorderThickness(xaml::ThicknessUniform(1));
  border->CornerRadius(xaml::CornerRadiusUniform(10));
  border->Padding(xaml::ThicknessUniform(3));
  auto panel = make<xaml::StackPanel>();
  panel->Orientation(xaml::Orientation::Horizontal);
  // The card can be built more than once. Without this, old buttons would stay in front and the
  // new ones would sit at index 3 and up, where no theme value matches.
  AppearanceSegments.clear();
  std::weak_ptr<App> weak = get_weak();
  // The position is the value: 0 is System, 1 is Light and 2 is Dark. Reordering the labels would
  // change what each button stores and which one is marked.
  const wchar_t* labels[] = {L"System", L"Light", L"Dark"};
  for (uint32_t value = 0; value < 3; ++value) {
    auto b = make<xaml::Button>();
    b->Content(Text(labels[value], 13, TextColor(), xaml::FontWeights::Medium));
    b->Padding({14, 6, 14, 6});
    b->MinWidth(0);
    b->MinHeight(0);
    b->BorderThickness(xaml::ThicknessUniform(0));
    b->CornerRadius(xaml::CornerRadiusUniform(7));
    // The index is captured by value because the loop variable is gone by the time of a click.
    b->Click([weak, value](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->OnAppearanceChosen(value);
    });
    panel->Children().Append(b);
    AppearanceSegments.push_back(b);
  }
  // Called after the loop, because it styles only the buttons already in AppearanceSegments.
  StyleAppearanceButtons();
  border->Child(panel);
  return border;
}

// Recolours the existing buttons without rebuilding them. With ThemePreference at 2, Dark gets the
// filled background and full text colour, while System and Light turn transparent and muted.
void App::StyleAppearanceButtons() {
  for (size_t i = 0; i < AppearanceSegments.size(); ++i) {
    // The list holds weak references, so buttons of a card that has been torn down are skipped.
    auto b = AppearanceSegments[i].lock();
    if (!b) continue;
    const bool chosen = i == ThemePreference;
    const Color background = chosen ? LineColor() : Transparent();
    const Color text = chosen ? TextColor() : MutedText();
    SetButtonColors(b, background, LineColor(), LineColor(), text, Transparent());
    b->Background(Brush(background));
    b->Foreground(Brush(text));
    // The label was created with a colour of its own, which wins over the one inherited from the
    // button, so it has to be set separately.
    if (auto label = xaml::as<xaml::TextBlock>(b->Content())) label->Foreground(Brush(text));
  }
}

// ---- assistants -----------------------------------------------------------------

Ref<xaml::UIElement> App::BuildConnectAssistantCard() {
  // The two blocks differ in the link: the browser block passes a text and a target, the local one
  // passes empty strings and so gets only a Copy button.
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(16);
  auto intro = Text(
      L"An assistant reads what you have and what it costs, and does what you would do: attach a "
      L"machine, run a job, pause it, set your budget. It spends real money, and it is refused "
      L"whatever you would be refused.",
      13, MutedText());
  intro->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(intro);
  stack->Children().Append(AssistantBlock(L"In a browser", kAssistantServer,
                                          L"Claude lists Pelora in its connector directory \x2014 add it there and "
                                          L"sign in. Anything else that takes a connector by address wants this one.",
                                          L"Add in Claude \x2192", kConnectorDirectory));
  stack->Children().Append(Divider());
  stack->Children().Append(AssistantBlock(
      L"On this computer", kDesktopSnippet,
      L"Claude Desktop, Claude Code and Codex load a server of their own. It runs as you, on the sign-in already on "
      L"this PC, and it reaches the machines themselves: commands, files and job logs.",
      L"", L""));
  auto note =
      Text(L"A connected assistant appears under Active devices. Revoke it there to sign it out.", 11, FaintText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(note);
  return SettingsBox(stack);
}

// Lays out a heading, an optional link and a Copy button in one row, with the code and its
// description below. The star column takes the spare width, which keeps the link and the button at
// the right edge.
Ref<xaml::StackPanel> App::AssistantBlock(const std::wstring& title, const std::wstring& code,
                                          const std::wstring& description, const std::wstring& linkText,
                                          const std::wstring& linkTarget) {
  auto block = make<xaml::StackPanel>();
  block->Spacing(8);
  auto header = make<xaml::Grid>();
  header->ColumnSpacing(16);
  header->AddColumn(xaml::GridLengthStar(1));
  header->AddColumn(xaml::GridLengthAuto());
  header->AddColumn(xaml::GridLengthAuto());
  auto heading = Text(title, 14, TextColor(), xaml::FontWeights::Medium);
  heading->VerticalAlignment(xaml::VerticalAlignment::Center);
  header->Children().Append(heading);
  // Without link text the middle column stays empty and, being sized to its content, takes no
  // width. The Copy button keeps column 2 in both cases.
  if (!linkText.empty()) {
    // A hyperlink is an inline element and cannot be placed in a grid directly, so a text block
    // carries it.
    auto holder = make<xaml::TextBlock>();
    holder->FontSize(11);
    holder->VerticalAlignment(xaml::VerticalAlignment::Center);
    auto link = make<xaml::Hyperlink>();
    link->Inlines().push_back(make<xaml::Run>(linkText));
    link->NavigateUri(linkTarget);
    link->UnderlineStyle(xaml::UnderlineStyle::None);
    link->Foreground(Brush(TextColor()));
    holder->Inlines().push_back(link);
    xaml::Grid::SetColumn(holder, 1);
    header->Children().Append(holder);
  }
  auto copy = SecondaryButton(L"Copy");
  copy->VerticalAlignment(xaml::VerticalAlignment::Center);
  // Captures a copy of the code, since the parameter is a reference that ends with this call. The
  // button is taken from sender, because capturing it would make the button hold itself through
  // its own handler.
  copy->Click([code](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
    try {
      pelora::platform::DataPackage package;
      package.SetText(code);
      // Comes before the label change, so if the clipboard throws, the button does not claim
      // "Copied".
      pelora::platform::Clipboard::SetContent(package);
      if (auto b = xaml::as<xaml::Button>(sender)) {
        // The label is the button's text block: keep its look, change its words.
        if (auto label = xaml::as<xaml::TextBlock>(b->Content()))
          label->Text(L"Copied");
        else
          b->Content(L"Copied");
      }
    } catch (...) {
      pelora::platform::log_current_exception(L"settings: copy assistant text",
                                              pelora::platform::ErrorDetail::CodeOnly);
      // A clipboard the system would not open: nothing is copied, nothing shown.
    }
  });
  xaml::Grid::SetColumn(copy, 2);
  header->Children().Append(copy);
  block->Children().Append(header);
  block->Children().Append(CodeBlock(code, true));
  auto text = Text(description, 11, FaintText());
  text->TextWrapping(xaml::TextWrapping::Wrap);
  block->Children().Append(text);
  return block;
}

// ---- analytics -----------------------------------------------------------------

Ref<xaml::UIElement> App::BuildAnalyticsCard() {
  // The switch takes its state from the analytics module and writes it straight back there; the
  // card keeps no copy of its own.
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(20);
  auto toggle = make<xaml::ToggleSwitch>();
  // Empty strings replace the default words beside the switch, and with no minimum width it takes
  // only the room it needs at the end of the row.
  toggle->OnContent = xaml::box_value(std::wstring());
  toggle->OffContent = xaml::box_value(std::wstring());
  toggle->MinWidth(0);
  // These brushes go into this switch's own resources, so the accent colours for on, hover and
  // pressed apply here without changing other switches.
  MakeBrushResource(toggle->Resources(), L"ToggleSwitchFillOn", Accent());
  MakeBrushResource(toggle->Resources(), L"ToggleSwitchFillOnPointerOver", AccentHover());
  MakeBrushResource(toggle->Resources(), L"ToggleSwitchFillOnPressed", AccentPressed());
  // Set before the Toggled handler is attached, so showing the stored state does not write it back
  // as if the user had changed it.
  toggle->IsOn(pelora::analytics::Enabled());
  toggle->Toggled([](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
    if (auto sw = xaml::as<xaml::ToggleSwitch>(sender)) pelora::analytics::SetEnabled(sw->IsOn());
  });
  auto row = SettingsCard(L"Send usage analytics",
                          L"Which screens you open and what you do there. Linked to your account, never to your "
                          L"name or email.",
                          toggle);
  // Finds the description by position, as the second child of the row's first panel, to let its
  // long text wrap. Each step is tested, so a row laid out differently is left as it is.
  if (auto left = xaml::as<xaml::Panel>(row->Children().GetAt(0)))
    if (left->Children().Size() > 1)
      if (auto d = xaml::as<xaml::TextBlock>(left->Children().GetAt(1))) d->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(row);
  auto note = Text(L"In a terminal, set PELORA_TELEMETRY=0 to turn it off for the pelora command.", 12, FaintText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(note);
  return SettingsBox(stack);
}

}  // namespace PeloraWindows::implementation
