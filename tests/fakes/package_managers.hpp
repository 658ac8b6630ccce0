// Fake package managers for the updater: "npm", "python3" and "pipx" shell scripts in a folder
// that a test puts first (or alone) on PATH. Each appends one line "{name} {arguments}" to the
// file named by FAKE_PM_LOG, then:
//   npm root ...        prints FAKE_NPM_ROOT (or hangs when FAKE_NPM_ROOT_HANG is set)
//   anything else       hangs when FAKE_PM_HANG is set, else exits with FAKE_PM_EXIT (default 0)
// Hanging is `exec /bin/sleep`, so killing the script's process leaves no grandchild behind.
//
// A run that exits with 0 while FAKE_PM_INSTALL_TO names a file installs there: it writes
// fake_kelvarin_program of the version the command pinned ("kelvarin@X" or "kelvarin==X"), or of
// FAKE_PM_REGISTRY_LATEST (the registry's newest) when it pinned none. FAKE_PM_INSTALLS, when set,
// is installed whatever was asked for. The file keeps its permissions.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvarin::testing {

// A stand-in for an installed kelvarin: a script that answers `--version` as the program does.
inline std::string fake_kelvarin_program(const std::string& version) {
  return "#!/bin/sh\necho \"kelvarin " + version + "\"\n";
}

inline void write_fake_package_manager(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Only shell built-ins after the log line: a test's PATH may hold nothing but the fakes.
  out << "#!/bin/sh\n"
      << "echo \"" << name << " $*\" >> \"$FAKE_PM_LOG\"\n"
      << "if [ \"$1\" = root ]; then\n"
      << "  if [ -n \"$FAKE_NPM_ROOT_HANG\" ]; then exec /bin/sleep 600; fi\n"
      << "  printf '%s\\n' \"$FAKE_NPM_ROOT\"\n"
      << "  exit 0\n"
      << "fi\n"
      << "if [ -n \"$FAKE_PM_HANG\" ]; then exec /bin/sleep 600; fi\n"
      << "status=\"${FAKE_PM_EXIT:-0}\"\n"
      << "if [ \"$status\" = 0 ] && [ -n \"$FAKE_PM_INSTALL_TO\" ]; then\n"
      << "  version=\"$FAKE_PM_REGISTRY_LATEST\"\n"
      << "  for arg in \"$@\"; do\n"
      << "    case \"$arg\" in\n"
      << "      kelvarin@*) version=\"${arg#kelvarin@}\" ;;\n"
      << "      kelvarin==*) version=\"${arg#kelvarin==}\" ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  if [ -n \"$FAKE_PM_INSTALLS\" ]; then version=\"$FAKE_PM_INSTALLS\"; fi\n"
      << "  printf '#!/bin/sh\\necho \"kelvarin %s\"\\n' \"$version\" > \"$FAKE_PM_INSTALL_TO\"\n"
      << "fi\n"
      << "exit \"$status\"\n";
  out.close();
  ::chmod(path.c_str(), 0755);
}

// Writes the fakes named in `names` (by default all three) into `dir`.
inline void write_fake_package_managers(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names = {"npm", "python3",
                                                                                 "pipx"}) {
  std::filesystem::create_directories(dir);
  for (const std::string& name : names)
    write_fake_package_manager(dir, name);
}

}  // namespace kelvarin::testing
