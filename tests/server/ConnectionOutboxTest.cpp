#include "ConnectionOutbox.h"
#include "TestFileAt.h"
#include "FreshRoot.h"
#include "JsonText.h"
#include "QWsSocket.h"
#include "ResultsStream.h"
#include "TestFiles.h"
#include "TestFrames.h"
#include "WirePair.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

using QtWebsocket::QWsSocket;

namespace {

// The messages in what the peer received: frames joined until the one that ends each message.
QList<QByteArray> messagesIn(const QByteArray& wire)
{
    QList<QByteArray> messages;
    QByteArray message;
    for (const WireFrame& frame : readFrames(wire)) {
        message += frame.payload;
        if (frame.firstByte & 0x80)
            messages.append(std::exchange(message, QByteArray()));
    }
    return messages;
}

} // namespace

// What comes while a stream is being sent waits behind it, and every message is numbered as it
// leaves, so the numbers follow the order on the wire.
TEST(ConnectionOutbox, MessagesWaitBehindAStreamAndAreNumberedAsTheyLeave)
{
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app(argc, argv); // the pieces come back by queued calls
    FreshRoot root;
    const QString dataPath = root.file(QStringLiteral("s.data"));
    QFile data(dataPath);
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    const int samples = 200000; // several pieces of a megabyte
    const QVector<float> record {1.5f, 2.5f, 700.0f, 4.0f, 5.0f, 6.0f};
    for (int i = 0; i < samples; ++i)
        data.write(reinterpret_cast<const char*>(record.constData()), 24);
    data.close();
    const QStringList channels {"FX", "FY", "FZ", "MX", "MY", "MZ"};

    WirePair pair;
    QWsSocket socket(nullptr, pair.serverSide(), 13);
    socket.setRole(QWsSocket::RoleServer);
    auto* outbox = new ConnectionOutbox(socket);
    outbox->send(writeJsonObjectAround({{"Command", "A"}}, "PacketNum"));
    outbox->send(std::make_shared<ResultsStream>(QVariantMap {{"Command", "RESULTS"}},
        std::make_unique<DataFileReader>(testFileAt(dataPath), DataFileLayout {channels, samples, 6}, true, 1)));
    outbox->send(writeJsonObjectAround({{"Command", "B"}}, "PacketNum"));

    QByteArray wire;
    for (int tries = 0; tries < 200 && messagesIn(wire).size() < 3; ++tries)
        wire += pair.receive(1);
    const QList<QByteArray> messages = messagesIn(wire);
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0], QByteArray(R"({"Command":"A","PacketNum":1})"));
    EXPECT_EQ(messages[2], QByteArray(R"({"Command":"B","PacketNum":3})"));
    const QVariantMap results = jsonTextToMap(messages[1]);
    EXPECT_EQ(results.value("PacketNum"), QVariant(qulonglong(2)));
    EXPECT_EQ(results.value("FZ").toList().size(), samples);
    EXPECT_EQ(results.value("FZ").toList().last().toFloat(), 700.0f);
    EXPECT_GT(readFrames(wire).size(), 3); // the stream came in pieces
}

// Results queued behind one that the peer does not take count as unsent, by the text they hold:
// a peer that pipelines them is dropped at the write limit instead of holding them all.
TEST(ConnectionOutbox, ResultsWaitingBehindAStreamCountTowardTheWriteLimit)
{
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const DataFileLayout layout {{"FX", "FY", "FZ", "MX", "MY", "MZ"}, 0, 6};
    const auto streamWithText = [&](qsizetype textBytes) {
        return std::make_shared<ResultsStream>(QVariantMap {{"Command", "RESULTS"}, {"Note", QString(textBytes, 'n')}},
            std::make_unique<DataFileReader>(TestFile {}, layout, true, 1));
    };
    const qint64 limit = 4 * 1024 * 1024;
    for (const int waitingStreams : {2, 5}) {
        WirePair pair;
        QWsSocket socket(nullptr, pair.serverSide(), 13);
        socket.setRole(QWsSocket::RoleServer);
        socket.setMaxWriteBuffer(limit);
        auto* outbox = new ConnectionOutbox(socket);
        outbox->send(streamWithText(16)); // its pieces have not come back: it is being sent
        for (int i = 0; i < waitingStreams; ++i)
            outbox->send(streamWithText(1024 * 1024));
        EXPECT_EQ(socket.state() == QAbstractSocket::ConnectedState, waitingStreams * (1024 * 1024) < limit)
            << waitingStreams << " streams of a megabyte waiting";
    }
}
