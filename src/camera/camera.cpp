#include "camera.h"

C1394Camera camera;
