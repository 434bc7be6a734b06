/*
 * Steps a camera through a fixed table of exposure presets on a repeating timer. Each tick chooses
 * a preset, writes it through the UVC control, makes it current once the camera has taken it, and
 * then sets the timer for the next tick. Two records are kept apart: the exposure last accepted by
 * the camera, which decides whether a step succeeded or changed anything, and the current preset,
 * which callers read. Signals go out in the middle of these steps and receivers may call back in,
 * so state is updated before emitting and read again afterwards.
 */
#include "camera/ExposureBracketController.h"

#include "camera/UvcCameraControl.h"

#include <QDebug>

#include <algorithm>

ExposureBracketController::ExposureBracketController(UvcCameraControl *uvc, QObject *parent)
    : QObject(parent), uvc(uvc)
{
    connect(&timer, &QTimer::timeout, this, &ExposureBracketController::stepCycle);
}

// The order matters: with a cycle length of 1, index 0 is the base preset, 1 the normal burst and
// 2 the dark one. Exposures must differ from each other, because stepCycle finds the preset the
// camera holds by its exposure. Each step down halves the time: -3 is 1/8 s, -4 is 1/16 s.
const QList<ExposurePreset> &ExposureBracketController::presets()
{
    static const QList<ExposurePreset> list = {
        {1, QStringLiteral("Светлее"), -3, 1,
         QStringLiteral("Глубокая лазерная гравировка, оксидированное серебро")},
        {2, QStringLiteral("Стандартный"), -4, 1,
         QStringLiteral("Матовые поверхности, сбалансированное освещение")},
        {3, QStringLiteral("Темнее"), -5, 1,
         QStringLiteral("Полированное золото, подавление умеренных бликов")},
        {4, QStringLiteral("Тёмный"), -6, 1,
         QStringLiteral("Зеркальная платина, сильные блики, рельефный керн")},
    };
    return list;
}

void ExposureBracketController::setUvcControl(UvcCameraControl *control)
{
    uvc = control;
    // What the new control holds is not known; NoExposure matches no preset, so the next accepted
    // step counts as a change.
    appliedExposure = NoExposure;
}

void ExposureBracketController::applyExposureGain(int exposure, int gain)
{
    if (uvc && uvc->isOpen()) {
        // Only the exposure write decides whether a step was accepted; the result of the gain
        // write is not looked at.
        if (uvc->setExposure(exposure, true))
            appliedExposure = exposure;
        uvc->setGain(gain, true);
    } else {
        appliedExposure = exposure; // nothing there to refuse it
    }
}

void ExposureBracketController::makeCurrent(int index)
{
    const ExposurePreset &preset = presets().at(index);
    currentIdx = index;
    currentExp = preset.exposure;
    currentGn = preset.gain;
}

// The normal interval, or during a burst or strobe step the shorter one of its preset.
void ExposureBracketController::restartTimerForState()
{
    if (!cycling || paused)
        return;
    // The smaller value wins, so a burst never lasts longer than a normal step: at an interval of
    // 220 the dark preset gets 115 ms, at 50 it gets 50.
    if (burstActive)
        timer.start(std::min(interval, currentIdx == 2 ? DarkBurstIntervalMs : BurstIntervalMs));
    else
        timer.start(interval);
}

bool ExposureBracketController::applyPreset(int index)
{
    if (index < 0 || index >= presets().size())
        return false;
    paused = false;
    // Cycling ends before the write, otherwise the next tick would replace the chosen preset.
    // Receivers therefore see cyclingToggled before exposureChanged.
    if (cycling)
        setCycling(false);
    makeCurrent(index);
    const ExposurePreset &preset = presets().at(index);
    applyExposureGain(preset.exposure, preset.gain);
    qDebug().noquote() << QStringLiteral("[exposure] preset=\"%1\" exp=%2 gain=%3")
                              .arg(preset.name)
                              .arg(preset.exposure)
                              .arg(preset.gain);
    emit exposureChanged(preset.exposure, preset.gain, preset.name);
    return true;
}

void ExposureBracketController::setCycling(bool on)
{
    if (on == cycling) {
        if (on && paused)
            resume();
        return;
    }
    cycling = on;
    qDebug().noquote() << QStringLiteral("[exposure] cycling=%1 intervalMs=%2")
                              .arg(on ? "ON" : "OFF")
                              .arg(interval);
    if (on) {
        paused = false;
        cyclePos = 0;
        burstActive = false;
        burstPhase = 0;
        // Forgetting the accepted exposure makes the first successful step announce itself even if
        // the camera already has that value.
        appliedExposure = NoExposure;
        stepCycle();
        if (cycling && !timer.isActive())
            timer.start(interval);
    } else {
        timer.stop();
        burstActive = false;
        burstPhase = 0;
    }
    emit cyclingToggled(cycling);
}

void ExposureBracketController::setCycleLength(int n)
{
    // Out-of-range lengths are pulled in, 0 to 1 and 9 to 4 with the four presets; a position
    // beyond the new end starts over.
    length = std::clamp(n, 1, int(presets().size()));
    if (cyclePos >= length)
        cyclePos = 0;
}

void ExposureBracketController::setIntervalMs(int ms)
{
    interval = std::clamp(ms, 50, 3000);
    // A running timer restarts with the new value, still shortened if a burst is under way; a
    // stopped one stays stopped.
    if (timer.isActive())
        restartTimerForState();
}

void ExposureBracketController::stepCycle()
{
    const int n = presets().size();
    if (n == 0)
        return;
    const int len = std::clamp(length, 1, n);
    if (cyclePos < 0 || cyclePos >= len)
        cyclePos = 0;

    int index = cyclePos;
    int strobeMs = 0;
    bool burstStep = false;
    // Burst steps alternate with the base preset, since an active burst always leads back to index
    // 0. At level 1 the ticks give 1, 0, 1, 0; at level 2 every third burst is dark, giving 1, 0,
    // 1, 0, 2, 0.
    if (len == 1 && n >= 3) {
        if (burstActive || level == 0) {
            index = 0;
        } else {
            burstStep = true;
            const bool dark = level == 2 && (burstPhase + 1) % 3 == 0;
            index = dark ? 2 : 1;
            strobeMs = dark ? DarkBurstIntervalMs : BurstIntervalMs;
        }
    }

    const ExposurePreset &preset = presets().at(index);
    const int previous = appliedExposure;
    applyExposureGain(preset.exposure, preset.gain);

    if (appliedExposure != preset.exposure) {
        // Refused: stay with what the camera still holds and try again at the next tick.
        if (len > 1 && strobeMs == 0)
            cyclePos = (index + 1) % len;
        // The camera still holds an earlier exposure, so that preset becomes current again, or
        // index 0 if none matches. If the way back from a burst was refused, as with -4 still
        // held, burstActive stays set and the next tick tries index 0 again after the short
        // interval.
        int held = -1;
        for (int k = 0; k < n; ++k) {
            if (presets().at(k).exposure == appliedExposure) {
                held = k;
                break;
            }
        }
        burstActive = len == 1 && held > 0;
        makeCurrent(std::max(held, 0));
        restartTimerForState();
        return;
    }

    // The phase advances only on an accepted burst, so a refused one is repeated rather than
    // skipped.
    if (burstStep)
        burstPhase = (burstPhase + 1) % 3;
    burstActive = burstStep;
    makeCurrent(index);
    if (strobeMs == 0)
        cyclePos = (index + 1) % len;
    if (appliedExposure != previous || len > 1)
        announceStep("cycle_step", index);
    // Read back after the signal: a receiver may already have ended the burst.
    restartTimerForState();
}

void ExposureBracketController::announceStep(const char *event, int index)
{
    const ExposurePreset &preset = presets().at(index);
    qDebug().noquote() << QStringLiteral("[exposure] %1 idx=%2 preset=\"%3\" exp=%4 gain=%5")
                              .arg(QLatin1StringView(event), QString::number(index), preset.name,
                                   QString::number(preset.exposure), QString::number(preset.gain));
    emit exposureChanged(preset.exposure, preset.gain, preset.name);
}

bool ExposureBracketController::canStepBack() const
{
    return cycling && !paused && length == 1 && currentIdx != 0;
}

void ExposureBracketController::setBurstLevel(int requested)
{
    const int wanted = std::clamp(requested, 0, 2);
    if (wanted == level) {
        // A single strobe can be running while the level is already 0; it is cut short here
        // instead of waiting for its tick.
        if (wanted == 0 && burstActive) {
            burstActive = false;
            if (canStepBack())
                stepCycle();
        }
        return;
    }
    const int previous = level;
    // Must be set before stepCycle runs, which reads the level to choose between burst and base
    // preset.
    level = wanted;
    if (wanted == 0) {
        burstActive = false;
        burstPhase = 0;
        if (canStepBack())
            stepCycle();
        return;
    }
    // Leaving level 0 fires the first burst at once; a change between 1 and 2 waits for the
    // running timer.
    if (previous == 0 && cycling && !paused && length == 1 && !burstActive)
        stepCycle();
}

void ExposureBracketController::pause()
{
    const bool wasPaused = paused;
    paused = true;
    timer.stop();
    if (!wasPaused)
        qDebug().noquote() << QStringLiteral("[exposure] paused at exp=%1").arg(currentExp);
}

void ExposureBracketController::resume()
{
    const bool wasPaused = paused;
    paused = false;
    if (cycling) {
        if (length == 1 && currentIdx != 0) {
            // Marking a burst as active forces stepCycle to index 0, so resuming first returns to
            // the base preset even when the burst level is above 0.
            burstActive = true;
            stepCycle();
        } else {
            burstActive = false;
        }
        // A receiver of the step's signal may have paused or stopped the cycle again, so both
        // flags are checked anew.
        if (cycling && !paused && !timer.isActive())
            timer.start(interval);
    } else {
        burstActive = false;
    }
    if (wasPaused)
        qDebug().noquote()
            << QStringLiteral("[exposure] resumed cycling=%1").arg(cycling ? "ON" : "OFF");
}

bool ExposureBracketController::singleStrobe(bool darker)
{
    if (!cycling || paused || length != 1 || burstActive || presets().size() < 3)
        return false;
    const int index = darker ? 2 : 1;
    const ExposurePreset &preset = presets().at(index);
    const int previous = appliedExposure;
    applyExposureGain(preset.exposure, preset.gain);
    // After a refused strobe the burst state and the timer are untouched, and the cycle carries on
    // from the base preset.
    if (appliedExposure != preset.exposure)
        return true;
    // With this set, the next tick goes back to index 0, at most 125 ms later, or 115 ms for the
    // darker strobe.
    burstActive = true;
    makeCurrent(index);
    if (appliedExposure != previous)
        announceStep("single_strobe", index);
    restartTimerForState();
    return true;
}
