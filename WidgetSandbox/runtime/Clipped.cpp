#include "WidgetSandbox/runtime/Clipped.h"
