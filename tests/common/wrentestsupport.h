#pragma once

// Shared fixtures of the end-to-end tests: running the programs, reading
// their console lines, and scripted device peers.

#include "msgcodec.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTime>
#include <QUdpSocket>

#include <functional>

namespace wrentest {

// One console line of the uploader: time stamp, level word and message text.
struct LogLine
{
    QString level;
    QString text;
    QTime time;
};

// The one reader of console lines ("hh:mm:ss.zzz Level    text") for the
// tests and benchmarks; false for anything else.
inline bool parseLogLine(const QString &line, LogLine *out)
{
    static const QRegularExpression format(
        QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (Debug   |Info    |Notice  |Warning |Error   |CRITICAL|FATAL   ) (.*)$"));
    const QRegularExpressionMatch m = format.match(line);
    if (!m.hasMatch())
        return false;
    const QTime time = QTime::fromString(m.captured(1), QStringLiteral("hh:mm:ss.zzz"));
    if (!time.isValid())
        return false;
    out->time = time;
    out->level = m.captured(2).trimmed();
    out->text = m.captured(3);
    return true;
}

struct RunResult
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;       // standard output, or both streams when merged
    QByteArray err;
    QList<LogLine> lines; // parsed lines of out (merged: in the order written)
    QStringList badLines; // lines that do not have the console format
    qint64 peakMemoryKb = 0;  // the program's peak resident memory, as last seen

    QStringList texts(const QString &level = QString()) const
    {
        QStringList result;
        for (const LogLine &l : lines) {
            if (level.isEmpty() || l.level == level)
                result << l.text;
        }
        return result;
    }
    bool has(const QString &level, const QString &text) const
    {
        for (const LogLine &l : lines) {
            if (l.level == level && l.text == text)
                return true;
        }
        return false;
    }
    int count(const QString &level, const QString &text) const
    {
        int n = 0;
        for (const LogLine &l : lines)
            n += (l.level == level && l.text == text) ? 1 : 0;
        return n;
    }
};

inline void parseLines(RunResult &r)
{
    const QList<QByteArray> raw = r.out.split('\n');
    for (int i = 0; i < raw.size(); ++i) {
        if (i == raw.size() - 1 && raw[i].isEmpty())
            break;
        LogLine line;
        if (parseLogLine(QString::fromUtf8(raw[i]), &line))
            r.lines << line;
        else
            r.badLines << QString::fromUtf8(raw[i]);
    }
}

// Runs a program to its end while the caller's event loop keeps turning, so
// in-process peers of the test go on answering.
inline RunResult runProgram(const QString &program, const QStringList &args, bool merged = true,
                            int timeoutMs = 180000)
{
    QProcess process;
    process.setProcessChannelMode(merged ? QProcess::MergedChannels : QProcess::SeparateChannels);
    process.start(program, args);
    RunResult r;
    if (!process.waitForStarted(30000))
        return r;
    QElapsedTimer clock;
    clock.start();
    QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
    while (process.state() != QProcess::NotRunning && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("VmHWM:"))
                    r.peakMemoryKb = qMax(r.peakMemoryKb, line.mid(6).trimmed().split(' ').value(0).toLongLong());
            }
            status.close();
        }
        process.waitForFinished(5);
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        r.out = process.readAllStandardOutput();
        r.err = process.readAllStandardError();
        parseLines(r);
        return r;
    }
    r.finished = process.exitStatus() == QProcess::NormalExit;
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    parseLines(r);
    return r;
}

inline RunResult runUploader(const QStringList &args, bool merged = true, int timeoutMs = 180000)
{
    return runProgram(QStringLiteral(WREN_UPLOADER_PATH), args, merged, timeoutMs);
}

// Reads a started tool's standard output line by line until `isLast` accepts
// a line; false when the tool ends or says nothing for 30 s.
inline bool readStartLines(QProcess &process, const std::function<bool(const QString &)> &isLast)
{
    if (!process.waitForStarted(30000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        if (!process.canReadLine() && !process.waitForReadyRead(100)) {
            if (process.state() == QProcess::NotRunning)
                return false;
            continue;
        }
        while (process.canReadLine()) {
            if (isLast(QString::fromUtf8(process.readLine()).trimmed()))
                return true;
        }
    }
    return false;
}

// Ends a tool the way a user does (SIGTERM), killing it only if it hangs.
inline void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The boot loader simulator as a child process; its ready lines name the
// ports it listens on.
class SimulatorProcess
{
public:
    // The build's simulator, or another one (a command on the PATH).
    explicit SimulatorProcess(const QString &program = QStringLiteral(WREN_SIM_PATH)) : program(program) {}
    ~SimulatorProcess() { stop(); }

    bool start(const QStringList &args)
    {
        process.start(program, args);
        return readStartLines(process, [this](const QString &line) {
            output << line;
            const QString value = line.section(QLatin1Char(' '), 1);
            if (line.startsWith(QLatin1String("udp ")))
                udpPort = quint16(value.section(QLatin1Char(':'), -1).toUInt());
            else if (line.startsWith(QLatin1String("tcp ")))
                tcpPort = quint16(value.section(QLatin1Char(':'), -1).toUInt());
            else if (line.startsWith(QLatin1String("udp-converter ")))
                udpConverterPort = quint16(value.section(QLatin1Char(':'), -1).toUInt());
            else if (line.startsWith(QLatin1String("pty ")))
                ptyPath = value;
            else if (line.startsWith(QLatin1String("link ")))
                linkPath = value;
            return line == QLatin1String("ready");
        });
    }

    // Everything it printed since the start, ready lines included.
    QStringList lines()
    {
        QCoreApplication::processEvents();
        process.waitForReadyRead(50);
        while (process.canReadLine())
            output << QString::fromUtf8(process.readLine()).trimmed();
        return output;
    }

    void stop() { stopProcess(process); }

    const QString program;
    QProcess process;
    QStringList output;
    quint16 udpPort = 0;
    quint16 tcpPort = 0;
    quint16 udpConverterPort = 0;
    QString ptyPath;
    QString linkPath;   // --pty LINK: the symbolic link to the pty
};

// What a simulator started with --store keeps: the image of a firmware id,
// and whether its last upload passed the verify.
inline QByteArray storedImage(const QString &storeDir, int firmware)
{
    QFile file(QDir(storeDir).filePath(QStringLiteral("firmware-%1.bin").arg(firmware)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool isStoredVerified(const QString &storeDir, int firmware)
{
    QFile file(QDir(storeDir).filePath(QStringLiteral("store.json")));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QString::number(firmware))
        .toObject()
        .value(QStringLiteral("verified"))
        .toBool();
}

// The remote serial port server as a child process on a free loopback port.
// Its log goes to the test's own error stream, or is kept for log().
class RspServerProcess
{
public:
    ~RspServerProcess() { stop(); }

    bool start(const QStringList &args = QStringList(), bool isLogKept = false)
    {
        process.setProcessChannelMode(isLogKept ? QProcess::SeparateChannels
                                                : QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(WREN_RSP_SERVER_PATH),
                      QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} + args);
        return readStartLines(process, [this](const QString &line) {
            if (!line.startsWith(QLatin1String("listening ")))
                return false;
            url = line.section(QLatin1Char(' '), 1);
            return true;
        });
    }

    // Ends the server as a service manager would; its exit code, -1 when it
    // had to be killed.
    int stop()
    {
        stopProcess(process);
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Its log so far, when started to keep it.
    QString log()
    {
        QCoreApplication::processEvents();
        logText += QString::fromLocal8Bit(process.readAllStandardError());
        return logText;
    }

    QProcess process;
    QString url;   // ws://127.0.0.1:PORT/
    QString logText;
};

// A response frame as a device builds it.
inline QByteArray responseFrame(int function, uint32_t address, const QByteArray &data,
                                uint8_t exponent = 0, bool fault = false)
{
    QByteArray frame(msg_response_length(function, fault ? 1 : 0, data.size(), exponent), '\0');
    const int total = msg_make_response(function, fault ? 1 : 0, address,
                                        reinterpret_cast<const uint8_t *>(data.constData()),
                                        uint16_t(data.size()), exponent,
                                        reinterpret_cast<uint8_t *>(frame.data()), uint16_t(frame.size()));
    return total > 0 ? frame : QByteArray();
}

// The request frame inside a message: the 0xFF bytes around it skipped.
inline QByteArray requestFrame(const QByteArray &message)
{
    int start = 0;
    while (start < message.size() && uchar(message[start]) == 0xFF)
        ++start;
    return message.mid(start);
}

// A UDP port that is free now, for the uploader's own end of a UDP converter.
inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.localPort();
}

// A UDP device played by the test: each request datagram goes to a script that
// returns the reply datagrams (none to stay silent).
class ScriptedUdpPeer : public QObject
{
public:
    using Script = std::function<QList<QByteArray>(const QByteArray &frame, int index)>;

    explicit ScriptedUdpPeer(Script s) : script(std::move(s))
    {
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = socket.receiveDatagram();
                const QByteArray frame = requestFrame(d.data());
                lastSender = d.senderAddress();
                lastSenderPort = quint16(d.senderPort());
                datagrams << d.data();
                requests << frame;
                for (const QByteArray &reply : script(frame, requests.size() - 1))
                    socket.writeDatagram(reply, d.senderAddress(), quint16(d.senderPort()));
            }
        });
    }
    quint16 port() const { return socket.localPort(); }

    QUdpSocket socket;
    Script script;
    QHostAddress lastSender;
    quint16 lastSenderPort = 0;
    QList<QByteArray> datagrams;  // as received, 0xFF bytes included
    QList<QByteArray> requests;   // leading 0xFF bytes skipped
};

// The reply a well-behaved device gives to a request frame.
inline QByteArray goodReply(const QByteArray &frame, QByteArray *image = nullptr)
{
    const auto *p = reinterpret_cast<const uint8_t *>(frame.constData());
    const int function = msg_function(p);
    const uint8_t e = uint8_t(msg_alignment(p));
    const QByteArray data = frame.mid(MSG_HEADER_SIZE, msg_data_length(p));
    switch (function) {
    case MSG_FUNC_FIRMWARE_ID: {
        if (image && (uchar(data[1]) | uchar(data[2]) | uchar(data[3]) | uchar(data[4])) != 0)
            image->clear();
        return responseFrame(function, 0, data.left(5), e);
    }
    case MSG_FUNC_WRITE: {
        if (image) {
            const int at = int(msg_address(p));
            if (image->size() < at + data.size())
                image->resize(at + data.size());
            image->replace(at, data.size(), data);
        }
        QByteArray count(2, '\0');
        count[0] = char(data.size() & 0xFF);
        count[1] = char(data.size() >> 8);
        return responseFrame(function, msg_address(p), count, e);
    }
    case MSG_FUNC_VERIFY: {
        const quint16 crc = image ? quint16(msg_crc16(reinterpret_cast<const uint8_t *>(image->constData()),
                                                      uint32_t(image->size())))
                                  : 0;
        QByteArray d(3, '\0');
        d[1] = char(crc & 0xFF);
        d[2] = char(crc >> 8);
        return responseFrame(function, 0, d, e);
    }
    case MSG_FUNC_GET_INFO: {
        QByteArray info(64, '\0');
        info.replace(0, 16, "PROGINFOscripted");
        return responseFrame(function, 0, info, e);
    }
    default:
        return responseFrame(function, 0, QByteArray(), e);
    }
}

} // namespace wrentest
