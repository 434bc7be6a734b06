/*
 * Simulates a UVC camera in memory, split into a shared device and thin backends that forward to
 * it. A backend first checks that the device offers the interface asked for, then passes the call
 * on with a flag that picks one of the two property tables. The device logs the call, waits out
 * the configured delay, looks the property up, applies forced results and only then reads or
 * changes its state. Since backends from one factory share the device, values and the call log
 * carry over when a control is reopened.
 */
#include "camera/testing/FakePropertyBackend.h"

#include <QThread>

using Control = UvcCameraControl;

FakeUvcProperty FakeUvcDevice::property(int min, int max, int step, int defaultValue, int caps)
{
    FakeUvcProperty p;
    // The current value starts at the default and the mode stays manual, even for a property whose
    // caps also offer automatic mode.
    p.range = {min, max, step, defaultValue, caps, true};
    p.value = defaultValue;
    return p;
}

std::shared_ptr<FakeUvcDevice> FakeUvcDevice::typicalMicroscope()
{
    auto device = std::make_shared<FakeUvcDevice>();
    const int both = Control::FlagManual | Control::FlagAuto;
    // Exposure is in log2 seconds, so the default of -6 means 1/64 s, about 15.6 ms. Focus is not
    // inserted, so asking for it yields ResultNotFound.
    device->cameraControls.insert(Control::Exposure, property(-11, -3, 1, -6, both));
    device->videoProcAmps.insert(Control::Brightness, property(-64, 64, 1, 0));
    device->videoProcAmps.insert(Control::Contrast, property(0, 100, 1, 50));
    device->videoProcAmps.insert(Control::Sharpness, property(0, 100, 1, 50));
    device->videoProcAmps.insert(Control::Gamma, property(72, 500, 1, 100));
    device->videoProcAmps.insert(Control::WhiteBalance, property(2800, 6500, 1, 4600, both));
    device->videoProcAmps.insert(Control::BacklightCompensation, property(0, 2, 1, 1));
    device->videoProcAmps.insert(Control::Gain, property(0, 100, 1, 0));
    return device;
}

int FakeUvcDevice::count(CallKind kind, bool cc, long id) const
{
    int n = 0;
    // Each comparison chain is a bool that adds 1 for a matching call and 0 otherwise.
    for (const Call &call : calls)
        n += call.kind == kind && call.cameraControl == cc && call.id == id;
    return n;
}

int FakeUvcDevice::count(CallKind kind) const
{
    int n = 0;
    for (const Call &call : calls)
        n += call.kind == kind;
    return n;
}

void FakeUvcDevice::pause() const
{
    // Blocks the calling thread, as a slow driver would, so a caller on the GUI thread freezes for
    // that long.
    if (delayMs > 0)
        QThread::msleep(static_cast<unsigned long>(delayMs));
}

FakeUvcDevice::HResult FakeUvcDevice::get(bool cc, long id, long &value, bool &manual)
{
    // Logged before the delay and the lookup, so calls that fail are counted too.
    calls.append({CallKind::Get, cc, id, 0, false});
    pause();
    const auto found = table(cc).constFind(id);
    if (found == table(cc).cend())
        return Control::ResultNotFound;
    // Only negative codes count as failure. The caller's value and mode are left untouched in that
    // case.
    if (found->getResult < 0)
        return found->getResult;
    value = found->value;
    manual = found->manual;
    return Control::ResultOk;
}

FakeUvcDevice::HResult FakeUvcDevice::set(bool cc, long id, long value, bool manual)
{
    calls.append({CallKind::Set, cc, id, value, manual});
    pause();
    const auto found = table(cc).find(id);
    if (found == table(cc).end())
        return Control::ResultNotFound;
    if (found->setResult < 0)
        return found->setResult;
    // The rule is asked only after the forced result let the write through, and it sees the
    // requested value as given; the range is not applied here. A negative verdict leaves the
    // property unchanged.
    if (found->refuse) {
        const HResult verdict = found->refuse(value, manual);
        if (verdict < 0)
            return verdict;
    }
    // A write in automatic mode switches the mode but keeps the stored value: with 4600 stored,
    // set(3000, automatic) still reads back 4600, now with manual false.
    if (manual)
        found->value = value;
    found->manual = manual;
    return Control::ResultOk;
}

FakeUvcDevice::HResult FakeUvcDevice::range(bool cc, long id, Control::PropertyRange &range)
{
    calls.append({CallKind::Range, cc, id, 0, false});
    pause();
    const auto found = table(cc).constFind(id);
    if (found == table(cc).cend())
        return Control::ResultNotFound;
    if (found->rangeResult < 0)
        return found->rangeResult;
    range = found->range;
    return Control::ResultOk;
}

FakePropertyBackend::FakePropertyBackend(std::shared_ptr<FakeUvcDevice> device)
    : device(std::move(device))
{}

QString FakePropertyBackend::name() const
{
    return device->name;
}

bool FakePropertyBackend::hasCameraControl() const
{
    return device->cameraControl;
}

bool FakePropertyBackend::hasVideoProcAmp() const
{
    return device->videoProcAmp;
}

Control::HResult FakePropertyBackend::getVideoProcAmp(long property, long &value, bool &manual)
{
    // Without the interface the device is not reached, so the call is neither logged nor delayed.
    // The other five accessors follow the same pattern.
    return device->videoProcAmp ? device->get(false, property, value, manual)
                                : Control::ResultNoInterface;
}

Control::HResult FakePropertyBackend::setVideoProcAmp(long property, long value, bool manual)
{
    return device->videoProcAmp ? device->set(false, property, value, manual)
                                : Control::ResultNoInterface;
}

Control::HResult FakePropertyBackend::getVideoProcAmpRange(long property,
                                                           Control::PropertyRange &range)
{
    return device->videoProcAmp ? device->range(false, property, range)
                                : Control::ResultNoInterface;
}

Control::HResult FakePropertyBackend::getCameraControl(long property, long &value, bool &manual)
{
    return device->cameraControl ? device->get(true, property, value, manual)
                                 : Control::ResultNoInterface;
}

Control::HResult FakePropertyBackend::setCameraControl(long property, long value, bool manual)
{
    return device->cameraControl ? device->set(true, property, value, manual)
                                 : Control::ResultNoInterface;
}

Control::HResult FakePropertyBackend::getCameraControlRange(long property,
                                                            Control::PropertyRange &range)
{
    return device->cameraControl ? device->range(true, property, range)
                                 : Control::ResultNoInterface;
}

UvcCameraControl::BackendFactory
fakeBackendFactory(std::shared_ptr<FakeUvcDevice> device,
                   std::function<bool(const QString &key, bool byPath)> acceptKey)
{
    // The lambda holds its own shared reference to the device, which therefore lives at least as
    // long as the factory.
    return [device, acceptKey](const QString &key,
                               bool byPath) -> std::unique_ptr<UvcCameraControl::PropertyBackend> {
        // A null backend tells the control that nothing could be opened for this key. An empty
        // acceptKey takes any key.
        if (acceptKey && !acceptKey(key, byPath))
            return nullptr;
        return std::make_unique<FakePropertyBackend>(device);
    };
}
