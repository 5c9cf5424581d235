#include "ServerSettings.h"

#include "ClientInteger.h"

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
    if (request.contains(levelKey)) {
        // Checked as the double it is, so that no value is narrowed into the range; one too
        // small for a float would be stored as 0.
        const QVariant value = request.value(levelKey);
        bool ok = false;
        const double level = value.toDouble(&ok);
        if (ok && value.typeId() != QMetaType::Bool && level > 0.0 && level <= 100.0
            && static_cast<float>(level) > 0.0f) {
            autostartStillnessLevel = static_cast<float>(level);
            save();
        }
    }
    const auto applyInt = [&](const QString& key, int low, int high, int& field) {
        if (!request.contains(key))
            return false;
        const std::optional<int> value = clientInteger(request.value(key), low, high);
        if (!value || (&field == &serverPort && *value == serverPort))
            return false;
        field = *value;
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
