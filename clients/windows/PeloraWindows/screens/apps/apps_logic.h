// What the apps section makes of a workspace's applications record: the
// active operations, the state badge and size line of an app card, and the
// get-started checklist. Plain functions over the records; no UI.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PeloraWindows/orchestrator/apps_records.h"

namespace pelora::linux_client::apps {

// The operations that still run: the whole "operations" list when the reply
// carried one, else the single "operation" while it is queued or running.
std::vector<AppOperation> ActiveOperations(const Applications& apps);
bool HasActiveOperation(const Applications& apps);

enum class StateTone : int32_t { Saved = 0, Busy = 1, Neutral = 2, Unsaved = 3, Failed = 4 };

struct StateBadge {
  std::string text;
  StateTone tone = StateTone::Neutral;
  bool spinning = false;
  bool failed = false;
  bool operator==(const StateBadge&) const = default;
};

StateBadge AppStateBadge(const AppCatalog& catalog, const Applications& apps, const AppRow& row);
// "~" and the download size, with the apps that come along; empty when unknown.
std::string AppSizeText(const AppCatalog& catalog, const CatalogApp& app, const AppOffer* offer);
// The id of the failed operation (last one first) whose plan held the app.
std::string FailedOperationFor(const Applications& apps, const std::string& appId);
const AppRow* FindRow(const Applications& apps, const std::string& appId);

enum class StepState : int32_t { Done = 0, Current = 1, Working = 2, Later = 3 };

struct Step {
  StepState state = StepState::Later;
  std::string title;
  std::string body;
  std::string action;  // empty: no button
  bool primary = false;
  bool dimmed = false;
  bool operator==(const Step&) const = default;
};

struct Checklist {
  bool visible = false;
  bool hiddenByUser = false;
  std::array<Step, 3> steps;
};

// next: the number a save would get (below 1: current_version + 1);
// saving: the number being saved, 0 when none.
Checklist BuildChecklist(const Applications& apps, int32_t next, int32_t saving);

}  // namespace pelora::linux_client::apps
