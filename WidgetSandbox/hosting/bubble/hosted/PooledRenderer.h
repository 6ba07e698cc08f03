// The feed's pooled renderers are the renderer library's.
#pragma once

#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
