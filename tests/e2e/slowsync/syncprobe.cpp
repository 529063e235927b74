// A program that syncs: makes a file in the folder named first, writes a
// byte to it, and syncs it with each of the calls named next in turn
// ("fsync", "fdatasync"). Exit status 0 when every call returned 0, 1 when
// one failed, 2 for a wrong command line, 3 when the file could not be made.

#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string path = std::string(argv[1]) + "/synced";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 3;
    int status = ::write(fd, "x", 1) == 1 ? 0 : 1;
    for (int i = 2; i < argc; ++i) {
        const std::string call = argv[i];
        if (call != "fsync" && call != "fdatasync")
            return 2;
        if ((call == "fsync" ? ::fsync(fd) : ::fdatasync(fd)) != 0)
            status = 1;
    }
    ::close(fd);
    return status;
}
