/*
 * Reads and writes data files as records, each made of a 32-bit tick and a 32-bit length in native
 * byte order followed by that many bytes. Also collects an element's child elements that have a
 * given name.
 */
#include "StreamRecordingFiles.h"

#include <cstdio>
#include <gtest/gtest.h>

std::vector<Record> readRecords(const std::string& path)
{
    std::vector<Record> records;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (!file)
        return records;
    std::uint32_t fields[2];
    // The loop ends when a header cannot be read whole; a record whose bytes are cut short is
    // dropped.
    while (std::fread(fields, sizeof fields, 1, file) == 1) {
        // The buffer is sized from the length in the header before any of its bytes are read.
        Record record {fields[0], std::vector<std::uint8_t>(fields[1])};
        if (fields[1] > 0 && std::fread(record.bytes.data(), fields[1], 1, file) != 1)
            break;
        records.push_back(std::move(record));
    }
    std::fclose(file);
    return records;
}

void writeRecords(const std::string& path, const std::vector<Record>& records, const std::string& tail)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    for (const Record& record : records) {
        // The length is stored as 32 bits.
        const std::uint32_t fields[2] = {record.tick, static_cast<std::uint32_t>(record.bytes.size())};
        std::fwrite(fields, sizeof fields, 1, file);
        std::fwrite(record.bytes.data(), 1, record.bytes.size(), file);
    }
    std::fwrite(tail.data(), 1, tail.size(), file);
    std::fclose(file);
}

std::vector<const XMLelement*> childElements(const XMLelement& parent, const std::string& name)
{
    std::vector<const XMLelement*> found;
    for (const auto& child : parent.Children()) {
        // Only element nodes are compared, so only they are cast.
        if (child->IsElement() && child->GetName() == name)
            found.push_back(static_cast<const XMLelement*>(child.get()));
    }
    return found;
}
