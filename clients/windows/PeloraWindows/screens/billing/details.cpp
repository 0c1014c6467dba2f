// Who pays for a workspace: the billed-to card, and the dialog that edits
// what the payer's invoices print.
#include <array>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {

// Compares without regard to case, byte by byte. The length test comes first, so the loop can
// index b with a's positions and never run past its end. The casts to unsigned char are needed
// because std::toupper is undefined for negative values, which plain char can hold.
bool SameCode(const std::string& a, const char* b) {
  if (a.size() != std::char_traits<char>::length(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

const std::vector<App::BillingCountry>& App::BillingCountries() {
  // Built once, on the first call, and then handed out by reference for the rest of the run. The
  // order of the rows is the order of the dialog's country box, and positions in both are tied
  // together by an offset of one, so a row can be added anywhere but the box must be filled from
  // this same list. Names are sorted for reading, not by code.
  static const std::vector<BillingCountry> kCountries = {
      {"AF", "Afghanistan"},
      {"AX", "Åland Islands"},
      {"AL", "Albania"},
      {"DZ", "Algeria"},
      {"AS", "American Samoa"},
      {"AD", "Andorra"},
      {"AO", "Angola"},
      {"AI", "Anguilla"},
      {"AQ", "Antarctica"},
      {"AG", "Antigua & Barbuda"},
      {"AR", "Argentina"},
      {"AM", "Armenia"},
      {"AW", "Aruba"},
      {"AU", "Australia"},
      {"AT", "Austria"},
      {"AZ", "Azerbaijan"},
      {"BS", "Bahamas"},
      {"BH", "Bahrain"},
      {"BD", "Bangladesh"},
      {"BB", "Barbados"},
      {"BY", "Belarus"},
      {"BE", "Belgium"},
      {"BZ", "Belize"},
      {"BJ", "Benin"},
      {"BM", "Bermuda"},
      {"BT", "Bhutan"},
      {"BO", "Bolivia"},
      {"BA", "Bosnia & Herzegovina"},
      {"BW", "Botswana"},
      {"BV", "Bouvet Island"},
      {"BR", "Brazil"},
      {"VG", "British Virgin Islands"},
      {"BN", "Brunei"},
      {"BG", "Bulgaria"},
      {"BF", "Burkina Faso"},
      {"BI", "Burundi"},
      {"KH", "Cambodia"},
      {"CM", "Cameroon"},
      {"CA", "Canada"},
      {"CV", "Cape Verde"},
      {"BQ", "Caribbean Netherlands"},
      {"KY", "Cayman Islands"},
      {"CF", "Central African Republic"},
      {"TD", "Chad"},
      {"IO", "Chagos Archipelago"},
      {"CL", "Chile"},
      {"CN", "China mainland"},
      {"CX", "Christmas Island"},
      {"CC", "Cocos (Keeling) Islands"},
      {"CO", "Colombia"},
      {"KM", "Comoros"},
      {"CG", "Congo - Brazzaville"},
      {"CD", "Congo - Kinshasa"},
      {"CK", "Cook Islands"},
      {"CR", "Costa Rica"},
      {"CI", "Côte d’Ivoire"},
      {"HR", "Croatia"},
      {"CU", "Cuba"},
      {"CW", "Curaçao"},
      {"CY", "Cyprus"},
      {"CZ", "Czechia"},
      {"DK", "Denmark"},
      {"DJ", "Djibouti"},
      {"DM", "Dominica"},
      {"DO", "Dominican Republic"},
      {"EC", "Ecuador"},
      {"EG", "Egypt"},
      {"SV", "El Salvador"},
      {"GQ", "Equatorial Guinea"},
      {"ER", "Eritrea"},
      {"EE", "Estonia"},
      {"SZ", "Eswatini"},
      {"ET", "Ethiopia"},
      {"FK", "Falkland Islands"},
      {"FO", "Faroe Islands"},
      {"FJ", "Fiji"},
      {"FI", "Finland"},
      {"FR", "France"},
      {"GF", "French Guiana"},
      {"PF", "French Polynesia"},
      {"TF", "French Southern Territories"},
      {"GA", "Gabon"},
      {"GM", "Gambia"},
      {"GE", "Georgia"},
      {"DE", "Germany"},
      {"GH", "Ghana"},
      {"GI", "Gibraltar"},
      {"GR", "Greece"},
      {"GL", "Greenland"},
      {"GD", "Grenada"},
      {"GP", "Guadeloupe"},
      {"GU", "Guam"},
      {"GT", "Guatemala"},
      {"GG", "Guernsey"},
      {"GN", "Guinea"},
      {"GW", "Guinea-Bissau"},
      {"GY", "Guyana"},
      {"HT", "Haiti"},
      {"HM", "Heard & McDonald Islands"},
      {"HN", "Honduras"},
      {"HK", "Hong Kong"},
      {"HU", "Hungary"},
      {"IS", "Iceland"},
      {"IN", "India"},
      {"ID", "Indonesia"},
      {"IR", "Iran"},
      {"IQ", "Iraq"},
      {"IE", "Ireland"},
      {"IM", "Isle of Man"},
      {"IL", "Israel"},
      {"IT", "Italy"},
      {"JM", "Jamaica"},
      {"JP", "Japan"},
      {"JE", "Jersey"},
      {"JO", "Jordan"},
      {"KZ", "Kazakhstan"},
      {"KE", "Kenya"},
      {"KI", "Kiribati"},
      {"XK", "Kosovo"},
      {"KW", "Kuwait"},
      {"KG", "Kyrgyzstan"},
      {"LA", "Laos"},
      {"LV", "Latvia"},
      {"LB", "Lebanon"},
      {"LS", "Lesotho"},
      {"LR", "Liberia"},
      {"LY", "Libya"},
      {"LI", "Liechtenstein"},
      {"LT", "Lithuania"},
      {"LU", "Luxembourg"},
      {"MO", "Macao"},
      {"MG", "Madagascar"},
      {"MW", "Malawi"},
      {"MY", "Malaysia"},
      {"MV", "Maldives"},
      {"ML", "Mali"},
      {"MT", "Malta"},
      {"MH", "Marshall Islands"},
      {"MQ", "Martinique"},
      {"MR", "Mauritania"},
      {"MU", "Mauritius"},
      {"YT", "Mayotte"},
      {"MX", "Mexico"},
      {"FM", "Micronesia"},
      {"MD", "Moldova"},
      {"MC", "Monaco"},
      {"MN", "Mongolia"},
      {"ME", "Montenegro"},
      {"MS", "Montserrat"},
      {"MA", "Morocco"},
      {"MZ", "Mozambique"},
      {"MM", "Myanmar (Burma)"},
      {"NA", "Namibia"},
      {"NR", "Nauru"},
      {"NP", "Nepal"},
      {"NL", "Netherlands"},
      {"NC", "New Caledonia"},
      {"NZ", "New Zealand"},
      {"NI", "Nicaragua"},
      {"NE", "Niger"},
      {"NG", "Nigeria"},
      {"NU", "Niue"},
      {"NF", "Norfolk Island"},
      {"KP", "North Korea"},
      {"MK", "North Macedonia"},
      {"MP", "Northern Mariana Islands"},
      {"NO", "Norway"},
      {"OM", "Oman"},
      {"PK", "Pakistan"},
      {"PW", "Palau"},
      {"PS", "Palestinian Territories"},
      {"PA", "Panama"},
      {"PG", "Papua New Guinea"},
      {"PY", "Paraguay"},
      {"PE", "Peru"},
      {"PH", "Philippines"},
      {"PN", "Pitcairn Islands"},
      {"PL", "Poland"},
      {"PT", "Portugal"},
      {"PR", "Puerto Rico"},
      {"QA", "Qatar"},
      {"RE", "Réunion"},
      {"RO", "Romania"},
      {"RU", "Russia"},
      {"RW", "Rwanda"},
      {"WS", "Samoa"},
      {"SM", "San Marino"},
      {"ST", "São Tomé & Príncipe"},
      {"SA", "Saudi Arabia"},
      {"SN", "Senegal"},
      {"RS", "Serbia"},
      {"SC", "Seychelles"},
      {"SL", "Sierra Leone"},
      {"SG", "Singapore"},
      {"SX", "Sint Maarten"},
      {"SK", "Slovakia"},
      {"SI", "Slovenia"},
      {"GS", "So. Georgia & So. Sandwich Isl."},
      {"SB", "Solomon Islands"},
      {"SO", "Somalia"},
      {"ZA", "South Africa"},
      {"KR", "South Korea"},
      {"SS", "South Sudan"},
      {"ES", "Spain"},
      {"LK", "Sri Lanka"},
      {"BL", "St. Barthélemy"},
      {"SH", "St. Helena"},
      {"KN", "St. Kitts & Nevis"},
      {"LC", "St. Lucia"},
      {"MF", "St. Martin"},
      {"PM", "St. Pierre & Miquelon"},
      {"VC", "St. Vincent & Grenadines"},
      {"SD", "Sudan"},
      {"SR", "Suriname"},
      {"SJ", "Svalbard & Jan Mayen"},
      {"SE", "Sweden"},
      {"CH", "Switzerland"},
      {"SY", "Syria"},
      {"TW", "Taiwan"},
      {"TJ", "Tajikistan"},
      {"TZ", "Tanzania"},
      {"TH", "Thailand"},
      {"TL", "Timor-Leste"},
      {"TG", "Togo"},
      {"TK", "Tokelau"},
      {"TO", "Tonga"},
      {"TT", "Trinidad & Tobago"},
      {"TN", "Tunisia"},
      {"TR", "Türkiye"},
      {"TM", "Turkmenistan"},
      {"TC", "Turks & Caicos Islands"},
      {"TV", "Tuvalu"},
      {"UM", "U.S. Outlying Islands"},
      {"VI", "U.S. Virgin Islands"},
      {"UG", "Uganda"},
      {"UA", "Ukraine"},
      {"AE", "United Arab Emirates"},
      {"GB", "United Kingdom"},
      {"US", "United States"},
      {"UY", "Uruguay"},
      {"UZ", "Uzbekistan"},
      {"VU", "Vanuatu"},
      {"VA", "Vatican City"},
      {"VE", "Venezuela"},
      {"VN", "Vietnam"},
      {"WF", "Wallis & Futuna"},
      {"EH", "Western Sahara"},
      {"YE", "Yemen"},
      {"ZM", "Zambia"},
      {"ZW", "Zimbabwe"},
  };
  return kCountries;
}

// Returns the position in BillingCountries, or -1 for both an empty and an unknown code. The
// dialog tells these two apart only by the stored text, which it sends back unchanged.
int32_t App::BillingCountryIndex(const std::string& code) {
  if (code.empty()) return -1;
  const auto& table = BillingCountries();
  // Stored codes come from other clients too: "de" is Germany.
  for (size_t i = 0; i < table.size(); ++i)
    if (SameCode(code, table[i].code)) return static_cast<int32_t>(i);
  return -1;
}

// Uses the payer's label, the same text the billed-to card shows as its large name, so the dialog
// is recognizably about that payer.
std::string App::BillingDetailsTitle(const pelora::linux_client::wsbill::BillingPayer& payer) {
  return "Billing details \u00b7 " + payer.label;
}

// Turns the details into the request text. Empty fields are sent as empty strings and not left
// out, so a box the user cleared reaches the service as cleared. Only the tax type is left out
// when empty.
std::string App::BillingDetailsBody(const pelora::linux_client::wsbill::BillingDetails& d) {
  // The library makes an object from a braced list when each element is a pair that starts with a
  // string. The inner list for the address follows the same rule, so it becomes a nested object.
  nlohmann::json body = {
      {"name", d.name},
      {"email", d.email},
      {"address", {{"line1", d.line1}, {"city", d.city}, {"postal_code", d.postal_code}, {"country", d.country}}},
      {"tax_id", d.tax_id}};
  // The form does not show the tax type; sending it back as it was keeps
  // the service from losing it.
  if (!d.tax_type.empty()) body["tax_type"] = d.tax_type;
  // Writes compact text and keeps non-ASCII letters as they are. With the replace handler, bytes
  // that aren't valid UTF-8 become the replacement character; the default handler would throw and
  // end the save.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Picks the message for a failed save out of the service's reply. An empty result means there is
// nothing specific to say, and the caller then shows its general sentence. Only status 400 is
// read, so replies to other failures never reach the user.
std::string App::BillingDetailsSaveError(int32_t status, const std::string& body) {
  if (status != 400) return {};
  const auto j = pelora::platform::ParseOutsideJson(body);
  // Covers a reply that is not JSON, or is JSON of another shape such as a list or a bare string.
  if (!j.is_object()) return {};
  // This code is checked before the general error text, so its own wording wins when a reply has
  // both. The contains tests must come first: indexing a const JSON object with a key it lacks is
  // undefined.
  if (j.contains("code") && j["code"].is_string() && j["code"].get<std::string>() == "tax_id_country")
    return "Pick the country the tax ID belongs to";
  std::string error = j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  // Only a leading letter a to z is raised: "invalid email" is shown as "Invalid email". The empty
  // test comes before the first character is read.
  if (!error.empty() && error[0] >= 'a' && error[0] <= 'z') error[0] = static_cast<char>(error[0] - 'a' + 'A');
  return error;
}

Ref<xaml::TextBox> App::DetailsTextBox(const std::string& value) { return MakeTextBox(FromUtf8(value), false); }

// Puts two labelled fields side by side at equal widths. The left one needs no column because a
// grid child without one sits in column 0.
Ref<xaml::Grid> App::FieldPair(const std::wstring& leftLabel, const Ref<xaml::UIElement>& left,
                               const std::wstring& rightLabel, const Ref<xaml::UIElement>& right) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthStar(1));
  auto a = Field(leftLabel, left);
  grid->Children().Append(a);
  auto b = Field(rightLabel, right);
  xaml::Grid::SetColumn(b, 1);
  grid->Children().Append(b);
  return grid;
}

// Draws one row of the billed-to data as a bordered tile. The index becomes the tile's grid
// column, so the caller has to add a column for each tile, as BuildBilledToCard does in its loop.
Ref<xaml::Border> App::DetailTile(const BilledToRow& tile, int32_t index) {
  auto border = make<xaml::Border>();
  border->Background(Brush(PageBackground()));
  border->BorderBrush(Brush(LineColor()));
  border->BorderThickness(xaml::ThicknessUniform(1));
  border->CornerRadius(xaml::CornerRadiusUniform(12));
  border->Padding(xaml::Thickness{14, 12, 14, 12});
  auto stack = make<xaml::StackPanel>();
  stack->Orientation(xaml::Orientation::Vertical);
  stack->Spacing(4);
  stack->Children().Append(Text(FromUtf8(tile.label), 12, MutedText(), xaml::FontWeights::Medium));
  auto value = MonoText(FromUtf8(tile.value), 15, TextColor());
  value->FontWeight(xaml::FontWeights::SemiBold);
  value->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(value);
  // The hint is optional; without it the tile holds just label and value, with no blank line
  // below.
  if (!tile.note.empty()) {
    auto hint = Text(FromUtf8(tile.note), 11, FaintText());
    hint->TextWrapping(xaml::TextWrapping::Wrap);
    stack->Children().Append(hint);
  }
  border->Child(stack);
  xaml::Grid::SetColumn(border, index);
  return border;
}

// Builds the card that says who pays: the payer's name, a strip of tiles, and a sentence on who
// pays when there is one. Its two buttons lead to the card page and to the details dialog.
// runsOnCredit only affects which tiles BilledToRows returns.
Ref<xaml::Border> App::BuildBilledToCard(const pelora::linux_client::wsbill::BillingPayer& payer,
                                         const std::string& workspaceId, bool runsOnCredit) {
  std::weak_ptr<App> weak = get_weak();
  // The card button keeps the organization that was current when the card was built.
  const std::wstring orgId = CurrentOrgId;
  auto actions = make<xaml::StackPanel>();
  actions->Orientation(xaml::Orientation::Horizontal);
  actions->Spacing(8);
  auto cardButton = SecondaryButton(payer.card ? L"Change card" : L"Add card");
  cardButton->Click([weak, orgId](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto app = weak.lock()) app->OpenCardPageForOrg(orgId);
    } catch (...) {
      pelora::platform::log_current_exception(L"billing: card page", pelora::platform::ErrorDetail::CodeOnly);
    }
  });
  actions->Children().Append(cardButton);
  auto edit = SecondaryButton(L"Edit details");
  // The payer is copied into the handler, because the reference passed to this method may be gone
  // by the time of the click. The dialog therefore starts from the details as this card was built
  // with them.
  edit->Click([weak, payer](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto app = weak.lock()) app->ShowBillingDetailsDialog(payer);
    } catch (...) {
      pelora::platform::log_current_exception(L"billing: edit details", pelora::platform::ErrorDetail::CodeOnly);
    }
  });
  actions->Children().Append(edit);
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(12);
  auto name = Text(FromUtf8(payer.label), 20, TextColor(), xaml::FontWeights::SemiBold);
  name->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(name);
  auto strip = make<xaml::Grid>();
  strip->ColumnSpacing(12);
  int32_t i = 0;
  // One star column is added per tile, so any number of tiles share the width equally. The counter
  // moves on with each tile and keeps the tile's column in step with the column just added.
  for (const auto& tile : BilledToRows(payer, runsOnCredit)) {
    strip->AddColumn(xaml::GridLengthStar(1));
    strip->Children().Append(DetailTile(tile, i++));
  }
  body->Children().Append(strip);
  // An empty text means there is nothing to explain, and the paragraph is left out.
  const std::string note = WhoPaysText(payer, workspaceId);
  if (!note.empty()) {
    auto t = Text(FromUtf8(note), 12, MutedText());
    t->TextWrapping(xaml::TextWrapping::Wrap);
    body->Children().Append(t);
  }
  return BillingCard(BillingRow(CardTitle(L"Billed to"), actions, 0), body);
}

// Takes the payer by value on purpose: the coroutine outlives the click that started it, and a
// by-value parameter is kept in the coroutine's own frame. The flow is that of the budget dialog:
// show, read the boxes, save, and show again with a message on failure.
fire_and_forget App::ShowBillingDetailsDialog(pelora::linux_client::wsbill::BillingPayer payer) {
  // Keeps the app alive until the coroutine ends, across the dialog and the request.
  auto self = get_strong();
  try {
    // Refers into the coroutine's own copy of the payer, so it stays valid after each wait below.
    // It holds the values as they were at opening and isn't changed by typing.
    const auto& d = payer.details;
    auto content = make<xaml::StackPanel>();
    content->Orientation(xaml::Orientation::Vertical);
    content->Spacing(12);
    content->Width(392);
    content->Children().Append(
        DialogNote(L"Printed on this card's invoices from the next one on. Invoices already sent stay as they were."));
    auto name = self->DetailsTextBox(d.name);
    content->Children().Append(self->Field(L"Name or company", name));
    auto email = self->DetailsTextBox(d.email);
    content->Children().Append(self->Field(L"Email for invoices", email));
    auto line1 = self->DetailsTextBox(d.line1);
    content->Children().Append(self->Field(L"Address", line1));
    auto city = self->DetailsTextBox(d.city);
    auto postal = self->DetailsTextBox(d.postal_code);
    content->Children().Append(self->FieldPair(L"City", city, L"Postal code", postal));
    auto country = make<xaml::ComboBox>();
    country->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
    StyleChoiceBox(country);
    // The dash takes position 0 and stands for no country, which moves every table row down by one
    // in the box.
    country->Items().push_back(xaml::box_value(L"\u2014"));
    for (const auto& c : BillingCountries()) country->Items().push_back(xaml::box_value(FromUtf8(c.name)));
    const int32_t stored = BillingCountryIndex(d.country);
    // Converts a table position to a box position. Afghanistan is row 0 and so item 1; a code that
    // isn't found gives -1 + 1 = 0, the dash. A stored code missing from the table therefore looks
    // like no country, which is why stored is kept for the save below.
    const int32_t initial = stored + 1;
    country->SelectedIndex(initial);
    auto tax = self->DetailsTextBox(d.tax_id);
    content->Children().Append(self->FieldPair(L"Country", country, L"VAT or tax ID", tax));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = make<xaml::ContentDialog>();
    if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
    dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
    // A long payer's name wraps within the content rather than widening the dialog past it.
    dialog->Title(DialogTitle(FromUtf8(BillingDetailsTitle(payer)), content));
    // The form goes into a scroller so that its lower fields can still be reached in a short
    // window.
    dialog->Content(self->DialogScroller(content, 0));
    dialog->PrimaryButtonText(L"Save details");
    dialog->CloseButtonText(L"Cancel");
    dialog->DefaultButton(xaml::ContentDialogButton::Primary);
    StyleAccentButton(dialog);
    // The same dialog and boxes are shown again after a failed save, so the user's typing is kept.
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // Made new on each pass and filled from the boxes, so a second attempt sends what they hold
      // now and nothing from the first.
      pelora::linux_client::wsbill::BillingDetails out;
      out.name = ToUtf8(name->Text());
      out.email = ToUtf8(email->Text());
      out.line1 = ToUtf8(line1->Text());
      out.city = ToUtf8(city->Text());
      out.postal_code = ToUtf8(postal->Text());
      out.tax_id = ToUtf8(tax->Text());
      // Has no box of its own, so it is carried over from the stored details; otherwise
      // BillingDetailsBody would leave it out.
      out.tax_type = d.tax_type;
      // Three results are possible. With an unknown stored code such as "ZZ" and the box
      // untouched, "ZZ" is sent back. A picked row sends that row's code. Going from a known
      // country to the dash matches neither branch, so the country stays empty and is sent as
      // cleared.
      const int32_t picked = country->SelectedIndex();
      if (picked == initial && stored < 0) {
        // A code the list does not know stays as stored until the user picks another.
        out.country = d.country;
      } else if (picked > 0 && picked <= static_cast<int32_t>(BillingCountries().size())) {
        // Takes off the one added for the dash: item 1 is row 0. The range test above keeps the
        // dash and a box with no selection, which reports -1, from indexing outside the table.
        out.country = BillingCountries()[picked - 1].code;
      }
      int32_t status = 0;
      std::wstring reply;
      {
        // Goes to the default API base, whereas the budget dialog uses the workspace's region:
        // these details belong to the payer, not to a single workspace. Status and reply are
        // copied out before the client goes at the end of the block.
        pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
        co_await client.SetPayerDetailsAsync(FromUtf8(payer.id), FromUtf8(BillingDetailsBody(out)));
        status = client.last_status;
        reply = client.last_error_body;
      }
      // Back to the UI thread before the page state or any control is touched, since the request
      // may have finished elsewhere.
      co_await self->ResumeOnUi();
      if (status >= 200 && status <= 299) {
        // Reloads so that the billed-to card shows the new details, but only if the user is still
        // on the billing page.
        if (self->CurrentPage == Page::Billing) self->LoadBilling();
        co_return;
      }
      // The service's own reason is preferred, for example a tax ID that doesn't fit the country.
      // The general sentence steps in when the reply gave none or the status wasn't 400, so the
      // error line is never blank.
      std::string message = BillingDetailsSaveError(status, ToUtf8(reply));
      if (message.empty()) message = "Couldn't save the details. Please try again.";
      error->Text(FromUtf8(message));
      error->Visibility(xaml::Visibility::Visible);
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"billing: details dialog", pelora::platform::ErrorDetail::CodeOnly);
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation
