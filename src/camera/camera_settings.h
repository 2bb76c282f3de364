// The gain and shutter register values that setup applied, for the reporting conversions.
#pragma once

// Both zero before setup.
struct CameraSettings {
    int gain = 0;
    int shutter = 0;
};
