/*
 * The upload engine runs as a chain of numbered steps, from loading the image to closing the port.
 * Each step starts a request or a port action through runStep. The step ends in completeStep,
 * which the transport's signal handlers or a synchronous remote call reach. The one-argument
 * sendData, recvData, startPort and stopPort signals drive a local worker or UDP socket. The
 * three-argument sendData drives the remote client. The fields below carry the image, the options
 * and the state of the current step across these calls.
 */
#pragma once

#include "portsettings.h"
#include "wrentimelimits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class RemoteSerialPortClient;
class SerialPort;
class UdpSocket;

// The upload engine: a sequence of twenty steps on a poll timer, driving one
// transport (serial port worker, UDP socket or remote serial port client).
class WrenUploaderSerial : public QObject
{
    Q_OBJECT

public:
    // StepLoadImage is 1 and each later step is one more, up to StepFinish at 20; StepNone (0)
    // means no step.
    enum Step {
        StepNone = 0,
        StepLoadImage = 1,
        StepPreparePort,
        StepSetBootParameters,
        StepOpenPort,
        StepEnterBootMode,
        StepSetMainParametersForTagsTest,
        StepTestTagsSupport,
        StepSetLongParametersForId,
        StepSendFirmwareId,
        StepSetMainParameters,
        StepSendTags,
        StepSendData,
        StepSetLongParametersForVerify,
        StepVerify,
        StepSetFinalMainParameters,
        StepSendFreeCommand,
        StepGetInfo,
        StepRestart,
        StepClosePort,
        StepFinish
    };

    explicit WrenUploaderSerial(QObject *parent = nullptr);
    ~WrenUploaderSerial() override;

    void setPrintDebug(bool on);
    void setUdpUrl(const QString &host, quint16 port);
    void setRspsUrl(const QString &url);
    void setPortSettings(const PortSettings &settings, int extendTimeouts);
    void setFreeCommand(const QString &hex);
    void setFileName(const QString &fileName);
    void setFirmwareId(quint8 id);
    void setFragmentSize(quint16 size);
    void setAlignment(quint8 bytes);
    void setLeadingFf(quint8 count);
    void setTrailingFf(quint8 count);
    void setIgnoreErrors(bool on);
    void setGetInfo(bool getInfo, bool getInfoOnly);
    void setRestart(bool restart, bool restartOnly);

    // Test hooks: shorter time limits for this engine, set before start()
    // (limits that are not consistent are refused: false), and a replacement
    // for QCoreApplication::exit at the end of a run.
    bool setTimeLimits(const WrenTimeLimits &limits);
    const WrenTimeLimits &timeLimits() const;
    void setExitHandler(std::function<void(int)> handler);

    // The handling parameter set of a label ("boot", "main" or "long"), for tests.
    HandlingParameters handlingParameters(const QString &label) const;

signals:
    // Goes to a local serial worker or UDP socket; the remote client takes the three-argument form
    // with its own time-outs.
    void sendData(const QByteArray &data);
    void sendData(const QByteArray &data, int txTimeout, int rxTimeout);
    // Only a local serial worker listens: it reads the device's answer after each write.
    void recvData();
    void startPort();
    void stopPort();

public slots:
    void start(uint resumingAddress);
    void start();
    void finish();

private slots:
    void doUpdate();
    void onUdpSocketStarted(quint16 portNo);
    void onUdpSocketFinished();
    void onUdpSocketErrorStarting(const QString &error);
    void onLocalPortStarted();
    void onLocalPortFinished();
    void onLocalPortErrorStarting(const QString &error);
    void onLocalPortErrorTxTimeout();
    void onLocalPortErrorRxTimeout();
    void onLocalPortDataRead(const QByteArray &message);
    void onRemotePortErrorOccured(int error);
    void onRemotePortDataReceived(const QByteArray &dateTimeStamp, const QByteArray &message);

private:
    enum class Transport { Local, Udp, Remote };

    // run
    static const QHash<int, int> maxAttempts;
    // Per step, the most attempts allowed; a value of 1 makes an Rx time-out in that step final.
    void runStep(int step);
    void completeStep(int step, bool success);
    QString warningPrefix() const;
    void endApplication(int code);

    // image
    bool loadImage(const QString &name);
    void releaseImage();

    // requests
    void transmit(const uint8_t *frame, int length);
    void sendEnterBootMode();
    void sendTags(bool isTest);
    void sendFirmwareId();
    void sendFragment(quint32 offset, int attemptNo);
    void sendVerify();
    void sendFreeCommandBytes();
    void sendGetInfo();
    void sendRestart();

    // responses
    void handleResponse(const QByteArray &message);
    bool validateResponse(const QByteArray &message, int function, uint address);
    bool validateFirmwareId(const QByteArray &message, quint8 expectedId, uint expectedSize);
    bool validateChecksum(const QByteArray &message, int size, quint16 expectedCrc);
    bool validateInfoHeader(const QByteArray &message);
    bool validateDataSize(const QByteArray &message, uint expectedAddress, quint16 expectedCount);
    void rejectReply();

    // ports
    void updateHandlingParameters();
    Transport transport() const;
    bool preparePort();
    bool applyParameters(const HandlingParameters &parameters, const QString &label);
    void openPort();
    void closePort();

    bool printDebug = false;
    // Derived by updateHandlingParameters from the sets in limits, scaled by extendTimeouts and
    // the port kind.
    HandlingParameters bootParameters;
    HandlingParameters mainParameters;
    HandlingParameters longParameters;
    QString udpHost;
    int udpPort = 0;
    QString rspsUrl;
    PortSettings portSettings;
    int extendTimeouts = 0;
    QString fileName;
    quint8 firmwareId = 0;
    quint16 fragmentSize = 32;
    quint8 alignmentExponent = 0;
    quint8 leadingFfCount = 0;
    quint8 trailingFfCount = 0;
    bool ignoreErrors = false;
    bool freeCommandMode = false;
    bool getInfo = false;
    bool getInfoOnly = false;
    bool restart = false;
    bool restartOnly = false;
    // These objects are created by preparePort. closePort clears the pointers before the objects
    // are torn down, so a later step sees them as gone.
    UdpSocket *udpSocket = nullptr;
    SerialPort *serialPort = nullptr;
    RemoteSerialPortClient *remotePort = nullptr;
    QByteArray freeCommand;
    int imageSize = 0;
    quint16 imageCrc = 0;
    bool hasHeader = false;
    // A copy of the file's header when it has one; sendTags sends bytes 8 to 63 from it.
    uint8_t imageHeader[64] = {};
    // The body at the front of a buffer of the whole file's size; imageSize counts its valid
    // bytes.
    std::unique_ptr<uint8_t[]> imageData;
    // Holds each frame the request builders make; its 384 bytes match the builders' buffer length.
    uint8_t messageBuffer[384] = {};
    int currentStep = 0;
    int lastCompletedStep = 0;
    bool busy = false;
    int attempt = 1;
    bool resuming = false;
    // The body offset and length of the last fragment sent, set by sendFragment.
    quint32 address = 0;
    quint16 fragmentLength = 0;
    QTimer pollTimer;
    QElapsedTimer activityTimer;
    // Set by each successful remote handling-parameter change: the set's tx time-out plus the
    // margin, then that plus the set's rx time-out.
    int remoteTxTimeout = 0;
    int remoteRxTimeout = 0;
    // The process exit code the run ends with; failures set it before returning.
    int result = 0;
    bool ending = false;

    WrenTimeLimits limits;
    std::function<void(int)> exitHandler;
};
