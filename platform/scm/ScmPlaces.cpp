/*
 * Builds the paths of the service manager's files from a folder, checks whether a service name may
 * be used, and splits or quotes the program path stored for a service. Each path helper only
 * appends a fixed file name to the folder it is given, so the caller supplies the folder, normally
 * from managerFolder(). splitBinaryPath and quoteProgramPath share one escaping rule: inside
 * double quotes a backslash takes the next character as it is.
 */
#include "ScmPlaces.h"

#include "TalvonRoot.h"

#include <climits>
#include <cstring>

namespace talvon::scm {

namespace {

constexpr char logSuffix[] = ".log";

} // namespace

std::string managerFolder()
{
    return privateRootSubfolder("ServiceManager");
}

std::string socketPath(const std::string& folder)
{
    return folder + "/manager.sock";
}

std::string lockPath(const std::string& folder)
{
    return folder + "/manager.lock";
}

std::string starterLockPath(const std::string& folder)
{
    return folder + "/starter.lock";
}

std::string eventLogPath(const std::string& folder)
{
    return folder + "/" + eventLogName;
}

std::string serviceLogName(const std::string& serviceName)
{
    return serviceName + logSuffix;
}

bool serviceLogNameFits(const std::string& serviceName)
{
    // NAME_MAX limits one path component. Where it is 255, a 251-byte name plus the 4 bytes of
    // ".log" makes 255 and fits; a 252-byte name does not.
    return serviceName.size() + std::strlen(logSuffix) <= NAME_MAX;
}

bool validServiceName(const std::string& name)
{
    constexpr std::size_t maximumLength = 256;
    // UTF-8 spends at most four bytes on a character, so more than 1024 bytes cannot be 256
    // characters. "." and ".." are refused because as file names they would mean folders.
    if (name.empty() || name.size() > maximumLength * 4 || name == "." || name == "..")
        return false;
    std::size_t characters = 0;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte
        // character counts once: "é" is the bytes 0xC3 0xA9 and counts as one.
        if ((c & 0xC0) != 0x80)
            ++characters;
    }
    return characters <= maximumLength;
}

std::vector<std::string> splitBinaryPath(const std::string& binaryPath)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < binaryPath.size(); ++i) {
        const char c = binaryPath[i];
        if (quoted) {
            // A backslash that is the last character of the text is not an escape; it falls
            // through and is kept as a backslash.
            if (c == '\\' && i + 1 < binaryPath.size())
                word += binaryPath[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = true;
            // Setting inWord here makes "" yield an empty argument rather than nothing.
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            // Runs of blanks add no empty words, so `"/opt/my app/run"   -v` splits into "/opt/my
            // app/run" and "-v".
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

std::string quoteProgramPath(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace talvon::scm
