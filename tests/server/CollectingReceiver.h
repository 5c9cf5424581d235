#pragma once

#include "JsonText.h"
#include "ResultsReceiver.h"
#include "ResultsStream.h"

#include <QMutex>
#include <QVariantMap>
#include <memory>
#include <utility>
#include <vector>

// Keeps every message sent to a connection, results streams read whole as a client would
// receive them. Base is the receiver interface the code under test talks to.
template <class Base>
class CollectingReceiver : public Base
{
public:
    void sendJsonMapToConnection(quint64 connectionId, const QVariantMap& message) override
    {
        QMutexLocker lock(&mutex);
        messages.emplace_back(connectionId, message);
    }
    void sendResultsStreamToConnection(quint64 connectionId, std::shared_ptr<ResultsStream> stream) override
    {
        stream->setPacketNumber(1);
        QByteArray text;
        while (!stream->atEnd())
            text += stream->nextPiece();
        QVariantMap message = jsonTextToMap(QString::fromUtf8(text));
        message.remove(QStringLiteral("PacketNum"));
        sendJsonMapToConnection(connectionId, message);
    }
    std::size_t messageCount()
    {
        QMutexLocker lock(&mutex);
        return messages.size();
    }

    QMutex mutex;
    std::vector<std::pair<quint64, QVariantMap>> messages;
};
