// The program a test update installs: proves that it ran by writing its arguments, the
// descriptors it found open and the states of the child processes left once it has ended
// those of the program it replaced, as the agent does, to the file named after "--proof".

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "updater/install.hpp"

namespace {

// The state letter of each process whose parent is this one ("Z" for a zombie).
std::string child_states() {
  std::string states;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return " unknown";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent && parent == ::getpid())
      states += ' ' + state;
  }
  ::closedir(dir);
  return states;
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent does first: the children it finds are the replaced program's.
  dovrel::updater::end_child_processes();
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
  const std::string children = child_states();
  std::ofstream out(std::string(proof) + ".partial");
  out << "arguments:";
  for (int i = 0; i < argc; ++i)
    out << ' ' << argv[i];
  out << "\ndescriptors:";
  for (const int fd : open)
    out << ' ' << fd;
  out << "\nchildren:" << children << '\n';
  out.close();
  return std::rename((std::string(proof) + ".partial").c_str(), proof) == 0 ? 0 : 1;
}
