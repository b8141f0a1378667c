#pragma once

// The island's panels name the shape mask here; it lives with the platform
// layer so that the island's menus take it too.
#include "platform/gui/panel_shape_mask.h"
