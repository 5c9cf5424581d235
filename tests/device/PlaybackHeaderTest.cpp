// The header record of a played-back plate holds what its description says and nothing of the
// plate that had the record before: a field the description does not name is 0.

#include "CDeviceManager.h"
#include "PlateRig.h"
#include "ScopedDeviceSettings.h"
#include "StreamRecordingFiles.h"

#include <QDir>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

TEST(PlaybackHeader, FieldsTheDescriptionDoesNotNameKeepNothingOfTheEarlierPlate)
{
    PlateRig rig("");
    CDeviceManager manager {LibraryContext()};
    // The record as a live plate leaves it.
    DeviceInfo& record = const_cast<DeviceManagerHeader*>(manager.Handle())->devices[0];
    // Filling every byte, padding and strings included, with 'x' makes any byte the playback fails
    // to rewrite differ from the zeroed expectation below.
    std::memset(&record, 'x', sizeof record);
    record.lastReadError = -4;
    record.sampling = 500;
    record.channelCount = 6;
    record.syncMaster = 1;
    record.synchronized = 1;
    record.widthMM = 400;
    record.heightMM = 600;

    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(rig.file("c/rec"))));
    // The data file holds one record of three values; the description below names only serial,
    // sampling, one FZ channel, its EPROM and this file.
    writeRecords(rig.file("c/rec/d.data0"), {{1000, {1, 2, 3}}});
    std::ofstream(rig.file("c/rec/d.xml"), std::ios::binary)
        << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<Devices>\n"
           " <Device serial=\"P1\" sampling=\"1000\" signals=\"1\">\n  <Channel>FZ</Channel>\n"
           "  <EPROM lead=\"1\">[Calibration matrix]\nFZ 1 1 1 1 1 1</EPROM>\n"
           "  <Datafile loop=\"false\">d.data0</Datafile>\n </Device>\n</Devices>\n";
    ASSERT_EQ(manager.RecordingCommand(2, "c:\\rec\\d.xml"), 2);
    ASSERT_EQ(manager.Handle()->deviceCount, 1);

    // Value-initialised to all zeros; only the fields the description names are set, so memcmp
    // over the whole struct also requires zeroed padding.
    DeviceInfo expected {};
    std::strcpy(expected.serial, "P1");
    expected.sampling = 1000;
    expected.channelCount = 1;
    // strncpy pads the rest of the name with zeros, as the zeroed record expects.
    std::strncpy(expected.channelNames[0], "FZ", TalvonChannelNameSize);
    const DeviceInfo& played = manager.Handle()->devices[0];
    EXPECT_EQ(played.version, 0);
    EXPECT_EQ(played.lastReadError, 0);
    EXPECT_EQ(played.syncMaster, 0);
    EXPECT_EQ(played.synchronized, 0);
    EXPECT_EQ(played.widthMM, 0);
    EXPECT_EQ(played.heightMM, 0);
    EXPECT_EQ(std::memcmp(&played, &expected, sizeof expected), 0) << "some byte of the earlier record is left";
    manager.RecordingCommand(0, "");
}
