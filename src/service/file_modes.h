// File modes shared by the download worker and the game launch: which files are programs,
// and giving them execute permission.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"

namespace orrenta {

// Adds execute permission for owner, group and others (0o111) to the mode of the regular
// file `name` in the open folder `dir_fd` (AT_FDCWD: `name` is a path) and logs
// "chmod +x: {shown}". Never through a symbolic link: a link at `name` is refused. Throws
// std::runtime_error when the mode cannot be read or changed.
void chmod_x_at(int dir_fd, const std::string& name, const std::string& shown);

// chmod_x_at for a path.
void chmod_x(const std::filesystem::path& path);

// A script by its name: ends in ".sh" or ".run", any case.
bool is_script_name(const std::string& name);

// Whether the regular file `name` in `dir_fd` starts with the ELF signature. Opened without
// blocking, so a FIFO or device answers false instead of stalling; never throws.
bool has_elf_magic_at(int dir_fd, const std::string& name, Links links);

// has_elf_magic_at for a path, links followed.
bool has_elf_magic(const std::filesystem::path& path);

// chmod_x_at when `name` is a script by its name or an ELF file (not through a link);
// failures are ignored: a file that cannot be made executable is still installed. A caller
// that has the file's first bytes passes them as `head`, and the file is not opened to read them.
void make_executable_if_needed(int dir_fd, const std::string& name, const std::string& shown,
                               const std::optional<std::string>& head = std::nullopt);

}  // namespace orrenta
