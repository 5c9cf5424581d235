#pragma once
// Reading and making the files of a stream recording in tests: the data files' records and the
// description's elements.

#include "XMLnode.h"

#include <cstdint>
#include <string>
#include <vector>

struct Record
{
    std::uint32_t tick;
    std::vector<std::uint8_t> bytes;
};

// The whole records of a data file, in order.
std::vector<Record> readRecords(const std::string& path);
// Writes records as a recording does; `tail` is appended as it is (a cut or corrupt record).
void writeRecords(const std::string& path, const std::vector<Record>& records, const std::string& tail = "");

// The child elements of that name.
std::vector<const XMLelement*> childElements(const XMLelement& parent, const std::string& name);
