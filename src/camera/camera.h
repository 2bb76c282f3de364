// The one camera of the process, constructed before main and destroyed at exit.
#pragma once

#include "driver.h"

extern Camera camera;
