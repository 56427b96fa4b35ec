#pragma once
// Transitional: the base layer's headers moved to vemo-sync-core/src/base/. Include
// "vemo-sync-core/src/base/redact.hpp"; this forward goes once every include has moved.
#include "vemo-sync-core/src/base/redact.hpp"
