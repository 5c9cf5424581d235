#pragma once
// A TCP socket without a network: bytes given to arrive() are what it reads, announced at once,
// and what is written to it is kept. It stands in for the inner socket of a QWsSocket so that a fuzz run reaches the receive
// path without a connection per input.
#include <QByteArray>
#include <QTcpSocket>

class MemorySocket : public QTcpSocket
{
public:
    MemorySocket()
    {
        setSocketState(ConnectedState);
        setOpenMode(ReadWrite | Unbuffered);
    }
    void arrive(const QByteArray& bytes)
    {
        incoming.append(bytes);
        emit readyRead();
    }
    const QByteArray& written() const { return sent; }
    qint64 unread() const { return incoming.size() - readAt; }

    qint64 bytesAvailable() const override { return unread() + QIODevice::bytesAvailable(); }
    qint64 bytesToWrite() const override { return 0; }
    void close() override { setSocketState(UnconnectedState); QIODevice::close(); }
    void disconnectFromHost() override { close(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, unread());
        if (count > 0)
            memcpy(data, incoming.constData() + readAt, static_cast<size_t>(count));
        readAt += count;
        return count;
    }
    qint64 skipData(qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, unread());
        readAt += count;
        return count;
    }
    qint64 writeData(const char* data, qint64 size) override
    {
        sent.append(data, static_cast<qsizetype>(size));
        return size;
    }

private:
    QByteArray incoming;
    qint64 readAt = 0;
    QByteArray sent;
};
