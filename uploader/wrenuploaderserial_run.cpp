/*
 * Runs an upload as a chain of numbered steps driven by a poll timer. On each tick doUpdate waits
 * while a step is busy, moves to the next step once the current one has completed, or retries it
 * within its maxAttempts. Once result is non-zero or the inactivity limit has passed, it takes the
 * ending path: a pause tick, closing the port, then either a delayed fresh run when resuming, or
 * finish. runStep sets currentStep and busy, and then either completes skipped steps at once or
 * sends a request whose reply handleResponse judges. The setters fix the mode flags and must be
 * called before start.
 */
#include "wrenuploaderserial.h"

#include "enginelog.h"

#include <QCoreApplication>

WrenUploaderSerial::WrenUploaderSerial(QObject *parent)
    : QObject(parent)
{
    // Passes the member's initial value through setTimeLimits so the derived handling parameters
    // and remote time-outs are set from it.
    setTimeLimits(limits);
    connect(&pollTimer, &QTimer::timeout, this, &WrenUploaderSerial::doUpdate);
}

WrenUploaderSerial::~WrenUploaderSerial() = default;

bool WrenUploaderSerial::setTimeLimits(const WrenTimeLimits &newLimits)
{
    // Inconsistent limits are refused and the previous ones stay in force.
    if (!newLimits.isConsistent())
        return false;
    limits = newLimits;
    updateHandlingParameters();
    // Both remote time-outs start again from the initial value whenever the limits change.
    remoteTxTimeout = remoteRxTimeout = limits.remoteInitialTimeout;
    return true;
}

const WrenTimeLimits &WrenUploaderSerial::timeLimits() const
{
    return limits;
}

void WrenUploaderSerial::setExitHandler(std::function<void(int)> handler)
{
    exitHandler = std::move(handler);
}

void WrenUploaderSerial::setPrintDebug(bool on) { printDebug = on; }
void WrenUploaderSerial::setUdpUrl(const QString &host, quint16 port) { udpHost = host; udpPort = port; }
void WrenUploaderSerial::setRspsUrl(const QString &url) { rspsUrl = url; }

void WrenUploaderSerial::setFreeCommand(const QString &hex)
{
    // QByteArray::fromHex skips characters that are not hex digits; text with none at all leaves
    // free command mode off.
    freeCommand = QByteArray::fromHex(hex.toLatin1());
    freeCommandMode = !freeCommand.isEmpty();
}

void WrenUploaderSerial::setFileName(const QString &name) { fileName = name; }
void WrenUploaderSerial::setFirmwareId(quint8 id) { firmwareId = id; }
// Clamped: setFragmentSize(300) stores 256.
void WrenUploaderSerial::setFragmentSize(quint16 size) { fragmentSize = size <= 256 ? size : 256; }

void WrenUploaderSerial::setAlignment(quint8 bytes)
{
    // Only exact powers 2 through 128 set an exponent (16 gives 4); any other value, such as 0, 1
    // or 24, leaves 0.
    alignmentExponent = 0;
    for (quint8 e = 1; e <= 7; ++e) {
        if (bytes == (1u << e))
            alignmentExponent = e;
    }
}

void WrenUploaderSerial::setLeadingFf(quint8 count) { leadingFfCount = count; }
void WrenUploaderSerial::setTrailingFf(quint8 count) { trailingFfCount = count; }
void WrenUploaderSerial::setIgnoreErrors(bool on) { ignoreErrors = on; }

void WrenUploaderSerial::setGetInfo(bool a, bool b)
{
    getInfo = a;
    // The second flag counts only when the first is set; the same rule holds for restartOnly.
    getInfoOnly = a && b;
}

void WrenUploaderSerial::setRestart(bool a, bool b)
{
    restart = a;
    restartOnly = a && b;
}

// Attempts per step, filled once at program start; read with default 0
// (unlimited), which no step has.
const QHash<int, int> WrenUploaderSerial::maxAttempts{
    {StepNone, 1},
    {StepLoadImage, 1},
    {StepPreparePort, 1},
    {StepSetBootParameters, 1},
    {StepOpenPort, 1},
    {StepEnterBootMode, 25},
    {StepSetMainParametersForTagsTest, 1},
    {StepTestTagsSupport, 5},
    {StepSetLongParametersForId, 1},
    {StepSendFirmwareId, 5},
    {StepSetMainParameters, 1},
    {StepSendTags, 5},
    {StepSendData, 5},
    {StepSetLongParametersForVerify, 1},
    {StepVerify, 5},
    {StepSetFinalMainParameters, 1},
    {StepSendFreeCommand, 1},
    {StepGetInfo, 5},
    {StepRestart, 1},
    {StepClosePort, 1},
    {StepFinish, 1},
};

QString WrenUploaderSerial::warningPrefix() const
{
    // A step allowed one attempt fails for good, so its warnings are marked as errors; a step
    // missing from the table reads 0 and gets #W.
    return maxAttempts.value(currentStep) == 1 ? QStringLiteral("#E") : QStringLiteral("#W");
}

void WrenUploaderSerial::start(uint resumingAddress)
{
    address = resumingAddress;
    // A zero address leaves resuming as it was; it never clears the flag.
    if (resumingAddress != 0)
        resuming = true;
    attempt = 1;
    activityTimer.restart();
    pollTimer.start(limits.pollInterval);
}

void WrenUploaderSerial::start()
{
    start(0);
}

void WrenUploaderSerial::finish()
{
    pollTimer.stop();
    releaseImage();
    // Free command, info-only and restart-only runs report no upload outcome.
    if (!freeCommandMode && !getInfoOnly && !restartOnly) {
        if (result != 0)
            logCritical(QStringLiteral("Firmware uploading failed."));
        else
            logInfo(QStringLiteral("Firmware successfully uploaded."));
    }
    endApplication(result);
}

void WrenUploaderSerial::endApplication(int code)
{
    if (exitHandler)
        exitHandler(code);
    else
        QCoreApplication::exit(code);
}

void WrenUploaderSerial::doUpdate()
{
    // Restores the normal interval after the ending pause, close allowance or resume delay changed
    // it.
    if (pollTimer.isActive() && pollTimer.interval() != limits.pollInterval)
        pollTimer.start(limits.pollInterval);

    if (result == 0 && activityTimer.elapsed() <= limits.inactivityLimit) {
        if (busy)
            return;
        // Advancing to currentStep + 1 relies on the step values following each other in run
        // order.
        if (currentStep == lastCompletedStep) {
            attempt = 1;
            runStep(currentStep + 1);
            return;
        }
        // The step ended without completing: its reply was rejected, or a
        // time-out or an error cleared busy.
        const int limit = maxAttempts.value(currentStep);
        // Example: StepSendFirmwareId allows 5, so attempts 1 to 5 are sent; an unfinished fifth
        // attempt sets result 5 instead of a sixth.
        if (limit != 0 && attempt >= limit) {
            logCritical(QStringLiteral("Maximum number of attempts exceeded."));
            result = 5;
        } else {
            ++attempt;
            runStep(currentStep);
        }
        return;
    }

    if (!ending) {
        // One more tick for signals still on their way.
        ending = true;
        pollTimer.start(limits.endingPause);
        return;
    }

    // A result still at 0 here means the inactivity limit ran out; code 137 also disables
    // resuming.
    if (result == 0) {
        logCritical(QStringLiteral("Utility isn't responding."));
        result = 137;
        resuming = false;
    }

    // Failures while testing tag support are reported with their own code.
    if (currentStep == StepTestTagsSupport && (result == 5 || result == 134))
        result = 135;

    // A step in this range may have left the port open, so it is closed first. After that,
    // currentStep is StepClosePort, which lies outside this range, so the next tick carries on to
    // resume or finish.
    if (currentStep >= StepPreparePort && currentStep <= StepRestart) {
        pollTimer.start(limits.closeAllowance);
        runStep(StepClosePort);
        return;
    }

    // A failed load ends the run whatever the resume flag says: loading the
    // same file again fails the same way, and a new run would follow every
    // five seconds for ever, each restarting the inactivity limit.
    if (currentStep == StepLoadImage)
        resuming = false;

    // Resets the run state so the tick after the resume delay starts again from the step after 0.
    if (resuming) {
        ending = false;
        currentStep = lastCompletedStep = 0;
        busy = false;
        result = 0;
        attempt = 1;
        activityTimer.restart();
        // Rounds the delay up to whole seconds: 4500 ms is logged as 5.
        logInfo(QStringLiteral("Sleeping for %1 seconds.").arg((limits.resumeDelay + 999) / 1000));
        pollTimer.start(limits.resumeDelay);
        return;
    }
    // The poll timer stops, so finish, after the ending pause, is the last thing this object runs.
    QTimer::singleShot(limits.endingPause, this, &WrenUploaderSerial::finish);
    pollTimer.stop();
}

void WrenUploaderSerial::completeStep(int step, bool success)
{
    // "Done." is logged only for a successful step not already completed; skipped steps advance
    // silently.
    if (success && step != lastCompletedStep)
        logInfo(QStringLiteral("Done."));
    lastCompletedStep = step;
    busy = false;
}

void WrenUploaderSerial::runStep(int step)
{
    // Restarting here makes the inactivity limit measure each step, and each retry, separately.
    activityTimer.restart();
    currentStep = step;
    busy = true;

    // These modes skip every step that belongs only to writing an image.
    const bool noUpload = freeCommandMode || getInfoOnly || restartOnly;
    switch (step) {
    case StepLoadImage:
        if (noUpload)
            completeStep(step, false);
        else if (loadImage(fileName))
            completeStep(step, true);
        break;
    case StepPreparePort:
        if (preparePort())
            completeStep(step, true);
        break;
    case StepSetBootParameters:
        if (freeCommandMode)
            completeStep(step, false);
        else if (applyParameters(bootParameters, QStringLiteral("boot")))
            completeStep(step, true);
        break;
    case StepOpenPort:
        openPort();
        break;
    case StepEnterBootMode:
        if (freeCommandMode)
            completeStep(step, false);
        else
            sendEnterBootMode();
        break;
    case StepSetMainParametersForTagsTest:
        if (noUpload || !hasHeader)
            completeStep(step, false);
        else if (applyParameters(mainParameters, QStringLiteral("main")))
            completeStep(step, true);
        break;
    case StepTestTagsSupport:
        if (noUpload || !hasHeader)
            completeStep(step, false);
        else
            sendTags(true);
        break;
    case StepSetLongParametersForId:
        if (freeCommandMode || restartOnly)
            completeStep(step, false);
        else if (applyParameters(longParameters, QStringLiteral("long")))
            completeStep(step, true);
        break;
    case StepSendFirmwareId:
        if (freeCommandMode || restartOnly || resuming) {
            // Clearing resuming means that once a run gets this far, a later failure ends it
            // instead of starting a new run.
            resuming = false;
            completeStep(step, false);
        } else {
            sendFirmwareId();
        }
        break;
    case StepSetMainParameters:
        if (noUpload)
            completeStep(step, false);
        else if (applyParameters(mainParameters, QStringLiteral("main")))
            completeStep(step, true);
        break;
    case StepSendTags:
        if (noUpload || !hasHeader)
            completeStep(step, false);
        else
            sendTags(false);
        break;
    case StepSendData:
        if (noUpload) {
            completeStep(step, false);
            break;
        }
        // Retries of the same fragment do not repeat the log line.
        if (attempt == 1)
            logInfo(QStringLiteral("Sending firmware image..."));
        if (address < quint32(imageSize)) {
            // Sends from the current address, which start sets to the resume point on a resumed
            // run.
            sendFragment(address, attempt);
        } else {
            logInfo(QStringLiteral("Nothing to send."));
            completeStep(step, false);
        }
        break;
    case StepSetLongParametersForVerify:
        if (noUpload)
            completeStep(step, false);
        else if (applyParameters(longParameters, QStringLiteral("long")))
            completeStep(step, true);
        break;
    case StepVerify:
        if (noUpload)
            completeStep(step, false);
        else
            sendVerify();
        break;
    case StepSetFinalMainParameters:
        // This step runs in every mode, including free command mode.
        if (applyParameters(mainParameters, QStringLiteral("main")))
            completeStep(step, true);
        break;
    case StepSendFreeCommand:
        if (!freeCommandMode)
            completeStep(step, false);
        else
            sendFreeCommandBytes();
        break;
    case StepGetInfo:
        if (freeCommandMode || restartOnly || !getInfo)
            completeStep(step, false);
        else
            sendGetInfo();
        break;
    case StepRestart:
        if (freeCommandMode || !restart)
            completeStep(step, false);
        else
            sendRestart();
        break;
    case StepClosePort:
        closePort();
        break;
    case StepFinish:
        finish();
        break;
    default:
        break;
    }
}
