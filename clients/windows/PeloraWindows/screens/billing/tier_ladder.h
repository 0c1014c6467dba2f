// The picture of an organization's credit tiers: a track filled up to where
// its paid total stands, one mark per tier and a label under each.
#pragma once

#include "PeloraWindows/orchestrator/credit_records.h"
#include "platform/ui/xaml.h"

namespace pelora::ui {

// A new vertical stack; its callers draw it only for a ladder of two or more
// tiers while a next tier exists.
pelora::platform::xaml::Ref<pelora::platform::xaml::StackPanel> TierLadder(
    const pelora::linux_client::credit::Credit& credit);

}  // namespace pelora::ui
