#include "StreamRecording.h"

#include "CChecksumFrameDecoder.h"
#include "RegularFile.h"
#include "TalvonRoot.h"
#include "XMLDoc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

std::size_t LastSeparator(const std::string& path)
{
    return path.find_last_of("\\/");
}

std::string FileNameOf(const std::string& path)
{
    const std::size_t separator = LastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string FolderOf(const std::string& path)
{
    const std::size_t separator = LastSeparator(path);
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string FixedText(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

// A decimal integer as the description holds it: leading blanks and a sign, up to the first other
// character; no digits give 0, and values beyond int are held at its limits.
int DescriptionNumber(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

bool IsTrue(const XMLelement& element, const char* attribute)
{
    return element.GetAttributeValue(attribute) == "true";
}

std::unique_ptr<XMLelement> DescribePlate(const DeviceInfo& info, const CUsbDevice& plate, const std::string& dataName)
{
    auto device = std::make_unique<XMLelement>("Device");
    device->SetAttribute("serial", FixedText(info.serial, sizeof info.serial));
    device->SetAttribute("version", static_cast<unsigned>(info.version));
    device->SetAttribute("sampling", static_cast<int>(info.sampling));
    device->SetAttribute("signals", plate.Identity().signals);
    device->SetAttribute("synchMaster", info.syncMaster != 0);
    device->SetAttribute("synchronized", info.synchronized != 0);
    device->SetAttribute("dimensionWidthMM", static_cast<int>(info.widthMM));
    device->SetAttribute("dimensionHeightMM", static_cast<int>(info.heightMM));
    device->SetAttribute("datachecksummed", plate.Decoding().checksummed);
    device->SetAttribute("checksumframelength", plate.Decoding().checksummed ? CChecksumFrameDecoder::WireLength(plate.Decoding().payloadLength) : 0);
    device->SetAttribute("unitsamplesize", plate.Decoding().payloadLength);
    const int channels = std::clamp(static_cast<int>(info.channelCount), 0, static_cast<int>(TalvonMaxChannels));
    for (int i = 0; i < channels; ++i) {
        auto channel = std::make_unique<XMLelement>("Channel");
        AddChild(std::make_unique<XMLtext>(FixedText(info.channelNames[i], TalvonChannelNameSize)), *channel);
        AddChild(std::move(channel), *device);
    }
    if (const char* text = plate.Eprom()) {
        auto eprom = std::make_unique<XMLelement>("EPROM");
        eprom->SetAttribute("lead", static_cast<int>(static_cast<unsigned char>(text[0])));
        if (text[0] != '\0' && text[1] != '\0')
            AddChild(std::make_unique<XMLtext>(text + 1), *eprom);
        AddChild(std::move(eprom), *device);
    }
    auto datafile = std::make_unique<XMLelement>("Datafile");
    datafile->SetAttribute("loop", false);
    AddChild(std::make_unique<XMLtext>(dataName), *datafile);
    AddChild(std::move(datafile), *device);
    return device;
}

// What a "Device" element says beyond the header record.
struct PlaybackPlate
{
    DeviceInfo info {};
    int signals = 0;
    bool checksummed = false;
    int frameLength = 0;
    bool loop = false;
    std::string eprom;
    std::string dataName;
    int channelElements = 0;
    // Why a number the description gives is refused; empty when every one is in range.
    std::string numberOutOfRange;
};

// The ranges of the plate's own replies: the version and the sampling rate are 16-bit fields, the
// EPROM's lead a byte; a sampling rate of 0 gives no sample interval.
constexpr int largestReplyField = 0xFFFF;
constexpr int largestLead = 0xFF;

std::string OutOfRange(const XMLelement& element, const char* attribute, int lowest, int highest)
{
    const int value = DescriptionNumber(element.GetAttributeValue(attribute));
    if (value >= lowest && value <= highest)
        return {};
    return "has " + std::string(attribute) + " " + std::to_string(value) + ", expected " + std::to_string(lowest) + " to " + std::to_string(highest);
}

// The first number of a "Device" element (a missing one reads as 0) that no plate could have
// reported; empty when there is none.
std::string NumberOutOfRange(const XMLelement& device)
{
    std::string problem = OutOfRange(device, "version", 0, largestReplyField);
    if (problem.empty())
        problem = OutOfRange(device, "sampling", 1, largestReplyField);
    for (const std::unique_ptr<XMLnode>& node : device.Children()) {
        if (problem.empty() && node->IsElement() && node->GetName() == "EPROM")
            problem = OutOfRange(static_cast<const XMLelement&>(*node), "lead", 0, largestLead);
    }
    return problem;
}

PlaybackPlate ReadDevice(const XMLelement& device)
{
    PlaybackPlate plate;
    plate.numberOutOfRange = NumberOutOfRange(device);
    DeviceInfo& info = plate.info;
    if (const XMLattr* serial = device.FindAttribute("serial"))
        std::snprintf(info.serial, sizeof info.serial, "%.16s", serial->GetValue().c_str());
    if (const XMLattr* version = device.FindAttribute("version"))
        info.version = static_cast<std::uint16_t>(DescriptionNumber(version->GetValue()));
    if (const XMLattr* sampling = device.FindAttribute("sampling"))
        info.sampling = DescriptionNumber(sampling->GetValue());
    if (const XMLattr* signals = device.FindAttribute("signals"))
        plate.signals = DescriptionNumber(signals->GetValue());
    info.syncMaster = IsTrue(device, "synchMaster") ? 1 : 0;
    info.synchronized = IsTrue(device, "synchronized") ? 1 : 0;
    plate.checksummed = IsTrue(device, "datachecksummed");
    plate.frameLength = DescriptionNumber(device.GetAttributeValue("checksumframelength"));
    for (const std::unique_ptr<XMLnode>& node : device.Children()) {
        if (!node->IsElement())
            continue;
        const auto& child = static_cast<const XMLelement&>(*node);
        if (child.GetName() == "Channel") {
            if (plate.channelElements < TalvonMaxChannels)
                std::strncpy(info.channelNames[plate.channelElements], child.GetText().c_str(), TalvonChannelNameSize);
            ++plate.channelElements;
        } else if (child.GetName() == "EPROM") {
            plate.eprom = std::string(1, static_cast<char>(DescriptionNumber(child.GetAttributeValue("lead")))) + child.GetText();
        } else if (child.GetName() == "Datafile") {
            plate.loop = IsTrue(child, "loop");
            plate.dataName = child.GetText();
        }
    }
    info.channelCount = std::min(plate.channelElements, static_cast<int>(TalvonMaxChannels));
    return plate;
}

// Why a described plate cannot be played back; empty when it can.
std::string Refusal(const PlaybackPlate& plate)
{
    if (!plate.numberOutOfRange.empty())
        return plate.numberOutOfRange;
    if (plate.signals < 1 || plate.signals > TalvonMaxChannels)
        return "has " + std::to_string(plate.signals) + " signals, expected 1 to 16";
    if (plate.channelElements > TalvonMaxChannels)
        return "has " + std::to_string(plate.channelElements) + " channels, expected at most 16";
    const int payload = 2 * plate.signals + 2;
    if (plate.checksummed && plate.frameLength != CChecksumFrameDecoder::WireLength(payload))
        return "has checksum frames of " + std::to_string(plate.frameLength) + " bytes, expected "
            + std::to_string(CChecksumFrameDecoder::WireLength(payload));
    return {};
}

// The data file named in the description, in the description's folder: only the last part of the
// name counts, so that a description never reaches a file elsewhere. Empty when there is none.
std::string PlaybackDataPath(const std::string& descriptionPath, const std::string& dataName)
{
    const std::string name = FileNameOf(dataName);
    if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos)
        return {};
    return talvon::localPathForWindowsPath(FolderOf(descriptionPath) + name);
}

// The playback plate of a description, its data file opened; null when it is refused.
std::unique_ptr<CUsbDevice> MakePlaybackPlate(const DeviceContext& context, const std::string& descriptionPath, PlaybackPlate& described)
{
    const std::string refusal = Refusal(described);
    if (!refusal.empty()) {
        context.LogMessage("ERROR: playback device %s %s; device refused", described.info.serial, refusal.c_str());
        return nullptr;
    }
    auto plate = std::make_unique<CUsbDevice>(context, described.info, described.signals, described.eprom.c_str());
    if (plate->Identity().refused)
        return nullptr;
    // The calibration text, not the channel list, decides what the plate delivers.
    described.info.channelCount = plate->Decoding().channelCount;
    const std::string dataPath = PlaybackDataPath(descriptionPath, described.dataName);
    if (dataPath.empty()) {
        context.LogMessage("ERROR: playback device %s names no usable data file (\"%s\")", plate->Serial(), described.dataName.c_str());
        plate->UseRecordedFrameFormat(described.checksummed, described.frameLength);
    } else {
        plate->OpenPlaybackFile(dataPath, described.loop, described.checksummed, described.frameLength);
    }
    return plate;
}

// Writes doc to a file created new at path; false, logged, when it cannot be, and then nothing of
// it is left.
bool WriteDescription(const DeviceContext& context, const XMLDoc& doc, const std::string& path)
{
    std::string problem;
    if (std::FILE* file = RegularFile::CreateNew(path, problem)) {
        std::ostringstream text;
        doc.Write(text);
        const std::string bytes = text.str();
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (std::fclose(file) == 0 && written)
            return true;
        RegularFile::Remove(path);
        problem = "it could not be written whole";
    }
    context.LogMessage("ERROR: cannot write the recording description %s: %s", path.c_str(), problem.c_str());
    return false;
}

// The description at path, when it is a regular file reached without a link (a FIFO would hold
// the caller for ever) and reads as XML; null with the reason otherwise. What lies beyond the reader's own limit is left
// for it to refuse.
std::unique_ptr<XMLDoc> ReadDescription(const std::string& path, std::string& problem)
{
    std::FILE* file = RegularFile::OpenForReading(path, problem);
    return file ? ReadXmlFile(file, problem) : nullptr;
}

} // namespace

std::string StreamRecording::DataFilePath(const std::string& descriptionPath, int index)
{
    const std::size_t nameStart = LastSeparator(descriptionPath) == std::string::npos ? 0 : LastSeparator(descriptionPath) + 1;
    const std::size_t dot = descriptionPath.find_last_of('.');
    const std::string stem = dot != std::string::npos && dot >= nameStart ? descriptionPath.substr(0, dot) : descriptionPath;
    return stem + ".data" + std::to_string(index);
}

bool StreamRecording::Start(const std::string& descriptionPath, const DeviceManagerHeader& header, const Plates& plates)
{
    std::lock_guard<std::mutex> guard(mutex);
    XMLDoc doc;
    doc.Prolog().CreateDefaultDeclaration();
    TheXmlWriterSettings() = XmlWriterSettings {1, true, false};
    auto devices = std::make_unique<XMLelement>("Devices");
    // Drive c:'s root folder always exists on the machines the paths come from.
    talvon::rootSubfolder("c");
    bool opened = true;
    std::vector<std::string> created;
    std::vector<std::string> started;
    for (std::size_t i = 0; opened && i < plates.size() && i < TalvonMaxDevices; ++i) {
        const std::string dataPath = DataFilePath(descriptionPath, static_cast<int>(i));
        AddChild(DescribePlate(header.devices[i], *plates[i], FileNameOf(dataPath)), *devices);
        const std::string localData = talvon::localPathForWindowsPath(dataPath);
        opened = plates[i]->OpenRecordFile(localData);
        if (opened)
            created.push_back(localData);
        started.emplace_back(plates[i]->Serial());
    }
    doc.SetRoot(std::move(devices));
    if (!opened || !WriteDescription(context, doc, talvon::localPathForWindowsPath(descriptionPath))) {
        // Only the files made here are removed; a name that was taken is left as it was.
        for (const std::unique_ptr<CUsbDevice>& plate : plates)
            plate->CloseDataFile();
        for (const std::string& file : created)
            RegularFile::Remove(file);
        path.clear();
        serials.clear();
        return false;
    }
    path = descriptionPath;
    serials = started;
    return true;
}

void StreamRecording::Stop(const Plates& plates)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const std::unique_ptr<CUsbDevice>& plate : plates)
        plate->CloseDataFile();
    path.clear();
    serials.clear();
}

void StreamRecording::Resume(const Plates& plates)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (path.empty())
        return;
    bool same = plates.size() == serials.size();
    for (std::size_t i = 0; same && i < plates.size(); ++i)
        same = serials[i] == plates[i]->Serial();
    bool resumed = same;
    for (std::size_t i = 0; resumed && i < plates.size(); ++i)
        resumed = plates[i]->OpenRecordFile(talvon::localPathForWindowsPath(DataFilePath(path, static_cast<int>(i))), true);
    if (resumed)
        return;
    context.LogMessage("ERROR: the plates changed after a restart, recording to %s stopped", path.c_str());
    for (const std::unique_ptr<CUsbDevice>& plate : plates)
        plate->CloseDataFile();
    path.clear();
    serials.clear();
}

bool StreamRecording::Load(const std::string& descriptionPath, DeviceManagerHeader& header, Plates& plates)
{
    const std::string localPath = talvon::localPathForWindowsPath(descriptionPath);
    std::string error = "it has no root element";
    const std::unique_ptr<XMLDoc> doc = ReadDescription(localPath, error);
    if (!doc || !doc->Root()) {
        context.LogMessage("ERROR: cannot load the recording description %s: %s", localPath.c_str(), error.c_str());
        return false;
    }
    for (const std::unique_ptr<XMLnode>& node : doc->Root()->Children()) {
        if (!node->IsElement() || node->GetName() != "Device")
            continue;
        if (plates.size() >= TalvonMaxDevices) {
            context.LogMessage("ERROR: the recording describes more than %d devices, the rest are left out", TalvonMaxDevices);
            break;
        }
        PlaybackPlate described = ReadDevice(static_cast<const XMLelement&>(*node));
        std::unique_ptr<CUsbDevice> plate = MakePlaybackPlate(context, descriptionPath, described);
        if (!plate)
            continue;
        header.devices[plates.size()] = described.info;
        plates.push_back(std::move(plate));
    }
    return true;
}
