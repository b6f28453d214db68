#include "wrenuploaderserial.h"

#include <QCoreApplication>

namespace {
WrenTimeLimits &sharedLimits()
{
    static WrenTimeLimits limits;
    return limits;
}
} // namespace

void WrenUploaderSerial::setTimeLimits(const WrenTimeLimits &limits)
{
    sharedLimits() = limits;
}

WrenTimeLimits WrenUploaderSerial::timeLimits()
{
    return sharedLimits();
}

WrenUploaderSerial::WrenUploaderSerial(QObject *parent)
    : QObject(parent), limits(sharedLimits())
{
    setPortSettings(PortSettings(), 0);
    connect(&pollTimer, &QTimer::timeout, this, &WrenUploaderSerial::doUpdate);
}

WrenUploaderSerial::~WrenUploaderSerial() = default;

void WrenUploaderSerial::setExitHandler(std::function<void(int)> handler)
{
    exitHandler = std::move(handler);
}

void WrenUploaderSerial::setPrintDebug(bool on) { printDebug = on; }
void WrenUploaderSerial::setUdpUrl(const QString &host, quint16 port) { udpHost = host; udpPort = port; }
void WrenUploaderSerial::setRspsUrl(const QString &url) { rspsUrl = url; }

void WrenUploaderSerial::setFreeCommand(const QString &hex)
{
    freeCommand = QByteArray::fromHex(hex.toLatin1());
    freeCommandMode = !freeCommand.isEmpty();
}

void WrenUploaderSerial::setFileName(const QString &name) { fileName = name; }
void WrenUploaderSerial::setFirmwareId(quint8 id) { firmwareId = id; }
void WrenUploaderSerial::setFragmentSize(quint16 size) { fragmentSize = size <= 256 ? size : 256; }

void WrenUploaderSerial::setAlignment(quint8 bytes)
{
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
    getInfoOnly = a && b;
}

void WrenUploaderSerial::setRestart(bool a, bool b)
{
    restart = a;
    restartOnly = a && b;
}

// TODO: the run
void WrenUploaderSerial::start(uint resumingAddress) { Q_UNUSED(resumingAddress) }
void WrenUploaderSerial::start() { start(0); }
void WrenUploaderSerial::finish() {}
void WrenUploaderSerial::doUpdate() {}
