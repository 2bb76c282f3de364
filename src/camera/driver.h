// The camera driver interface: C1394Camera and its controls, as the program calls them.
// Every call is forwarded to the backend chosen at start-up and, when a trace file is
// set, written to it as one line in call order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "backend.h"

// Driver statuses. 0 is success and FRAME_TIMEOUT a frame time-out; every other value
// is a failure.
inline constexpr int CAM_SUCCESS = 0;
inline constexpr int CAM_ERROR = -1;
inline constexpr int CAM_ERROR_NOT_INITIALIZED = -2;
inline constexpr int CAM_ERROR_INVALID_VALUE = -3;
inline constexpr int CAM_ERROR_UNSUPPORTED = -4;
inline constexpr int CAM_ERROR_NOT_ACQUIRING = -5;
inline constexpr int CAM_ERROR_NO_BACKEND = -6;
inline constexpr int FRAME_TIMEOUT = -16;

// Camera features in IIDC order.
enum CAMERA_FEATURE : int {
    FEATURE_BRIGHTNESS = 0,
    FEATURE_AUTO_EXPOSURE,
    FEATURE_SHARPNESS,
    FEATURE_WHITE_BALANCE,
    FEATURE_HUE,
    FEATURE_SATURATION,
    FEATURE_GAMMA,
    FEATURE_SHUTTER,
    FEATURE_GAIN,
    FEATURE_IRIS,
    FEATURE_FOCUS,
    FEATURE_TEMPERATURE,
    FEATURE_TRIGGER_MODE,
    FEATURE_TRIGGER_DELAY,
    FEATURE_WHITE_SHADING,
    FEATURE_FRAME_RATE,
    FEATURE_ZOOM,
    FEATURE_PAN,
    FEATURE_TILT,
    FEATURE_OPTICAL_FILTER,
    FEATURE_CAPTURE_SIZE,
    FEATURE_CAPTURE_QUALITY,
    FEATURE_INVALID_FEATURE,
};
inline constexpr int FEATURE_COUNT = FEATURE_INVALID_FEATURE;

class C1394Camera;

// One feature's control. Obtained from C1394Camera::GetCameraControl, owned by the camera.
class C1394CameraControl {
  public:
    C1394CameraControl(const C1394CameraControl&) = delete;
    C1394CameraControl& operator=(const C1394CameraControl&) = delete;

    int SetOnePush(int on);
    int SetOnOff(int on);
    int SetAutoMode(int on);
    int SetAbsControl(int on);
    int SetValueAbsolute(float value);
    int SetValue(std::uint16_t value, std::uint16_t value2);

  protected:
    friend class C1394Camera;
    C1394CameraControl() = default;
    void attach(C1394Camera* owner, int feature, const char* trace_name);

    C1394Camera* owner_ = nullptr;
    int feature_ = FEATURE_INVALID_FEATURE;
    char trace_name_[40] = "";
};

// The trigger's control: its on/off switch and its mode.
class C1394CameraControlTrigger : public C1394CameraControl {
  public:
    int SetMode(std::uint16_t mode, std::uint16_t parameter);

  private:
    friend class C1394Camera;
    C1394CameraControlTrigger() = default;
};

class C1394Camera {
  public:
    C1394Camera();
    ~C1394Camera();
    C1394Camera(const C1394Camera&) = delete;
    C1394Camera& operator=(const C1394Camera&) = delete;

    // Start-up: the backend that serves every later call. Replacing it releases the
    // previous one.
    void use_backend(std::unique_ptr<CameraBackend> backend);
    CameraBackend* backend() const { return backend_.get(); }

    // Start-up: write every call to this file (nullptr: no trace). The camera owns the
    // file and closes it when replaced or destroyed.
    void set_trace(std::FILE* trace);

    int CheckLink();
    int RefreshCameraList();
    int SelectCamera(int index);
    int InitCamera(int reset);
    int SetVideoFormat(unsigned long format);
    int SetVideoMode(unsigned long mode);
    int SetVideoFrameRate(unsigned long rate);
    // Always a usable control; one for an unknown feature fails every call.
    C1394CameraControl* GetCameraControl(CAMERA_FEATURE feature);
    C1394CameraControlTrigger* GetCameraControlTrigger();
    int StartImageAcquisition();
    int AcquireImage();
    // The current frame, FRAME_BYTES bytes; never null. length, when given, receives
    // the byte count.
    unsigned char* GetRawData(unsigned long* length);
    int StopImageAcquisition();

  private:
    friend class C1394CameraControl;
    friend class C1394CameraControlTrigger;

    // Writes one trace line (when tracing) and returns status.
    int traced(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void trace_line(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::unique_ptr<CameraBackend> backend_;
    std::FILE* trace_ = nullptr;
    C1394CameraControl controls_[FEATURE_COUNT + 1];
    C1394CameraControlTrigger trigger_;
};
