#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

// The device side of the boot loader protocol: finds request frames in the
// bytes it is given, carries them out on its stored images and produces the
// reply frames a device would send, with optional faults injected.
//
// Input arrives on channels so that several front ends (or several clients of
// one front end) can share the device without mixing their byte streams:
// receive()/endOfMessage() use channel 0, the *On() variants any channel a
// front end opened. Every reply is emitted by replyReady() and, with the
// channel it answers, by channelReplyReady().
class BootloaderDevice : public QObject
{
    Q_OBJECT

public:
    // Fault codes the device answers with on its own.
    enum FaultCode {
        FaultNotSupported = 1,   // function refused (tags with isTagsRefused)
        FaultNoFirmwareId = 2,   // write or verify before any firmware id
        FaultOutOfRange = 3,     // write beyond the announced image size
        FaultWriteFailed = 4     // a data write failed (faultFromWrite)
    };

    struct Options
    {
        int dropEveryReply = 0;       // drop every Nth reply frame (0 = never)
        int corruptEveryReply = 0;    // corrupt the CRC of every Nth reply frame
        QMap<int, int> faults;        // function code -> fault code to answer with
        int replyDelay = 0;           // ms before each reply leaves
        bool isBootRefused = false;   // never answer enter boot mode
        bool isSilent = false;        // never answer anything
        bool isTagsRefused = false;   // answer tags with a fault
        QString infoText = QStringLiteral("wren simulator"); // get-info text without a trailer
        QString storeDir;             // keeps images across runs when set
        int faultFromWrite = 0;       // the Nth data write and every later one fail (0 = never)
        qint64 flipBitAt = -1;        // a faulty memory: stores the image byte at this offset with bit 0 flipped
        // A whole radar (radarfactory.h): it runs its firmware until asked to
        // enter boot mode and answers nothing else meanwhile; a restart ends
        // boot mode; of the free commands it knows only its two restart
        // commands; the info of the hardware record is the record's text.
        bool isRadar = false;
        QMap<int, QByteArray> factoryImages;  // stored at start, complete and verified
    };

    explicit BootloaderDevice(const Options &options, QObject *parent = nullptr);
    ~BootloaderDevice() override;

    // Problems met while loading the store at construction (empty when none).
    QString storeError() const { return m_storeError; }

    QByteArray storedImage(int firmwareId) const;
    bool isVerified(int firmwareId) const;
    QByteArray storedTags(int firmwareId) const;
    bool isInBootMode() const { return m_isBootMode; }

    // One line per stored image: firmware id, size, CRC, whether it was
    // verified, whether it is still the factory image, and its program info.
    QStringList account() const;

    // A new channel id, unique for this device (channel 0 is the default).
    int openChannel();
    // Forgets the channel's pending bytes.
    void closeChannel(int channel);
    // How many of `more`, appended to what the channel holds, complete the
    // next request frame; 0 when they complete none. A serial line uses it to
    // hand a request over the moment its last byte is in.
    int bytesToCompleteFrameOn(int channel, const QByteArray &more) const;

    // Writes the stored images to the store folder now (also done shortly
    // after every change and on destruction).
    bool flushStore();

public slots:
    void receive(const QByteArray &bytes);
    void endOfMessage();
    void receiveOn(int channel, const QByteArray &bytes);
    void endOfMessageOn(int channel);

signals:
    void replyReady(const QByteArray &reply);
    void channelReplyReady(int channel, const QByteArray &reply);
    void requestHandled(const QString &line);

private:
    using Range = QPair<quint32, quint32>; // [first, end)

    struct Image
    {
        QByteArray data;
        quint32 announcedSize = 0;
        QVector<Range> written;   // sorted, merged
        QByteArray tags;          // the 64-byte tags block sent with the image, or empty
        bool isVerified = false;
        bool isDirty = false;     // not yet written to the store
        bool isFactory = false;   // stored at start, not written since
        bool isComplete() const;
        quint32 writtenBytes() const;
    };

    struct Channel
    {
        QByteArray pending;
        int scanned = 0;          // bytes before this cannot start a frame
    };

    void process(int channel, bool isBoundary);
    void handleFreeCommand(int channel, const QByteArray &command);
    void endBootMode();
    // Length of a complete, valid request at pos; 0 when more bytes are
    // needed; -1 when no request starts there.
    int frameAt(const QByteArray &bytes, int pos, bool isBoundary) const;
    void handleRequest(int channel, const QByteArray &frame);
    QByteArray execute(const QByteArray &frame, QString *line);
    void sendReply(int channel, QByteArray frame, QString *line);
    void deliver(int channel, const QByteArray &bytes);
    static QString describe(const QByteArray &frame);
    QByteArray makeReply(int function, bool isFault, quint32 address, int exponent,
                         const QByteArray &data) const;
    QByteArray infoRecord(int firmwareId) const;
    static QString infoText(const QByteArray &record);
    quint16 deviceCrc(const Image &image) const;
    static void addRange(QVector<Range> *ranges, quint32 first, quint32 end);

    void markDirty(Image *image);
    void loadStore();

    Options m_options;
    QHash<int, Channel> m_channels;
    int m_nextChannel = 1;
    QMap<int, Image> m_images;
    int m_currentId = -1;          // last announced id; a restart forgets it
    bool m_isUploadOpen = false;   // tags go with the current id (announced, or written to, since boot mode)
    bool m_isBootMode = true;      // a radar starts in its firmware
    int m_writeCount = 0;          // data write requests so far
    quint64 m_replyCount = 0;
    QTimer m_flushTimer;
    bool m_isDirty = false;
    QString m_storeError;
};
