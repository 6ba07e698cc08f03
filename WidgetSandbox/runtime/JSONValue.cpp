#include "WidgetSandbox/runtime/JSONValue.h"
