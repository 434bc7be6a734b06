#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class UvcCameraControl;

// One exposure preset of the bracket; exposure and gain are UVC values (exposure in log2 s).
struct ExposurePreset
{
    int id = 0;
    QString name;
    int exposure = 0;
    int gain = 0;
    QString description;
};

// Drives the camera through the exposure presets: one on request, or cycling on a timer, with
// short burst and strobe steps at shorter exposures inserted on demand. With a cycle length of
// 1 cycling holds the first preset and re-asserts it on every tick (silently while the camera
// keeps it). A refused write never stops the cycle: the step re-synchronises to the preset the
// camera still holds and tries again at the next tick. GUI thread only.
class ExposureBracketController : public QObject
{
    Q_OBJECT

public:
    explicit ExposureBracketController(UvcCameraControl *uvc, QObject *parent = nullptr);

    static const QList<ExposurePreset> &presets();

    void setUvcControl(UvcCameraControl *control);
    bool applyPreset(int index);
    void setCycling(bool on);
    void setCycleLength(int n);
    void setIntervalMs(int ms);
    void setBurstLevel(int level);
    void pause();
    void resume();
    bool singleStrobe(bool darker);

    bool isCycling() const { return cycling; }
    bool isPaused() const { return paused; }
    int currentIndex() const { return currentIdx; }
    int currentExposure() const { return currentExp; }
    int currentGain() const { return currentGn; }
    int burstLevel() const { return level; }
    int cycleLength() const { return length; }
    int intervalMs() const { return interval; }
    // The step timer as it stands (tests and diagnostics).
    bool isTimerActive() const { return timer.isActive(); }
    int timerIntervalMs() const { return timer.interval(); }

public slots:
    void stepCycle();

signals:
    void exposureChanged(int exposure, int gain, const QString &presetName);
    void cyclingToggled(bool enabled);

private:
    static constexpr int BurstIntervalMs = 125;
    static constexpr int DarkBurstIntervalMs = 115;
    static constexpr int NoExposure = -999;

    void applyExposureGain(int exposure, int gain);
    void makeCurrent(int index);
    void restartTimerForState();
    // Logs the step to preset `index` under `event` and emits exposureChanged for it.
    void announceStep(const char *event, int index);
    bool canStepBack() const;

    UvcCameraControl *uvc = nullptr;
    QTimer timer;
    bool cycling = false;
    bool paused = false;
    int interval = 220;
    int length = 4;
    int cyclePos = 0;
    int level = 0;
    bool burstActive = false;
    int burstPhase = 0;
    int appliedExposure = NoExposure;
    int currentIdx = 1;
    int currentExp = -4;
    int currentGn = 1;
};
