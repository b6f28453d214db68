/*
 * Runs one firmware work at a time (updating, getting information or restarting) as a queue of
 * child processes. It keeps the user's selection alongside: which firmwares are checked, matched
 * against the recipe table, and which file each firmware uses, found by scanning a firmware folder
 * and its variant subfolders. start() leads to startWork() and prepareSteps(), which filter the
 * step templates, strip unused flags and fill placeholders. runNextStep() then takes the steps one
 * by one, and onProcessFinished() either moves on or hands the outcome to finishWork(). Guard
 * flags keep the receivers of its own change signals from writing those changes back.
 */
#include "firmwareupdater.h"

#include <algorithm>

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QProcessEnvironment>
#include <QSet>
#include <QTextCodec>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace FirmwareRecipes;

namespace {

// The child's console lines are written in the console code page; the OEM
// code page is what a console starts with. Elsewhere the uploader writes in
// the locale's codec.
QTextCodec *oemCodec()
{
#ifdef Q_OS_WIN
    char buffer[32] = {};
    DWORD size = sizeof(buffer);
    // Reads the OEM code page number as text into the zeroed 32-byte buffer; any failure here
    // falls through to the locale codec.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Nls\\CodePage", "OEMCP",
                     RRF_RT_REG_SZ, nullptr, buffer, &size)
        == ERROR_SUCCESS) {
        bool isNumber = false;
        const int codePage = QByteArray(buffer).toInt(&isNumber);
        if (isNumber) {
            // The number is turned into a codec name, so a value of 850 asks for "CP850"; a code
            // page that Qt has no codec for also falls back.
            if (QTextCodec *codec = QTextCodec::codecForName(QStringLiteral("CP%1").arg(codePage).toLatin1()))
                return codec;
        }
    }
#endif
    // Reached on every platform other than Windows, and on Windows when the registry read, the
    // number or the codec lookup fails.
    return QTextCodec::codecForLocale();
}

// Placeholders whose values the command line shows in double quotes: the
// values a user types or a folder holds, which may contain blanks.
bool isQuotedPlaceholder(const QString &argument)
{
    return argument == Placeholder::remoteUrl || argument == Placeholder::portName
           || argument == Placeholder::filePath;
}

} // namespace

// The checked map starts as the recipe table's entry under key 6; an absent key gives an empty
// map, and then setFirmwareChecked() ignores every firmware until setRecipe(). outputCodec is
// declared before outputReader, so it is already set when the reader is built.
FirmwareUpdater::FirmwareUpdater(QObject *parent)
    : QObject(parent), checkedMap(recipeTable().value(6)), outputCodec(oemCodec()), outputReader(outputCodec)
{
    // These keys are the only firmwares that get file names: setFirmwareFileName() rejects others,
    // the folder scan fills only these, and startWork() resets each of them.
    fileNames.insert(BootLoaderElf, QString());
    for (int id = BootLoader; id <= HardwareInfo; ++id)
        fileNames.insert(id, QString());
}

FirmwareUpdater::~FirmwareUpdater()
{
    // A running child is killed; its object deletes itself once it finished.
    isAborted = true;
    // Every child connects its kill() to this signal, so a running process is stopped with the
    // engine.
    emit killProcess();
}

// ---- Selection ------------------------------------------------------------

void FirmwareUpdater::setRecipe(int recipe)
{
    // An unknown recipe leaves the selection untouched and emits nothing.
    if (!recipeTable().contains(recipe))
        return;
    // While the guard is up, a receiver that echoes firmwareCheckChanged back through
    // setFirmwareChecked() changes nothing and sends no recipeChanged.
    isRecipeGuardRaised = true;
    checkedMap = recipeTable().value(recipe);
    for (auto it = checkedMap.cbegin(); it != checkedMap.cend(); ++it)
        emit firmwareCheckChanged(it.key(), it.value());
    isRecipeGuardRaised = false;
}

void FirmwareUpdater::setFirmwareChecked(int firmware, bool checked)
{
    // Only firmwares already in the map can be toggled, so no new key is ever added and recipe
    // matching keeps comparing like with like.
    if (isRecipeGuardRaised || !checkedMap.contains(firmware))
        return;
    checkedMap[firmware] = checked;
    emit recipeChanged(matchingRecipe());
}

int FirmwareUpdater::matchingRecipe() const
{
    const QMap<int, QMap<int, bool>> &recipes = recipeTable();
    // Returns the first recipe in key order whose map equals the checked map key for key and
    // value; a map with an extra or missing key never matches.
    for (auto it = recipes.cbegin(); it != recipes.cend(); ++it) {
        if (it.value() == checkedMap)
            return it.key();
    }
    return CustomRecipe;
}

void FirmwareUpdater::setFreertosVariant(int key)
{
    freertosVariant = key;
    // Rescans the last recorded folder so that file names follow the new variant.
    setFirmwareDirectory(firmwareDir.path());
}

void FirmwareUpdater::setNmcVariant(int key)
{
    nmcVariant = key;
    setFirmwareDirectory(firmwareDir.path());
}

void FirmwareUpdater::setFirmwareDirectory(const QString &path)
{
    // Raised so that receivers echoing firmwareFileNameChanged through setFirmwareFileName()
    // cannot overwrite the names being published.
    isFileNameGuardRaised = true;
    // All names are cleared first, so an empty path leaves every firmware without a file.
    for (auto it = fileNames.begin(); it != fileNames.end(); ++it)
        it.value().clear();
    if (!path.isEmpty()) {
        // Order gives precedence: a scan fills only names still empty, so the FreeRTOS variant
        // folder beats the NMC one, then the shared folder, then the top folder.
        scanFirmwareFolder(path, variantFolders().value(freertosVariant));
        scanFirmwareFolder(path, variantFolders().value(nmcVariant));
        scanFirmwareFolder(path, variantFolders().value(AnyVariantFolder));
        // The empty folder name scans the top folder itself and is the only scan that records
        // firmwareDir.
        scanFirmwareFolder(path, QString());
    }
    // Every firmware is announced, including the empty ones, so views drop stale names.
    for (auto it = fileNames.cbegin(); it != fileNames.cend(); ++it)
        emit firmwareFileNameChanged(it.key(), it.value());
    isFileNameGuardRaised = false;
}

void FirmwareUpdater::scanFirmwareFolder(const QString &directoryPath, const QString &folderName)
{
    // With an empty folder name the path ends in a slash, which QDir accepts as the folder itself.
    const QDir folder(directoryPath + QLatin1Char('/') + folderName);
    if (!folder.exists())
        return;
    for (auto it = fileNames.begin(); it != fileNames.end(); ++it) {
        const int id = it.key();
        // Names found by an earlier scan are kept, and firmwares lacking masks or name fragments
        // are never searched.
        if (!it.value().isEmpty() || !firmwareFileMasks().contains(id) || !firmwareNamePatterns().contains(id))
            continue;
        // Each mask is joined by its upper-case copy, so a mask such as *.bin also finds *.BIN.
        QStringList filters = firmwareFileMasks().value(id);
        for (const QString &mask : firmwareFileMasks().value(id))
            filters << mask.toUpper();
        // Regular files only (no folders, hidden or system files); the filters
        // match regardless of case, the names are sorted regardless of case.
        const QStringList names = folder.entryList(filters, QDir::Files, QDir::Name | QDir::IgnoreCase);
        QString candidate;
        for (const QString &name : names) {
            // Only the name is lowered, so a fragment matches only if it is written in lower case
            // itself.
            const QString lowerName = name.toLower();
            for (const QString &fragment : firmwareNamePatterns().value(id)) {
                if (lowerName.contains(fragment))
                    candidate = name;   // the last matching name wins
            }
        }
        // A name from a subfolder keeps its folder prefix so that firmwareDir.absoluteFilePath()
        // resolves it from the top folder.
        if (!candidate.isEmpty())
            it.value() = folderName.isEmpty() ? candidate : folderName + QLatin1Char('/') + candidate;
    }
    if (folderName.isEmpty())
        firmwareDir = folder;
}

void FirmwareUpdater::setFirmwareFileName(int firmware, const QString &fileName)
{
    // Ignored while the scan is publishing and for firmwares without a file name slot.
    if (isFileNameGuardRaised || !fileNames.contains(firmware))
        return;
    fileNames[firmware] = fileName;
}

void FirmwareUpdater::setHardwareInfo(int a, int b, int c, int d)
{
    const QChar zero(QLatin1Char('0'));
    // Prefix plus two-digit a, a blank, b and c in two digits each, a blank, d in six: a=1, b=2,
    // c=3, d=45 gives "Vexor-57.01 0203 000045". Wider values are not cut.
    hardwareInfoText = QStringLiteral("%1%2 %3%4 %5")
                           .arg(hardwareInfoPrefix(), QStringLiteral("%1").arg(a, 2, 10, zero),
                                QStringLiteral("%1").arg(b, 2, 10, zero), QStringLiteral("%1").arg(c, 2, 10, zero),
                                QStringLiteral("%1").arg(d, 6, 10, zero));
}

QString FirmwareUpdater::hardwareInfoPrefix()
{
    return QStringLiteral("Vexor-57.");
}

void FirmwareUpdater::setRestartMethod(int method)
{
    // Method 1 picks the free-command restart; any other value picks the boot loader restart.
    // prepareSteps() keeps only the restart step carrying this label.
    restartLabel = method == 1 ? freeCommandRestartLabel : bootLoaderRestartLabel;
}

bool FirmwareUpdater::writeHardwareInfoRecord()
{
    QByteArray record = hardwareInfoText.toUtf8();
    // Short texts are padded with NUL bytes up to the minimum size; longer ones are written whole.
    if (record.size() < hardwareInfoMinSize)
        record.append(QByteArray(hardwareInfoMinSize - record.size(), '\0'));
    QFile file(firmwareDir.filePath(hardwareInfoFileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write or a failed flush counts as failure, and close() errors are checked afterwards
    // through file.error().
    const bool isWritten = file.write(record) == record.size() && file.flush();
    file.close();
    return isWritten && file.error() == QFileDevice::NoError;
}

// ---- Settings --------------------------------------------------------------

void FirmwareUpdater::setConnection(const QString &portName, bool useRemote, const QString &remoteUrl)
{
    this->portName = portName;
    this->useRemote = useRemote;
    // The URL is dropped when not remote, so prepareSteps() requires it only for remote
    // connections.
    this->remoteUrl = useRemote ? remoteUrl : QString();
}

void FirmwareUpdater::setFragmentSize(int size) { fragmentSize = size; }
void FirmwareUpdater::setFfPaddingEnabled(bool enabled) { isFfPaddingEnabled = enabled; }
void FirmwareUpdater::setExtraTimeouts(int multiplier) { extraTimeouts = multiplier; }
void FirmwareUpdater::setIgnoreErrors(bool ignore) { isIgnoringErrors = ignore; }

void FirmwareUpdater::setResumeEnabled(bool enabled)
{
    isResumeEnabled = enabled;
    // Turning resume off also forgets any offset recorded from an earlier run.
    if (!enabled) {
        resumeFirmware = NoFirmware;
        resumeOffset = 0;
    }
}

void FirmwareUpdater::setFs1Uploader(bool isFs1) { this->isFs1 = isFs1; }
void FirmwareUpdater::setExternalStepsEnabled(bool enabled) { isExternalStepsEnabled = enabled; }
void FirmwareUpdater::setRestartAfterBootloader(bool restart) { isRestartAfterBootloader = restart; }
void FirmwareUpdater::setApplicationDirectory(const QString &path) { appDirOverride = path; }

QString FirmwareUpdater::applicationDirectory() const
{
    return appDirOverride.isEmpty() ? QCoreApplication::applicationDirPath() : appDirOverride;
}

QList<QPair<QString, int>> FirmwareUpdater::stepList() const
{
    QList<QPair<QString, int>> list;
    // runNextStep() takes steps off the front and finishWork() clears the list, so this lists only
    // steps not yet started.
    for (const Step &s : steps)
        list.append(qMakePair(s.step.label, s.step.weight));
    return list;
}

// ---- Work ------------------------------------------------------------------

void FirmwareUpdater::start(int mode)
{
    // Asking for Idle, or starting while a work runs, is ignored; a receiver of workingFinished
    // can start again because finishWork() sets Idle first.
    if (mode == Idle || this->mode != Idle)
        return;
    isAborted = false;
    startWork(mode);
}

void FirmwareUpdater::start()
{
    start(Updating);
}

void FirmwareUpdater::abort()
{
    // Only kills the child; onProcessFinished() turns the exit into an Aborted result through
    // isAborted. With no child running the flag just waits for the next start, which clears it.
    isAborted = true;
    emit killProcess();
}

void FirmwareUpdater::startWork(int mode)
{
    isAborted = false;
    for (auto it = fileNames.cbegin(); it != fileNames.cend(); ++it)
        emit firmwareStateChanged(it.key(), StateReset);
    emit clearLog();
    steps.clear();
    this->mode = mode;
    // Tracked per work, not per step, so a later step's failure counts as halfway once any earlier
    // step reported progress.
    progressSeen = false;
    // Empty connection fields, a missing file or an unwritable hardware info record end the work
    // before any child runs.
    if (!prepareSteps(mode)) {
        emit workModeChanged(mode, 0);
        finishWork(UnableToBegin, NotStarted);
        return;
    }
    emit workModeChanged(mode, steps.size());
    for (const Step &s : qAsConst(steps)) {
        if (s.step.firmware != NoFirmware)
            emit firmwareStateChanged(s.step.firmware, StateQueued);
    }
    runNextStepOrFinish();
}

bool FirmwareUpdater::prepareSteps(int mode)
{
    if (portName.isEmpty() || (useRemote && remoteUrl.isEmpty()))
        return false;
    for (const StepTemplate &t : stepTemplates(mode))
        steps.append(Step{t, {}});

    for (auto it = steps.begin(); it != steps.end();) {
        const StepTemplate &t = it->step;
        bool isKept = true;
        // Restart steps, being uploader steps without a firmware, survive only if their label
        // matches restartLabel; when updating they also need restart-after-bootloader and a
        // checked boot loader.
        if (t.kind == UploaderStep && t.firmware == NoFirmware) {
            if (mode == Updating && !(isRestartAfterBootloader && checkedMap.value(BootLoader)))
                isKept = false;
            if (t.label != restartLabel)
                isKept = false;
        } else if (t.kind == UploaderStep) {
            // When updating, only checked firmwares are uploaded; other modes keep every firmware
            // step.
            if (mode == Updating && !checkedMap.value(t.firmware))
                isKept = false;
        } else if (t.kind == ExternalStep) {
            isKept = isExternalStepsEnabled;
        }
        // erase() returns the next element, so the loop advances without skipping.
        it = isKept ? it + 1 : steps.erase(it);
    }

    // Arguments equal to any of these are removed from every step, so a flag and its value
    // placeholder go together, for example "-u" and the remote URL when working locally.
    QSet<QString> removed;
    if (!useRemote)
        removed << QStringLiteral("-u") << Placeholder::remoteUrl;
    if (extraTimeouts == 0)
        removed << QStringLiteral("-x") << Placeholder::extraTimeouts;
    if (!isIgnoringErrors)
        removed << QStringLiteral("-e");
    if (isFs1)
        removed << QStringLiteral("-g") << QStringLiteral("-G");
    if (!isFfPaddingEnabled)
        removed << QStringLiteral("-l") << Placeholder::leadingFf << QStringLiteral("-t") << Placeholder::trailingFf;
    for (Step &s : steps) {
        QStringList &arguments = s.step.arguments;
        arguments.erase(std::remove_if(arguments.begin(), arguments.end(),
                                       [&](const QString &a) { return removed.contains(a); }),
                        arguments.end());
    }

    // A restart step left at the end of an update is dropped, so a restart runs only when further
    // steps follow it.
    if (mode == Updating && !steps.isEmpty() && steps.last().step.kind == UploaderStep
        && steps.last().step.firmware == NoFirmware)
        steps.removeLast();

    // Values as the child gets them; the command line shows the quoted ones
    // in double quotes.
    QHash<QString, QString> values = {
        {Placeholder::remoteUrl, remoteUrl},
        {Placeholder::portName, portName},
        {Placeholder::baudRate, baudRateValue},
        {Placeholder::fragmSize, QString::number(fragmentSize)},
        {Placeholder::alignment, alignmentValue},
        {Placeholder::leadingFf, leadingFfValue},
        {Placeholder::trailingFf, trailingFfValue},
        {Placeholder::extraTimeouts, QString::number(extraTimeouts)},
        {Placeholder::freeCommand, freeCommand(freertosVariant)},
    };
    for (Step &s : steps) {
        StepTemplate &t = s.step;
        if (t.firmware != NoFirmware) {
            // The values table is shared by all steps, so the firmware id and file path are
            // overwritten step by step before each is filled in.
            values.insert(Placeholder::firmwareId, QString::number(t.firmware));
            if (t.arguments.contains(Placeholder::filePath)) {
                QString name;
                if (t.firmware == HardwareInfo) {
                    // The hardware info record is written while preparing; if writing fails the
                    // work cannot begin.
                    if (!writeHardwareInfoRecord())
                        return false;
                    name = hardwareInfoFileName;
                } else {
                    name = fileNames[t.firmware];
                    if (name.isEmpty())
                        return false;
                }
                // Absolute and in native separators, because the child runs in the uploader's own
                // working directory.
                values.insert(Placeholder::filePath, QDir::toNativeSeparators(firmwareDir.absoluteFilePath(name)));
            }
        }
        // isQuoted runs parallel to the arguments, one flag per index. Only whole arguments equal
        // to a placeholder are replaced; all others stay as written.
        s.isQuoted.clear();
        for (QString &argument : t.arguments) {
            const auto value = values.constFind(argument);
            const bool isValue = value != values.constEnd();
            s.isQuoted.append(isValue && isQuotedPlaceholder(argument));
            if (isValue)
                argument = value.value();
        }
    }
    return true;
}

void FirmwareUpdater::runNextStepOrFinish()
{
    if (steps.isEmpty())
        finishWork(Succeeded, NoFailure);
    else
        runNextStep();
}

void FirmwareUpdater::runNextStep()
{
    // Progress restarts at zero, and the count still includes the step about to run.
    emit workingProgress(0.0, steps.size());
    // Taking the step off the list leaves only unstarted steps, which finishWork() resets.
    const Step s = steps.takeFirst();
    const StepTemplate &t = s.step;
    currentFirmware = t.firmware;
    if (currentFirmware != NoFirmware) {
        int state = StateReset;
        if (mode == Updating)
            state = currentFirmware == BootLoaderElf ? StateExternalRunning : StateUploading;
        else if (mode == GettingInfo)
            state = StateReadingInfo;
        emit firmwareStateChanged(currentFirmware, state);
    }

    QString program;
    QString workingDirectory;
    if (t.kind == UploaderStep) {
        program = uploaderProgram(isFs1);
        workingDirectory = uploaderWorkingDirectory();
    }

    QStringList arguments = t.arguments;
    QList<bool> isQuoted = s.isQuoted;
    // The resume offset applies only to the firmware it was recorded for, when updating with
    // resume on and a nonzero offset, and is passed as "-o" with the value unquoted.
    if (t.kind == UploaderStep && t.firmware != NoFirmware && mode == Updating && isResumeEnabled
        && resumeFirmware == t.firmware && resumeOffset != 0) {
        // Cast to quint32 so that a negative offset prints unsigned, for example -1 as 4294967295.
        arguments << QStringLiteral("-o") << QString::number(quint32(resumeOffset));
        isQuoted << false << false;
    } else {
        // Any other step clears the resume point, so a stale offset never reaches a later firmware
        // or a later work.
        resumeFirmware = NoFirmware;
        resumeOffset = 0;
    }
    startProcess(program, workingDirectory, arguments, isQuoted);
}

void FirmwareUpdater::startProcess(const QString &program, const QString &workingDirectory,
                                   const QStringList &arguments, const QList<bool> &isQuoted)
{
    // Reset per child, so "Process started." is logged once, whether by the started signal or by
    // the first output.
    isStartLogged = false;
    // Drops partial lines left over from the previous child.
    outputReader.clear();

    const QString appPath = QDir::toNativeSeparators(applicationDirectory());
    QString childProgram = program;
    // %appPath is replaced in the program and the working directory only, never in the arguments.
    childProgram.replace(Placeholder::appPath, appPath);
    QString childDirectory = workingDirectory;
    childDirectory.replace(Placeholder::appPath, appPath);

    // The command line as the user reads it; the child itself gets the
    // arguments as a vector, so no value can add, split or remove arguments.
    QStringList shown;
    for (int i = 0; i < arguments.size(); ++i) {
        // value() gives false past the end of isQuoted, so extra arguments are shown unquoted.
        shown << (isQuoted.value(i) ? QLatin1Char('"') + arguments.at(i) + QLatin1Char('"') : arguments.at(i));
    }
    emit logMessage(QStringLiteral("%1 %2").arg(childProgram, shown.join(QLatin1Char(' '))), LogCommandLine);

    // No parent: the process deletes itself through deleteLater after it finishes or fails to
    // start.
    auto *process = new QProcess;
    process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process->setWorkingDirectory(childDirectory);
    process->setProgram(childProgram);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    connect(this, &FirmwareUpdater::killProcess, process, &QProcess::kill);
    connect(process, &QProcess::started, this, &FirmwareUpdater::onProcessStarted);
    connect(process, &QProcess::errorOccurred, this, &FirmwareUpdater::onProcessError);
    connect(process, &QProcess::readyReadStandardOutput, this, &FirmwareUpdater::onProcessReadyStdOut);
    connect(process, &QProcess::readyReadStandardError, this, &FirmwareUpdater::onProcessReadyStdErr);
    // Connected before deleteLater, and deleteLater is deferred anyway, so onProcessFinished() can
    // still read the child's last output through sender().
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &FirmwareUpdater::onProcessFinished);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
            &QObject::deleteLater);
    process->start(QIODevice::ReadWrite);
}

void FirmwareUpdater::onProcessStarted()
{
    if (isStartLogged)
        return;
    isStartLogged = true;
    emit logMessage(tr("Process started."), LogNote);
}

void FirmwareUpdater::onProcessError(QProcess::ProcessError error)
{
    // Called without a QProcess sender, it does nothing.
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    QString text;
    switch (error) {
    case QProcess::FailedToStart:
        text = tr("unable to start, an executable is probably missing");
        break;
    case QProcess::Crashed:
        text = tr("process terminated unexpectedly");
        break;
    case QProcess::Timedout:
        text = tr("timed out");
        break;
    case QProcess::ReadError:
    case QProcess::WriteError:
        text = tr("i/o error");
        break;
    default:
        text = tr("unknown error");
        break;
    }
    // A process that failed to start never emits finished, so this is what frees it.
    process->deleteLater();
    emit logMessage(tr("Process error: %1.").arg(text), LogFailure);
    // Only a failed start ends the work here; for other errors the work ends in
    // onProcessFinished().
    if (error == QProcess::FailedToStart) {
        emit firmwareStateChanged(currentFirmware, StateFailed);
        finishWork(Failed, NotStarted);
    }
}

void FirmwareUpdater::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Output still buffered or without a final line feed is read before judging the result, so
    // progress and info count toward the fail type.
    handleRemainingOutput();

    const bool isSuccess = exitCode == 0 && exitStatus == QProcess::NormalExit;
    if (isSuccess && !isAborted) {
        // After a clean run, lower-level and progress lines are sent for stashing; error, critical
        // and fatal types are not in this list.
        for (int type : {LogProgress, LogInfo, LogDebug, LogNotice, LogWarning})
            emit stashLogMessages(type);
        emit logMessage(tr("Process output clipped out."), LogNote);
    }
    emit logMessage(tr("Process finished. Exit status: %1, exit code: %2.")
                        .arg(exitStatus == QProcess::NormalExit ? tr("normal") : tr("crashed"),
                             QString::number(exitCode)),
                    isSuccess ? LogSuccess : LogFailure);

    if (isSuccess && !isAborted) {
        resumeFirmware = NoFirmware;
        resumeOffset = 0;
        int state = StateReset;
        if (mode == Updating)
            state = currentFirmware == BootLoaderElf ? StateExternalDone : StateUploaded;
        else if (mode == GettingInfo)
            state = StateInfoRead;
        emit firmwareStateChanged(currentFirmware, state);
        runNextStepOrFinish();
    } else if (isSuccess) {
        emit firmwareStateChanged(currentFirmware, StateFailed);
        finishWork(Aborted, progressSeen ? FailedHalfway : NoResponse);
    } else {
        emit firmwareStateChanged(currentFirmware, StateFailed);
        // Exit code 135 means NotSupported. Otherwise progressSeen separates a device that
        // answered (FailedHalfway) from one that never did (NoResponse).
        const int failType = exitCode == 135 ? NotSupported : progressSeen ? FailedHalfway : NoResponse;
        finishWork(isAborted ? Aborted : Failed, failType);
    }
}

void FirmwareUpdater::finishWork(int result, int failType)
{
    // The steps still listed never started, so their firmwares return to the reset state.
    const QList<Step> notStarted = steps;
    for (const Step &s : notStarted) {
        if (s.step.firmware != NoFirmware)
            emit firmwareStateChanged(s.step.firmware, StateReset);
    }
    steps.clear();

    // Each mode's texts carry their own disambiguation, so that a translation
    // can fit its words to the mode name.
    QString name;
    QString text;
    switch (mode) {
    case Updating:
        name = tr("Updating");
        if (result == Succeeded)
            text = tr("%1 successfully finished.", "U");
        else if (result == UnableToBegin)
            text = tr("Unable to begin %1, please check if there are empty fields. If everything filled "
                      "correctly, please contact developers.",
                      "U");
        else if (result == Aborted)
            text = tr("%1 aborted at user's request.", "U");
        else
            text = tr("%1 failed.%2 See log for details.", "U");
        break;
    case GettingInfo:
        name = tr("Getting info");
        if (result == Succeeded)
            text = tr("%1 successfully finished.", "G");
        else if (result == UnableToBegin)
            text = tr("Unable to begin %1, please check if there are empty fields. If everything filled "
                      "correctly, please contact developers.",
                      "G");
        else if (result == Aborted)
            text = tr("%1 aborted at user's request.", "G");
        else
            text = tr("%1 failed. See log for details.", "G");
        break;
    case Restarting:
        name = tr("Restarting");
        if (result == Succeeded)
            text = tr("%1 successfully finished.", "R");
        else if (result == UnableToBegin)
            text = tr("Unable to begin %1, please check if there are empty fields. If everything filled "
                      "correctly, please contact developers.",
                      "R");
        else if (result == Aborted)
            text = tr("%1 aborted at user's request.", "R");
        else
            text = tr("%1 failed. See log for details.", "R");
        break;
    default:
        break;
    }

    QString message;
    if (!text.isEmpty()) {
        if (result == UnableToBegin)
            message = text.arg(name.toLower());
        else if (result == Failed && mode == Updating)
            message = text.arg(name, failType == NotSupported ? tr(" OPERATION NOT SUPPORTED.") : QString());
        else
            message = text.arg(name);
    }
    // An unknown mode leaves the message empty, but it is still logged and reported.
    emit logMessage(message, result == Succeeded ? LogSuccess : LogFailure);

    // Set to Idle before the signals so that their receivers may start the next work.
    mode = Idle;
    emit workingFinished(result, failType, message);
    emit workModeChanged(Idle, 0);
}
