// The invoices cards: the account's monthly invoices grouped by local month
// and currency (a month of several invoices folds open), and a workspace's
// part of each monthly invoice. Also the history row made from a workspace
// invoice, and the pieces the rows are made of.
#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::orchestrator::BillingInvoice;
using pelora::util::FromUtf8;
using xaml::make;

namespace {

// Invoice records go in and finished controls come out. For the account, GroupInvoicesByMonth
// folds the list into month records with a summed total and a single status, and BuildInvoicesCard
// turns each into a plain row or, when it holds several invoices, a group that folds open; both
// use the same title and amount pieces. The workspace card keeps the order it is given and sets
// the workspace's part beside a line about the whole invoice. No state is kept between calls:
// whether a month is open is read from its list's visibility, and each click handler holds what it
// needs.
constexpr const wchar_t* kChevronRight = L"\uE76C";
constexpr const wchar_t* kChevronDown = L"\uE70D";
constexpr const wchar_t* kDownloadGlyph = L"\uE896";

// The PDF wins over the hosted page; the result is empty when the invoice has neither, which
// callers show as a dash. It refers into the invoice, so it must not outlive it.
const std::wstring& DocumentAddress(const BillingInvoice& invoice) {
  return invoice.pdf_url.empty() ? invoice.hosted_invoice_url : invoice.pdf_url;
}

}  // namespace

// Puts a comma before each digit that has a multiple of three digits left from it to the end:
// 1234567 becomes 1,234,567.
std::wstring App::GroupThousandsWide(int64_t value) {
  const std::wstring digits = std::to_wstring(value);
  std::wstring out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // The minus sign counts as a character in n, so without the last test -123456 would come out
    // as -,123,456 instead of -123,456.
    if (i > 0 && (n - i) % 3 == 0 && digits[i - 1] != L'-') out.push_back(L',');
    out.push_back(digits[i]);
  }
  return out;
}

// A lower number is more pressing, and GroupInvoicesByMonth keeps the lowest for the month: one
// open (2) and one paid (4) invoice make the month open. An unknown status gets 0 and so outranks
// all the known ones.
int32_t App::InvoiceStatusOrder(const std::wstring& status) {
  if (status == L"uncollectible") return 1;
  if (status == L"open") return 2;
  if (status == L"draft") return 3;
  if (status == L"paid") return 4;
  if (status == L"void") return 5;
  return 0;
}

// One pass over the invoices, then a sort. Groups are created in order of first appearance, and
// the invoices inside a group stay in input order. Currency is part of the key because a total
// across currencies would mean nothing, so a month billed in two currencies gives two groups.
std::vector<App::BillingInvoiceMonth> App::GroupInvoicesByMonth(const std::vector<BillingInvoice>& invoices) {
  // Key: dated, local year and month (0 when undated), currency.
  std::map<std::tuple<bool, int, int, std::wstring>, size_t> index;
  std::vector<BillingInvoiceMonth> groups;
  for (const auto& inv : invoices) {
    // Zero or a negative time counts as undated; such invoices share one group per currency.
    const bool dated = inv.period_label > 0;
    int year = 0, month = 0;
    if (dated) {
      const time_t t = static_cast<time_t>(inv.period_label);
      struct tm tm {};
      // If the conversion fails, year and month stay 0; the dated flag in the key still keeps
      // these invoices apart from the undated ones.
      if (localtime_r(&t, &tm)) {
        year = tm.tm_year + 1900;
        month = tm.tm_mon + 1;
      }
    }
    const auto key = std::make_tuple(dated, year, month, inv.currency);
    auto found = index.find(key);
    if (found == index.end()) {
      // The map stores a position, not a pointer, because groups may reallocate as it grows. The
      // size is taken before the push, so it is the index the new group will get.
      index.emplace(key, groups.size());
      BillingInvoiceMonth g;
      g.latest = dated ? inv.period_label : 0;
      g.dated = dated;
      g.total = inv.amount_due;
      g.currency = inv.currency;
      g.status = inv.status;
      g.invoices.push_back(inv);
      groups.push_back(std::move(g));
      continue;
    }
    auto& g = groups[found->second];
    g.total += inv.amount_due;
    // Input need not be sorted by date, so the newest time is tracked here; it orders the groups
    // and gives the month its title.
    if (dated && inv.period_label > g.latest) {
      g.latest = inv.period_label;
      g.dated = true;
    }
    // The month shows its most pressing status; ties keep the earlier one.
    if (InvoiceStatusOrder(g.status) > InvoiceStatusOrder(inv.status)) g.status = inv.status;
    g.invoices.push_back(inv);
  }
  // Dated groups come first, newest first, and undated ones last. Being stable, the sort leaves
  // groups with equal times, such as two currencies billed at the same moment, in the order they
  // first appeared.
  std::stable_sort(groups.begin(), groups.end(), [](const BillingInvoiceMonth& a, const BillingInvoiceMonth& b) {
    if (a.dated != b.dated) return a.dated;
    return a.latest > b.latest;
  });
  return groups;
}

// The label starts as Draft in neutral colors, so a draft and any status not tested below both end
// up that way. For a month header, cents is the month's total rather than one invoice's amount.
Ref<xaml::Border> App::InvoiceStatusChip(const std::wstring& status, int64_t cents) {
  std::wstring label = L"Draft";
  Color text = Pick(0x7A7163, 0x717171);
  Color back = Pick(0xF8F4E6, 0x1A1A1A);
  Ref<xaml::SolidColorBrush> border = Brush(LineColor());
  // Must be tested before the plain paid and void branches, or a zero invoice would read Paid or
  // Void. A zero amount that is open or uncollectible still shows its own status.
  if (cents == 0 && (status == L"paid" || status == L"void")) {
    label = L"No charge";
  } else if (status == L"paid") {
    label = L"Paid";
    text = Pick(0x047857, 0x36D399);
    back = Pick(0xD1FAE5, 0x0D2A1F);
    border = Tint(text, 64);
  } else if (status == L"open") {
    label = L"Open";
    text = Pick(0x1D4ED8, 0x60A5FA);
    back = Pick(0xDBEAFE, 0x0D1A2E);
    border = Tint(text, 77);
  } else if (status == L"uncollectible") {
    label = L"Unpaid";
    text = Pick(0xDC2626, 0xF87272);
    back = Pick(0xFEE2E2, 0x2A0F0F);
    border = Tint(text, 77);
  } else if (status == L"void") {
    label = L"Void";
  }
  return StatusPill(label, text, back, border);
}

// Takes the address by value and moves it into the click handler, so the button does not depend on
// the invoice records, which may be gone by the time it is clicked.
Ref<xaml::Button> App::InvoiceDownload(std::wstring address) {
  auto button = make<xaml::Button>();
  button->Padding(xaml::ThicknessUniform(4));
  button->CornerRadius(xaml::CornerRadiusUniform(6));
  button->BorderThickness(xaml::ThicknessUniform(0));
  button->VerticalAlignment(xaml::VerticalAlignment::Center);
  SetButtonColors(button, Transparent(), LineColor(), LineColor(), MutedText(), Transparent());
  button->Content(Icon(kDownloadGlyph, 16, MutedText()));
  xaml::ToolTipService::SetToolTip(button, std::wstring(L"Download invoice"));
  button->Click([address = std::move(address)](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    // The service's address: only an absolute https one reaches the browser.
    OpenHistoryPdf(address);
  });
  return button;
}

// Lays out amount, status chip and a last cell. The placeholder flag is checked first, so with it
// set the address is ignored; otherwise an address gives a download button and an empty one a
// dash.
Ref<xaml::StackPanel> App::InvoiceAmountCells(int64_t cents, const std::wstring& currency, const std::wstring& status,
                                              const std::wstring& address, double size, bool placeholder) {
  auto cells = make<xaml::StackPanel>();
  cells->Orientation(xaml::Orientation::Horizontal);
  cells->Spacing(14);
  cells->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto amount = MonoText(MoneyText(cents, currency), size, TextColor());
  amount->VerticalAlignment(xaml::VerticalAlignment::Center);
  cells->Children().Append(amount);
  cells->Children().Append(InvoiceStatusChip(status, cents));
  if (placeholder) {
    // Keeps a month header's columns in line with its rows' download buttons.
    auto blank = make<xaml::Border>();
    // Matches the download button: a 16-pixel glyph with 4 pixels of padding on both sides makes
    // 24. Change the two together.
    blank->Width(24);
    blank->Height(24);
    cells->Children().Append(blank);
  } else if (!address.empty()) {
    cells->Children().Append(InvoiceDownload(address));
  } else {
    auto dash = Text(L"\u2014", 13, FaintText());
    dash->VerticalAlignment(xaml::VerticalAlignment::Center);
    cells->Children().Append(dash);
  }
  return cells;
}

// A null icon leaves a gap instead, and the count is spelled out from two invoices up.
Ref<xaml::StackPanel> App::InvoiceMonthTitle(const std::wstring& label, const Ref<xaml::UIElement>& icon,
                                             int32_t count) {
  auto title = make<xaml::StackPanel>();
  title->Orientation(xaml::Orientation::Horizontal);
  title->Spacing(6);
  title->VerticalAlignment(xaml::VerticalAlignment::Center);
  if (icon) {
    title->Children().Append(icon);
  } else {
    auto blank = make<xaml::Border>();
    // As wide as the 12-pixel chevron of a folding month, so the names of both kinds of month
    // start at the same place.
    blank->Width(12);
    blank->Height(12);
    title->Children().Append(blank);
  }
  auto name = Text(label, 13, TextColor(), xaml::FontWeights::Medium);
  name->VerticalAlignment(xaml::VerticalAlignment::Center);
  title->Children().Append(name);
  if (count > 1) {
    auto many = Text(L"\u00b7 " + std::to_wstring(count) + L" invoices", 11, MutedText());
    many->VerticalAlignment(xaml::VerticalAlignment::Center);
    title->Children().Append(many);
  }
  return title;
}

// Builds the rows at once but hidden, under a header button that shows the month's total and most
// pressing status. Opening a month then just changes visibility.
Ref<xaml::StackPanel> App::InvoiceMonthGroup(const BillingInvoiceMonth& month) {
  auto list = make<xaml::StackPanel>();
  list->Orientation(xaml::Orientation::Vertical);
  list->Visibility(xaml::Visibility::Collapsed);
  list->Margin(xaml::Thickness{18, 0, 0, 8});
  list->BorderBrush(Brush(LineColor()));
  list->BorderThickness(xaml::Thickness{1, 0, 0, 0});
  list->Padding(xaml::Thickness{12, 0, 0, 0});
  for (const auto& inv : month.invoices) {
    auto left = make<xaml::StackPanel>();
    left->Orientation(xaml::Orientation::Vertical);
    left->Spacing(2);
    left->Children().Append(Text(DateShortText(inv.period_label), 11, MutedText()));
    if (!inv.number.empty()) left->Children().Append(MonoText(inv.number, 11, MutedText()));
    list->Children().Append(BillingRow(
        left, InvoiceAmountCells(inv.amount_due, inv.currency, inv.status, DocumentAddress(inv), 12, false), 6));
  }
  auto chevron = Icon(kChevronRight, 12, MutedText());
  chevron->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The header stands for several documents, so it passes no address and asks for the placeholder;
  // the downloads sit on the rows below.
  auto headerRow = BillingRow(
      InvoiceMonthTitle(MonthYearLocalText(month.latest), chevron, static_cast<int32_t>(month.invoices.size())),
      InvoiceAmountCells(month.total, month.currency, month.status, L"", 13, true), 14);
  auto header = make<xaml::Button>();
  header->Content(headerRow);
  header->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  header->HorizontalContentAlignment(xaml::HorizontalAlignment::Stretch);
  header->Padding(xaml::ThicknessUniform(0));
  header->BorderThickness(xaml::ThicknessUniform(0));
  header->CornerRadius(xaml::CornerRadiusUniform(6));
  SetButtonColors(header, Transparent(), LineColor(), LineColor(), TextColor(), Transparent());
  // The handler holds the list and the chevron themselves, since it runs long after this function
  // has returned.
  header->Click([list, chevron](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    // Read before the switch: open means it was open until this click, so both lines below move to
    // the opposite state.
    const bool open = list->Visibility() == xaml::Visibility::Visible;
    list->Visibility(open ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
    chevron->Glyph(open ? kChevronRight : kChevronDown);
  });
  auto group = make<xaml::StackPanel>();
  group->Orientation(xaml::Orientation::Vertical);
  group->Children().Append(header);
  group->Children().Append(list);
  return group;
}

Ref<xaml::Border> App::BuildInvoicesCard(const std::vector<BillingInvoice>& invoices) {
  const auto months = GroupInvoicesByMonth(invoices);
  Ref<xaml::UIElement> body;
  if (months.empty()) {
    body = Text(L"No invoices yet.", 13, MutedText());
  } else {
    std::vector<Ref<xaml::UIElement>> rows;
    for (const auto& m : months) {
      // A month with a single invoice has nothing to unfold and gets a plain row with its own
      // download.
      if (m.invoices.size() > 1) {
        rows.push_back(InvoiceMonthGroup(m));
        continue;
      }
      // With one invoice the group's total, currency and status are that invoice's own, so they
      // match the document linked from front().
      rows.push_back(BillingRow(
          InvoiceMonthTitle(MonthYearLocalText(m.latest), nullptr, 1),
          InvoiceAmountCells(m.total, m.currency, m.status, DocumentAddress(m.invoices.front()), 13, false), 14));
    }
    body = DividedRows(rows);
  }
  return BillingCard(BillingRow(CardTitle(L"Invoices"), nullptr, 0), body);
}

// ---- a workspace's invoices ---------------------------------------------------

std::string App::WorkspacePartHeading(const std::string& name) { return name + "'s part of each"; }

// Joins number, whole amount and status with middle dots. The amount is added in every case, so
// the line is not empty even when number and status are.
std::string App::WorkspaceInvoiceSummary(const pelora::linux_client::wsbill::WorkspaceInvoice& invoice) {
  std::vector<std::string> parts;
  if (!invoice.number.empty()) parts.push_back(invoice.number);
  parts.push_back(pelora::util::AmountText(invoice.total_cents, invoice.currency) + " in all");
  if (invoice.status == "paid") {
    // A paid invoice without a payment time reads just "paid", with no date.
    parts.push_back(invoice.paid_at < 1 ? "paid" : "paid " + pelora::util::MonthDayText(invoice.paid_at));
  } else if (invoice.status == "uncollectible") {
    parts.push_back("unpaid");
  } else if (!invoice.status.empty()) {
    // Other statuses, such as open or void, are shown as the service words them.
    parts.push_back(invoice.status);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " \u00b7 " : "") + parts[i];
  return out;
}

pelora::linux_client::credit::HistoryRow App::HistoryRowDefault() { return {}; }

pelora::linux_client::credit::HistoryRow App::WorkspaceInvoiceRow(
    const pelora::linux_client::wsbill::WorkspaceInvoice& invoice, const std::string& workspaceName) {
  auto row = HistoryRowDefault();
  row.id = invoice.id;
  // An invoice without a payment time is dated by the start of its period.
  row.at = invoice.paid_at >= 1 ? invoice.paid_at : invoice.period_start;
  row.kind = "Invoice";
  std::vector<std::string> parts;
  if (invoice.period_start > 0) parts.push_back(pelora::util::MonthYearText(invoice.period_start));
  if (!invoice.number.empty()) parts.push_back(invoice.number);
  parts.push_back(workspaceName + "\u2019s part of " + pelora::util::AmountText(invoice.total_cents, invoice.currency));
  for (size_t i = 0; i < parts.size(); ++i) row.details += (i ? " \u00b7 " : "") + parts[i];
  row.status = invoice.status;
  // The two amounts differ on purpose: HistoryStatus tests charged_cents for "No charge", while
  // the row displays amount_cents. An invoice of 4000 cents that is paid and of which this
  // workspace's part is 0 therefore shows Paid, not No charge.
  row.charged_cents = invoice.total_cents;
  row.amount_cents = invoice.part_cents;
  row.currency = invoice.currency.empty() ? "usd" : invoice.currency;
  // When this stays empty, HistoryRow leaves out its PDF button.
  row.url = invoice.pdf_url.empty() ? invoice.hosted_invoice_url : invoice.pdf_url;
  return row;
}

// The large figure on the right is the workspace's part, and the summary under the month gives the
// whole: with a part of 1500 cents in an invoice of 4000, the right shows the 1500 and the summary
// the 4000.
Ref<xaml::Border> App::BuildWorkspaceInvoicesCard(const pelora::linux_client::wsbill::Billing& billing) {
  auto header =
      BillingRow(CardTitle(L"Invoices"), Text(FromUtf8(WorkspacePartHeading(billing.workspace)), 12, MutedText()), 0);
  if (billing.invoices.empty()) return BillingCard(header, Text(L"No invoices yet.", 13, MutedText()));
  std::vector<Ref<xaml::UIElement>> rows;
  for (const auto& inv : billing.invoices) {
    auto left = make<xaml::StackPanel>();
    left->Orientation(xaml::Orientation::Vertical);
    left->Spacing(2);
    left->VerticalAlignment(xaml::VerticalAlignment::Center);
    left->Children().Append(
        Text(FromUtf8(pelora::util::MonthYearText(inv.period_start)), 13, TextColor(), xaml::FontWeights::Medium));
    left->Children().Append(Text(FromUtf8(WorkspaceInvoiceSummary(inv)), 11, MutedText()));
    auto right = make<xaml::StackPanel>();
    right->Orientation(xaml::Orientation::Horizontal);
    right->Spacing(12);
    right->VerticalAlignment(xaml::VerticalAlignment::Center);
    auto amount = MonoText(FromUtf8(pelora::util::AmountText(inv.part_cents, inv.currency)), 13, TextColor());
    amount->VerticalAlignment(xaml::VerticalAlignment::Center);
    right->Children().Append(amount);
    const std::string address = inv.pdf_url.empty() ? inv.hosted_invoice_url : inv.pdf_url;
    // With neither address the row ends at the amount; unlike the account's card, no dash stands
    // in.
    if (!address.empty()) {
      auto pdf = SecondaryButton(L"PDF");
      pdf->Click(
          [url = FromUtf8(address)](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) { OpenHistoryPdf(url); });
      right->Children().Append(pdf);
    }
    rows.push_back(BillingRow(left, right, 12));
  }
  return BillingCard(header, DividedRows(rows));
}

}  // namespace PeloraWindows::implementation
