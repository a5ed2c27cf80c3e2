// File modes shared by the download worker and the game launch: which files are programs,
// and giving them execute permission.
#pragma once

#include <filesystem>
#include <string>

namespace orrenta {

// Adds execute permission for owner, group and others (0o111) to the file's current mode,
// following a symbolic link, and logs "chmod +x: {path}". Throws std::runtime_error when the
// mode cannot be read or changed.
void chmod_x(const std::filesystem::path& path);

// A script by its name: ends in ".sh" or ".run", any case.
bool is_script_name(const std::string& name);

// Whether the regular file at `path` (links followed) starts with the ELF signature. Opened
// without blocking, so a FIFO or device answers false instead of stalling; never throws.
bool has_elf_magic(const std::filesystem::path& path);

}  // namespace orrenta
