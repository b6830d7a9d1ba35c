// What the command line prints: standard output and standard error, as UTF-8 bytes, or
// as wide text on a Windows console, so that names outside ASCII show as they are.
#pragma once

#include <string_view>

namespace optmix::cli {

// printf to standard output / standard error.
[[gnu::format(printf, 1, 2)]] void out(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void err(const char* format, ...);
// Text as it is.
void out_text(std::string_view text);
void err_text(std::string_view text);

// What a double-click on optmix.exe shows: what the tool is and how to use it.
inline constexpr const char* EXPLORER_TEXT =
    "optmix is a command-line tool: it adds, releases, extracts and lists the\n"
    "modules of a BIOS image. Open a command prompt (cmd or PowerShell) in the\n"
    "folder of your image and run, for example:\n"
    "\n"
    "  optmix stn.bin /D                 list every module\n"
    "  optmix stn.bin /vga VGA.BIN       add VGA.BIN as the VGA module\n"
    "  optmix --help                     everything it can do\n"
    "\n"
    "To look at an image instead, open optmix.html in a web browser: it works\n"
    "offline, and nothing leaves the computer.\n"
    "\n"
    "Press a key to close this window.\n";

}  // namespace optmix::cli
