#include "ClientProbe.h"
#include "FakeClock.h"
#include "OutputCapture.h"
#include "QTlsServer.h"
#include "QWsServer.h"
#include "TestCertificates.h"

#include <QFile>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>

using QtWebsocket::QTlsServer;
using QtWebsocket::QWsServer;
using QtWebsocket::QWsSocket;

namespace {

// Real-time cap on event-loop waits, so a failing case fails instead of hanging.
constexpr int WaitLimitMs = 10000;

// A QWsServer in TLS mode on the files of a fresh certificate set, with a fake clock, that echoes.
class TlsServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every case depends on the generated files, so a failed script stops the case here.
        ASSERT_TRUE(files.made());
        server.setTlsFileFolder(files.folder());
        server.setClock(clock);
        // Port 0 lets the system choose a free port, which is read back with serverPort.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        echoEveryConnection(server);
    }

    // A wss:// client that trusts the CA of the given folder; true when it echoes a text.
    bool secureClientEchoes(const QString& clientFolder)
    {
        ClientProbe client;
        client.socket.setTlsFileFolder(clientFolder);
        client.socket.connectToHost(QStringLiteral("wss://localhost"), server.serverPort());
        // Returns false when the TLS connection or the echo fails, which cases use to show a
        // refused certificate or key.
        if (!client.waitForConnected())
            return false;
        client.socket.sendText(QStringLiteral("over TLS"));
        // True only when exactly the one text came back unchanged.
        return client.waitForMessages(1) && client.texts == QStringList {QStringLiteral("over TLS")};
    }

    // A TCP connection to the TLS port; true when the server closes it within the wait.
    bool serverClosesPlainConnection(const QByteArray& bytes)
    {
        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!QTest::qWaitFor([&] { return plain.state() == QAbstractSocket::ConnectedState; }, WaitLimitMs))
            return false;
        // bytes may be empty: with a file problem, the server closes the connection without
        // waiting for any client data.
        plain.write(bytes);
        return QTest::qWaitFor([&] { return plain.state() == QAbstractSocket::UnconnectedState; }, WaitLimitMs);
    }

    TestCertificates files;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    QWsServer server {nullptr, QWsServer::TransportTls};
};

} // namespace

TEST_F(TlsServerTest, SecureClientConnectsEchoesAndClosesWithEachDebugLineOnce)
{
    OutputCapture output;
    {
        // The client lives in its own block, so it is destroyed before the capture ends.
        ClientProbe client;
        client.socket.setTlsFileFolder(files.folder());
        client.socket.connectToHost(QStringLiteral("wss://localhost"), server.serverPort());
        ASSERT_TRUE(client.waitForConnected());
        EXPECT_TRUE(client.socket.isSecure());
        client.socket.sendText(QStringLiteral("secret"));
        // A 100,000-byte binary message checks a large payload through TLS alongside the short
        // text.
        client.socket.sendMessage(QByteArray(100000, '\x5A'), true);
        ASSERT_TRUE(client.waitForMessages(2));
        EXPECT_EQ(client.texts, QStringList {QStringLiteral("secret")});
        EXPECT_EQ(client.binaries, QList {QByteArray(100000, '\x5A')});
        client.socket.disconnectFromHost();
        EXPECT_TRUE(client.waitForDisconnected());
    }
    output.finish();
    const QByteArray lines = output.standardError();
    // Each debug line must appear exactly once, and neither default pass phrase may appear in
    // standard error.
    EXPECT_EQ(lines.count("tcp socket connected, waiting for TLS handshake\n"), 1) << lines.constData();
    EXPECT_EQ(lines.count("serverSocket ready (encryption OK)\n"), 1) << lines.constData();
    EXPECT_FALSE(lines.contains(QTlsServer::DefaultKeyPassPhrase));
    EXPECT_FALSE(lines.contains(QWsSocket::DefaultClientKeyPassPhrase));
}

// Each file problem closes the connection with its line, and the server goes on listening: the
// next connection reads the files again.
TEST_F(TlsServerTest, FileProblemsCloseTheConnectionAndTheNextConnectionReadsTheFilesAgain)
{
    struct FileCase {
        QString file;
        QByteArray line;
    };
    const QList<FileCase> cases {
        {QStringLiteral("server-key.pem"), "can't open key server-key.pem\n"},
        {QStringLiteral("ca.pem"), "open certificate ca error ca.pem\n"},
        {QStringLiteral("server-crt.pem"), "can't open certificate server-crt.pem\n"},
    };
    // For each file: move it away and see two connections in a row closed, each logging its line,
    // which shows the files are read again per connection. Then restore the file and see a secure
    // echo.
    for (const FileCase& fileCase : cases) {
        SCOPED_TRACE(fileCase.file.toStdString());
        ASSERT_TRUE(QFile::rename(files.path(fileCase.file), files.path(fileCase.file + ".away")));
        OutputCapture output;
        EXPECT_TRUE(serverClosesPlainConnection(QByteArray()));
        EXPECT_TRUE(serverClosesPlainConnection(QByteArray()));
        output.finish();
        EXPECT_EQ(output.standardError().count(fileCase.line), 2) << output.standardError().constData();
        ASSERT_TRUE(QFile::rename(files.path(fileCase.file + ".away"), files.path(fileCase.file)));
        EXPECT_TRUE(secureClientEchoes(files.folder()));
    }
}

TEST_F(TlsServerTest, KeyOfAnotherCertificateClosesTheConnectionWithALineNamingBothFiles)
{
    const QString key = QStringLiteral("server-key.pem");
    ASSERT_TRUE(QFile::rename(files.path(key), files.path(key + ".own")));
    TestCertificates other;
    ASSERT_TRUE(other.made());
    // The foreign key now sits beside this set's certificate, so the key and certificate no longer
    // match.
    ASSERT_TRUE(other.copyTo(files.folder(), {key}));
    OutputCapture output;
    EXPECT_TRUE(serverClosesPlainConnection(QByteArray()));
    // Both the plain connection and the TLS client are refused, each logging the mismatch line,
    // hence a count of 2.
    EXPECT_FALSE(secureClientEchoes(files.folder()));
    output.finish();
    EXPECT_EQ(output.standardError().count("key server-key.pem does not match certificate server-crt.pem\n"), 2)
        << output.standardError().constData();
    // QFile::rename does not replace an existing file, so the foreign key is removed before the
    // own key is moved back.
    ASSERT_TRUE(QFile::remove(files.path(key)));
    ASSERT_TRUE(QFile::rename(files.path(key + ".own"), files.path(key)));
    EXPECT_TRUE(secureClientEchoes(files.folder()));
}

TEST_F(TlsServerTest, WrongPassPhraseClosesTheConnectionWithoutShowingIt)
{
    // A wrong pass phrase makes the key unreadable. The line names the file but not the phrase,
    // and restoring the default lets the next connection succeed.
    server.setTlsKeyPassPhrase("not-the-pass-phrase");
    OutputCapture output;
    EXPECT_TRUE(serverClosesPlainConnection(QByteArray()));
    output.finish();
    EXPECT_TRUE(output.standardError().contains("can't read key server-key.pem\n"));
    EXPECT_FALSE(output.standardError().contains("not-the-pass-phrase"));
    server.setTlsKeyPassPhrase(QTlsServer::DefaultKeyPassPhrase);
    EXPECT_TRUE(secureClientEchoes(files.folder()));
}

TEST_F(TlsServerTest, ReplacedKeyAndCertificateTakeEffectOnTheNextConnection)
{
    TestCertificates other;
    ASSERT_TRUE(other.made());
    // The new server key and certificate come from another CA, while this folder's ca.pem stays.
    ASSERT_TRUE(other.copyTo(files.folder(), {QStringLiteral("server-key.pem"), QStringLiteral("server-crt.pem")}));
    // The client still trusts the old CA only, so the new certificate is refused...
    EXPECT_FALSE(secureClientEchoes(files.folder()));
    // ...and a client that trusts the new CA is served.
    ASSERT_TRUE(files.copyTo(other.folder(), {QStringLiteral("client-key.pem"), QStringLiteral("client-crt.pem")}));
    // other's folder now holds its own CA together with this set's client key and certificate.
    EXPECT_TRUE(secureClientEchoes(other.folder()));
}

TEST_F(TlsServerTest, PlainTextAndStalledHandshakesAreDroppedWhileOthersAreServed)
{
    // Plain HTTP on the TLS port is not a handshake and is dropped.
    EXPECT_TRUE(serverClosesPlainConnection("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));

    QTcpSocket stalled;
    stalled.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalled.state() == QAbstractSocket::ConnectedState; }, WaitLimitMs));
    stalled.write(QByteArray("\x16\x03\x01", 3)); // the start of a TLS record, and no more
    // A secure client is served while the stalled handshake is still pending.
    EXPECT_TRUE(secureClientEchoes(files.folder()));
    // Runs pending events so that an early drop would show. The stalled connection survives
    // because the handshake timeout runs on the fake clock, which has not moved.
    QTest::qWait(0);
    EXPECT_EQ(stalled.state(), QAbstractSocket::ConnectedState);
    // Advancing by HandshakeTimeoutMs ends the stalled connection, and the server still serves the
    // next client.
    clock->advance(QTlsServer::HandshakeTimeoutMs);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stalled.state() == QAbstractSocket::UnconnectedState; }, WaitLimitMs));
    EXPECT_TRUE(secureClientEchoes(files.folder()));
}

TEST(SecureClientFiles, MissingOrLockedFilesKeepTheClientFromConnecting)
{
    TestCertificates files;
    ASSERT_TRUE(files.made());
    struct ClientFileCase {
        QString file;
        QByteArray passPhrase;
        QByteArray line;
    };
    const QList<ClientFileCase> cases {
        {QStringLiteral("client-key.pem"), QWsSocket::DefaultClientKeyPassPhrase, "cant load client key\n"},
        {QString(), "not-the-pass-phrase", "cant load client key\n"},
        {QStringLiteral("ca.pem"), QWsSocket::DefaultClientKeyPassPhrase, "cant open ca certificate\n"},
    };
    for (const ClientFileCase& fileCase : cases) {
        SCOPED_TRACE(fileCase.line.constData());
        // An empty file name marks the wrong-pass-phrase case, in which every file stays in place.
        if (!fileCase.file.isEmpty()) {
            ASSERT_TRUE(QFile::rename(files.path(fileCase.file), files.path(fileCase.file + ".away")));
        }
        ClientProbe client;
        client.socket.setTlsFileFolder(files.folder());
        client.socket.setClientKeyPassPhrase(fileCase.passPhrase);
        OutputCapture output;
        // The file check fails before any connection, so within one event pass the client logs
        // exactly its line, stays unconnected and never changes state.
        client.socket.connectToHost(QStringLiteral("wss://127.0.0.1"), 9);
        QCoreApplication::processEvents();
        output.finish();
        EXPECT_EQ(output.standardError(), fileCase.line);
        EXPECT_EQ(client.socket.state(), QAbstractSocket::UnconnectedState);
        EXPECT_EQ(client.stateChanges, 0);
        if (!fileCase.file.isEmpty()) {
            ASSERT_TRUE(QFile::rename(files.path(fileCase.file + ".away"), files.path(fileCase.file)));
        }
    }
}

// A descriptor taken over that cannot become a socket is closed, as the plain server does.
TEST(TlsServerDescriptors, DescriptorThatCannotBecomeASocketIsClosed)
{
    QTlsServer server;
    // /dev/null opens without error but is not a socket.
    const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    server.takeDescriptor(descriptor);
    // errno is cleared so the check sees fcntl's own failure. EBADF shows that takeDescriptor
    // closed the descriptor.
    errno = 0;
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}
