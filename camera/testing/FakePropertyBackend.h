#pragma once

#include "camera/UvcCameraControl.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// A scripted UVC camera behind UvcCameraControl: properties with ranges and values, forced
// result codes, a refusal rule and a per-call delay, plus a record of every device call. The
// device is shared, so a test keeps its handle after the control took the backend.
struct FakeUvcProperty
{
    using HResult = UvcCameraControl::HResult;

    UvcCameraControl::PropertyRange range;
    long value = 0;
    bool manual = true;
    HResult getResult = UvcCameraControl::ResultOk;   // forced failure of reads
    HResult setResult = UvcCameraControl::ResultOk;   // forced failure of writes
    HResult rangeResult = UvcCameraControl::ResultOk; // forced failure of range queries
    // Optional: decides a write (ResultOk to take it).
    std::function<HResult(long value, bool manual)> refuse;
};

class FakeUvcDevice
{
public:
    using HResult = UvcCameraControl::HResult;

    enum class CallKind
    {
        Get,
        Set,
        Range,
    };

    struct Call
    {
        CallKind kind = CallKind::Get;
        bool cameraControl = false;
        long id = 0;
        long value = 0;
        bool manual = false;
    };

    QString name = QStringLiteral("Fake UVC Microscope");
    bool cameraControl = true;
    bool videoProcAmp = true;
    QHash<long, FakeUvcProperty> cameraControls; // by camera-control id
    QHash<long, FakeUvcProperty> videoProcAmps;  // by video-processing id
    QList<Call> calls;
    int delayMs = 0; // each device call takes this long (a slow or hung camera)

    // Exposure [-11, -3], brightness [-64, 64], contrast and sharpness [0, 100], gamma
    // [72, 500], white balance [2800, 6500], backlight [0, 2], gain [0, 100]; no focus.
    static std::shared_ptr<FakeUvcDevice> typicalMicroscope();

    static FakeUvcProperty property(int min, int max, int step, int defaultValue,
                                    int caps = UvcCameraControl::FlagManual);

    int count(CallKind kind, bool cameraControl, long id) const;
    int count(CallKind kind) const;
    void forget() { calls.clear(); }

    HResult get(bool cc, long id, long &value, bool &manual);
    HResult set(bool cc, long id, long value, bool manual);
    HResult range(bool cc, long id, UvcCameraControl::PropertyRange &range);

private:
    void pause() const;
    QHash<long, FakeUvcProperty> &table(bool cc) { return cc ? cameraControls : videoProcAmps; }
};

class FakePropertyBackend final : public UvcCameraControl::PropertyBackend
{
public:
    using HResult = UvcCameraControl::HResult;

    explicit FakePropertyBackend(std::shared_ptr<FakeUvcDevice> device);

    QString name() const override;
    bool hasCameraControl() const override;
    bool hasVideoProcAmp() const override;
    HResult getVideoProcAmp(long property, long &value, bool &manual) override;
    HResult setVideoProcAmp(long property, long value, bool manual) override;
    HResult getVideoProcAmpRange(long property, UvcCameraControl::PropertyRange &range) override;
    HResult getCameraControl(long property, long &value, bool &manual) override;
    HResult setCameraControl(long property, long value, bool manual) override;
    HResult getCameraControlRange(long property, UvcCameraControl::PropertyRange &range) override;

private:
    std::shared_ptr<FakeUvcDevice> device;
};

// A factory that opens `device` for any key (or, when `acceptKey` is set, only for keys it
// accepts) and reports how it was asked.
UvcCameraControl::BackendFactory
fakeBackendFactory(std::shared_ptr<FakeUvcDevice> device,
                   std::function<bool(const QString &key, bool byPath)> acceptKey = {});
