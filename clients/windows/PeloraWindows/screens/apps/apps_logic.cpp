/*
 * Turns the applications record and the catalog into plain values for a screen to draw: badges,
 * size lines and the three checklist steps. The functions keep no state and change none of their
 * inputs, so a caller can run them again whenever the record changes. Checklist steps build on
 * HasActiveOperation, which applies the same test as ActiveOperations without copying the list.
 * FindRow hands out a pointer into the record it was given, while the other results own their
 * text.
 */
#include "PeloraWindows/screens/apps/apps_logic.h"

#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"

namespace pelora::linux_client::apps {

using PeloraWindows::implementation::App;

std::vector<AppOperation> ActiveOperations(const Applications& apps) {
  // A present but empty list means nothing runs; the single operation is then not consulted, even
  // if it says "running".
  if (apps.operations) return *apps.operations;
  if (apps.operation && (apps.operation->status == "queued" || apps.operation->status == "running"))
    return {*apps.operation};
  return {};
}

bool HasActiveOperation(const Applications& apps) {
  if (apps.operations) return !apps.operations->empty();
  return apps.operation && (apps.operation->status == "queued" || apps.operation->status == "running");
}

// The row's state string picks the badge, and a state not listed here falls through to "Unknown".
// Only "installing" spins and only "failed" sets the failed flag.
StateBadge AppStateBadge(const AppCatalog& catalog, const Applications& apps, const AppRow& row) {
  const std::string& s = row.state;
  if (s == "saved") return {"In v" + std::to_string(row.saved_in), StateTone::Saved, false, false};
  if (s == "installing") return {"Installing", StateTone::Busy, true, false};
  if (s == "queued") {
    if (!row.after.empty())
      return {"Next \xC2\xB7 after " + App::AppName(catalog, apps.rows, row.after), StateTone::Neutral, false, false};
    return {"Waiting to start", StateTone::Neutral, false, false};
  }
  if (s == "unsaved") return {"Not in a snapshot yet", StateTone::Unsaved, false, false};
  if (s == "update") return {"Update available", StateTone::Busy, false, false};
  if (s == "failed") return {"Failed", StateTone::Failed, false, true};
  if (s == "installed") return {"Installed", StateTone::Neutral, false, false};
  return {"Unknown", StateTone::Neutral, false, false};
}

std::string AppSizeText(const AppCatalog& catalog, const CatalogApp& app, const AppOffer* offer) {
  // Without an offer the catalog's own download text is used, so "2 GB" becomes "~2 GB". With an
  // offer that text is ignored, even when the byte count is below 1.
  if (offer == nullptr) return app.download.empty() ? std::string() : "~" + app.download;
  if (offer->download_bytes < 1) return {};
  std::string s = "~" + pelora::util::DownloadSizeText(offer->download_bytes);
  if (offer->with.empty()) return s;
  return s + " with " + pelora::util::JoinAnd(App::AppNames(catalog, {}, offer->with));
}

std::string FailedOperationFor(const Applications& apps, const std::string& appId) {
  // Pointers stand in for the two optionals so one loop can cover both, with null for an absent
  // one. The order decides which id wins when both failed with this app in their plan.
  for (const auto* op :
       {apps.last_operation ? &*apps.last_operation : nullptr, apps.operation ? &*apps.operation : nullptr}) {
    if (op == nullptr || op->status != "failed") continue;
    if (std::find(op->plan.begin(), op->plan.end(), appId) != op->plan.end()) return op->id;
  }
  return {};
}

// The pointer goes into apps.rows and dies with that vector; null means the record has no such
// row.
const AppRow* FindRow(const Applications& apps, const std::string& appId) {
  for (const auto& r : apps.rows)
    if (r.id == appId) return &r;
  return nullptr;
}

Checklist BuildChecklist(const Applications& apps, int32_t next, int32_t saving) {
  Checklist c;
  const auto& setup = apps.setup;
  c.visible = !setup.machine_started && !setup.hidden;
  c.hiddenByUser = !setup.machine_started && setup.hidden;
  const bool busy = HasActiveOperation(apps);
  const bool installed = setup.apps_installed && !busy;
  // Unsaved apps take the step back to not done, even after an earlier snapshot.
  const bool snapshotted = setup.snapshot_saved && apps.unsaved.empty() && apps.current_version > 0;
  // With current_version 3 and next 0, the button reads "Save as v4".
  if (next < 1) next = apps.current_version + 1;

  Step& s1 = c.steps[0];
  s1.title = "Install your apps";
  s1.body = "Install them below. They go on this workspace.";
  s1.state = busy ? StepState::Working : installed ? StepState::Done : StepState::Current;

  Step& s2 = c.steps[1];
  s2.title = "Save a snapshot";
  s2.body = "Machines start from a snapshot. Anything you have not saved stays behind.";
  s2.state = snapshotted ? StepState::Done : installed ? StepState::Current : StepState::Later;
  // A running save overrides the Done or Current state chosen above, and leaves action empty so no
  // second save is offered.
  if (saving >= 1) {
    s2.state = StepState::Working;
    s2.body = "Saving v" + std::to_string(saving) +
              ". It takes about three minutes, and machines start from it once it is done.";
  } else if (!snapshotted) {
    s2.action = "Save as v" + std::to_string(next);
    s2.primary = installed;
    s2.dimmed = !installed;
  }

  Step& s3 = c.steps[2];
  s3.title = "Start a machine and render";
  s3.body = "Pick a GPU. It opens with everything in the snapshot, billed by the minute.";
  s3.action = "Attach a machine";
  s3.state = snapshotted ? StepState::Current : StepState::Later;
  s3.primary = snapshotted;
  s3.dimmed = !snapshotted;
  return c;
}

}  // namespace pelora::linux_client::apps
