#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

class ExposureBracketController;
class UvcCameraControl;

// Luma statistics of the sampled centre of a frame; all 0 when nothing was sampled.
struct FrameStats
{
    double mean = 0.0;
    double stdDev = 0.0;
    double clipFraction = 0.0; // luma >= 238
    double darkFraction = 0.0; // luma < 40
};

// Tunes sharpness, contrast, gamma, backlight compensation and brightness to the item under
// the lens: a base preset for engraved metal when switched on, then at most one small step per
// second from the frame statistics (darker on glare, brighter when dark, contrast and gamma by
// the spread, a sharpness toggle after many misses). Keeps out of the way while the exposure
// bracket cycles and stops once a code was decoded. GUI thread only.
class JewelryTuner : public QObject
{
    Q_OBJECT

public:
    // Milliseconds from an arbitrary start; tests replace it.
    using Clock = std::function<qint64()>;

    explicit JewelryTuner(UvcCameraControl *uvc, QObject *parent = nullptr);

    void setEnabled(bool on);
    bool isEnabled() const { return enabled; }
    void setExposureController(ExposureBracketController *controller);
    void setClock(Clock clock);

    static FrameStats analyzeFrame(const QImage &frame);

public slots:
    void onFrame(const QImage &frame);
    void onBarcodeFound();
    void onBarcodeMiss();
    void reset();

signals:
    void parametersChanged(const QString &summary);

private:
    // An elapsed-time mark on the injectable clock.
    struct Stopwatch
    {
        qint64 start = -1;
        bool isValid() const { return start >= 0; }
    };

    void applyBasePreset();
    void adapt(const FrameStats &stats);
    void restart(Stopwatch &watch) const;
    qint64 elapsed(const Stopwatch &watch) const;
    bool bracketCyclesUnpaused() const;

    UvcCameraControl *uvc = nullptr;
    ExposureBracketController *bracket = nullptr;
    Clock clock;
    bool enabled = false;
    bool found = false;
    Stopwatch throttle;
    Stopwatch sinceDecode;
    int missCount = 0;
    int glareCount = 0;
    int darkCount = 0;
    int sharpnessMin = 0, sharpnessMax = 60;
    int contrastMin = 0, contrastMax = 30;
    int gammaMin = 20, gammaMax = 250;
    int backlightMin = 0, backlightMax = 2;
    int brightnessMin = -64, brightnessMax = 64;
    bool brightnessRangeValid = false;
    int sharpness = -1;
    int contrast = -1;
    int gamma = -1;
    int backlight = -1;
    int brightness = 0;
};
