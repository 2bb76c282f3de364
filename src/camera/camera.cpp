#include "camera.h"

Camera camera;
