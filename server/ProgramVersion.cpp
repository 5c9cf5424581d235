/*
 * Reads the fixed version block from the running program's file through the Windows
 * version-information API and formats its four 16-bit parts as dotted numbers. Any failed step
 * gives an empty string.
 */
#include "ProgramVersion.h"

#include "FileVersion.h"
#include "ProcessApi.h"

#include <QByteArray>
#include <QCoreApplication>

QString programVersionString()
{
    QString path;
    if (QCoreApplication::instance()) {
        path = QCoreApplication::applicationFilePath();
    } else {
        // Without a QCoreApplication, Windows is asked for the process's own executable path; if
        // that fails, the path stays empty and the size query below returns zero.
        char fileName[MAX_PATH] = {};
        if (GetModuleFileNameA(nullptr, fileName, MAX_PATH))
            path = QString::fromLocal8Bit(fileName);
    }
    const std::wstring widePath = path.toStdWString();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), &handle);
    if (size == 0)
        return {};
    QByteArray block(static_cast<qsizetype>(size), '\0');
    if (!GetFileVersionInfoW(widePath.c_str(), handle, size, block.data()))
        return {};
    void* value = nullptr;
    UINT length = 0;
    // The root block "\\" holds the fixed file information; a result shorter than that structure
    // is treated as no version.
    if (!VerQueryValueW(block.constData(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return {};
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each DWORD packs two parts, high word first: for example, a dwFileVersionMS of 0x00020005
    // gives "2.5".
    return QStringLiteral("%1.%2.%3.%4")
        .arg(info->dwFileVersionMS >> 16)
        .arg(info->dwFileVersionMS & 0xFFFF)
        .arg(info->dwFileVersionLS >> 16)
        .arg(info->dwFileVersionLS & 0xFFFF);
}
