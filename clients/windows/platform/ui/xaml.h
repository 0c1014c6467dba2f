// The whole control layer: include this from screens and the kit.
#pragma once

#include "platform/ui/controls.h"
#include "platform/ui/core.h"
#include "platform/ui/elements.h"
#include "platform/ui/images.h"
#include "platform/ui/overlays.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"
