#pragma once

#include <QString>
#include <QTemporaryDir>

// A throw-away CA with a server and a client certificate and their keys, made with the openssl
// tool in a folder of their own: ca.pem, server-key.pem, server-crt.pem, client-key.pem,
// client-crt.pem, the keys protected by the transport's default pass phrases.
class TestCertificates
{
public:
    TestCertificates();

    bool made() const { return ok; }
    QString folder() const { return directory.path(); }
    QString path(const QString& fileName) const { return directory.filePath(fileName); }
    // Copies this set's files (all or those named) over those of another folder.
    bool copyTo(const QString& otherFolder, const QStringList& fileNames = {}) const;

private:
    QTemporaryDir directory;
    bool ok = false;
};
