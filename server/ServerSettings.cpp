#include "ServerSettings.h"

#include <QSettings>

namespace {

const QString levelKey = QStringLiteral("AutostartStillnessLevel");
const QString secondsKey = QStringLiteral("AutostartStillnessSeconds");
const QString ageKey = QStringLiteral("KeepResultsAge");
const QString portKey = QStringLiteral("ServerPort");

} // namespace

ServerSettings::ServerSettings(QString configPath)
    : path(std::move(configPath))
{
}

void ServerSettings::load()
{
    QSettings file(path, QSettings::IniFormat);
    file.sync();
    if (file.contains(levelKey)) {
        const float level = file.value(levelKey).toFloat();
        if (level >= 0.0f && level <= 100.0f)
            autostartStillnessLevel = level;
    }
    const auto loadInt = [&file](const QString& key, int low, int high, int& field) {
        if (!file.contains(key))
            return;
        const int value = file.value(key).toInt();
        if (value >= low && value <= high)
            field = value;
    };
    loadInt(secondsKey, 0, 60, autostartStillnessSeconds);
    loadInt(ageKey, 1, 90, keepResultsAge);
    loadInt(portKey, 1, 65535, serverPort);
}

void ServerSettings::save() const
{
    QSettings file(path, QSettings::IniFormat);
    file.setValue(levelKey, autostartStillnessLevel);
    file.setValue(secondsKey, autostartStillnessSeconds);
    file.setValue(ageKey, keepResultsAge);
    file.setValue(portKey, serverPort);
    file.sync();
}

bool ServerSettings::apply(const QVariantMap& request)
{
    bool ok = false;
    if (request.contains(levelKey)) {
        const float level = request.value(levelKey).toFloat(&ok);
        if (ok && level > 0.0f && level <= 100.0f) {
            autostartStillnessLevel = level;
            save();
        }
    }
    const auto applyInt = [&](const QString& key, int low, int high, int& field) {
        if (!request.contains(key))
            return false;
        const int value = request.value(key).toInt(&ok);
        if (!ok || value < low || value > high || (&field == &serverPort && value == serverPort))
            return false;
        field = value;
        save();
        return true;
    };
    applyInt(secondsKey, 1, 60, autostartStillnessSeconds);
    applyInt(ageKey, 1, 90, keepResultsAge);
    return applyInt(portKey, 1, 65535, serverPort);
}

void ServerSettings::report(QVariantMap& reply) const
{
    reply.insert(levelKey, autostartStillnessLevel);
    reply.insert(secondsKey, autostartStillnessSeconds);
    reply.insert(ageKey, keepResultsAge);
    reply.insert(portKey, serverPort);
}
