#include "WidgetSandbox/runtime/NumberText.h"
