// tunesluice-reader ROOT: reads the database snapshot below ROOT and writes
// the library, or why there is none, to descriptor 3 (see handover.h). The
// program runs it as a child process so that a database that makes a reader
// crash or loop takes only this process down.
#include "library/handover.h"
#include "library/load.h"

#include <gpod/itdb.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || fcntl(3, F_GETFD) < 0) {
        std::fprintf(stderr, "usage: tunesluice-reader ROOT 3>ANSWER\n");
        return 2;
    }
    Itdb_iTunesDB* parsed = nullptr;
    Handover h = LoadRecords(argv[1], &parsed);
    const bool sent = WriteAll(3, EncodeHandover(h));
    // The program takes the answer at the end of the stream: freeing the
    // parsed database comes after, while it builds the tracks.
    close(3);
    if (parsed) itdb_free(parsed);
    return !sent ? 3 : h.ok ? 0 : 1;
}
