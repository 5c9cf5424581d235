/*
 * Supplies the Win32 file-version calls from an ELF64 file's version note. readVersionBlock finds
 * the section named .note.talvon.version, walks its notes and takes the VS_FIXEDFILEINFO from the
 * note of type 1 owned by "Talvon". GetFileVersionInfoSizeW and GetFileVersionInfoW each parse the
 * file again, and the block they return is that structure alone, so VerQueryValueW serves only the
 * root query "\\" and points back into the same block.
 */
#include "FileVersion.h"

#include "ProcessApi.h"
#include "WideText.h"

#include <cstring>
#include <cwchar>
#include <elf.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char versionSectionName[] = ".note.talvon.version";
const char noteOwner[] = "Talvon";
constexpr std::uint32_t versionNoteType = 1;

bool readAt(std::ifstream& file, std::uint64_t offset, void* target, std::size_t size)
{
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(static_cast<char*>(target), static_cast<std::streamsize>(size));
    // A short read leaves gcount below size, so reads past the end of the file fail.
    return static_cast<std::size_t>(file.gcount()) == size;
}

std::uint32_t align4(std::uint32_t size)
{
    // Rounds up to a multiple of 4, as note names and descriptors are padded, e.g. 7 gives 8 and 8
    // stays 8.
    return (size + 3u) & ~3u;
}

// The fixed file information from the version note of an ELF64 file, or nothing.
bool readVersionBlock(const std::string& path, VS_FIXEDFILEINFO& info)
{
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header {};
    if (!file || !readAt(file, 0, &header, sizeof header))
        return false;
    // Accepts only ELF64 files whose section headers have the expected size and whose name-table
    // index is in range.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(file, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
        return false;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    for (const Elf64_Shdr& section : sections) {
        char name[sizeof versionSectionName] = {};
        // The name must lie inside the section-name table. Comparing sizeof name bytes, which
        // includes the terminator, matches the exact name and not a longer one that starts with
        // it.
        if (section.sh_name >= names.sh_size || names.sh_size - section.sh_name < sizeof name)
            continue;
        if (!readAt(file, names.sh_offset + section.sh_name, name, sizeof name)
            || std::memcmp(name, versionSectionName, sizeof name) != 0)
            continue;
        // Larger version sections are rejected outright before any allocation.
        if (section.sh_size > 4096)
            return false;
        std::vector<unsigned char> notes(section.sh_size);
        if (!readAt(file, section.sh_offset, notes.data(), notes.size()))
            return false;
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note {};
            std::memcpy(&note, &notes[at], sizeof note);
            const std::size_t nameAt = at + sizeof note;
            // With the 12-byte note header and the 7-byte owner name padded to 8, the descriptor
            // starts 20 bytes after the note.
            const std::size_t descriptionAt = nameAt + align4(note.n_namesz);
            const std::size_t next = descriptionAt + align4(note.n_descsz);
            // A note running past the section ends the search with failure.
            if (next > notes.size())
                return false;
            if (note.n_type == versionNoteType && note.n_namesz == sizeof noteOwner
                && std::memcmp(&notes[nameAt], noteOwner, sizeof noteOwner) == 0
                && note.n_descsz == sizeof info) {
                std::memcpy(&info, &notes[descriptionAt], sizeof info);
                // A matching note still fails unless its signature field is correct.
                return info.dwSignature == VS_FFI_SIGNATURE;
            }
            at = next;
        }
    }
    return false;
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle)
{
    // The handle is always set to 0.
    if (handle)
        *handle = 0;
    VS_FIXEDFILEINFO info {};
    if (!fileName || !readVersionBlock(talvon::narrowToUtf8(fileName), info)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return sizeof info;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, void* data)
{
    VS_FIXEDFILEINFO info {};
    if (!fileName || !data || !readVersionBlock(talvon::narrowToUtf8(fileName), info)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Copies at most size bytes of the structure.
    std::memcpy(data, &info, size < sizeof info ? size : sizeof info);
    return TRUE;
}

BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length)
{
    // Only the root block "\\" is served; any other sub-block fails.
    if (!block || !subBlock || !buffer || !length || std::wcscmp(subBlock, L"\\") != 0)
        return FALSE;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(block);
    // The signature check rejects blocks that did not come from GetFileVersionInfoW.
    if (info->dwSignature != VS_FFI_SIGNATURE)
        return FALSE;
    *buffer = const_cast<void*>(block);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
