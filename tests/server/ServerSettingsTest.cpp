#include "FreshRoot.h"
#include "ServerSettings.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

QString writeConfig(const FreshRoot& root, const QByteArray& text)
{
    const QString path = root.file(QStringLiteral("Config.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

struct Values {
    float level;
    int seconds;
    int age;
    int port;
    bool operator==(const Values& other) const
    {
        return level == other.level && seconds == other.seconds && age == other.age && port == other.port;
    }
};

Values valuesOf(const ServerSettings& settings)
{
    return {settings.autostartStillnessLevel, settings.autostartStillnessSeconds, settings.keepResultsAge, settings.serverPort};
}

std::ostream& operator<<(std::ostream& out, const Values& v)
{
    return out << v.level << "/" << v.seconds << "/" << v.age << "/" << v.port;
}

} // namespace

TEST(ServerSettings, LoadingKeepsDefaultsForMissingAndOutOfRangeValues)
{
    const struct {
        const char* file;
        Values expected;
    } cases[] = {
        {"", {25.0f, 5, 7, 80}},
        {"[General]\nAutostartStillnessLevel=0\nAutostartStillnessSeconds=0\nKeepResultsAge=90\nServerPort=8080\n",
            {0.0f, 0, 90, 8080}},
        {"[General]\nAutostartStillnessLevel=100.5\nAutostartStillnessSeconds=61\nKeepResultsAge=0\nServerPort=65536\n",
            {25.0f, 5, 7, 80}},
        {"[General]\nAutostartStillnessLevel=12.5\nAutostartStillnessSeconds=word\nKeepResultsAge=word\n", {12.5f, 0, 7, 80}},
        {"[Other]\nServerPort=8080\n", {25.0f, 5, 7, 80}},
    };
    for (const auto& c : cases) {
        FreshRoot root;
        ServerSettings settings(writeConfig(root, c.file));
        settings.load();
        EXPECT_EQ(valuesOf(settings), c.expected) << c.file;
    }
    FreshRoot root;
    ServerSettings missing(root.file(QStringLiteral("none/Config.ini")));
    missing.load();
    EXPECT_EQ(valuesOf(missing), (Values {25.0f, 5, 7, 80}));
}

TEST(ServerSettings, ConfigAcceptsOnlyValuesInRangeAndSavesThem)
{
    const struct {
        QVariantMap request;
        Values expected;
        bool portChanged;
    } cases[] = {
        {{{"AutostartStillnessLevel", 0}, {"AutostartStillnessSeconds", 0}}, {25.0f, 5, 7, 80}, false},
        {{{"KeepResultsAge", 91}, {"ServerPort", 70000}}, {25.0f, 5, 7, 80}, false},
        {{{"ServerPort", 80}}, {25.0f, 5, 7, 80}, false},
        {{{"KeepResultsAge", "30"}, {"AutostartStillnessLevel", 12.5}}, {12.5f, 5, 30, 80}, false},
        {{{"AutostartStillnessSeconds", "many"}, {"ServerPort", 8080u}}, {25.0f, 5, 7, 8080}, true},
        {{{"AutostartStillnessSeconds", 60}, {"AutostartStillnessLevel", 100}}, {100.0f, 60, 7, 80}, false},
    };
    for (const auto& c : cases) {
        FreshRoot root;
        const QString path = root.file(QStringLiteral("Config.ini"));
        ServerSettings settings(path);
        EXPECT_EQ(settings.apply(c.request), c.portChanged);
        EXPECT_EQ(valuesOf(settings), c.expected);
        ServerSettings reloaded(path);
        reloaded.load();
        EXPECT_EQ(valuesOf(reloaded), c.expected) << "what was accepted persists";
    }
}

TEST(ServerSettings, FileFormatAndReport)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("Config.ini"));
    ServerSettings settings(path);
    settings.apply({{"AutostartStillnessLevel", 12.5}});
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("[General]\n")) << text.constData();
    EXPECT_TRUE(text.contains("AutostartStillnessLevel=12.5\n")) << text.constData();
    EXPECT_TRUE(text.contains("KeepResultsAge=7\n")) << text.constData();

    QVariantMap reply {{"ServerPort", "old"}};
    settings.report(reply);
    EXPECT_EQ(reply, (QVariantMap {{"AutostartStillnessLevel", 12.5f}, {"AutostartStillnessSeconds", 5},
                          {"KeepResultsAge", 7}, {"ServerPort", 80}}));
}
