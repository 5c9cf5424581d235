#pragma once

#include <QByteArray>
#include <QString>

class QSslConfiguration;

namespace QtWebsocket {

// The PEM files of one end of a TLS connection: its RSA private key, protected by a pass phrase,
// its certificate and the CA certificates. They are read anew for every connection, so that
// replaced files take effect on the next one.
class TlsFiles
{
public:
    enum Result { Loaded, KeyNotOpened, KeyNotRead, CertificateNotRead, CaNotRead };

    // Larger files are not read: none of these comes near it.
    static constexpr qint64 MaxFileSize = 1024 * 1024;
    static inline const QString CaFileName = QStringLiteral("ca.pem");

    // folder: where the files are; empty for the working directory.
    TlsFiles(const QString& folder, const QString& keyFileName, const QString& certificateFileName);

    // Puts the key, the certificate and the CA certificates into the configuration, in this
    // order; stops at the first that cannot be read.
    Result load(QSslConfiguration& configuration, const QByteArray& passPhrase) const;

private:
    QString path(const QString& fileName) const;

    QString folder;
    QString keyFileName;
    QString certificateFileName;
};

} // namespace QtWebsocket
