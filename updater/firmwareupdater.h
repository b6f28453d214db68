#pragma once

#include "firmwarerecipes.h"
#include "uploaderoutputreader.h"

#include <QDir>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTextCodec;

// The updater's engine: carries out one work at a time (updating, getting
// information, restarting) as a list of uploader runs, each a child process
// whose console lines it reads. It reports by signals only and never prints.
class FirmwareUpdater : public QObject
{
    Q_OBJECT

public:
    // Result of workingFinished.
    enum Result { Succeeded = 0, UnableToBegin = 1, Aborted = 2, Failed = 3 };
    // Fail type of workingFinished; the standalone updater's exit code.
    enum FailType { NoFailure = 0, NotStarted = 1, NoResponse = 2, FailedHalfway = 3, NotSupported = 4 };
    // State of firmwareStateChanged.
    enum FirmwareState {
        StateReset = -1,
        StateQueued = 0,
        StateUploading = 1,
        StateUploaded = 2,
        StateReadingInfo = 3,
        StateInfoRead = 4,
        StateExternalRunning = 5,
        StateExternalDone = 6,
        StateFailed = 7
    };
    // Type of logMessage: 0 to 6 the uploader's level words, then the engine's own.
    enum LogType {
        LogInfo = 0,
        LogDebug = 1,
        LogNotice = 2,
        LogWarning = 3,
        LogError = 4,
        LogCritical = 5,
        LogFatal = 6,
        LogNote = 7,
        LogCommandLine = 8,
        LogSuccess = 9,
        LogFailure = 10,
        LogProgress = 11
    };

    explicit FirmwareUpdater(QObject *parent = nullptr);
    ~FirmwareUpdater() override;

    // Selection.
    void setRecipe(int recipe);
    void setFirmwareChecked(int firmware, bool checked);
    void setFreertosVariant(int key);
    void setNmcVariant(int key);
    void setFirmwareDirectory(const QString &path);
    void setFirmwareFileName(int firmware, const QString &fileName);
    void setHardwareInfo(int a, int b, int c, int d);
    void setRestartMethod(int method);
    static QString hardwareInfoPrefix();

    // Settings of a work.
    void setConnection(const QString &portName, bool useRemote, const QString &remoteUrl);
    void setFragmentSize(int size);
    void setFfPaddingEnabled(bool enabled);
    void setExtraTimeouts(int multiplier);
    void setIgnoreErrors(bool ignore);
    void setResumeEnabled(bool enabled);
    void setFs1Uploader(bool isFs1);
    void setExternalStepsEnabled(bool enabled);
    void setRestartAfterBootloader(bool restart);

    // Labels and weights of the steps still in the step list, in step order.
    QList<QPair<QString, int>> stepList() const;

    // The folder that stands for the updater program's folder ("%appPath").
    // The program always uses its own folder; tests set another one.
    void setApplicationDirectory(const QString &path);

signals:
    void recipeChanged(int recipe);
    void firmwareCheckChanged(int firmware, bool checked);
    void firmwareFileNameChanged(int firmware, QString fileName);
    void workModeChanged(int mode, int steps);
    void workingProgress(double progress, int stepsLeft);
    void workingFinished(int result, int failType, QString message);
    void firmwareStateChanged(int firmware, int state);
    void firmwareInfoReceived(int firmware, QString info);
    void logMessage(QString, int);
    void stashLogMessages(int);
    void clearLog();
    void killProcess();

public slots:
    void start(int mode);
    void start();
    void abort();

private slots:
    void onProcessStarted();
    void onProcessError(QProcess::ProcessError error);
    void onProcessReadyStdOut();
    void onProcessReadyStdErr();
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    // A step of the running work: its template with the placeholders filled
    // in, and which arguments are values that the command line shows quoted.
    struct Step
    {
        StepTemplate step;
        QList<bool> isQuoted;
    };

    void startWork(int mode);
    bool prepareSteps(int mode);
    void runNextStepOrFinish();
    void runNextStep();
    void startProcess(const QString &program, const QString &workingDirectory, const QStringList &arguments,
                      const QList<bool> &isQuoted);
    void finishWork(int result, int failType);
    void scanFirmwareFolder(const QString &directoryPath, const QString &folderName);
    bool writeHardwareInfoRecord();
    int matchingRecipe() const;
    QString applicationDirectory() const;

    void readChannel(UploaderOutputReader::Channel channel);
    void handleOutput(UploaderOutputReader::Channel channel, const QByteArray &bytes);
    void handleRemainingOutput();
    void handleOutputLine(const QString &line);

    // Selection state.
    QMap<int, bool> checkedMap;
    bool isRecipeGuardRaised = false;
    QMap<int, QString> fileNames;
    bool isFileNameGuardRaised = false;
    QDir firmwareDir;
    int freertosVariant = 0;
    int nmcVariant = 9;
    QString hardwareInfoText;
    QString restartLabel = FirmwareRecipes::bootLoaderRestartLabel;

    // Settings.
    QString portName;
    bool useRemote = false;
    QString remoteUrl;
    int fragmentSize = 256;
    bool isFfPaddingEnabled = false;
    int extraTimeouts = 0;
    bool isIgnoringErrors = false;
    bool isResumeEnabled = false;
    bool isFs1 = false;
    bool isExternalStepsEnabled = false;
    bool isRestartAfterBootloader = false;
    QString appDirOverride;

    // Work state.
    int mode = FirmwareRecipes::Idle;
    QList<Step> steps;
    int currentFirmware = FirmwareRecipes::NoFirmware;
    bool isAborted = false;
    bool isStartLogged = false;
    bool progressSeen = false;
    int resumeFirmware = FirmwareRecipes::NoFirmware;
    int resumeOffset = 0;
    QTextCodec *outputCodec = nullptr;
    UploaderOutputReader outputReader;
};
