#pragma once

// A WebSocket client played by the test: raw messages out, and the replies
// and the close that come back.

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTest>
#include <QUrl>
#include <QWebSocket>

namespace wrentest {

class RawClient : public QObject
{
public:
    QWebSocket socket;
    QList<QJsonObject> replies;
    bool isGone = false;

    RawClient()
    {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            replies << QJsonDocument::fromJson(text.toUtf8()).object();
        });
        connect(&socket, &QWebSocket::disconnected, this, [this] { isGone = true; });
    }
    bool open(const QString &url)
    {
        socket.open(QUrl(url));
        QElapsedTimer clock;
        clock.start();
        while (socket.state() != QAbstractSocket::ConnectedState && !isGone && clock.elapsed() < 20000)
            QTest::qWait(5);
        return socket.state() == QAbstractSocket::ConnectedState;
    }
    // The count-th reply, waited for (empty if it does not come).
    QJsonObject next(int count)
    {
        QElapsedTimer clock;
        clock.start();
        while (replies.size() < count && !isGone && clock.elapsed() < 20000)
            QTest::qWait(5);
        return replies.value(count - 1);
    }
};

} // namespace wrentest
