#pragma once

#include <QString>
#include <QVariantMap>

// The server's four settings kept in Config.ini, with the ranges accepted from the file and from
// a client's CONFIG request.
class ServerSettings
{
public:
    explicit ServerSettings(QString configPath);

    // Values missing from the file or out of range keep their defaults; a value not taken as
    // written is named on the debug output with the value used instead.
    void load();
    void save() const;

    // Applies the settings of a CONFIG request that are in range; each accepted one saves the
    // file. True when the port changed.
    bool apply(const QVariantMap& request);

    // Writes the four settings into a GETCONFIG or CONFIG reply.
    void report(QVariantMap& reply) const;

    float autostartStillnessLevel = 25.0f;
    int autostartStillnessSeconds = 5;
    int keepResultsAge = 7;
    int serverPort = 80;

private:
    QString path;
};
