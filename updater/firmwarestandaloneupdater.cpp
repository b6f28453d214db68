/*
 * Runs the firmware update from the command line. start() configures a FirmwareUpdater engine with
 * fixed settings and queues four works. Each work that succeeds starts the next one after a 100 ms
 * pause, until the queue is empty or a work fails. The engine's signals load the step labels,
 * print star-bar rows to stdout and fill a per-work log stash. Success exits the event loop with
 * 0; a failure prints the stash and exits with that work's fail type.
 */
#include "firmwarestandaloneupdater.h"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>
#include <cstdio>

using namespace FirmwareRecipes;

namespace {

const char programName[] = "lumen9-firmware-standalone-updater";

// Width of a row's field; also the length of a full star bar.
const int fieldWidth = 50;
// Each run step starts this long after the previous work ended.
const int runStepPause = 100;

// Run steps, in the order of the queue.
enum RunStep { RestartBefore = 0, GetInfo = 1, Update = 2, RestartAfter = 3 };

// Display rows: an update work takes one row per step from its base row on
// (six with recipe 5), so the final restart comes after them.
const int restartBeforeRow = 2;
const int getInfoRow = 3;
const int updateRow = 4;
const int restartAfterRow = 10;

// Restart methods set on the engine before each Restarting work: the first restart uses the free
// command, the last one uses the boot loader.
const int freeCommandRestart = 1;
const int bootLoaderRestart = 0;

// Fixed engine settings applied by start(); the fragment size drops from 256 to 64 bytes when
// short blocks are asked for.
const int recipe = 5;
const int freertosVariant = 0;
const int nmcVariant = 9;
const int shortFragmentSize = 64;
const int fragmentSize = 256;

} // namespace

// All six fields take part, so printProgressRow() prints a row again as soon as any one of them
// changes.
bool FirmwareStandaloneUpdater::ProgressRow::operator==(const ProgressRow &other) const
{
    return label == other.label && row == other.row && state == other.state && bar == other.bar
           && isTagged == other.isTagged && text == other.text;
}

FirmwareStandaloneUpdater::FirmwareStandaloneUpdater(QObject *parent) : QObject(parent)
{
    connect(&updater, &FirmwareUpdater::workModeChanged, this, &FirmwareStandaloneUpdater::onWorkModeChanged);
    connect(&updater, &FirmwareUpdater::workingProgress, this, &FirmwareStandaloneUpdater::onWorkingProgress);
    connect(&updater, &FirmwareUpdater::workingFinished, this, &FirmwareStandaloneUpdater::onWorkingFinished);
    connect(&updater, &FirmwareUpdater::firmwareInfoReceived, this,
            &FirmwareStandaloneUpdater::onFirmwareInfoReceived);
    connect(&updater, &FirmwareUpdater::logMessage, this, &FirmwareStandaloneUpdater::onMessageReceived);
}

void FirmwareStandaloneUpdater::setInterface(const QString &interfaceName, const QString &serverUrl)
{
    this->interfaceName = interfaceName;
    this->serverUrl = serverUrl;
}

void FirmwareStandaloneUpdater::setTransferOptions(bool shortenBlocks, int extraTimeouts)
{
    this->shortenBlocks = shortenBlocks;
    this->extraTimeouts = extraTimeouts;
}

// A non-empty server URL makes the connection remote, and the firmware folder is "files" beside
// the program. Every setter here holds for all four works, because start() is the only place that
// calls them.
void FirmwareStandaloneUpdater::start()
{
    updater.setConnection(interfaceName, !serverUrl.isEmpty(), serverUrl);
    updater.setFreertosVariant(freertosVariant);
    updater.setNmcVariant(nmcVariant);
    updater.setRecipe(recipe);
    updater.setFirmwareDirectory(
        QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(), QStringLiteral("files")));
    updater.setFragmentSize(shortenBlocks ? shortFragmentSize : fragmentSize);
    updater.setFfPaddingEnabled(true);
    updater.setExtraTimeouts(extraTimeouts);
    updater.setIgnoreErrors(true);
    updater.setFs1Uploader(false);
    updater.setExternalStepsEnabled(false);
    updater.setRestartAfterBootloader(false);

    stepQueue = {RestartBefore, GetInfo, Update, RestartAfter};
    workMode = Idle;

    // Flushes anything already buffered so that it appears before the first line of this run.
    std::fflush(stdout);
    printLine(QStringLiteral("%1 is working...").arg(QLatin1String(programName)));
    doHandleWorking();
}

void FirmwareStandaloneUpdater::finish()
{
    updater.abort();
}

void FirmwareStandaloneUpdater::doHandleWorking()
{
    // The first work also waits runStepPause. An empty queue is reached only after every queued
    // work has succeeded, so success is reported after the same pause.
    if (stepQueue.isEmpty())
        QTimer::singleShot(runStepPause, this, &FirmwareStandaloneUpdater::doHandleSuccess);
    else
        QTimer::singleShot(runStepPause, this, &FirmwareStandaloneUpdater::doStartNextStep);
}

void FirmwareStandaloneUpdater::doStartNextStep()
{
    // Resets the update's row index so that an Updating work prints its first step on baseRow.
    stepIndex = 0;
    if (stepQueue.isEmpty())
        return;
    switch (stepQueue.takeFirst()) {
    case RestartBefore:
        baseRow = restartBeforeRow;
        // Both restarts share the Restarting mode, so the method must be set before each start;
        // their base rows keep their output apart.
        updater.setRestartMethod(freeCommandRestart);
        updater.start(Restarting);
        break;
    case GetInfo:
        baseRow = getInfoRow;
        updater.start(GettingInfo);
        break;
    case Update:
        baseRow = updateRow;
        updater.start(Updating);
        break;
    case RestartAfter:
        baseRow = restartAfterRow;
        updater.setRestartMethod(bootLoaderRestart);
        updater.start(Restarting);
        break;
    default:
        break;
    }
}

void FirmwareStandaloneUpdater::onWorkModeChanged(int mode, int steps)
{
    Q_UNUSED(steps)
    // The engine reports 0 after every work; the finished work's mode stays
    // for the rows that its finish prints.
    if (mode == Idle)
        return;
    workMode = mode;
    // While this signal is emitted the engine's list holds the steps of the
    // work that begins.
    stepLabels.clear();
    const QList<QPair<QString, int>> stepList = updater.stepList();
    for (const QPair<QString, int> &step : stepList)
        stepLabels << step.first;
    // Clearing the stash here limits each failure report to the messages of the work that failed.
    logStash.clear();
}

void FirmwareStandaloneUpdater::onWorkingProgress(double progress, int stepsLeft)
{
    const int n = stepLabels.size();
    // i is the running step's index. With 6 labels, stepsLeft 6 gives 0 and stepsLeft 4 gives 2. A
    // stepsLeft of 0, or one above the label count, gives an index out of range, and the signal is
    // dropped.
    const int i = n - stepsLeft;
    if (n == 0 || i < 0 || i >= n)
        return;
    switch (workMode) {
    case GettingInfo:
        // The info bar counts finished steps: with 9 steps and i = 3, the bar is 3 * 50 / 9 = 16
        // stars.
        printProgressRow(QStringLiteral("RADAR"), baseRow, RowWorking, i * fieldWidth / n, false, QString());
        break;
    case Restarting:
        printProgressRow(QStringLiteral("RESET"), baseRow, RowWorking, 0, false, QString());
        break;
    case Updating:
        // When the index moves, the row of the step seen last is printed as done before the new
        // step gets its own row, i lines below baseRow.
        if (i != stepIndex) {
            // The previous step is over.
            printProgressRow(stepLabels.at(stepIndex), baseRow + stepIndex, RowDone, fieldWidth, true, QString());
            stepIndex = i;
        }
        // Halving maps progress onto the 50-star field: a progress of 73 gives floor(36.5) = 36
        // stars.
        printProgressRow(stepLabels.at(i), baseRow + i, RowWorking, int(std::floor(progress * 0.5)), true, QString());
        break;
    default:
        break;
    }
}

void FirmwareStandaloneUpdater::onWorkingFinished(int result, int failType, QString message)
{
    Q_UNUSED(message)
    const bool isSuccess = result == FirmwareUpdater::Succeeded;
    // A failed row gets no bar, and FAILED is centred in its field.
    const int state = isSuccess ? RowDone : RowFailed;
    const QString failed = QStringLiteral("FAILED");
    switch (workMode) {
    case GettingInfo:
        // On success the row shows the hardware information caught by onFirmwareInfoReceived(); if
        // none arrived, the empty text leaves a full bar instead.
        printProgressRow(QStringLiteral("RADAR"), baseRow, state, 0, false, isSuccess ? radarInfo : failed);
        break;
    case Restarting:
        printProgressRow(QStringLiteral("RESET"), baseRow, state, 0, false,
                         isSuccess ? QStringLiteral("DONE") : failed);
        break;
    case Updating:
        // Only the step reached last gets a final row; on success its empty text leaves a full
        // bar.
        if (stepIndex >= 0 && stepIndex < stepLabels.size())
            printProgressRow(stepLabels.at(stepIndex), baseRow + stepIndex, state, 0, true,
                             isSuccess ? QString() : failed);
        break;
    default:
        break;
    }

    // A failure stops the queue here: doHandleWorking() is not called again, so the later works
    // never start.
    if (isSuccess)
        doHandleWorking();
    else
        doHandleFailure(failType);
}

void FirmwareStandaloneUpdater::onFirmwareInfoReceived(int firmware, QString info)
{
    // Only the hardware information is kept, for the info work's final row.
    if (firmware == HardwareInfo)
        radarInfo = info;
}

void FirmwareStandaloneUpdater::onMessageReceived(QString text, int type)
{
    // A run of progress lines keeps only its latest one.
    if (!logStash.isEmpty() && type == FirmwareUpdater::LogProgress
        && logStash.constLast().second == FirmwareUpdater::LogProgress)
        logStash.removeLast();
    // Progress messages P, P, then I, then P end up stashed as the second P, then I, then the last
    // P.
    logStash.append(qMakePair(text, type));
}

void FirmwareStandaloneUpdater::doHandleSuccess()
{
    printLine(QStringLiteral("Firmware updating finished."));
    QCoreApplication::exit(0);
}

void FirmwareStandaloneUpdater::doHandleFailure(int failType)
{
    // The exit code is the failed work's fail type, and the printed messages are only that work's.
    printLine(QStringLiteral("Firmware updating failed. Last %1 log messages:").arg(logStash.size()));
    for (const QPair<QString, int> &entry : qAsConst(logStash))
        printLine(entry.first);
    QCoreApplication::exit(failType);
}

// ---- Console rows ------------------------------------------------------------

// The output is read through pipes by other programs: every line leaves at once.
void FirmwareStandaloneUpdater::printLine(const QString &text)
{
    // Text goes out as UTF-8, one line per call.
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

QString FirmwareStandaloneUpdater::progressRowText(const QString &label, int state, int bar, bool tagged,
                                                   const QString &text)
{
    // Same bar rule as printProgressRow(), so a row shows the bar that printProgressRow() stored
    // for it.
    if (state == RowDone)
        bar = fieldWidth;
    else if (state == RowFailed)
        bar = 0;

    QString tag;
    if (tagged) {
        QChar mark = QLatin1Char(' ');
        if (state == RowWorking)
            mark = QLatin1Char('*');
        else if (state == RowDone)
            mark = QLatin1Char('V');
        else if (state == RowFailed)
            mark = QLatin1Char('X');
        tag = QStringLiteral("[%1]").arg(mark);
    }

    QString field;
    if (text.isEmpty()) {
        // A negative bar gives no stars; a bar above 50 gives more stars than the field holds and
        // no padding.
        field = QString(qMax(0, bar), QLatin1Char('*'));
    } else {
        field = text;
        // A short text is centred: DONE has 4 characters, so 23 spaces go before it and
        // leftJustified adds 23 after it. A text of 50 characters or more is kept whole and widens
        // the brackets.
        if (field.size() < fieldWidth) {
            field.prepend(QString((fieldWidth - field.size()) / 2, QLatin1Char(' ')));
            field = field.leftJustified(fieldWidth, QLatin1Char(' '));
        }
    }
    const int padding = qMax(0, fieldWidth - field.size());
    // For example, label MA, working, bar 20 and tagged give "[*]MA [", then 20 stars and 30
    // spaces, then "]".
    return tag + label + QStringLiteral(" [") + field + QString(padding, QLatin1Char(' ')) + QLatin1Char(']');
}

void FirmwareStandaloneUpdater::printProgressRow(const QString &label, int row, int state, int bar, bool tagged,
                                                 const QString &text)
{
    // The bar is normalised before the comparison, so a done or failed row repeated with a
    // different bar value is not printed twice.
    if (state == RowDone)
        bar = fieldWidth;
    else if (state == RowFailed)
        bar = 0;
    const ProgressRow current{label, row, state, bar, tagged, text};
    // Only the last printed row is compared. Repeated identical progress signals print one line,
    // but a row that returns after a different one is printed again.
    if (current == lastRowRecord)
        return;
    lastRowRecord = current;
    printLine(progressRowText(label, state, bar, tagged, text));
    std::fflush(stdout);
}
