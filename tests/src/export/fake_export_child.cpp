// A stand-in for the program in its --reexport-norvik mode, for the batch export's tests:
// what it does depends on the spot's file name (ok…, slow…, exit3…, silent…, signal…),
// and every call is appended to <out_dir>/calls.txt with the environment it was given.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "--reexport-norvik") != 0) return 2;
    std::string spot = argv[2], out = argv[3];
    std::string stem = spot.substr(spot.find_last_of('/') + 1);
    stem = stem.substr(0, stem.find('.'));
    const char* threads = std::getenv("NORVIK_EXPORT_THREADS");
    const char* child = std::getenv("NORVIK_EXPORT_CHILD");
    std::string line = stem + " threads=" + (threads ? threads : "-") + " child=" + (child ? child : "-");
    for (int i = 4; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    int fd = ::open((out + "/calls.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    if (stem.rfind("exit3", 0) == 0) return 3;
    if (stem.rfind("silent", 0) == 0) return 0;
    if (stem.rfind("signal", 0) == 0) std::raise(SIGKILL);
    if (stem.rfind("slow", 0) == 0) ::usleep(1000 * 1000);
    std::printf("log noise\r\nREEXPORT_OK river_trees= 12 \nREEXPORT_OK river_trees=99\n");
    return 0;
}
