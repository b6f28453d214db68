#pragma once

#include "firmwareupdater.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

// The standalone updater's front end: configures its engine once, then runs
// four works one after another (restart, get info, update, restart), prints
// progress rows from the engine's signals and ends the event loop with the
// fail type of the first failed work, or 0.
class FirmwareStandaloneUpdater : public QObject
{
    Q_OBJECT

public:
    explicit FirmwareStandaloneUpdater(QObject *parent = nullptr);

    void setInterface(const QString &interfaceName, const QString &serverUrl);
    void setTransferOptions(bool shortenBlocks, int extraTimeouts);

    // The text of a progress row: the state tag when tagged, the label, and
    // the 50-character field in brackets holding a star bar or a centred text.
    // The state sets the bar: a full one when done, none when failed.
    static QString progressRowText(const QString &label, int state, int bar, bool tagged, const QString &text);

public slots:
    void start();
    void finish();

private slots:
    void onWorkModeChanged(int mode, int steps);
    void onWorkingProgress(double progress, int stepsLeft);
    void onWorkingFinished(int result, int failType, QString message);
    void onFirmwareInfoReceived(int firmware, QString info);
    void onMessageReceived(QString text, int type);
    void doHandleWorking();
    void doStartNextStep();
    void doHandleSuccess();
    void doHandleFailure(int failType);

private:
    // A progress row as printed: the six values that make it.
    struct ProgressRow
    {
        QString label;
        int row = 0;
        int state = 0;
        int bar = 0;
        bool isTagged = false;
        QString text;
        bool operator==(const ProgressRow &other) const;
    };

    // Row states.
    enum RowState { RowWaiting = 0, RowWorking = 1, RowDone = 2, RowFailed = 3 };

    void printLine(const QString &text);
    void printProgressRow(const QString &label, int row, int state, int bar, bool tagged, const QString &text);

    QString interfaceName = QStringLiteral("COM1");
    QString serverUrl;
    bool shortenBlocks = false;
    int extraTimeouts = 0;
    FirmwareUpdater updater;
    QList<int> stepQueue;
    QStringList stepLabels;
    QString radarInfo;
    int workMode = FirmwareRecipes::Idle;
    int baseRow = 0;
    int stepIndex = 0;
    QList<QPair<QString, int>> logStash;   // text and log type of each message of the current work
    ProgressRow lastRowRecord;
};
