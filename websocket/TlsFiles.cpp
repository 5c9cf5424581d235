/*
 * Loads a TLS identity from PEM files in one folder into a QSslConfiguration. Each file is read
 * whole, up to MaxFileSize. The configuration is changed only after the key, the certificate and
 * the CA files have all parsed.
 */
#include "TlsFiles.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace QtWebsocket {

namespace {

// Null when the file cannot be opened or is larger than any of these files can be.
QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > TlsFiles::MaxFileSize)
        return QByteArray();
    QByteArray bytes = file.read(TlsFiles::MaxFileSize);
    // A read that yields a null array becomes an empty one, so a null result keeps meaning only
    // that the file was not opened or is too large.
    return bytes.isNull() ? QByteArray("") : bytes;
}

} // namespace

TlsFiles::TlsFiles(const QString& folder, const QString& keyFileName, const QString& certificateFileName)
    : folder(folder)
    , keyFileName(keyFileName)
    , certificateFileName(certificateFileName)
{
}

QString TlsFiles::path(const QString& fileName) const
{
    // An empty folder leaves the bare file name, which Qt resolves against the working directory.
    return folder.isEmpty() ? fileName : QDir(folder).filePath(fileName);
}

TlsFiles::Result TlsFiles::load(QSslConfiguration& configuration, const QByteArray& passPhrase) const
{
    const QByteArray keyText = readSmallFile(path(keyFileName));
    if (keyText.isNull())
        return KeyNotOpened;
    const QSslKey key(keyText, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passPhrase);
    if (key.isNull())
        return KeyNotRead;
    // A certificate file that cannot be opened gives a null array, which parses to no certificates
    // and so reports as CertificateNotRead.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(readSmallFile(path(certificateFileName)));
    if (certificates.isEmpty())
        return CertificateNotRead;
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(readSmallFile(path(CaFileName)));
    if (authorities.isEmpty())
        return CaNotRead;
    configuration.setPrivateKey(key);
    configuration.setLocalCertificate(certificates.constFirst());
    configuration.addCaCertificates(authorities);
    return Loaded;
}

} // namespace QtWebsocket
