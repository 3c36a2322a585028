// tunesluice-reader [--follow] ROOT: reads the database snapshot below ROOT
// and writes the library, or why there is none, to descriptor 3 (see
// handover.h). The program runs it as a child process so that a database
// that makes a reader crash or loop takes only this process down. With
// --follow it starts while the snapshot is being copied and learns on
// descriptor 4 how far the copy has come (see follow.h).
#include "library/follow.h"
#include "library/handover.h"
#include "library/load.h"

#include <gpod/itdb.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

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
    const bool following = argc == 3 && std::strcmp(argv[1], "--follow") == 0;
    if ((argc != 2 && !following) || fcntl(3, F_GETFD) < 0 || (following && fcntl(4, F_GETFD) < 0)) {
        std::fprintf(stderr, "usage: tunesluice-reader [--follow] ROOT 3>ANSWER [4<COPY]\n");
        return 2;
    }
    const char* root = argv[argc - 1];
    Itdb_iTunesDB* parsed = nullptr;
    Handover h;
    if (following && !FollowSnapshot(4))
        h.why = "the snapshot was not completed";
    else
        h = LoadRecords(root, &parsed, following ? std::function<bool()>(WaitForSnapshot) : nullptr);
    const bool sent = WriteAll(3, EncodeHandover(h));
    // The program takes the answer at the end of the stream: freeing the
    // parsed database comes after, while it builds the tracks.
    close(3);
    if (parsed) itdb_free(parsed);
    return !sent ? 3 : h.ok ? 0 : 1;
}
