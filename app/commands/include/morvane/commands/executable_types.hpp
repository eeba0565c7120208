// Whether an attachment would run as a program when opened: by its name (the risky extensions,
// trailing blanks, dots and invisible characters ignored) or by the content type GIO guesses from
// its name or from its first bytes being, or descending from, one of kExecutableContentTypes.
// Safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace morvane::commands {

// clang-format off
inline constexpr std::array<std::string_view, 12> kExecutableContentTypes = {
    "application/x-executable",         // ELF executable (and, by descent, most scripts)
    "application/x-pie-executable",     // ELF position-independent executable
    "application/x-sharedlib",          // ELF shared library
    "application/x-shellscript",        // shell script
    "application/x-desktop",            // desktop entry
    "application/x-ms-dos-executable",  // DOS/Windows executable
    "application/x-msdownload",         // its older name
    "application/vnd.appimage",         // AppImage
    "application/x-iso9660-appimage",   // AppImage, type 1
    "application/x-appimage",           // AppImage, older name
    "application/x-java-archive",       // Java archive
    "application/java-archive",         // its other name
};
// clang-format on

// The content type is one of the list or descends from one of it.
bool is_executable_content_type(std::string_view content_type);

// `name` is the name of the file that will be opened (not the attachment's own name, which may
// differ); `head` its first bytes (4 KiB are plenty).
bool is_executable_attachment(std::string_view name, std::string_view head);

}  // namespace morvane::commands
