// The "History" card of an organization on prepaid credit: its top-ups and
// invoices as a table, five rows at first and ten more per "Load more". All
// rows are handed over at once; only the shown ones become controls.
#include <cmath>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using xaml::make;

namespace {
// The six columns of a row (one star) and the spacing between them.
constexpr double kFixedColumns = 110 + 70 + 80 + 90 + 52 + 5 * 12;
// Narrower than this, the details column would break words apart.
constexpr double kMinDetails = 120;

// A history row's grid: where the star column would be narrower than
// kMinDetails, the details text takes a line of its own under the other
// cells, across the whole row; wider, it sits in its column.
class HistoryRowGrid final : public xaml::Grid {
 public:
  Ref<xaml::UIElement> Details;

 protected:
  xaml::Size MeasureOverride(xaml::Size available) override {
    if (Details) {
      const bool below = std::isfinite(available.Width) && available.Width - kFixedColumns < kMinDetails;
      RowDefinitions().clear();
      if (below) {
        AddRow(xaml::GridLengthAuto());
        AddRow(xaml::GridLengthAuto());
      }
      RowSpacing(below ? 8 : 0);
      xaml::Grid::SetRow(Details, below ? 1 : 0);
      xaml::Grid::SetColumn(Details, below ? 0 : 2);
      xaml::Grid::SetColumnSpan(Details, below ? 6 : 1);
    }
    return xaml::Grid::MeasureOverride(available);
  }
};
}  // namespace

void App::PlaceCell(const Ref<xaml::Grid>& grid, const Ref<xaml::UIElement>& element, int32_t column) {
  if (!grid || !element) return;
  if (auto fe = xaml::as<xaml::FrameworkElement>(element)) fe->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(element, column);
  grid->Children().Append(element);
}

void App::OpenHistoryPdf(const std::wstring& url) {
  // The address comes from the service: only an absolute https address is
  // handed to the browser; anything else opens nothing.
  pelora::util::OpenHttpsAddress(url);
}

App::HistoryStatusView App::HistoryStatus(const pelora::linux_client::credit::HistoryRow& row) {
  if (row.charged_cents == 0 && (row.status == "paid" || row.status == "void")) return {"No charge", 3};
  if (row.status == "paid") return {"Paid", 0};
  if (row.status == "open") return {"Open", 1};
  if (row.status == "uncollectible") return {"Unpaid", 2};
  if (row.status == "void") return {"Void", 3};
  return {"Draft", 3};
}

Ref<xaml::Border> App::HistoryStatusChip(const HistoryStatusView& status) {
  Color text = Pick(0x7A7163, 0x717171);
  Color back = Pick(0xF8F4E6, 0x1A1A1A);
  Ref<xaml::SolidColorBrush> border = Brush(LineColor());
  switch (status.tone) {
    case 0:
      text = Pick(0x047857, 0x36D399);
      back = Pick(0xD1FAE5, 0x0D2A1F);
      border = Tint(text, 64);
      break;
    case 1:
      text = Pick(0xB45309, 0xE3A821);
      back = Pick(0xFEF3C7, 0x2E2305);
      border = Tint(text, 77);
      break;
    case 2:
      text = Pick(0xDC2626, 0xF87272);
      back = Pick(0xFEE2E2, 0x2A0F0F);
      border = Tint(text, 77);
      break;
    default:
      break;
  }
  auto chip = StatusPill(FromUtf8(status.label), text, back, border);
  chip->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  return chip;
}

Ref<xaml::Border> App::HistoryRow(const pelora::linux_client::credit::HistoryRow* entry) {
  auto grid = make<HistoryRowGrid>();
  grid->ColumnSpacing(12);
  for (double width : {110.0, 70.0, 0.0, 80.0, 90.0, 52.0})
    grid->AddColumn(width > 0 ? xaml::GridLengthPixels(width) : xaml::GridLengthStar(1));
  auto row = make<xaml::Border>();
  row->BorderBrush(Brush(LineColor()));
  row->Child(grid);
  if (!entry) {
    const wchar_t* titles[] = {L"Date", L"Type", L"Details", L"Status", L"Amount"};
    for (int32_t i = 0; i < 5; ++i) {
      auto title = Text(titles[i], 12, MutedText(), xaml::FontWeights::Medium);
      if (i == 4) title->HorizontalAlignment(xaml::HorizontalAlignment::Right);
      PlaceCell(grid, title, i);
    }
    row->BorderThickness(xaml::ThicknessUniform(0));
    row->Padding(xaml::Thickness{0, 2, 0, 8});
    return row;
  }
  PlaceCell(grid, Text(pelora::util::HistoryDateText(entry->at), 13, TextColor()), 0);
  PlaceCell(grid, Text(FromUtf8(entry->kind), 13, TextColor(), xaml::FontWeights::Medium), 1);
  auto details = Text(FromUtf8(entry->details), 12, MutedText());
  details->TextWrapping(xaml::TextWrapping::Wrap);
  PlaceCell(grid, details, 2);
  grid->Details = details;
  PlaceCell(grid, HistoryStatusChip(HistoryStatus(*entry)), 3);
  auto amount = MonoText(MoneyText(entry->amount_cents, FromUtf8(entry->currency)), 13, TextColor());
  amount->FontWeight(xaml::FontWeights::SemiBold);
  amount->HorizontalAlignment(xaml::HorizontalAlignment::Right);
  PlaceCell(grid, amount, 4);
  if (!entry->url.empty()) {
    auto pdf = SecondaryButton(L"PDF");
    // A tighter button than the kit's, so it fits its 52-pixel column.
    pdf->Padding(xaml::Thickness{8, 3, 8, 3});
    pdf->HorizontalAlignment(xaml::HorizontalAlignment::Right);
    pdf->Click(
        [url = FromUtf8(entry->url)](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) { OpenHistoryPdf(url); });
    PlaceCell(grid, pdf, 5);
  }
  row->BorderThickness(xaml::Thickness{0, 1, 0, 0});
  row->Padding(xaml::Thickness{0, 12, 0, 12});
  return row;
}

void App::ShowMoreHistory(const std::shared_ptr<HistoryPaging>& paging, size_t step) {
  if (!paging) return;
  auto list = paging->list.lock();
  const uint64_t count = paging->rows.size();
  const uint64_t end = std::min<uint64_t>(paging->shown + step, count);
  while (list && paging->shown < end) {
    list->Children().Append(HistoryRow(&paging->rows[paging->shown]));
    ++paging->shown;
  }
  if (auto more = paging->more.lock())
    more->Visibility(paging->shown >= count ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
}

Ref<xaml::Border> App::BuildHistoryCard(std::vector<pelora::linux_client::credit::HistoryRow> rows) {
  auto header = BillingRow(Text(L"History", 16, TextColor(), xaml::FontWeights::SemiBold),
                           Text(L"Top-ups and invoices", 12, FaintText()), 0);
  if (rows.empty()) return BillingCard(header, Text(L"Nothing yet.", 13, MutedText()));

  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Children().Append(HistoryRow(nullptr));
  auto list = make<xaml::StackPanel>();
  list->Orientation(xaml::Orientation::Vertical);
  body->Children().Append(list);
  auto more = SecondaryButton(L"Load more");
  more->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  more->Margin(xaml::Thickness{0, 8, 0, 0});
  body->Children().Append(more);

  // The button's handler keeps the rows; the state holds the controls only
  // weakly, so the card and its handler go together at the next render.
  auto paging = std::make_shared<HistoryPaging>();
  paging->rows = std::move(rows);
  paging->list = list;
  paging->more = more;
  ShowMoreHistory(paging, 5);
  std::weak_ptr<App> weak = get_weak();
  more->Click([weak, paging](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto app = weak.lock()) app->ShowMoreHistory(paging, 10);
    } catch (...) {
      pelora::platform::log_current_exception(L"billing: more history");
    }
  });
  return BillingCard(header, body);
}

}  // namespace PeloraWindows::implementation
