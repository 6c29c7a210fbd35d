// The program a test update installs: proves that it ran by writing its arguments and the
// descriptors it found open to the file named after "--proof".

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

int main(int argc, char** argv) {
  const char* proof = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--proof") == 0)
      proof = argv[i + 1];
  }
  if (proof == nullptr)
    return 2;
  std::set<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
        open.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
  }
  std::ofstream out(std::string(proof) + ".partial");
  out << "arguments:";
  for (int i = 0; i < argc; ++i)
    out << ' ' << argv[i];
  out << "\ndescriptors:";
  for (const int fd : open)
    out << ' ' << fd;
  out << '\n';
  out.close();
  return std::rename((std::string(proof) + ".partial").c_str(), proof) == 0 ? 0 : 1;
}
