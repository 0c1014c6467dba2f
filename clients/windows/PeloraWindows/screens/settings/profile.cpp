// The profile card (picture, name, e-mail), the name and e-mail changes and
// the profile photo's upload and removal.
#include <fstream>
#include <iterator>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/user_pool.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/settings/account_texts.h"
#include "PeloraWindows/screens/settings/settings_kit.h"
#include "platform/file_picker.h"
#include "platform/json.h"
#include "platform/ui/window.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

bool IsWebAddress(const std::wstring& url) { return url.rfind(L"https://", 0) == 0 || url.rfind(L"http://", 0) == 0; }

// Draws both the provider badge and the box round the e-mail address. The padding runs left, top,
// right, bottom, and the radius decides the shape: 8 gives a box with soft corners, 999 is far
// more than half the badge's height and gives round ends.
Ref<xaml::Border> Pill(const Ref<xaml::UIElement>& child, double radius, xaml::Thickness padding) {
  auto pill = make<xaml::Border>();
  pill->Background(Brush(PageBackground()));
  pill->BorderBrush(Brush(LineColor()));
  pill->BorderThickness(xaml::ThicknessUniform(1));
  pill->CornerRadius(xaml::CornerRadiusUniform(radius));
  pill->Padding(padding);
  pill->Child(child);
  return pill;
}

}  // namespace

// With no session both arguments are empty, so the fallback for a nameless user is decided in
// ProfileDisplayName alone.
std::wstring App::DisplayName() const {
  if (!Auth) return pelora::util::ProfileDisplayName({}, {});
  return pelora::util::ProfileDisplayName(Auth->Name, Auth->Email);
}

// Builds the card from a snapshot of the session, so a later change to Auth shows only after
// BuildSettingsPage runs again. A federated account gets a badge, two provider-owned fields and a
// note; a password account gets the photo buttons, an e-mail row with Change, and Save. The click
// handlers hold App weakly, so a button that outlives App does nothing and never keeps it alive.
Ref<xaml::UIElement> App::BuildProfileCard() {
  const bool federated = Auth && Auth->Federated;
  const std::wstring name = Auth ? Auth->Name : std::wstring();
  const std::wstring email = Auth ? Auth->Email : std::wstring();
  const std::wstring picture = Auth ? Auth->Picture : std::wstring();
  std::weak_ptr<App> weak = get_weak();

  auto card = make<xaml::StackPanel>();
  card->Spacing(16);

  auto header = make<xaml::Grid>();
  header->ColumnSpacing(16);
  header->AddColumn(xaml::GridLengthAuto());
  header->AddColumn(xaml::GridLengthStar(1));
  auto person = make<xaml::PersonPicture>();
  person->Width(64);
  person->Height(64);
  person->VerticalAlignment(xaml::VerticalAlignment::Center);
  person->DisplayName(DisplayName());
  // An address of another scheme is not loaded; the picture control then has only the display name
  // to show.
  if (!picture.empty() && IsWebAddress(picture)) {
    auto image = make<xaml::BitmapImage>();
    image->UriSource(picture);
    person->ProfilePicture(image);
  }
  header->Children().Append(person);
  if (federated) {
    auto badge =
        Pill(Text(L"Signed in with your provider", 12, TextColor(), xaml::FontWeights::Medium), 999, {10, 4, 10, 4});
    badge->HorizontalAlignment(xaml::HorizontalAlignment::Right);
    badge->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(badge, 1);
    header->Children().Append(badge);
  } else {
    auto column = make<xaml::StackPanel>();
    column->Spacing(8);
    column->VerticalAlignment(xaml::VerticalAlignment::Center);
    // The buttons wrap in a narrow box rather than run out of it.
    auto buttons = make<FlowPanel>();
    buttons->Spacing = 8;
    buttons->LineSpacing = 8;
    buttons->VerticalAlignment(xaml::VerticalAlignment::Center);
    auto upload = SecondaryButton(L"Upload new photo");
    upload->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->UploadPhoto();
    });
    buttons->Children().Append(upload);
    // There is nothing to remove while the profile has no photo.
    if (!picture.empty()) {
      auto remove = QuietButton(L"Remove");
      remove->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        if (auto app = weak.lock()) app->RemovePhoto();
      });
      buttons->Children().Append(remove);
    }
    column->Children().Append(buttons);
    auto hint = Text(L"JPG or PNG. Max 2 MB.", 12, FaintText());
    hint->TextWrapping(xaml::TextWrapping::Wrap);
    column->Children().Append(hint);
    xaml::Grid::SetColumn(column, 1);
    header->Children().Append(column);
  }
  card->Children().Append(header);

  // Name and e-mail share the card's width; in a card too narrow for the
  // address beside its Change button they stand one above the other.
  auto fields = make<BesideOrBelow>();
  fields->Halves = true;
  fields->MinFirst = 240;
  fields->Gap = 16;
  fields->LineGap = 12;
  // The second argument is true where the provider owns the value and false where the user types
  // it, here and for the e-mail below.
  auto nameBox = MakeTextBox(name, federated);
  fields->Children().Append(Field(L"Name", nameBox));
  Ref<xaml::UIElement> emailControl;
  if (federated) {
    emailControl = MakeTextBox(email, true);
  } else {
    auto row = make<xaml::Grid>();
    row->ColumnSpacing(8);
    // The address takes the star column and the button its natural width, so a long address is cut
    // with an ellipsis instead of pushing Change out of the box.
    row->AddColumn(xaml::GridLengthStar(1));
    row->AddColumn(xaml::GridLengthAuto());
    auto address = Text(email, 14, TextColor());
    address->VerticalAlignment(xaml::VerticalAlignment::Center);
    address->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    row->Children().Append(address);
    auto change = QuietButton(L"Change");
    change->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->ChangeEmail();
    });
    xaml::Grid::SetColumn(change, 1);
    row->Children().Append(change);
    auto pill = Pill(row, 8, {12, 5, 8, 5});
    // As tall as the Name box beside it: a 14-point line inside padding 9
    // above and below and a border of 1.
    pill->MinHeight(xaml::TextMetrics::LineHeight(14) + 9 + 9 + 2);
    row->VerticalAlignment(xaml::VerticalAlignment::Center);
    emailControl = pill;
  }
  fields->Children().Append(Field(L"Email", emailControl));
  card->Children().Append(fields);

  if (federated) {
    // A narrow box wraps the note rather than cut it at its edge.
    auto note = Text(L"Your sign-in provider sets your name and email.", 13, FaintText());
    note->TextWrapping(xaml::TextWrapping::Wrap);
    card->Children().Append(note);
  } else {
    auto save = PrimaryButton(L"Save");
    save->HorizontalAlignment(xaml::HorizontalAlignment::Left);
    // The text is read at the moment of the click, not when the card is built. If the box is
    // already gone, lock() gives null and the click saves nothing.
    std::weak_ptr<xaml::TextBox> weakBox = nameBox;
    save->Click([weak, weakBox](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto app = weak.lock();
      auto box = weakBox.lock();
      if (app && box) app->SaveName(box->Text());
    });
    card->Children().Append(save);
  }
  return SettingsBox(card);
}

// Takes the name by value because the coroutine goes on after the click handler that called it has
// returned. It gets a token, sends the name and reports the outcome in a dialog; the session's own
// Name is not touched here.
fire_and_forget App::SaveName(std::wstring name) {
  auto self = get_strong();
  // Declared after self and therefore destroyed before it: the counter is lowered while App still
  // exists, whichever co_return or exception ends the flow.
  settings_kit::TaskCount counted(*this);
  try {
    // A local copy keeps this session alive and the same for the whole flow, even if the Auth
    // member changes during an await.
    auto auth = Auth;
    if (!auth) co_return;
    const std::wstring token = co_await settings_kit::SignedInToken(*this, auth);
    if (token.empty()) co_return;
    const std::wstring result = co_await pelora::auth::UpdateNameAsync(token, name);
    co_await ResumeOnUi();
    // An empty result means success; anything else is the text to show the user. The other user
    // pool calls in these flows follow the same convention.
    if (result.empty())
      ShowError(L"Saved", L"Your name has been updated.");
    else
      ShowError(L"Couldn't save", result);
  } catch (...) {
    // A dialog that cannot open, or a failed step: nothing more to show.
    settings_kit::LogFlowFailure(L"SaveName");
  }
}

// Two dialogs in sequence: the first sends the new address, the second confirms it with the mailed
// code. Each loop shows the same dialog object again after a refusal, so what the user typed and
// the error line are still there. Cancel in either dialog ends the flow.
fire_and_forget App::ChangeEmail() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto auth = Auth;
    if (!auth) co_return;
    auto panel = make<xaml::StackPanel>();
    panel->Spacing(12);
    panel->Width(360);
    panel->Children().Append(DialogNote(L"Enter your new email. We'll send a verification code to it."));
    auto addressBox = MakeTextBox(L"", false);
    addressBox->PlaceholderText(L"you@example.com");
    panel->Children().Append(Field(L"New email", addressBox));
    auto addressError = DialogError();
    panel->Children().Append(addressError);
    auto first = MakeDialog(L"Change email", panel, L"Send code");
    auto fail = [](const Ref<xaml::TextBlock>& line, const std::wstring& text) {
      line->Text(text);
      line->Visibility(xaml::Visibility::Visible);
    };

    // Declared outside the loop because the second dialog names the address that was accepted.
    std::wstring address;
    for (;;) {
      if (co_await ShowDialogAsync(first) != xaml::ContentDialogResult::Primary) co_return;
      address = addressBox->Text();
      // A rough filter that saves a request for obvious slips: "a@" has 2 characters and is
      // refused, "a@b" has 3 and goes on. The user pool judges the rest, and its answer appears on
      // the error line.
      if (address.size() < 3 || address.find(L'@') == std::wstring::npos) {
        fail(addressError, L"Enter a valid email.");
        continue;
      }
      // Asked for on every pass, since the user may have left the dialog open for long. An empty
      // token means the sign-in screen is already up, so no error is added.
      const std::wstring token = co_await settings_kit::SignedInToken(*this, auth);
      if (token.empty()) co_return;
      const std::wstring result = co_await pelora::auth::UpdateEmailAsync(token, address);
      co_await ResumeOnUi();
      if (result.empty()) break;
      fail(addressError, result);
    }

    auto second = make<xaml::StackPanel>();
    second->Spacing(12);
    second->Width(360);
    second->Children().Append(DialogNote(L"Enter the code we sent to " + address + L"."));
    auto codeBox = MakeTextBox(L"", false);
    codeBox->PlaceholderText(L"123456");
    codeBox->MaxLength(10);
    second->Children().Append(Field(L"Verification code", codeBox));
    auto codeError = DialogError();
    second->Children().Append(codeError);
    auto verify = MakeDialog(L"Verify email", second, L"Verify");
    for (;;) {
      // Cancelling here comes after UpdateEmailAsync has succeeded, so the request for the new
      // address has already been made.
      if (co_await ShowDialogAsync(verify) != xaml::ContentDialogResult::Primary) co_return;
      const std::wstring code = codeBox->Text();
      if (code.empty()) {
        fail(codeError, L"Enter the code.");
        continue;
      }
      const std::wstring token = co_await settings_kit::SignedInToken(*this, auth);
      if (token.empty()) co_return;
      const std::wstring result = co_await pelora::auth::VerifyEmailAsync(token, L"email", code);
      co_await ResumeOnUi();
      if (result.empty()) break;
      fail(codeError, result);
    }
    // auth->Email is not changed by this flow, so the card goes on showing the old address until
    // the user signs in again, as the message says.
    ShowError(L"Email updated", L"Your email has been changed. Sign out and back in to refresh it.");
  } catch (...) {
    // A second dialog refused by the platform, or a failed step: the flow ends.
    settings_kit::LogFlowFailure(L"ChangeEmail");
  }
}

// The order is pick, check, read, ask for an upload address, send the image, store its public
// address in the user pool, and last update the session. Each failure leaves before the session is
// touched, so the card never shows a photo that the user pool did not accept.
fire_and_forget App::UploadPhoto() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    pelora::platform::FileOpenPicker picker;
    picker.ViewMode(pelora::platform::PickerViewMode::Thumbnail);
    picker.SuggestedStartLocation(pelora::platform::PickerLocationId::PicturesLibrary);
    picker.FileTypeFilter() = {L".jpg", L".jpeg", L".png"};
    picker.InitializeWithWindow(MainWindow ? MainWindow->NativeHandle() : 0);
    const auto file = co_await picker.PickSingleFileAsync();
    co_await ResumeOnUi();
    // No file means the user closed the picker: the flow ends without a message.
    if (!file) co_return;
    // The same type is given when the upload address is requested and when the image is sent; keep
    // the two equal.
    const std::wstring contentType = pelora::util::PhotoContentType(*file);

    // The size is checked before anything is read, so a huge file costs nothing.
    std::error_code ec;
    // The overload with an error code does not throw. On failure it returns the largest uintmax_t,
    // so the test of ec must come first: otherwise a file that cannot be read would be reported as
    // too large.
    const uintmax_t size = std::filesystem::file_size(*file, ec);
    if (!ec && size > pelora::util::kMaxPhotoBytes) {
      ShowError(L"Image too large", L"Choose an image under 2 MB.");
      co_return;
    }
    std::vector<uint8_t> bytes;
    bool readable = !ec;
    if (readable) {
      std::ifstream in(*file, std::ios::binary);
      bytes.reserve(static_cast<size_t>(size));
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A file that cannot be opened leaves the stream failed but not at its end, so both tests
      // are false and the user is asked for another image.
      readable = in.good() || in.eof();
    }
    if (!readable) {
      ShowError(L"Couldn't read the image", L"Choose another image.");
      co_return;
    }
    if (bytes.size() > pelora::util::kMaxPhotoBytes) {  // it grew after the size was read
      ShowError(L"Image too large", L"Choose an image under 2 MB.");
      co_return;
    }

    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    const std::wstring reply = co_await client.CreateAvatarUploadUrlAsync(contentType);
    co_await ResumeOnUi();
    // Both stay empty when the reply is empty, is not JSON or lacks the fields, so the one check
    // below covers all these cases.
    std::wstring putUrl, publicUrl;
    pelora::platform::JsonObject doc;
    if (!reply.empty() && pelora::platform::JsonObject::TryParse(reply, doc)) {
      putUrl = doc.GetNamedString(L"put_url", L"");
      publicUrl = doc.GetNamedString(L"public_url", L"");
    }
    // The image goes only to an encrypted address: the upload carries the
    // user's picture to wherever the reply points.
    if (putUrl.rfind(L"https://", 0) != 0 || publicUrl.empty()) {
      ShowError(L"Upload unavailable", L"Avatar uploads aren't available right now.");
      co_return;
    }
    // The bytes are moved into the call and are gone afterwards; trying again starts from the
    // picker.
    const bool sent = co_await pelora::orchestrator::UploadAvatarAsync(putUrl, contentType, std::move(bytes));
    co_await ResumeOnUi();
    if (!sent) {
      ShowError(L"Upload failed", L"Couldn't upload the image. Try again.");
      co_return;
    }
    auto auth = Auth;
    if (!auth) co_return;
    const std::wstring token = co_await settings_kit::SignedInToken(*this, auth);
    if (token.empty()) co_return;
    const std::wstring result = co_await pelora::auth::UpdatePictureAsync(token, publicUrl);
    co_await ResumeOnUi();
    if (!result.empty()) {
      ShowError(L"Couldn't save photo", result);
      co_return;
    }
    // Set only once the user pool has accepted the address, and on the UI thread, where the card
    // reads it.
    auth->Picture = publicUrl;
    // The user may have gone to another page during the awaits, so the page is rebuilt only while
    // it is the current one. The rebuild shows the new photo and brings in the Remove button.
    if (CurrentPage == Page::Settings && ShellState == 1) BuildSettingsPage();
  } catch (...) {
    // An unreadable file or a failed step: nothing is changed.
    settings_kit::LogFlowFailure(L"UploadPhoto");
  }
}

fire_and_forget App::RemovePhoto() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto auth = Auth;
    // The Remove button exists only on a card built with a photo, but that card can be older than
    // the session's state, so the picture is checked again.
    if (!auth || auth->Picture.empty()) co_return;
    const std::wstring token = co_await settings_kit::SignedInToken(*this, auth);
    if (token.empty()) co_return;
    const std::wstring result = co_await pelora::auth::UpdatePictureAsync(token, L"");
    co_await ResumeOnUi();
    if (!result.empty()) {
      ShowError(L"Couldn't remove photo", result);
      co_return;
    }
    // Follows the user pool's consent, as in UploadPhoto; the rebuilt card then has no Remove
    // button.
    auth->Picture.clear();
    if (CurrentPage == Page::Settings && ShellState == 1) BuildSettingsPage();
  } catch (...) {
    // A failed step: the photo stays.
    settings_kit::LogFlowFailure(L"RemovePhoto");
  }
}

}  // namespace PeloraWindows::implementation
