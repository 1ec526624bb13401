// Started by the launcher tests: writes the numbers of its open descriptors, one a line, to the
// file named by its first argument (the listing's own descriptor and the output file left out).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 3;
    std::string out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == dirfd(dir)) continue;
        out += e->d_name;
        out += '\n';
    }
    closedir(dir);
    std::string tmp = std::string(argv[1]) + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 4;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 5;
}
