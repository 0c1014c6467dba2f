// What pelora says about money: the spend summary, price estimates and the
// budget, and the sentences other commands and the assistant reuse.
#pragma once

#include <string>
#include <vector>

#include "cli/machines.h"

namespace pelora::cli {

// One line of the report: a machine or the workspace itself, with its rates in cents an hour. An
// empty name is shown as "your workspace".
struct SpendUnit {
  std::string kind, name, sizeID, status;
  bool running = false;
  int64_t computeHourlyCents = 0, storageHourlyCents = 0, hourlyCents = 0;
};
// What the whole organization spends. A capCents of 0 or less means no budget; capFixed turns the
// cap into credit, and reaching that stops the machines.
struct SpendView {
  int64_t hourlyCents = 0, dailyCents = 0;
  std::vector<SpendUnit> units;
  int64_t periodSpentCents = 0, periodOpenCents = 0, periodToDateCents = 0, capCents = 0;
  bool capFixed = false;
  int64_t runwayMinutes = 0;
  bool sharedIncluded = false;
};
// The price of a machine not yet created, beside what already runs: the current rate is without
// it, the totals include it.
struct EstimateView {
  std::string sizeID;
  int64_t storageGB = 0, hourlyCents = 0, dailyCents = 0, currentHourlyCents = 0, totalHourlyCents = 0,
          totalDailyCents = 0, periodToDateCents = 0, capCents = 0;
  bool capFixed = false;
  int64_t runwayMinutes = 0;
};
Error decodeJson(const json::Value& v, SpendUnit& out);
Error decodeJson(const json::Value& v, SpendView& out);
Error decodeJson(const json::Value& v, EstimateView& out);

// Check the Error before reading out; the text functions take the struct's figures as they are.
Error fetchSpend(const Context& ctx, const std::string& orgID, SpendView& out);
Error fetchEstimate(const Context& ctx, const std::string& size, int64_t diskGB, const std::string& orgID,
                    EstimateView& out);
Error setSpendCap(const Context& ctx, int64_t cents, const std::string& orgID);

std::string spendState(const SpendUnit& u);
std::string budgetLine(const SpendView& s);
std::string estimateBudgetLine(const EstimateView& e);
// Meant for one minute or more; both budget functions deal with less before they call it.
std::string roughDuration(int64_t minutes);
std::string renderEstimate(const EstimateView& e);
std::string rateLine(const CatalogResponse& catalog, const std::string& size);
// Never fail: empty when nothing can be said.
std::string estimateNote(const Context& ctx, const std::string& size, int64_t diskGB, const Workstation& ws);
std::string rateNote(const Context& ctx, const std::string& machine, const Workstation& ws);

}  // namespace pelora::cli
